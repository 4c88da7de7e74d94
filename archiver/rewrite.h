// The temporary archive of the changing commands and its replacement of
// the old archive.
#pragma once

#include <cstdio>

void open_temp_archive();
void finish_temp_archive();
int replace_archive(const char* new_archive_name, const char* existing_archive_name);
// The rename of a new archive into place when an add had no old archive.
void install_new_archive(const char* new_archive_name, const char* archive);
// Copies behind the first `count` members of the temporary archive every
// old member that has no namesake among them.
void merge(FILE* tmpfp, int count);
