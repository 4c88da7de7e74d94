// The DOS file services, over POSIX.
//
// Everything above this file speaks DOS: names are upper case, "\" may
// separate directories, a name may carry a drive, a file is read-only when
// DOS would say so, and a rename never replaces.  Linux differs on each
// point, and this file is where the two are reconciled:
//
//  - Paths.  Before any name reaches the system every "\" becomes "/", and
//    the path is resolved one component at a time.  A component that exists
//    under its exact spelling costs one lstat and no directory read.  Only a
//    component that does not is looked up in its directory ignoring ASCII
//    case; of several candidates the first in byte order wins, so the
//    outcome does not depend on the order the file system keeps.  Each
//    directory is read at most once per run for this (see "Directory
//    listings" below).  When
//    nothing matches, the component (and everything after it, which then
//    cannot exist either) stays as spelled, so new files get the program's
//    spelling.  A drive such as "C:" is just text to Linux and passes
//    through unchanged.
//  - Opening.  Streams are opened on a descriptor that was checked with
//    fstat after opening, so what is checked is what is used: only regular
//    files are opened, and O_NONBLOCK keeps a FIFO from stalling the open.
//    A file with none of its write bits set is DOS's read-only file; that
//    is decided from the mode bits, never by access(), so root is refused
//    like everyone else.
//  - Renaming never replaces (renameat2 with RENAME_NOREPLACE, or link and
//    unlink on file systems without it) and fails across file systems.
//  - Writing.  An output file is written under a fresh temporary name in
//    its own directory and renamed over its name when it is complete, so
//    an existing file is replaced, never written into: a symbolic link
//    under the name is replaced itself (its target untouched), a hard
//    link's other names keep their bytes, and a run that fails or is
//    interrupted leaves the old file (or no file) and no temporary name.
//    The directory is opened first and everything after (the look at what
//    is there, the temporary file, the rename, the removal at an ending
//    signal) works relative to that descriptor, never by the path again.
//    A member's directory is walked from the current directory without
//    following links, and the walk is kept open for the next member (see
//    "The directory a member goes to" below).
//  - The archive of a changing command is the exception.  It is opened and
//    locked with flock (after locking, its name must still lead to the very
//    file locked, or the open starts over), and the new archive replaces it
//    by one rename(2) over the name the old one was found under (the target
//    of a symbolic link), so readers always find a whole archive and two
//    changing commands run one after the other.  The new archive takes the
//    old one's permission bits, and its owner and group where the process
//    may set them.  An archive that does not exist yet has its name held
//    by a lock on its directory, so that of several commands creating it
//    one does and the others find it made and lock it.
//  - Temporary files are made under fresh upper-case names with O_EXCL; a
//    temporary archive beside the archive, so that its rename never
//    crosses file systems.
//  - The directory scan walks the same listing, in byte order, and tells
//    regular files (through symbolic links), directories and the rest.
//  - The end of a run: exit handlers run once whether the run ends by
//    returning from main or by a fatal error, and then the files recorded
//    for removal go.  A signal handler may interrupt anything, the
//    allocator or stdio included, so on SIGINT, SIGTERM, SIGHUP, SIGQUIT or
//    SIGPIPE it only unlinks the recorded names, which sit in fixed buffers,
//    and the process dies of that signal as it would have.  Every change of
//    that record, and each create, rename or removal that goes with one,
//    happens with those signals blocked, so the handler never sees half of
//    it.
#include "host/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int MAX_EXIT_HANDLERS = 16;
constexpr size_t STDOUT_BUFFER_SIZE = 64 * 1024;
constexpr int TEMP_NAME_TRIES = 100;
constexpr size_t OUTPUT_PATH_SIZE = 4096;
constexpr int TEMP_RANDOM_LETTERS = 6;
constexpr size_t TEMP_NAME_LENGTH = 2 + TEMP_RANDOM_LETTERS + 4;  // "BZ" letters ".TMP"
// SIGPIPE too: a listing piped into a pager that quits early must not
// leave a scratch file or an unfinished temporary archive behind.
constexpr int END_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
// Files removed at the end of a run: the temporary archive, the test's
// scratch file, an extraction's half-written file, each open at once.
constexpr int MAX_RECORDED = 8;
constexpr size_t RECORDED_PATH_SIZE = PATH_MAX;

struct EndState {
  void (*handlers[MAX_EXIT_HANDLERS])() = {};
  volatile sig_atomic_t handler_count = 0;
  bool installed = false;
  bool stdout_is_terminal = false;
  bool fatal_throws = false;
  bool at_exit = false;  // the run-time is running its exit functions
};
EndState end_state;

