// The shared name buffers.  Each holds NAME_BUFFER_SIZE bytes, terminator
// included.
#pragma once

#include "host/host.h"

extern char archive_name[NAME_BUFFER_SIZE];  // the archive, upper case, extension added
extern char temp_name[NAME_BUFFER_SIZE];     // the temporary archive, or the test's scratch file
// The four pieces of the path split last.
extern char dev_name[NAME_BUFFER_SIZE];
extern char dir_name[NAME_BUFFER_SIZE];
extern char file_name[NAME_BUFFER_SIZE];
extern char ext_name[NAME_BUFFER_SIZE];
// Scratch paths of the file list builder and of extraction.
extern char dir_path[NAME_BUFFER_SIZE];
extern char file_path[NAME_BUFFER_SIZE];

// Upper-cases an ASCII text in place and returns it.
char* strupr(char* s);
