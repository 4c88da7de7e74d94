// Directory scan: open a directory by name, read its entries one at a time
// (every entry but "." and "..", in byte order of the names), close it.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace dos {

struct dirent {
  uint16_t d_fnode;      // ordinal number within the scan, from 1
  char d_name[256];      // the entry's whole name
  host::EntryKind kind;  // regular file, directory or something else
};

struct DIR {
  int entry_cnt;                    // entries returned so far; 0: not started
  char dir_name[NAME_BUFFER_SIZE];  // the directory scanned
  char only[NAME_BUFFER_SIZE];      // when not empty: only the entries of this name, ignoring case
  host::FindRecord ffblk;           // the search, carried from call to call
};

// A new scan of `dir_name` (empty for the current directory), or null when
// no memory is left.  The directory itself is not examined here.  With
// `only`, the scan returns just the entries whose names equal it ignoring
// case, still in byte order, and finds them without a pass over the rest.
DIR* opendir(const char* dir_name, const char* only = nullptr);
// The next entry, in a record shared by every scan and overwritten by each
// call; null at the end or for a null scan.
dirent* readdir(DIR* dp);
void closedir(DIR* dp);

}  // namespace dos
