// Streams and safe writes: opening for reading, writing under a
// temporary name and renaming it into place, renames that never replace,
// temporary files, the directory a member goes to, and standard output.
//
//  - Opening.  Streams are opened on a descriptor that was checked with
//    fstat after opening, so what is checked is what is used: only regular
//    files are opened, and O_NONBLOCK keeps a FIFO from stalling the open.
//    A file with none of its write bits set is DOS's read-only file; that
//    is decided from the mode bits, never by access(), so root is refused
//    like everyone else.
//  - Renaming never replaces (renameat2 with RENAME_NOREPLACE, or link and
//    unlink on file systems without it) and fails across file systems.
//  - Writing.  An output file is written as a file without a name
//    (O_TMPFILE) in its own directory and given its name when it is
//    complete: a new name by one link, which fails on a name that appeared
//    meanwhile; an existing file by a link to a fresh temporary name and a
//    rename over it, both with the ending signals blocked.  So an existing
//    file is replaced, never written into: a symbolic link under the name
//    is replaced itself (its target untouched), a hard link's other names
//    keep their bytes, and a run that fails or is interrupted leaves the
//    old file (or no file) and no temporary name; a file without a name
//    goes with the process.  Where the file system makes no such files,
//    the file is written under a fresh temporary name, recorded for
//    removal at the end of the run, and renamed over its name.  The
//    directory is opened first and everything after (the look at what is
//    there, the new file, the link or rename, the removal at an ending
//    signal) works relative to that descriptor, never by the path again.
//    A member's directory is walked from the current directory without
//    following links, and the walk is kept open for the next member (see
//    "The directory a member goes to" below).  A file without a name that
//    another thread made and wrote in the current directory ahead of its
//    turn is taken by the same steps in place of a new one; the making
//    and writing of such files is all those threads do here.
//  - Temporary files are made under fresh upper-case names with O_EXCL; a
//    temporary archive beside the archive, so that its rename never
//    crosses file systems.
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/host_internal.h"

