// Path utilities: splitting with relative prefixes set apart, telling
// directories, creating directory chains.
//
// fsplit serves the add command, which stores the directory part of a path
// in the archive.  Whatever of that part leads out of or above the tree
// being stored ("./", "../", "A/../", a root "/") must not become part of a
// member name, so it is moved over to the drive part, which is never
// stored.  The cut is made after the last "." or ".." component that the
// directory text holds; what stays is a plain relative path.
//
// mkdirs creates a chain of directories by path.  It walks up from the full
// path to the deepest directory that already exists and then creates the
// missing levels going down, so a path that exists costs one stat and no
// mkdir.  The text after the last "/" is a file name (or empty) and is never
// created.  Extraction does not use it: a member's directories are made by
// the host's walk, which holds each level open (host::hold_output_dir).
#include "files/paths.h"

#include <algorithm>
#include <cstring>

#include "host/host.h"

namespace {

constexpr size_t BUF = NAME_BUFFER_SIZE;

// Appends `n` bytes of `text` to `buf` (BUF bytes), cut where it would not fit.
void append(char* buf, const char* text, size_t n) {
  size_t have = std::strlen(buf);
  if (have >= BUF - 1) return;
  n = std::min(n, BUF - 1 - have);
  std::memcpy(buf + have, text, n);
  buf[have + n] = 0;
}

// Index of the first occurrence of `what` in `s` at or after `from`, or -1.
long find_from(const char* s, const char* what, long from) {
  const char* p = std::strstr(s + from, what);
  return p ? p - s : -1;
}

// Index of the last occurrence of `what` in `s`, or -1.
long find_last(const char* s, const char* what) {
  long last = -1;
  for (long at = find_from(s, what, 0); at >= 0; at = find_from(s, what, at + 1)) last = at;
  return last;
}

}  // namespace

int fsplit(const char* path, char* drive, char* dir, char* name, char* ext) {
  drive[0] = dir[0] = 0;
  if (name) name[0] = 0;
  if (ext) ext[0] = 0;
  const int composition = host::fnsplit(path, drive, dir, name, ext);

  const long dot = find_from(dir, "./", 0), dotdot = find_from(dir, "../", 0);
  if (dot >= 0 || dotdot >= 0) {
    long candidate = std::max(dot, dotdot);
    const long slash_dot = find_last(dir, "/./"), slash_dotdot = find_last(dir, "/../");
    const long last = std::max(slash_dot, slash_dotdot);
    if (last > candidate) candidate = last;
    const long cut = find_from(dir, "./", candidate) + 1;  // the "/" that closes the prefix
    append(drive, dir, static_cast<size_t>(cut + 1));
    std::memmove(dir, dir + cut + 1, std::strlen(dir + cut + 1) + 1);
  }
  if (std::strcmp(drive, "./") == 0) drive[0] = 0;
  if (dir[0] == '/') {
    append(drive, "/", 1);
    std::memmove(dir, dir + 1, std::strlen(dir + 1) + 1);
  }
  return composition;
}

int isdir(const char* fname) { return host::is_directory(fname); }

int mkdirs(const char* dirname) {
  if (!*dirname) return 1;
  // A path that does not fit the work buffer is refused, never cut: a cut
  // path would create directories nobody asked for.
  if (std::strlen(dirname) >= BUF) return 0;
  char work[BUF];
  std::strcpy(work, dirname);

  int levels = 0;
  for (;;) {
    char* slash = std::strrchr(work, '/');
    if (!slash) break;
    *slash = 0;
    levels++;
    if (isdir(work)) {
      *slash = '/';
      levels--;
      break;
    }
  }
  // `work` now ends at the first level to create.
  while (levels > 0) {
    if (host::mkdir(work) != 0) return 0;
    work[std::strlen(work)] = '/';
    levels--;
  }
  return 1;
}

char* strupr(char* s) {
  for (char* p = s; *p; p++)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return s;
}
