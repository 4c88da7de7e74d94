// Paths: the splitter, the case rule and the directory listings it reads,
// the directory scan, and the status of what a path names.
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
//  - The directory scan walks the same listing, in byte order, and tells
//    regular files (through symbolic links), directories and the rest.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "host/host_internal.h"
#include "host/listing.h"

namespace host::internal {
namespace {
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
// needs it.  Its listing (listing.h) holds every entry with its kind, and
// gives the entries of one name ignoring case in byte order, so the first
// of them is the one the case rule picks, and every entry in byte order to
// a scan.  What the program itself creates, renames and removes is entered
// at once; what other processes do meanwhile is seen where it matters:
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

struct DirKeyHash {
  size_t operator()(const DirKey& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 1000003u ^ static_cast<uint64_t>(k.dev));
  }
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
    fresh.enter(e->d_name, kind_of(rfd, e));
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

bool exists(const std::string& path) {
  struct ::stat st;
  return ::lstat(path.c_str(), &st) == 0;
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
    const std::vector<std::string> same = l->names_like(name);
    if (same.empty()) break;
    bool stale = false;
    for (const std::string& n : same) {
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

// The next entry of `l` that the scan takes, in `name` and `kind`.
bool next_entry(Listing& l, const Scan& scan, std::string* name, host::EntryKind* kind) {
  if (!scan.named) return l.next(scan.last, !scan.started, name, kind);
  for (const std::string& n : l.names_like(scan.upper))
    if ((!scan.started || byte_less(scan.last, n)) && l.find(n, kind)) {
      *name = n;
      return true;
    }
  return false;
}

bool fill_record(host::FindRecord* rec) {
  auto* scan = static_cast<Scan*>(rec->scan);
  if (!scan) return false;
  auto l = listings.find(scan->key);
  if (l == listings.end()) return false;
  std::string name;
  host::EntryKind kind;
  if (!next_entry(l->second, *scan, &name, &kind)) return false;
  scan->last = name;
  scan->started = true;
  std::snprintf(rec->name, sizeof rec->name, "%s", name.c_str());
  rec->kind = kind;
  rec->next++;
  return true;
}

}  // namespace

// ---- Shared within the layer (declared in host_internal.h) ----------------

host::EntryKind kind_of_path(const std::string& path) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0) return host::EntryKind::other;
  if (S_ISREG(st.st_mode)) return host::EntryKind::regular;
  if (S_ISDIR(st.st_mode)) return host::EntryKind::directory;
  return host::EntryKind::other;
}

const char* system_dir(const std::string& dir) { return dir.empty() ? "." : dir.c_str(); }

CurrentDir current_dir;

bool ref_of(int fd, DirRef* ref) {
  struct ::stat st;
  if (fd == AT_FDCWD ? ::stat(".", &st) != 0 : fd < 0 || ::fstat(fd, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  *ref = {fd, {st.st_dev, st.st_ino}};
  return true;
}

// Keep the listings in step with a change the program made itself.
void note_created(const std::string& path, host::EntryKind kind) {
  std::string name;
  if (Listing* l = held_listing(path, &name)) l->enter(name, kind);
}

void note_removed(const std::string& path) {
  std::string name;
  if (Listing* l = held_listing(path, &name)) l->drop(name);
}

// note_created for the entry `name` of the directory `key`.
void note_created_at(const DirKey& key, const std::string& name, host::EntryKind kind) {
  auto it = listings.find(key);
  if (it != listings.end()) it->second.enter(name, kind);
}

bool exists_at(int dirfd, const std::string& name) {
  struct ::stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> namesakes_at(const DirRef& d, const std::string& name, bool exact_may_exist) {
  return namesakes(
      name, exact_may_exist, [&](const std::string& n) { return exists_at(d.fd, n); },
      [&](bool again) { return listing_at(d, again); });
}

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

bool is_read_only(const struct ::stat& st) { return (st.st_mode & 0222) == 0; }

void fill_info(const struct ::stat& st, host::FileInfo* info) {
  info->is_dir = S_ISDIR(st.st_mode);
  info->is_regular = S_ISREG(st.st_mode);
  info->read_only = is_read_only(st);
  info->mtime = st.st_mtime;
  info->size = static_cast<uint64_t>(st.st_size);
}

}  // namespace host::internal

namespace host {

using namespace internal;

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

int is_directory(const char* path) {
  FileInfo fi;
  return stat(path, &fi) == 0 && fi.is_dir ? 1 : 0;
}

FileId file_id(const char* path) {
  struct ::stat st;
  if (::stat(resolve(path).c_str(), &st) != 0) return {};
  return {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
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

void forget_directories() {
  listings.clear();
  current_dir.known = false;
  close_walk();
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

}  // namespace host