struct TempNames {
  bool counted = false;  // test seam: predictable names
  unsigned next = 0;
};
TempNames temp_names;

// A directory descriptor that names no directory (AT_FDCWD, which is
// negative too, names the current one).
constexpr int NO_DIR = -1;

// The file open_write is writing: the directory it is written in (a
// descriptor of its own, open while a temporary name is there; AT_FDCWD
// for the current directory, which is the process's own and spends no
// descriptor), its temporary name in that directory (empty when none is
// being written) and the name it takes there when complete.  The
// temporary name is also recorded for removal at the end of the run with
// that descriptor, so that an ending signal removes it with one unlinkat.
struct PendingOutput {
  FILE* stream = nullptr;
  bool replaces = false;  // the final name existed when the file was opened
  int dirfd = NO_DIR;     // AT_FDCWD for the current directory
  char temp[OUTPUT_PATH_SIZE] = {};
  char final_name[OUTPUT_PATH_SIZE] = {};
};
PendingOutput pending;

// The names the end of a run removes, each relative to a directory
// descriptor (AT_FDCWD for a path), which stays open while its name is
// recorded.  The signal handler reads them, so each slot is filled before
// it is marked used and cleared after it is marked free, with the ending
// signals blocked.
struct Recorded {
  char path[MAX_RECORDED][RECORDED_PATH_SIZE] = {};
  int dirfd[MAX_RECORDED] = {};
  volatile sig_atomic_t used[MAX_RECORDED] = {};
};
Recorded recorded;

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

// Blocks the ending signals in the calling thread; returns the mask to put
// back with unblock_end_signals.
sigset_t block_end_signals() {
  sigset_t set, old;
  sigemptyset(&set);
  for (int s : END_SIGNALS) sigaddset(&set, s);
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  return old;
}
void unblock_end_signals(const sigset_t& old) { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }


// ---- Paths -----------------------------------------------------------------

bool byte_less(const std::string& a, const std::string& b) {
  // char_traits<char> compares as unsigned char, which is byte order.
  return a.compare(b) < 0;
}

std::string upper_ascii(const std::string& s) {
  std::string u = s;
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// ---- Directory listings ------------------------------------------------------
//
// A directory is read once per run, the first time a lookup or a scan
// needs it.  Its listing holds every entry with its kind, in byte order,
// and for each upper-cased name the entries of that name in byte order, so
// the first of them is the one the case rule picks.  What the program
// itself creates, renames and removes is entered at once; what other
// processes do meanwhile is seen where it matters:
//  - a name the listing offers is checked with lstat before it is used,
//    and when it has gone the directory is read again;
//  - a name the listing lacks stays as spelled, and a new file under it is
//    only ever created with O_EXCL or put in place by a rename that never
//    replaces, so nothing that exists is written into or replaced on the
//    listing's word.  At worst a namesake that another process made after
//    the read is not seen and the new file stands beside it, which an
//    uncached lookup that ran just before that process would do as well.
// Listings are keyed by the directory's device and inode, so every
// spelling of one directory shares one listing.

struct DirKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirKey&) const = default;
};
struct DirKeyHash {
  size_t operator()(const DirKey& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 1000003u ^ static_cast<uint64_t>(k.dev));
  }
};
struct Listing {
  std::map<std::string, host::EntryKind> entries;                      // byte order
  std::unordered_map<std::string, std::vector<std::string>> by_upper;  // namesakes, byte order
};
std::unordered_map<DirKey, Listing, DirKeyHash> listings;

host::EntryKind kind_of(int dirfd, const ::dirent* e) {
  if (e->d_type == DT_REG) return host::EntryKind::regular;
  if (e->d_type == DT_DIR) return host::EntryKind::directory;
  if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) return host::EntryKind::other;
  struct ::stat st;
  if (::fstatat(dirfd, e->d_name, &st, 0) != 0) return host::EntryKind::other;  // dangling link
  if (S_ISREG(st.st_mode)) return host::EntryKind::regular;
  if (S_ISDIR(st.st_mode)) return host::EntryKind::directory;
  return host::EntryKind::other;
}

host::EntryKind kind_of_path(const std::string& path) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0) return host::EntryKind::other;
  if (S_ISREG(st.st_mode)) return host::EntryKind::regular;
  if (S_ISDIR(st.st_mode)) return host::EntryKind::directory;
  return host::EntryKind::other;
}

void enter(Listing& l, const std::string& name, host::EntryKind kind) {
  l.entries[name] = kind;
  std::vector<std::string>& same = l.by_upper[upper_ascii(name)];
  auto at = std::lower_bound(same.begin(), same.end(), name, byte_less);
  if (at == same.end() || *at != name) same.insert(at, name);
}

