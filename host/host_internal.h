// What the files of the host layer share among themselves; nothing above
// the layer includes this.
//
// Everything above the layer speaks DOS: names are upper case, "\" may
// separate directories, a name may carry a drive, a file is read-only when
// DOS would say so, and a rename never replaces.  Linux differs on each
// point, and the layer is where the two are reconciled, one job a file:
//  - paths.cpp: the splitter, the case rule with the directory listings it
//    reads once per run, the directory scan, the status of a path;
//  - streams.cpp: opening for reading, safe writes (a temporary name put in
//    place by a rename, links never written through), renames that never
//    replace, temporary files, the directory a member goes to, standard
//    output;
//  - archive_lock.cpp: the archive of a changing command, its lock and its
//    replacement;
//  - end_of_run.cpp: exit handlers, fatal errors, the ending signals and
//    the names removed at every end of a run;
//  - processors.cpp: the processors and open files the process may use;
//  - write_through.cpp: the new archive synced to the disk as it grows.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/host.h"

namespace host::internal {

// ---- Paths (paths.cpp) ------------------------------------------------------

// The identity of a directory, which keys its listing.
struct DirKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirKey&) const = default;
};

// An open directory and its identity.
struct DirRef {
  int fd = -1;
  DirKey key{};
};

// The current directory, once the run has settled in it (see start_run):
// the program never changes its directory, so "." stays the one directory.
struct CurrentDir {
  bool fixed = false;  // the run keeps its directory
  bool known = false;  // `key` holds its identity
  DirKey key{};
};
extern CurrentDir current_dir;

// The system's path for a DOS-style path: separators turned, components
// resolved ignoring case.
std::string resolve(const char* path);
// `dir` as the system spells it: "" is the current directory.
const char* system_dir(const std::string& dir);
// The DirRef of the directory open on `fd` (AT_FDCWD: the current
// directory); false when it is none.
bool ref_of(int fd, DirRef* ref);
// Whether `name` exists in the directory `dirfd`, a link not followed.
bool exists_at(int dirfd, const std::string& name);
// The entries of the open directory `d` equal to `name` ignoring case, in
// the order the case rule takes them (the exact spelling first, checked
// only when `exact_may_exist`).
std::vector<std::string> namesakes_at(const DirRef& d, const std::string& name, bool exact_may_exist = true);
// The kind of what the system path names, links followed.
host::EntryKind kind_of_path(const std::string& path);
// Keep the listings in step with a change the program made itself: an
// entry made or removed at a resolved path, or made in the directory `key`.
void note_created(const std::string& path, host::EntryKind kind);
void note_removed(const std::string& path);
void note_created_at(const DirKey& key, const std::string& name, host::EntryKind kind);
// DOS's read-only file: none of the write bits set.
bool is_read_only(const struct ::stat& st);
void fill_info(const struct ::stat& st, host::FileInfo* info);

// ---- Streams (streams.cpp) --------------------------------------------------

// Drops O_NONBLOCK (used only so that opening cannot stall) and wraps the
// descriptor in a stream.
FILE* stream_on(int fd, const char* mode);
// A descriptor for reading the regular file at the system path `p`, and
// its status in `st`; -1 when there is none.
int open_regular(const std::string& p, struct ::stat* st);
// Closes the walk to the directory a member goes to: nothing is held.
void close_walk();
// Notes whether standard output is a terminal and, when it is not, gives
// it a buffer, a large one when `prints_much` (see start_run).
void settle_standard_output(bool prints_much);

// ---- The end of a run (end_of_run.cpp) ------------------------------------

// Blocks the ending signals in the calling thread; returns the mask to put
// back with unblock_end_signals.
sigset_t block_end_signals();
void unblock_end_signals(const sigset_t& old);
// Records `path` (a system path) relative to `dirfd`, which stays open
// while it is recorded, for removal at the end of the run; called with the
// ending signals blocked.
bool record(int dirfd, const std::string& path);
// The slot recording the system path `path` relative to `dirfd`, or -1.
int recorded_slot(int dirfd, const std::string& path);
// Forgets what the slot records.
void forget_slot(int slot);

// Runs `op` on the system path `p` relative to `dirfd`; when it succeeds
// and `p` is recorded, the record goes with it, in one step as far as a
// signal can tell.
template <typename Op>
int and_forget(int dirfd, const std::string& p, Op op) {
  int slot = recorded_slot(dirfd, p);
  if (slot < 0) return op();
  sigset_t old = block_end_signals();
  int status = op();
  if (status == 0) forget_slot(slot);
  unblock_end_signals(old);
  return status;
}

}  // namespace host::internal
