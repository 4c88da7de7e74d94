// PROVISIONAL: minimal host layer so the tree links; replaced by the full
// layer (case-insensitive resolution, scans, temporary names, signals).
#include "host/host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>

namespace {
void (*exit_handler)() = nullptr;
bool fatal_throws = false;
void run_exit_handler() {
  if (exit_handler) {
    auto h = exit_handler;
    exit_handler = nullptr;
    h();
  }
}
std::string sys(const char* p) {
  std::string s = p;
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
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
  drive[0] = dir[0] = name[0] = ext[0] = 0;
  while (*path == ' ') path++;
  int flags = 0;
  if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    drive[0] = path[0];
    drive[1] = ':';
    drive[2] = 0;
    path += 2;
    flags |= FNS_DRIVE;
  }
  const char* last = nullptr;
  for (const char* p = path; *p; p++)
    if (*p == '/' || *p == '\\') last = p;
  const char* base = last ? last + 1 : path;
  if (std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) base += std::strlen(base);
  std::snprintf(dir, NAME_BUFFER_SIZE, "%.*s", static_cast<int>(base - path), path);
  if (*dir) flags |= FNS_DIRECTORY;
  const char* dot = std::strrchr(base, '.');
  if (!dot) dot = base + std::strlen(base);
  std::snprintf(name, NAME_BUFFER_SIZE, "%.*s", static_cast<int>(dot - base), base);
  std::snprintf(ext, NAME_BUFFER_SIZE, "%s", dot);
  if (*name) flags |= FNS_FILENAME;
  if (*ext) flags |= FNS_EXTENSION;
  if (std::strpbrk(base, "*?")) flags |= FNS_WILDCARDS;
  return flags;
}

FILE* open_read(const char* path) {
  struct ::stat st;
  std::string p = sys(path);
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return std::fopen(p.c_str(), "rb");
}
FILE* open_read_text(const char* path) {
  struct ::stat st;
  std::string p = sys(path);
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return std::fopen(p.c_str(), "r");
}
FILE* open_write(const char* path) { return std::fopen(sys(path).c_str(), "wb"); }
int stat(const char* path, FileInfo* info) {
  struct ::stat st;
  if (::stat(sys(path).c_str(), &st) != 0) return -1;
  info->is_dir = S_ISDIR(st.st_mode);
  info->is_regular = S_ISREG(st.st_mode);
  info->read_only = (st.st_mode & 0222) == 0;
  info->mtime = st.st_mtime;
  info->size = static_cast<uint64_t>(st.st_size);
  return 0;
}
int isdir(const char* path) {
  FileInfo fi;
  return stat(path, &fi) == 0 && fi.is_dir;
}
int mkdir(const char* path) { return ::mkdir(sys(path).c_str(), 0777) == 0 ? 0 : -1; }
int remove(const char* path) { return ::unlink(sys(path).c_str()) == 0 ? 0 : -1; }
int rename(const char* from, const char* to) { return std::rename(sys(from).c_str(), sys(to).c_str()) == 0 ? 0 : -1; }
FILE* create_temp(char*, unsigned) { return nullptr; }
int findfirst(const char*, FindRecord*) { return -1; }
int findnext(FindRecord*) { return -1; }
void findclose(FindRecord*) {}

void set_exit_handler(void (*handler)()) {
  exit_handler = handler;
  std::atexit(run_exit_handler);
}
void end_run(int status) {
  if (fatal_throws) {
    std::fflush(stdout);
    throw Fatal{status};
  }
  std::exit(status);
}
void set_fatal_throws(bool on) { fatal_throws = on; }
void progress(char mark) {
  std::putchar(mark);
  if (isatty(1)) std::fflush(stdout);
}
int read_console_char() {
  std::fflush(stdout);
  return std::getchar();
}

}  // namespace host
