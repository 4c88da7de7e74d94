// Directory scan over the host's find first / find next.
//
// A DIR carries the directory's name and the host's search record from one
// readdir to the next; the search is started by the first readdir, not by
// opendir, so a directory that is missing reads like an empty one.  Every
// scan fills the same entry record, which the caller reads before the next
// call.  "." and ".." are never counted; the host leaves them out already,
// and they are dropped here as well so the numbering holds whatever the
// host gives.
#include "files/dirent.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace dos {
namespace {

dirent current_entry;

// The scans open now.  A fatal error may end the run in the middle of a
// scan; what the scan holds then stays the run's own to its end, like
// every other buffer of the run, rather than left to no one (so the list
// itself is never destroyed).
std::vector<DIR*>& open_scans = *new std::vector<DIR*>;

bool dot_or_dotdot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

}  // namespace

DIR* opendir(const char* dir_name, const char* only) {
  DIR* dp = new (std::nothrow) DIR{};
  if (!dp) return nullptr;
  dp->entry_cnt = 0;
  std::snprintf(dp->dir_name, sizeof dp->dir_name, "%s", dir_name);
  std::snprintf(dp->only, sizeof dp->only, "%s", only ? only : "");
  try {
    open_scans.push_back(dp);
  } catch (const std::bad_alloc&) {
    delete dp;
    return nullptr;
  }
  return dp;
}

dirent* readdir(DIR* dp) {
  if (!dp) return nullptr;
  int found = dp->entry_cnt == 0 ? host::findfirst(dp->dir_name, &dp->ffblk, dp->only[0] ? dp->only : nullptr)
                                  : host::findnext(&dp->ffblk);
  while (found == 0 && dot_or_dotdot(dp->ffblk.name)) found = host::findnext(&dp->ffblk);
  if (found != 0) return nullptr;
  dp->entry_cnt++;
  current_entry.d_fnode = static_cast<uint16_t>(dp->entry_cnt);
  std::snprintf(current_entry.d_name, sizeof current_entry.d_name, "%s", dp->ffblk.name);
  current_entry.kind = dp->ffblk.kind;
  return &current_entry;
}

void closedir(DIR* dp) {
  if (!dp) return;
  host::findclose(&dp->ffblk);
  open_scans.erase(std::remove(open_scans.begin(), open_scans.end(), dp), open_scans.end());
  delete dp;
}

}  // namespace dos