namespace host::internal {
namespace {
constexpr size_t STDOUT_BUFFER_SIZE = 64 * 1024;  // for printed members and listings
constexpr size_t MESSAGES_BUFFER_SIZE = 4 * 1024;  // for messages and progress marks alone
constexpr int TEMP_NAME_TRIES = 100;
constexpr size_t OUTPUT_PATH_SIZE = 4096;
constexpr int TEMP_RANDOM_LETTERS = 6;
constexpr size_t TEMP_NAME_LENGTH = 2 + TEMP_RANDOM_LETTERS + 4;  // "BZ" letters ".TMP"

struct TempNames {
  bool counted = false;  // test seam: predictable names
  unsigned next = 0;
};
TempNames temp_names;

// A directory descriptor that names no directory (AT_FDCWD, which is
// negative too, names the current one).
constexpr int NO_DIR = -1;

// The file open_write is writing: its stream and descriptor, the
// directory it is written in (a descriptor of its own, open while the file
// is; AT_FDCWD for the current directory, which is the process's own and
// spends no descriptor) and its identity, the file's temporary name in
// that directory (empty when it has none: a file without a name, or none
// being written) and the name it takes there when complete.  A temporary
// name is also recorded for removal at the end of the run with that
// descriptor, so that an ending signal removes it with one unlinkat.  Like
// every service of the layer, these are the business of the thread that
// runs the commands alone.
struct PendingOutput {
  FILE* stream = nullptr;
  int fd = -1;
  bool replaces = false;  // the final name existed when the file was opened
  bool unnamed = false;   // made without a name (O_TMPFILE)
  int dirfd = NO_DIR;     // AT_FDCWD for the current directory
  DirKey key{};
  char temp[OUTPUT_PATH_SIZE] = {};
  char final_name[OUTPUT_PATH_SIZE] = {};
};
PendingOutput pending;

// Files without a name: refused by the test seam, or by the system (no
// /proc to link them through).  Looked at once per run.
enum class Unnamed { untried, usable, refused };
Unnamed unnamed_files = Unnamed::untried;
// Whether such a file may be linked by its descriptor alone (AT_EMPTY_PATH,
// which needs CAP_DAC_READ_SEARCH), saving the look-up through /proc; set
// once the system refused.
bool link_by_descriptor_refused = false;

// The last look held_exists took at a name that was absent, in the held
// directory: open_write_held for the same name next takes it rather than
// looking again.  A name that appears after the look is refused when the
// file is put in place, as one that appears while the file is written.
struct AbsentLook {
  bool valid = false;
  int dirfd = NO_DIR;
  DirKey key{};
  std::string name;
};
AbsentLook absent_look;

// Whether standard output is a terminal, as start_run found it.
bool stdout_is_terminal = false;
// What a lookup learnt of a name: whether it exists under the spelling
// found, or whether its directory could not be looked at.
enum class LastLook { unknown, present, absent };

FILE* open_regular_for_reading(const char* path, const char* mode, host::FileInfo* info) {
  struct ::stat st;
  int fd = open_regular(resolve(path), &st);
  FILE* f = fd < 0 ? nullptr : stream_on(fd, mode);
  if (f != nullptr && info != nullptr) fill_info(st, info);
  return f;
}

// ---- Temporary names -----------------------------------------------------------

void temp_letters(char* out, int n) {
  if (temp_names.counted) {
    for (unsigned v = temp_names.next++, k = static_cast<unsigned>(n); k-- > 0; v /= 10)
      out[k] = static_cast<char>('0' + v % 10);
    return;
  }
  static constexpr char ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr unsigned ALPHABET_SIZE = sizeof ALPHABET - 1;
  // Each thread seeds a generator of its own once from the system's
  // entropy and draws its names from it, rather than asking the system for
  // every name.  The names need not be secret: O_EXCL is what makes the
  // file fresh, and a name taken is passed over.
  thread_local unsigned long long state = 0;
  thread_local bool seeded = false;
  if (!seeded) {
    if (::getrandom(&state, sizeof state, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof state))
      state = static_cast<unsigned long long>(::getpid()) * 6364136223846793005ULL +
              static_cast<unsigned long long>(std::time(nullptr)) + 1442695040888963407ULL;
    seeded = true;
  }
  unsigned char bytes[16];
  for (size_t k = 0; k < sizeof bytes; k += 8) {
    unsigned long long z = (state += 0x9E3779B97F4A7C15ULL);  // splitmix64
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (size_t b = 0; b < 8; b++) bytes[k + b] = static_cast<unsigned char>(z >> (8 * b));
  }
  for (int k = 0; k < n; k++) out[k] = ALPHABET[bytes[k % sizeof bytes] % ALPHABET_SIZE];
}

// Runs `make` (which makes an entry under the path in `made`, or fails
// with EEXIST on a name that is taken) on fresh names "BZxxxxxx.TMP" in
// `dir` (empty, or ending in "/") until one is free; what `make` returned
// last, -1 when every name tried was taken.
template <typename Make>
int under_fresh_name(const std::string& dir, std::string* made, Make make) {
  for (int tries = 0; tries < TEMP_NAME_TRIES; tries++) {
    char letters[TEMP_RANDOM_LETTERS];
    temp_letters(letters, TEMP_RANDOM_LETTERS);
    char candidate[TEMP_NAME_LENGTH + 1];
    std::snprintf(candidate, sizeof candidate, "BZ%.*s.TMP", TEMP_RANDOM_LETTERS, letters);
    *made = dir + candidate;
    const int result = make();
    if (result >= 0 || errno != EEXIST) return result;
  }
  return -1;
}

// Creates a new file under a fresh name "BZxxxxxx.TMP" in `dir` (empty, or
// ending in "/") relative to the directory `dirfd`, exclusively; a name
// that exists in any form, a symbolic link included, is passed over.  The
// descriptor, or -1; the path in `made`.
int create_fresh(int dirfd, const std::string& dir, int access, unsigned permissions, std::string* made) {
  return under_fresh_name(dir, made, [&] {
    return ::openat(dirfd, made->c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions & 0777);
  });
}

// Renames `f` in the directory `dirfd` to `t` in the same directory (or
// both paths, with AT_FDCWD) without replacing anything.
int rename_noreplace(int dirfd, const std::string& f, const std::string& t) {
  if (::renameat2(dirfd, f.c_str(), dirfd, t.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // No RENAME_NOREPLACE here: a hard link fails on an existing name and
  // across file systems just as the rename would.
  if (::linkat(dirfd, f.c_str(), dirfd, t.c_str(), 0) != 0) {
    if (errno != EPERM && errno != EOPNOTSUPP) return -1;
    // Nor hard links (FAT and the like): look before renaming.  Such file
    // systems are rarely shared, and the window between the two is small.
    struct ::stat st;
    if (::fstatat(dirfd, t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return -1;
    return ::renameat(dirfd, f.c_str(), dirfd, t.c_str()) == 0 ? 0 : -1;
  }
  if (::unlinkat(dirfd, f.c_str(), 0) != 0) {
    ::unlinkat(dirfd, t.c_str(), 0);
    return -1;
  }
  return 0;
}

// The directory (as the system spells it: empty, or ending in "/") in
// which a file must be made that is to take the place of `path` by one
// rename: that of the file the name leads to, a symbolic link in its last
// component followed.
std::string directory_beside(const char* path) {
  std::string p = resolve(path);
  struct ::stat st;
  char target[PATH_MAX];
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::realpath(p.c_str(), target)) p = target;
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// create_fresh, with the new file recorded for removal at the end of the
// run from the moment it exists: the ending signals are blocked in between.
int create_recorded(int dirfd, const std::string& dir, int access, unsigned permissions, std::string* made) {
  sigset_t old = block_end_signals();
  int fd = create_fresh(dirfd, dir, access, permissions, made);
  if (fd >= 0 && !record(dirfd, *made)) {
    ::close(fd);
    ::unlinkat(dirfd, made->c_str(), 0);
    fd = -1;
  }
  unblock_end_signals(old);
  return fd;
}

// The output file is done with: its directory's descriptor goes, and no
// record names it any more.
void close_pending_dir() {
  if (pending.dirfd == NO_DIR) return;
  // Only a recorded name needs its directory open until the record goes.
  const int slot = pending.temp[0] ? recorded_slot(pending.dirfd, pending.temp) : -1;
  sigset_t old;
  if (slot >= 0) {
    old = block_end_signals();
    forget_slot(slot);
  }
  if (pending.dirfd >= 0) ::close(pending.dirfd);
  pending.dirfd = NO_DIR;
  if (slot >= 0) unblock_end_signals(old);
}

// Removes the unfinished output file's name, if it has one, and its
// record; the file itself is closed already.
void discard_pending_output() {
  if (pending.temp[0]) {
    const std::string temp = pending.temp;
    and_forget(pending.dirfd, temp, [&] { return ::unlinkat(pending.dirfd, temp.c_str(), 0) == 0 ? 0 : -1; });
  }
  close_pending_dir();
  pending.temp[0] = 0;
}

// ---- The directory a member goes to ---------------------------------------------
//
// The walk holds a chain of open directories: the current directory as the
// walk found it, then each component below it, outermost first, with the
// spelling it was asked for and the one found on disk.  A later walk keeps
// the part of the chain its own components share and walks on from there;
// a chain that is no longer asked for is closed at once.  The components
// are opened O_PATH, which needs no permission to read them, only to pass.

constexpr int STEP_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Step {
  std::string asked;    // the component as the caller spelt it
  std::string on_disk;  // as found
  DirRef dir;
};
struct OutputWalk {
  DirRef base{NO_DIR, {}};  // the current directory (AT_FDCWD) once its identity is known
  std::vector<Step> steps;  // below it, open
  bool held = false;        // steps [0, depth) lead to the held directory
  size_t depth = 0;
};
OutputWalk walk;

void close_walk_from(size_t k) {
  for (size_t i = k; i < walk.steps.size(); i++) ::close(walk.steps[i].dir.fd);
  walk.steps.resize(std::min(k, walk.steps.size()));
}

// The directory where the chain below `k` steps ends.
const DirRef& walk_dir(size_t k) { return k == 0 ? walk.base : walk.steps[k - 1].dir; }

// Opens the component `asked` of the directory `parent` as a step: found
// by the case rule, made when missing and `create`.
host::Walk open_step(const DirRef& parent, const std::string& asked, bool create, Step* step) {
  std::string name = asked;
  int fd = ::openat(parent.fd, name.c_str(), STEP_FLAGS);
  if (fd < 0 && errno == ENOENT) {
    std::vector<std::string> found = namesakes_at(parent, asked, false);
    if (!found.empty()) {
      name = found.front();
    } else if (!create) {
      return host::Walk::missing;
    } else if (::mkdirat(parent.fd, name.c_str(), 0777) == 0) {
      note_created_at(parent.key, name, host::EntryKind::directory);
    } else if (errno != EEXIST) {
      return host::Walk::unmade;
    }
    fd = ::openat(parent.fd, name.c_str(), STEP_FLAGS);
  }
  // Whatever failed, a link in the place refuses the path, even one made
  // since the component was made or found.
  DirRef d;
  if (fd < 0 || !ref_of(fd, &d)) {
    if (fd >= 0) ::close(fd);
    struct ::stat st;
    if (::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return host::Walk::linked;
    return create ? host::Walk::unmade : host::Walk::missing;
  }
  *step = {asked, name, d};
  return host::Walk::held;
}

// The components of a relative directory path, empty ones and "." left out.
std::vector<std::string> components(const char* dir) {
  std::vector<std::string> parts;
  for (const char* p = dir; *p;) {
    size_t len = std::strcspn(p, "/\\");
    if (len > 0 && !(len == 1 && p[0] == '.')) parts.emplace_back(p, len);
    p += len;
    if (*p) p++;
  }
  return parts;
}

// The entry of an open directory that the case rule finds for a single
// component: present, absent (`on_disk` then spelt as asked), or unknown
// when the directory cannot be looked at.
struct Entry {
  LastLook look = LastLook::unknown;
  std::string on_disk;
};
Entry look_up_at(const DirRef& d, const std::string& name) {
  if (exists_at(d.fd, name)) return {LastLook::present, name};
  if (errno != ENOENT) return {LastLook::unknown, name};
  std::vector<std::string> found = namesakes_at(d, name, false);
  if (found.empty()) return {LastLook::absent, name};
  return {LastLook::present, std::move(found.front())};
}

// What on_disk_full set: written and read by the commands' thread only.
struct RoomFreer {
  bool (*free_room)(void*) = nullptr;
  void* user = nullptr;
};
RoomFreer room_freer;

// After a write that failed: true, once (`again` then cleared), when the
// disk had no room and some was freed, so that the write is made again.
bool room_freed(bool* again) {
  if (!*again || (errno != ENOSPC && errno != EDQUOT) || room_freer.free_room == nullptr) return false;
  *again = false;
  return room_freer.free_room(room_freer.user);
}

// The stream open_write gives: unbuffered writes, seeks and the close go
// straight to the descriptor, which the stream carries as its cookie.  It
// is made without a look at the descriptor's flags (fdopen's), which the
// file was just opened with.
int cookie_fd(void* cookie) { return static_cast<int>(reinterpret_cast<intptr_t>(cookie)); }
ssize_t write_through(void* cookie, const char* p, size_t n) {
  size_t done = 0;
  bool again = true;  // a write refused for want of room is made once more
  while (done < n) {
    const ssize_t w = ::write(cookie_fd(cookie), p + done, n - done);
    if (w < 0 && (errno == EINTR || room_freed(&again))) continue;
    // Never -1: the library then counts the failed write as made.
    if (w <= 0) return static_cast<ssize_t>(done);
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}
int seek_through(void* cookie, off64_t* at, int whence) {
  const off_t to = ::lseek(cookie_fd(cookie), *at, whence);
  if (to < 0) return -1;
  *at = to;
  return 0;
}
int close_through(void* cookie) { return ::close(cookie_fd(cookie)); }

FILE* stream_writing(int fd) {
  const cookie_io_functions_t io = {nullptr, write_through, seek_through, close_through};
  return ::fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "wb", io);
}

// The descriptor a stream writes through: that of the output file for its
// stream, which has no descriptor of the library's.
int descriptor_of(FILE* stream) { return stream == pending.stream ? pending.fd : fileno(stream); }

// Whether files without a name may be made: they are given their name
// through /proc, and without it they could never have one.
bool unnamed_usable() {
  if (unnamed_files == Unnamed::untried)
    unnamed_files = ::access("/proc/self/fd", X_OK) == 0 ? Unnamed::usable : Unnamed::refused;
  return unnamed_files == Unnamed::usable;
}

// A new file without a name in the directory `dirfd`, for writing; -1
// when none can be made.
int make_unnamed_in(int dirfd) { return ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); }

// Writes the `n` bytes at `p` at offset `at` of the file open on `fd`:
// the bytes written, fewer when a write failed (errno then says why).
size_t write_all_at(int fd, const uint8_t* p, size_t n, uint64_t at) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  return done;
}

// Gives the file without a name open on `fd` the name `name` in the
// directory `dirfd`; fails (EEXIST) when the name is taken.  By the
// descriptor itself where the process may, else through /proc (the
// system says ENOENT to a process without the capability).
int link_unnamed(int fd, int dirfd, const char* name) {
  if (!link_by_descriptor_refused) {
    if (::linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;
    link_by_descriptor_refused = true;
  }
  char self[sizeof "/proc/self/fd/" + 3 * sizeof(int)];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, self, dirfd, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : -1;
}

// Puts the written file without a name in place of the existing
// `final_name` and closes its stream: linked to a fresh temporary name,
// closed, and renamed over the name, with the ending signals blocked
// throughout, so that no signal finds the temporary name and no record of
// it is needed.  A close that fails (some file systems report a failed
// write only then) leaves the old file.
int replace_by_unnamed(FILE* stream, int fd, int dirfd, const std::string& final_name) {
  sigset_t old = block_end_signals();
  std::string temp;
  int status = under_fresh_name("", &temp, [&] { return link_unnamed(fd, dirfd, temp.c_str()); });
  const bool closed = std::fclose(stream) == 0;
  if (status == 0 && (!closed || ::renameat(dirfd, temp.c_str(), dirfd, final_name.c_str()) != 0)) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    status = -1;
  }
  unblock_end_signals(old);
  return closed ? status : -1;
}

// open_write for the single component `name` of the open directory `d`:
// the new file is made in that very directory and put in place there.
// `known_absent`: the name was just looked at and found absent.
// `made`: a file without a name that another thread made in the current
// directory (and may be writing), taken instead of a new one; it stays
// the caller's when null is returned.
FILE* open_write_at(const DirRef& d, const std::string& name, FILE* spare, bool known_absent = false, int made = -1) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return nullptr;
  if (made >= 0 && (d.fd != AT_FDCWD || !unnamed_usable())) return nullptr;
  const Entry e = known_absent ? Entry{LastLook::absent, name} : look_up_at(d, name);
  const std::string& on_disk = e.on_disk;
  if (e.look == LastLook::unknown) return nullptr;
  const bool replaces = e.look == LastLook::present;
  // What is there must be what DOS would overwrite, seen through a link:
  // a regular file that is not read-only, and not the file `spare` reads.
  struct ::stat st;
  if (replaces && (::fstatat(d.fd, on_disk.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) || is_read_only(st)))
    return nullptr;
  if (replaces && spare) {
    struct ::stat open_st;
    if (::fstat(fileno(spare), &open_st) == 0 && open_st.st_dev == st.st_dev && open_st.st_ino == st.st_ino)
      return nullptr;
  }
  if (pending.stream || pending.temp[0] || on_disk.size() >= OUTPUT_PATH_SIZE) return nullptr;
  // The pending file keeps a descriptor of its directory of its own, for
  // the link or rename and for removal at an ending signal; the current
  // directory is the process's own and needs none.
  pending.dirfd = d.fd == AT_FDCWD ? AT_FDCWD : ::fcntl(d.fd, F_DUPFD_CLOEXEC, 0);
  if (pending.dirfd == -1) {
    pending.dirfd = NO_DIR;
    return nullptr;
  }
  pending.key = d.key;
  // A file without a name where the file system makes them; otherwise one
  // under a temporary name, recorded from the moment it exists.
  int fd = made >= 0 ? made : unnamed_usable() ? make_unnamed_in(pending.dirfd) : -1;
  pending.unnamed = fd >= 0;
  if (fd < 0) {
    std::string made;
    fd = create_recorded(pending.dirfd, "", O_WRONLY, 0666, &made);
    if (fd < 0) {
      close_pending_dir();
      return nullptr;
    }
    std::snprintf(pending.temp, sizeof pending.temp, "%s", made.c_str());
  }
  std::snprintf(pending.final_name, sizeof pending.final_name, "%s", on_disk.c_str());
  pending.replaces = replaces;
  pending.fd = fd;
  pending.stream = stream_writing(fd);
  if (!pending.stream) {
    if (fd != made) ::close(fd);
    pending.fd = -1;
    discard_pending_output();
  }
  return pending.stream;
}

// openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, where the kernel
// has it: -1 with ENOSYS where it has not.
int open_beneath(int dirfd, const std::string& path) {
#ifdef SYS_openat2
  ::open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

// ---- Shared within the layer (declared in host_internal.h) ----------------

FILE* stream_on(int fd, const char* mode) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl != -1) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

int open_regular(const std::string& p, struct ::stat* st) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void close_walk() {
  close_walk_from(0);
  walk.base.fd = NO_DIR;
  walk.held = false;
}

void settle_standard_output(bool prints_much) {
  // A file or pipe takes printed members and listings in whole blocks, not
  // in the library's default pieces, and a command's messages in blocks of
  // a few KiB: the rest of the buffer is never touched.  A terminal sees
  // progress marks at once.
  stdout_is_terminal = ::isatty(STDOUT_FILENO) != 0;
  static char stdout_buffer[STDOUT_BUFFER_SIZE];
  if (!stdout_is_terminal)
    std::setvbuf(stdout, stdout_buffer, _IOFBF, prints_much ? sizeof stdout_buffer : MESSAGES_BUFFER_SIZE);
}

}  // namespace host::internal

namespace host {

using namespace internal;

FILE* open_read(const char* path, FileInfo* info) { return open_regular_for_reading(path, "rb", info); }
FILE* open_read_text(const char* path) { return open_regular_for_reading(path, "r", nullptr); }

size_t write_pieces(FILE* stream, const Piece* pieces, int count) {
  constexpr int MAX_VECTORS = 64;
  if (std::fflush(stream) != 0) return 0;
  size_t written = 0;
  int first = 0;       // the first piece not yet written whole
  size_t done = 0;     // of its bytes, those written
  bool again = true;   // a write refused for want of room is made once more
  while (first < count) {
    ::iovec v[MAX_VECTORS];
    int n = 0;
    for (int k = first; k < count && n < MAX_VECTORS; k++, n++) {
      const size_t skip = k == first ? done : 0;
      v[n].iov_base = const_cast<char*>(static_cast<const char*>(pieces[k].bytes) + skip);
      v[n].iov_len = pieces[k].size - skip;
    }
    const ssize_t w = ::writev(descriptor_of(stream), v, n);
    if (w < 0 && (errno == EINTR || room_freed(&again))) continue;
    if (w <= 0) break;
    written += static_cast<size_t>(w);
    for (size_t left = static_cast<size_t>(w); left > 0;) {
      const size_t rest = pieces[first].size - done;
      if (left < rest) {
        done += left;
        break;
      }
      left -= rest;
      done = 0;
      first++;
    }
  }
  return written;
}

bool open_peek(const char* path, Peek* peek) {
  peek->fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (peek->fd < 0) return false;
  struct ::stat st;
  if (::fstat(peek->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    close_peek(peek);
    return false;
  }
  peek->size = static_cast<uint64_t>(st.st_size);
  return true;
}

size_t read_peek(void* peek, uint8_t* p, size_t n) {
  const int fd = static_cast<Peek*>(peek)->fd;
  size_t got = 0;
  while (got < n) {
    const ssize_t k = ::read(fd, p + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  return got;
}

void close_peek(Peek* peek) {
  if (peek->fd >= 0) ::close(peek->fd);
  peek->fd = -1;
}

void on_disk_full(bool (*free_room)(void*), void* user) { room_freer = {free_room, user}; }

FILE* open_write(const char* path, FILE* spare) {
  // The directory part as every service resolves it, links followed: a
  // name typed at the console is the user's to choose.
  std::string in = path;
  std::replace(in.begin(), in.end(), '\\', '/');
  const size_t slash = in.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : resolve(in.substr(0, slash + 1).c_str());
  DirRef d;
  d.fd = ::open(system_dir(dir), O_PATH | O_DIRECTORY | O_CLOEXEC);
  FILE* f = ref_of(d.fd, &d) ? open_write_at(d, in.substr(slash + 1), spare) : nullptr;
  if (d.fd >= 0) ::close(d.fd);
  return f;
}

namespace {

// open_write_at in the held directory, taking the last look held_exists
// took at `name` there.
FILE* open_write_in_held(const char* name, FILE* spare, int made = -1) {
  const DirRef& d = walk_dir(walk.depth);
  const bool known_absent =
      absent_look.valid && absent_look.dirfd == d.fd && absent_look.key == d.key && absent_look.name == name;
  absent_look.valid = false;
  return open_write_at(d, name, spare, known_absent, made);
}

}  // namespace

FILE* open_write_held(const char* name, FILE* spare) { return walk.held ? open_write_in_held(name, spare) : nullptr; }

FILE* open_write_held_made(const char* name, FILE* spare, int made) {
  if (!walk.held || walk.depth != 0 || made < 0) return nullptr;
  return open_write_in_held(name, spare, made);
}

bool unnamed_files_usable() { return unnamed_usable(); }

int make_unnamed_here() { return make_unnamed_in(AT_FDCWD); }

size_t write_unnamed(int fd, const uint8_t* p, size_t n, uint64_t at) { return write_all_at(fd, p, n, at); }

void drop_unnamed(int fd) {
  if (fd >= 0) ::close(fd);
}

bool held_exists(const char* name) {
  absent_look.valid = false;
  if (!walk.held) return false;
  const DirRef& d = walk_dir(walk.depth);
  const Entry e = look_up_at(d, name);
  if (e.look == LastLook::absent) absent_look = {true, d.fd, d.key, name};
  if (e.look != LastLook::present) return false;
  int fd = ::openat(d.fd, e.on_disk.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct ::stat st;
  const bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (fd >= 0) ::close(fd);
  return regular;
}

int close_write(FILE* stream) {
  if (!stream) return -1;
  if (stream != pending.stream) return std::fclose(stream) == 0 ? 0 : -1;
  const std::string temp = pending.temp, final_name = pending.final_name;
  const int dirfd = pending.dirfd, fd = pending.fd;
  bool placed;
  if (pending.unnamed && pending.replaces) {
    placed = std::fflush(stream) == 0 ? replace_by_unnamed(stream, fd, dirfd, final_name) == 0
                                      : (std::fclose(stream), false);
  } else if (pending.unnamed) {
    // One link makes the name, and fails on a name made since the file
    // was opened.  It needs the file open, so the close comes after; a
    // close that fails takes the name made away again, as long as the
    // name still holds this very file.
    struct ::stat made;
    placed = std::fflush(stream) == 0 && ::fstat(fd, &made) == 0 && link_unnamed(fd, dirfd, final_name.c_str()) == 0;
    if (std::fclose(stream) != 0 && placed) {
      struct ::stat now;
      if (::fstatat(dirfd, final_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
          now.st_ino == made.st_ino)
        ::unlinkat(dirfd, final_name.c_str(), 0);
      placed = false;
    }
  } else {
    // A name that was free when the file was opened is not taken from
    // whoever made it since.
    const bool written = std::fclose(stream) == 0;
    placed = written && and_forget(dirfd, temp, [&] {
               if (pending.replaces)
                 return ::renameat(dirfd, temp.c_str(), dirfd, final_name.c_str()) == 0 ? 0 : -1;
               return rename_noreplace(dirfd, temp, final_name);
             }) == 0;
  }
  pending.stream = nullptr;
  pending.fd = -1;
  if (placed) {
    note_created_at(pending.key, final_name, EntryKind::regular);
    pending.temp[0] = 0;
    close_pending_dir();
  } else {
    discard_pending_output();
  }
  return placed ? 0 : -1;
}

int reserve(FILE* stream, uint64_t offset, uint64_t length) {
  if (std::fflush(stream) != 0 || offset > INT64_MAX - length) return -1;
  return ::fallocate(descriptor_of(stream), 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0 ? 0 : -1;
}

int cut_stream(FILE* stream, uint64_t size) {
  if (std::fflush(stream) != 0 || size > INT64_MAX || ::ftruncate(descriptor_of(stream), static_cast<off_t>(size)) != 0)
    return -1;
  return ::fseeko(stream, static_cast<off_t>(size), SEEK_SET) == 0 ? 0 : -1;
}

int write_at(FILE* stream, uint64_t offset, const void* bytes, size_t n) {
  if (std::fflush(stream) != 0 || offset > INT64_MAX) return -1;
  return write_all_at(descriptor_of(stream), static_cast<const uint8_t*>(bytes), n, offset) == n ? 0 : -1;
}

FILE* reopen_read(FILE* stream) {
  struct ::stat a, b;
  if (!stream || ::fstat(descriptor_of(stream), &a) != 0 || !S_ISREG(a.st_mode)) return nullptr;
  const std::string self = "/proc/self/fd/" + std::to_string(descriptor_of(stream));
  int fd = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::fstat(fd, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    ::close(fd);
    return nullptr;
  }
  return stream_on(fd, "rb");
}

size_t read_at(FILE* stream, uint64_t offset, void* bytes, size_t n) {
  const int fd = fileno(stream);
  size_t got = 0;
  while (got < n && offset + got <= static_cast<uint64_t>(INT64_MAX)) {
    const ssize_t r = ::pread(fd, static_cast<uint8_t*>(bytes) + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

int mkdir(const char* path) {
  std::string p = resolve(path);
  if (::mkdir(p.c_str(), 0777) != 0) return -1;
  note_created(p, EntryKind::directory);
  return 0;
}

int remove(const char* path) {
  std::string p = resolve(path);
  struct ::stat st;
  if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || is_read_only(st)) return -1;
  if (and_forget(AT_FDCWD, p, [&] { return ::unlink(p.c_str()) == 0 ? 0 : -1; }) != 0) return -1;
  note_removed(p);
  return 0;
}

int rename(const char* from, const char* to) {
  std::string f = resolve(from), t = resolve(to);
  if (and_forget(AT_FDCWD, f, [&] { return rename_noreplace(AT_FDCWD, f, t); }) != 0) return -1;
  note_removed(f);
  note_created(t, kind_of_path(t));
  return 0;
}

FILE* create_temp(char* name, unsigned permissions, const char* beside) {
  const std::string dir = beside ? directory_beside(beside) : std::string();
  std::string made = dir + "BZ000000.TMP";
  int fd = -1;
  if (made.size() < static_cast<size_t>(NAME_BUFFER_SIZE)) fd = create_recorded(AT_FDCWD, dir, O_RDWR, permissions, &made);
  // The name tried last goes out also on failure, for the message.
  std::snprintf(name, NAME_BUFFER_SIZE, "%s", made.c_str());
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "w+b");
  if (!f) {
    ::close(fd);
    and_forget(AT_FDCWD, made, [&] { return ::unlink(made.c_str()) == 0 ? 0 : -1; });
    return nullptr;
  }
  std::snprintf(name, NAME_BUFFER_SIZE, "%s", made.c_str());
  note_created(made, EntryKind::regular);
  return f;
}

Walk hold_output_dir(const char* dir, bool create) {
  walk.held = false;
  absent_look.valid = false;
  const std::vector<std::string> parts = components(dir);
  for (const std::string& part : parts)
    if (part == "..") return Walk::linked;
  // A run that may change its directory begins each walk afresh.
  if (!current_dir.fixed) close_walk();
  // The walk starts from the process's own current directory, which no
  // other process can move: no descriptor is spent on it.
  if (walk.base.fd == NO_DIR && !ref_of(AT_FDCWD, &walk.base)) {
    walk.base.fd = NO_DIR;
    return Walk::missing;
  }
  size_t k = 0;
  while (k < parts.size() && k < walk.steps.size() && walk.steps[k].asked == parts[k]) k++;
  // The steps beyond a directory asked for now stay for a later member
  // below it; those on another branch go.
  if (k < parts.size()) close_walk_from(k);
  for (; k < parts.size(); k++) {
    Step step;
    Walk w = open_step(walk_dir(k), parts[k], create, &step);
    if (w != Walk::held) return w;
    walk.steps.push_back(std::move(step));
  }
  walk.depth = parts.size();
  walk.held = true;
  return Walk::held;
}

bool held_dir_still_there() {
  if (!walk.held) return false;
  if (walk.depth == 0) return true;
  const DirKey& want = walk_dir(walk.depth).key;
  std::string path;
  for (size_t k = 0; k < walk.depth; k++) path += (k ? "/" : "") + walk.steps[k].on_disk;
  DirRef d;
  int fd = open_beneath(walk.base.fd, path);
  if (fd < 0 && (errno == ENOSYS || errno == E2BIG)) {
    // The walk by hand, each component as the chain found it.
    fd = walk.base.fd;
    for (size_t k = 0; (fd >= 0 || k == 0) && k < walk.depth; k++) {
      int next = ::openat(fd, walk.steps[k].on_disk.c_str(), STEP_FLAGS);
      if (k > 0) ::close(fd);
      fd = next;
    }
  }
  const bool same = ref_of(fd, &d) && d.key == want;
  if (fd >= 0) ::close(fd);
  return same;
}

void set_unnamed_files_refused(bool on) { unnamed_files = on ? Unnamed::refused : Unnamed::untried; }

void set_link_by_descriptor_refused(bool on) { link_by_descriptor_refused = on; }

void set_temp_names_counted(bool on) {
  temp_names.counted = on;
  temp_names.next = 0;
}

void progress(char mark) {
  std::putchar(mark);
  if (stdout_is_terminal) std::fflush(stdout);
}

int read_console_char() {
  std::fflush(stdout);
  return std::getchar();
}

}  // namespace host
