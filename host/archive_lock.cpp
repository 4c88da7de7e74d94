// The archive of a changing command: its lock, its replacement by the new
// archive, and what of it the new one keeps.
//
//  - The archive of a changing command is the exception to how other files
//    are written (see streams.cpp).  It is opened and
//    locked with flock (after locking, its name must still lead to the very
//    file locked, or the open starts over), and the new archive replaces it
//    by one rename(2) over the name the old one was found under (the target
//    of a symbolic link), so readers always find a whole archive and two
//    changing commands run one after the other.  The new archive takes the
//    old one's permission bits, and its owner and group where the process
//    may set them.  An archive that does not exist yet has its name held
//    by a lock on its directory, so that of several commands creating it
//    one does and the others find it made and lock it.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "host/host.h"
#include "host/host_internal.h"

namespace host::internal {
namespace {

// The archive a changing command holds locked.
struct ArchiveLock {
  int fd = -1;               // holds the lock; -1 when none is held
  struct ::stat st {};       // the locked file
  std::string target;        // its path, symbolic links followed
  // An archive that does not exist yet has its name held instead, through
  // a lock on the directory it is to be made in; -1 when none is held.
  int name_fd = -1;
};
ArchiveLock archive_lock;
void (*before_name_held)(const char* path) = nullptr;  // the test seam, called once

void release_archive_lock() {
  if (archive_lock.fd >= 0) ::close(archive_lock.fd);
  archive_lock.fd = -1;
}

void release_name_lock() {
  if (archive_lock.name_fd >= 0) ::close(archive_lock.name_fd);
  archive_lock.name_fd = -1;
}

// Holds the name `p` (a system path) of an archive that does not exist:
// an exclusive lock on its directory, which every changing command that
// finds no archive under a name of that directory takes, waiting for
// whoever holds it.  False when the name exists in any form or the
// directory cannot be locked (then nothing is held, as on a file system
// without locks).
bool lock_name(const std::string& p) {
  struct ::stat st;
  if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) return false;
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : p.substr(0, slash + 1);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int locked;
  while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    ::close(fd);
    return false;
  }
  archive_lock.name_fd = fd;
  return true;
}

// True when the locked archive is (still) what `p` names.
bool names_locked_archive(const std::string& p) {
  struct ::stat st;
  return archive_lock.fd >= 0 && ::stat(p.c_str(), &st) == 0 && st.st_dev == archive_lock.st.st_dev &&
         st.st_ino == archive_lock.st.st_ino;
}

}  // namespace
}  // namespace host::internal

namespace host {

using namespace internal;

FILE* open_locked(const char* path) {
  release_archive_lock();
  release_name_lock();
  bool appeared = false;  // the name was found made once since the open failed
  for (;;) {
    std::string p = resolve(path);
    struct ::stat st;
    int fd = open_regular(p, &st);
    if (fd < 0) {
      // No archive: its name is held, and once it is, looked at again,
      // since another command may have made the archive meanwhile.  A name
      // that exists by the time it would be held was most likely just put
      // in place by another command: it is looked at once more, rather
      // than made a second time beside that one.
      if (archive_lock.name_fd >= 0) return nullptr;
      if (auto hook = std::exchange(before_name_held, nullptr)) hook(p.c_str());
      if (!lock_name(p)) {
        struct ::stat now;
        if (appeared || ::lstat(p.c_str(), &now) != 0) return nullptr;
        appeared = true;
      }
      continue;
    }
    // The archive exists: its own lock is what counts.  The name is let go
    // first, so that no command ever waits for one lock holding the other.
    release_name_lock();
    // A file system without locks (ENOLCK) leaves the archive unlocked,
    // as it was before locks were taken at all.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    archive_lock.fd = fd;
    archive_lock.st = st;
    // Whoever held the lock before may have put a new archive in place:
    // then this one is stale, and the new one is locked instead.
    if (!names_locked_archive(p)) {
      release_archive_lock();
      continue;
    }
    char target[PATH_MAX];
    archive_lock.target = ::realpath(p.c_str(), target) ? target : p;
    // The lock stays with its own descriptor when the stream is closed.
    archive_lock.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE* f = archive_lock.fd >= 0 ? stream_on(fd, "rb") : nullptr;
    if (!f) {
      if (archive_lock.fd < 0) ::close(fd);
      release_archive_lock();
    }
    return f;
  }
}

void set_before_name_held(void (*hook)(const char* path)) { before_name_held = hook; }

int may_replace(const char* path) {
  struct ::stat st;
  if (!names_locked_archive(resolve(path)) || ::fstat(archive_lock.fd, &st) != 0 || is_read_only(st)) return -1;
  return 0;
}

int settle_new_archive(FILE* stream) {
  int fd = fileno(stream);
  if (archive_lock.fd >= 0) {
    struct ::stat st;
    if (::fstat(archive_lock.fd, &st) != 0) return -1;
    // Owner first: a change of owner may clear mode bits.  Only a process
    // with the right may give a file away; for others this just fails.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not ours to give away: the new archive stays ours.
    }
    if (::fchmod(fd, st.st_mode & 0777) != 0) {
      // A file system without modes: the new archive stays private.
    }
  }
  // The new archive must be on the disk before it replaces the old one, or
  // a power cut could leave neither.  File systems that cannot sync say so
  // with EINVAL; there is nothing more to do on those.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) return -1;
  return 0;
}

int replace(const char* from, const char* path) {
  if (may_replace(path) != 0) return -1;
  std::string f = resolve(from);
  const std::string& t = archive_lock.target;
  int status = and_forget(AT_FDCWD, f, [&] { return ::rename(f.c_str(), t.c_str()) == 0 ? 0 : -1; });
  if (status == 0) {
    release_archive_lock();
    note_removed(f);
    note_created(t, EntryKind::regular);
  }
  return status;
}

}  // namespace host