void drop(Listing& l, const std::string& name) {
  l.entries.erase(name);
  auto it = l.by_upper.find(upper_ascii(name));
  if (it == l.by_upper.end()) return;
  std::vector<std::string>& same = it->second;
  same.erase(std::remove(same.begin(), same.end(), name), same.end());
  if (same.empty()) l.by_upper.erase(it);
}

// `dir` as the system spells it: "" is the current directory.
const char* system_dir(const std::string& dir) { return dir.empty() ? "." : dir.c_str(); }

// The current directory, once the run has settled in it (see start_run):
// the program never changes its directory, so "." stays the one directory.
struct CurrentDir {
  bool fixed = false;  // the run keeps its directory
  bool known = false;  // `key` holds its identity
  DirKey key{};
};
CurrentDir current_dir;

bool key_of(const std::string& dir, DirKey* key) {
  if (dir.empty() && current_dir.known) {
    *key = current_dir.key;
    return true;
  }
  struct ::stat st;
  if (::stat(system_dir(dir), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *key = {st.st_dev, st.st_ino};
  if (dir.empty() && current_dir.fixed) current_dir.known = true, current_dir.key = *key;
  return true;
}

// An open directory and its identity.
struct DirRef {
  int fd = -1;
  DirKey key{};
};

// The DirRef of the directory open on `fd` (AT_FDCWD: the current
// directory); false when it is none.
bool ref_of(int fd, DirRef* ref) {
  struct ::stat st;
  if (fd == AT_FDCWD ? ::stat(".", &st) != 0 : fd < 0 || ::fstat(fd, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  *ref = {fd, {st.st_dev, st.st_ino}};
  return true;
}

// The listing of the open directory `d`, read now when the run has none
// yet or when `again`; null when the directory cannot be read.
Listing* listing_at(const DirRef& d, bool again = false) {
  auto it = listings.find(d.key);
  if (it != listings.end() && !again) return &it->second;
  // `d` may be open only as a place (O_PATH): read it through a descriptor
  // of its own.
  int rfd = ::openat(d.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return nullptr;
  ::DIR* dir = ::fdopendir(rfd);
  if (!dir) {
    ::close(rfd);
    return nullptr;
  }
  Listing fresh;
  while (const ::dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    enter(fresh, e->d_name, kind_of(rfd, e));
  }
  ::closedir(dir);
  Listing& l = listings[d.key];
  l = std::move(fresh);
  return &l;
}

// The listing of `dir` (a resolved path), as listing_at gives it.
Listing* listing_of(const std::string& dir, bool again = false, DirKey* key_out = nullptr) {
  DirKey key;
  if (!key_of(dir, &key)) return nullptr;
  if (key_out) *key_out = key;
  auto it = listings.find(key);
  if (it != listings.end() && !again) return &it->second;
  DirRef d;
  d.fd = ::open(system_dir(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Listing* l = ref_of(d.fd, &d) && d.key == key ? listing_at(d, true) : nullptr;
  if (d.fd >= 0) ::close(d.fd);
  return l;
}

// The directory part of a resolved path (its final separators kept off)
// and its last component.
void split_last(const std::string& path, std::string* dir, std::string* name) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    *dir = "";
    *name = path;
    return;
  }
  *name = path.substr(slash + 1);
  size_t end = path.find_last_not_of('/', slash);
  *dir = end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// The listing the run holds of the directory of the resolved path `path`,
// and the path's last component in `name`; null when the run holds none.
Listing* held_listing(const std::string& path, std::string* name) {
  if (listings.empty()) return nullptr;
  std::string dir;
  split_last(path, &dir, name);
  DirKey key;
  if (name->empty() || !key_of(dir, &key)) return nullptr;
  auto it = listings.find(key);
  return it == listings.end() ? nullptr : &it->second;
}

// Keep the listings in step with a change the program made itself.
void note_created(const std::string& path, host::EntryKind kind) {
  std::string name;
  if (Listing* l = held_listing(path, &name)) enter(*l, name, kind);
}

void note_removed(const std::string& path) {
  std::string name;
  if (Listing* l = held_listing(path, &name)) drop(*l, name);
}

// note_created for the entry `name` of the directory `key`.
void note_created_at(const DirKey& key, const std::string& name, host::EntryKind kind) {
  auto it = listings.find(key);
  if (it != listings.end()) enter(it->second, name, kind);
}

bool exists(const std::string& path) {
  struct ::stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool exists_at(int dirfd, const std::string& name) {
  struct ::stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The entries of a directory equal to `name` ignoring case, in the order
// the case rule takes them: the exact spelling first when it exists, then
// the others in byte order.  Each is checked to exist (the exact spelling
// only when `exact_may_exist`); one that the listing offers but that has
// gone since it was read makes the directory be read again, once.
// `is_there(n)` tells whether the entry n exists, `listing(again)` gives
// the directory's listing.
template <typename IsThere, typename GetListing>
std::vector<std::string> namesakes(const std::string& name, bool exact_may_exist, IsThere is_there,
                                   GetListing listing) {
  std::vector<std::string> found;
  for (bool again : {false, true}) {
    found.clear();
    if (exact_may_exist && is_there(name)) found.push_back(name);
    const Listing* l = listing(again);
    if (!l) break;
    auto same = l->by_upper.find(upper_ascii(name));
    if (same == l->by_upper.end()) break;
    bool stale = false;
    for (const std::string& n : same->second) {
      if (n == name) continue;
      if (is_there(n))
        found.push_back(n);
      else
        stale = true;
    }
    if (!stale) break;
  }
  return found;
}

// The namesakes of `name` in the open directory `d`.
std::vector<std::string> namesakes_at(const DirRef& d, const std::string& name, bool exact_may_exist = true) {
  return namesakes(
      name, exact_may_exist, [&](const std::string& n) { return exists_at(d.fd, n); },
      [&](bool again) { return listing_at(d, again); });
}

// The namesakes of `name` in `dir` (resolved, "" for the current directory).
std::vector<std::string> namesakes_in(const std::string& dir, const std::string& name, bool exact_may_exist = true) {
  const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + '/';
  return namesakes(
      name, exact_may_exist, [&](const std::string& n) { return exists(prefix + n); },
      [&](bool again) { return listing_of(dir, again); });
}

// The entry of `dir` that the case rule picks for a `name` that does not
// exist under its exact spelling; empty when there is none.
std::string find_nocase(const std::string& dir, const std::string& name) {
  std::vector<std::string> found = namesakes_in(dir, name, false);
  return found.empty() ? std::string() : found.front();
}

// What a lookup learnt of a name: whether it exists under the spelling
// found, or whether its directory could not be looked at.
enum class LastLook { unknown, present, absent };

// The system's path for a DOS-style path: separators turned, components
// resolved ignoring case.
std::string resolve(const char* path) {
  std::string in = path;
  std::replace(in.begin(), in.end(), '\\', '/');
  std::string out;
  out.reserve(in.size());
  bool missing = false;  // a component was not found: the rest is as spelled
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '/') {
      out += '/';
      i++;
      continue;
    }
    size_t end = in.find('/', i);
    if (end == std::string::npos) end = in.size();
    std::string comp = in.substr(i, end - i);
    i = end;
    if (missing || comp == "." || comp == "..") {
      out += comp;
      continue;
    }
    struct ::stat st;
    std::string exact = out + comp;
    if (::lstat(exact.c_str(), &st) == 0) {
      out = std::move(exact);
      continue;
    }
    std::string found = find_nocase(out, comp);
    if (found.empty()) {
      missing = true;
      out += comp;
    } else {
      out += found;
    }
  }
  return out;
}

// ---- Streams ---------------------------------------------------------------

// Drops O_NONBLOCK (used only so that opening cannot stall) and wraps the
// descriptor in a stream.
FILE* stream_on(int fd, const char* mode) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl != -1) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

// A descriptor for reading the regular file at the system path `p`, and
// its status in `st`; -1 when there is none.
int open_regular(const std::string& p, struct ::stat* st) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool is_read_only(const struct ::stat& st) { return (st.st_mode & 0222) == 0; }

void fill_info(const struct ::stat& st, host::FileInfo* info) {
  info->is_dir = S_ISDIR(st.st_mode);
  info->is_regular = S_ISREG(st.st_mode);
  info->read_only = is_read_only(st);
  info->mtime = st.st_mtime;
  info->size = static_cast<uint64_t>(st.st_size);
}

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

// Creates a new file under a fresh name "BZxxxxxx.TMP" in `dir` (empty, or
// ending in "/") relative to the directory `dirfd`, exclusively; a name
// that exists in any form, a symbolic link included, is passed over.  The
// descriptor, or -1; the path in `made`.
int create_fresh(int dirfd, const std::string& dir, int access, unsigned permissions, std::string* made) {
  for (int tries = 0; tries < TEMP_NAME_TRIES; tries++) {
    char letters[TEMP_RANDOM_LETTERS];
    temp_letters(letters, TEMP_RANDOM_LETTERS);
    char candidate[TEMP_NAME_LENGTH + 1];
    std::snprintf(candidate, sizeof candidate, "BZ%.*s.TMP", TEMP_RANDOM_LETTERS, letters);
    *made = dir + candidate;
    int fd = ::openat(dirfd, made->c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions & 0777);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// ---- Directory scan ----------------------------------------------------------

// A scan walks the directory's listing (or the namesakes of one name in
// it) by name, so entries the program enters or drops meanwhile never
// disturb it.
struct Scan {
  DirKey key;
  std::string last;  // the entry returned last
  bool started = false;
  bool named = false;  // only the entries whose upper-cased name is `upper`
  std::string upper;
};

// The first entry of `l` after `scan->last` (from the start when the scan
// has not started) that the scan takes.
const std::string* next_entry(const Listing& l, const Scan& scan) {
  if (!scan.named) {
    auto it = scan.started ? l.entries.upper_bound(scan.last) : l.entries.begin();
    return it == l.entries.end() ? nullptr : &it->first;
  }
  auto same = l.by_upper.find(scan.upper);
  if (same == l.by_upper.end()) return nullptr;
  auto it = scan.started ? std::upper_bound(same->second.begin(), same->second.end(), scan.last, byte_less)
                         : same->second.begin();
  return it == same->second.end() ? nullptr : &*it;
}

bool fill_record(host::FindRecord* rec) {
  auto* scan = static_cast<Scan*>(rec->scan);
  if (!scan) return false;
  auto l = listings.find(scan->key);
  if (l == listings.end()) return false;
  const std::string* name = next_entry(l->second, *scan);
  if (!name) return false;
  auto entry = l->second.entries.find(*name);
  scan->last = *name;
  scan->started = true;
  std::snprintf(rec->name, sizeof rec->name, "%s", name->c_str());
  rec->kind = entry == l->second.entries.end() ? host::EntryKind::other : entry->second;
  rec->next++;
  return true;
}

// ---- The end of a run -----------------------------------------------------------

// Runs each registered handler once, the last registered first.  Taking a
// handler off the list before calling it keeps a handler that ends the run
// itself from being called again.
void run_handlers() {
  while (end_state.handler_count > 0) {
    int k = end_state.handler_count - 1;
    end_state.handler_count = k;
    end_state.handlers[k]();
  }
}

// Async-signal-safe: unlinkat only.
void remove_recorded() {
  for (int k = 0; k < MAX_RECORDED; k++)
    if (recorded.used[k]) {
      ::unlinkat(recorded.dirfd[k], recorded.path[k], 0);
      recorded.used[k] = 0;
    }
}

void run_handlers_at_exit() {
  end_state.at_exit = true;
  block_end_signals();  // a signal now must not cut a handler short
  run_handlers();
  remove_recorded();
}

void on_end_signal(int sig) {
  remove_recorded();
  // Die of the signal, as the shell and the caller expect.
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void install_end_handling() {
  if (end_state.installed) return;
  end_state.installed = true;
  std::atexit(run_handlers_at_exit);
  struct sigaction sa {};
  sa.sa_handler = on_end_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : END_SIGNALS) sigaddset(&sa.sa_mask, s);
  for (int s : END_SIGNALS) {
    struct sigaction old {};
    // A signal ignored by whoever started us (nohup) stays ignored.
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &sa, nullptr);
  }
  // A write past the file size limit then fails with EFBIG and takes the
  // path of every failed write: a message, status 1, the old archive kept.
  ::signal(SIGXFSZ, SIG_IGN);
}

// The name under which a file is recorded, so that the end of the run
// removes the very file.  A run that keeps its directory records names as
// given: a relative name goes on naming the file when the directory is
// renamed or moved meanwhile, which a path taken before would not.
// Otherwise names are recorded whole, since the current directory may
// change.
std::string recorded_name(int dirfd, const std::string& p) {
  if (dirfd != AT_FDCWD || current_dir.fixed || (!p.empty() && p[0] == '/')) return p;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return p;
  return std::string(cwd) + "/" + p;
}

// The slot recording the system path `path` relative to `dirfd`, or -1.
int recorded_slot(int dirfd, const std::string& path) {
  bool any = false;
  for (int k = 0; k < MAX_RECORDED; k++) any = any || recorded.used[k];
  if (!any) return -1;
  std::string p = recorded_name(dirfd, path);
  for (int k = 0; k < MAX_RECORDED; k++)
    if (recorded.used[k] && recorded.dirfd[k] == dirfd && p == recorded.path[k]) return k;
  return -1;
}

// Records `path` (a system path) relative to `dirfd`, which stays open
// while it is recorded; called with the ending signals blocked.
bool record(int dirfd, const std::string& path) {
  install_end_handling();
  std::string p = recorded_name(dirfd, path);
  if (p.size() >= RECORDED_PATH_SIZE) return false;
  for (int k = 0; k < MAX_RECORDED; k++)
    if (!recorded.used[k]) {
      std::memcpy(recorded.path[k], p.c_str(), p.size() + 1);
      recorded.dirfd[k] = dirfd;
      recorded.used[k] = 1;
      return true;
    }
  return false;
}

// Runs `op` on the system path `p` relative to `dirfd`; when it succeeds
// and `p` is recorded, the record goes with it, in one step as far as a
// signal can tell.
template <typename Op>
int and_forget(int dirfd, const std::string& p, Op op) {
  int slot = recorded_slot(dirfd, p);
  if (slot < 0) return op();
  sigset_t old = block_end_signals();
  int status = op();
  if (status == 0) recorded.used[slot] = 0;
  unblock_end_signals(old);
  return status;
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

// True when the locked archive is (still) what `p` names.
bool names_locked_archive(const std::string& p) {
  struct ::stat st;
  return archive_lock.fd >= 0 && ::stat(p.c_str(), &st) == 0 && st.st_dev == archive_lock.st.st_dev &&
         st.st_ino == archive_lock.st.st_ino;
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
  sigset_t old = block_end_signals();
  int slot = recorded_slot(pending.dirfd, pending.temp);
  if (slot >= 0) recorded.used[slot] = 0;
  if (pending.dirfd >= 0) ::close(pending.dirfd);
  pending.dirfd = NO_DIR;
  unblock_end_signals(old);
}

// Removes the unfinished output file and its record.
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

void close_walk() {
  close_walk_from(0);
  walk.base.fd = NO_DIR;
  walk.held = false;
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

// open_write for the single component `name` of the open directory `d`:
// the new file is made in that very directory and put in place there.
FILE* open_write_at(const DirRef& d, const std::string& name, FILE* spare) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return nullptr;
  const Entry e = look_up_at(d, name);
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
  if (pending.temp[0] || on_disk.size() >= OUTPUT_PATH_SIZE) return nullptr;
  // The pending file keeps a descriptor of its directory of its own, for
  // the rename and for removal at an ending signal; the current directory
  // is the process's own and needs none.
  pending.dirfd = d.fd == AT_FDCWD ? AT_FDCWD : ::fcntl(d.fd, F_DUPFD_CLOEXEC, 0);
  if (pending.dirfd == -1) {
    pending.dirfd = NO_DIR;
    return nullptr;
  }
  std::string made;
  int fd = create_recorded(pending.dirfd, "", O_WRONLY, 0666, &made);
  if (fd < 0) {
    close_pending_dir();
    return nullptr;
  }
  std::snprintf(pending.temp, sizeof pending.temp, "%s", made.c_str());
  std::snprintf(pending.final_name, sizeof pending.final_name, "%s", on_disk.c_str());
  pending.replaces = replaces;
  pending.stream = ::fdopen(fd, "wb");
  if (!pending.stream) {
    ::close(fd);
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

void error(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::putchar('\n');
  std::vprintf(fmt, ap);
  std::putchar('\n');
  va_end(ap);
  host::end_run(1);
}

namespace host {

int fnsplit(const char* path, char* drive, char* dir, char* name, char* ext) {
  constexpr int CAP = NAME_BUFFER_SIZE;
  auto put = [](char* buf, const char* from, size_t n) {
    if (!buf) return;
    n = std::min(n, static_cast<size_t>(CAP - 1));
    std::memcpy(buf, from, n);
    buf[n] = 0;
  };
  put(drive, "", 0);
  put(dir, "", 0);
  put(name, "", 0);
  put(ext, "", 0);
  while (*path == ' ') path++;
  int flags = 0;
  const unsigned char c0 = static_cast<unsigned char>(path[0]);
  if (((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z')) && path[1] == ':') {
    put(drive, path, 2);
    path += 2;
    flags |= FNS_DRIVE;
  }
  const char* base = path;
  for (const char* p = path; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  if (std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) base += std::strlen(base);
  const char* end = base + std::strlen(base);
  const char* dot = std::strrchr(base, '.');
  if (!dot) dot = end;
  put(dir, path, static_cast<size_t>(base - path));
  put(name, base, static_cast<size_t>(dot - base));
  put(ext, dot, static_cast<size_t>(end - dot));
  if (base != path) flags |= FNS_DIRECTORY;
  if (dot != base) flags |= FNS_FILENAME;
  if (end != dot) flags |= FNS_EXTENSION;
  if (std::strpbrk(base, "*?")) flags |= FNS_WILDCARDS;
  return flags;
}

FILE* open_read(const char* path, FileInfo* info) { return open_regular_for_reading(path, "rb", info); }
FILE* open_read_text(const char* path) { return open_regular_for_reading(path, "r", nullptr); }

size_t write_pieces(FILE* stream, const Piece* pieces, int count) {
  constexpr int MAX_VECTORS = 64;
  if (std::fflush(stream) != 0) return 0;
  size_t written = 0;
  int first = 0;       // the first piece not yet written whole
  size_t done = 0;     // of its bytes, those written
  while (first < count) {
    ::iovec v[MAX_VECTORS];
    int n = 0;
    for (int k = first; k < count && n < MAX_VECTORS; k++, n++) {
      const size_t skip = k == first ? done : 0;
      v[n].iov_base = const_cast<char*>(static_cast<const char*>(pieces[k].bytes) + skip);
      v[n].iov_len = pieces[k].size - skip;
    }
    const ssize_t w = ::writev(fileno(stream), v, n);
    if (w < 0 && errno == EINTR) continue;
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

FILE* open_write_held(const char* name, FILE* spare) {
  return walk.held ? open_write_at(walk_dir(walk.depth), name, spare) : nullptr;
}

bool held_exists(const char* name) {
  if (!walk.held) return false;
  const DirRef& d = walk_dir(walk.depth);
  const Entry e = look_up_at(d, name);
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
  pending.stream = nullptr;
  const bool written = std::fclose(stream) == 0;
  const std::string temp = pending.temp, final_name = pending.final_name;
  const int dirfd = pending.dirfd;
  // A name that was free when the file was opened is not taken from
  // whoever made it since.
  bool placed = written && and_forget(dirfd, temp, [&] {
                  if (pending.replaces)
                    return ::renameat(dirfd, temp.c_str(), dirfd, final_name.c_str()) == 0 ? 0 : -1;
                  return rename_noreplace(dirfd, temp, final_name);
                }) == 0;
  if (placed) {
    DirRef d;
    if (ref_of(dirfd, &d)) note_created_at(d.key, final_name, EntryKind::regular);
    pending.temp[0] = 0;
    close_pending_dir();
  } else {
    discard_pending_output();
  }
  return placed ? 0 : -1;
}

int stat(const char* path, FileInfo* info) {
  struct ::stat st;
  if (::stat(resolve(path).c_str(), &st) != 0) return -1;
  fill_info(st, info);
  return 0;
}

int namesake(const char* path, int n, char* out) {
  std::string in = path;
  std::replace(in.begin(), in.end(), '\\', '/');
  size_t slash = in.find_last_of('/');
  std::string name = slash == std::string::npos ? in : in.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return -1;
  std::string dir = slash == std::string::npos ? "" : resolve(in.substr(0, slash + 1).c_str());
  std::vector<std::string> found = namesakes_in(dir, name);
  if (n < 0 || static_cast<size_t>(n) >= found.size()) return -1;
  std::string whole = dir + found[static_cast<size_t>(n)];
  if (whole.size() >= static_cast<size_t>(NAME_BUFFER_SIZE)) return -1;
  std::snprintf(out, NAME_BUFFER_SIZE, "%s", whole.c_str());
  return 0;
}

int isdir(const char* path) {
  FileInfo fi;
  return stat(path, &fi) == 0 && fi.is_dir ? 1 : 0;
}

FileId file_id(const char* path) {
  struct ::stat st;
  if (::stat(resolve(path).c_str(), &st) != 0) return {};
  return {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

int reserve(FILE* stream, uint64_t offset, uint64_t length) {
  if (std::fflush(stream) != 0 || offset > INT64_MAX - length) return -1;
  return ::fallocate(fileno(stream), 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0 ? 0 : -1;
}

int cut_stream(FILE* stream, uint64_t size) {
  if (std::fflush(stream) != 0 || size > INT64_MAX || ::ftruncate(fileno(stream), static_cast<off_t>(size)) != 0)
    return -1;
  return ::fseeko(stream, static_cast<off_t>(size), SEEK_SET) == 0 ? 0 : -1;
}

FILE* reopen_read(FILE* stream) {
  struct ::stat a, b;
  if (!stream || ::fstat(fileno(stream), &a) != 0 || !S_ISREG(a.st_mode)) return nullptr;
  const std::string self = "/proc/self/fd/" + std::to_string(fileno(stream));
  int fd = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::fstat(fd, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    ::close(fd);
    return nullptr;
  }
  return stream_on(fd, "rb");
}

int processors() {
  // A test seam: BRUZO_WORKERS=N plans the threads as for N processors,
  // whatever the machine has, so that a small machine runs the paths of a
  // large one (and a large one those of a single processor).
  if (const char* n = std::getenv("BRUZO_WORKERS")) {
    char* end = nullptr;
    const long v = std::strtol(n, &end, 10);
    if (end != n && *end == 0 && v >= 1 && v <= PROCESSORS_MAX) return static_cast<int>(v);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

int open_files_limit() {
  ::rlimit r;
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 1 << 20) return 1 << 20;
  return static_cast<int>(r.rlim_cur);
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

int has_linked_component(const char* path) {
  std::string p = resolve(path);
  // Each leading part in turn: "A", "A/B", ...  A part that does not exist
  // ends the walk, for nothing below it exists either.
  for (size_t end = 0; end <= p.size(); end++) {
    if (end < p.size() && p[end] != '/') continue;
    if (end == 0 || p[end - 1] == '/') continue;
    struct ::stat st;
    if (::lstat(p.substr(0, end).c_str(), &st) != 0) return 0;
    if (S_ISLNK(st.st_mode)) return 1;
  }
  return 0;
}

FILE* open_locked(const char* path) {
  release_archive_lock();
  release_name_lock();
  for (;;) {
    std::string p = resolve(path);
    struct ::stat st;
    int fd = open_regular(p, &st);
    if (fd < 0) {
      // No archive: its name is held, and once it is, looked at again,
      // since another command may have made the archive meanwhile.
      if (archive_lock.name_fd >= 0 || !lock_name(p)) return nullptr;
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

void forget_directories() {
  listings.clear();
  current_dir.known = false;
  close_walk();
}

Walk hold_output_dir(const char* dir, bool create) {
  walk.held = false;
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

void set_temp_names_counted(bool on) {
  temp_names.counted = on;
  temp_names.next = 0;
}

int findfirst(const char* dir, FindRecord* rec, const char* name) {
  findclose(rec);
  DirKey key;
  if (!listing_of(resolve(dir), false, &key)) return -1;
  rec->scan = new Scan{key, {}, false, name != nullptr, name ? upper_ascii(name) : std::string()};
  rec->next = 0;
  return fill_record(rec) ? 0 : -1;
}

int findnext(FindRecord* rec) { return fill_record(rec) ? 0 : -1; }

void findclose(FindRecord* rec) {
  delete static_cast<Scan*>(rec->scan);
  rec->scan = nullptr;
  rec->next = 0;
}

int remove_at_end(const char* path) {
  install_end_handling();
  std::string p = resolve(path);
  if (recorded_slot(AT_FDCWD, p) >= 0) return 0;
  sigset_t old = block_end_signals();
  bool ok = record(AT_FDCWD, p);
  unblock_end_signals(old);
  return ok ? 0 : -1;
}

void keep_at_end(const char* path) {
  int slot = recorded_slot(AT_FDCWD, resolve(path));
  if (slot >= 0) recorded.used[slot] = 0;
}

void set_exit_handler(void (*handler)()) {
  install_end_handling();
  for (int k = 0; k < end_state.handler_count; k++)
    if (end_state.handlers[k] == handler) return;
  if (end_state.handler_count >= MAX_EXIT_HANDLERS) error("Too many exit handlers");
  end_state.handlers[end_state.handler_count] = handler;
  end_state.handler_count = end_state.handler_count + 1;
}

void end_run(int status) {
  if (end_state.fatal_throws) {
    std::fflush(stdout);
    throw Fatal{status};
  }
  if (end_state.at_exit) {
    // An exit handler ended the run itself; exit() may not be called again.
    run_handlers();
    remove_recorded();
    std::fflush(stdout);
    ::_exit(status);
  }
  std::exit(status);
}

void start_run() {
  install_end_handling();
  current_dir.fixed = true;
  // With TZ unset the C library looks at /etc/localtime again on every
  // conversion; naming the file once makes it read the zone only once.
  if (!std::getenv("TZ")) setenv("TZ", ":/etc/localtime", 1);
  tzset();
  // A file or pipe takes printed members in whole blocks, not in the
  // library's default pieces; a terminal sees progress marks at once.
  end_state.stdout_is_terminal = ::isatty(STDOUT_FILENO) != 0;
  static char stdout_buffer[STDOUT_BUFFER_SIZE];
  if (!end_state.stdout_is_terminal) std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
}

void set_fatal_throws(bool on) { end_state.fatal_throws = on; }

void progress(char mark) {
  std::putchar(mark);
  if (end_state.stdout_is_terminal) std::fflush(stdout);
}

int read_console_char() {
  std::fflush(stdout);
  return std::getchar();
}

}  // namespace host
