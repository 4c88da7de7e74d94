// Path utilities: splitting a path with relative prefixes set apart,
// recognising directories, creating directories.
#pragma once

// Splits `path` into the four buffers (each NAME_BUFFER_SIZE bytes, emptied
// first) with the platform's splitter, host::fnsplit, and moves into `drive` whatever of the directory must not be
// stored in an archive: a leading relative prefix up to its last "." or ".."
// component, and the root "/" of an absolute path.  Returns the splitter's
// component flags.
int fsplit(const char* path, char* drive, char* dir, char* name, char* ext);
// 1 if `fname` names an existing directory, else 0.
int isdir(const char* fname);
// Creates every missing directory along `dirname` ("/" separators; the text
// after the last "/" is never created).  1 when they all exist afterwards
// (or there was nothing to create), 0 when creating one failed.
int mkdirs(const char* dirname);

// Upper-cases an ASCII text in place and returns it.
char* strupr(char* s);
