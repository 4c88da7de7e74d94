// The temporary archive of the changing commands and its replacement of
// the old archive.
#pragma once

#include <cstdio>

#include "archiver/archive.h"

// Opens the run's outfile under a fresh temporary name (temp_name).
void open_temp_archive(Run& run);
// Closes an unfinished temporary archive, at the end of a run that did
// not finish it (the host removes it, as a file recorded from its creation).
void discard_temp_archive(Run& run);
// Ends, flushes, settles and closes the run's outfile.
void finish_temp_archive(Run& run);
int replace_archive(const char* new_archive_name, const char* existing_archive_name);
// The rename of a new archive into place when an add had no old archive.
void install_new_archive(const char* new_archive_name, const char* archive);
// Copies behind the first `count` members of the temporary archive every
// old member that has no namesake among them; `m` is the member in hand.
void merge(Run& run, Member& m, int count);
