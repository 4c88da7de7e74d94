// The add command's file list.
//
// Each file argument is a pattern, or "@" and the name of a list file that
// holds one pattern per line.  A pattern is split into its directory and
// its name part; the directory is scanned and every entry whose
// upper-cased name matches the name part is listed as directory + name, all
// upper case, "/" separated.  Each listed path carries, behind its
// terminator, the same path with the entry's name as it is on disk, so the
// file that is added is the very file the scan found, never a namesake
// that differs only in case.
//
// The host reads each directory once per run however many patterns and
// list-file lines name it.  A name part without wildcards or quotes can
// only match the entries equal to it ignoring case, so the scan is asked
// for those alone instead of matching every entry: a long list file of
// plain names costs the same in a large directory as in a small one.  Such
// a name that exists under its very spelling names that one file, so that
// a list of exact names (from find, say) selects each file once however
// many namesakes it has; only a name no entry spells exactly stands for
// all the entries equal to it ignoring case.  Wildcards work only in the name part, the
// directory is never descended into, and only regular files are listed:
// a directory, FIFO, device or socket never enters the list (opening a FIFO
// would stall the run), as the scan tells through symbolic links.  The
// archive and the temporary archive are left out when a listed path spells
// them exactly as their names do.
//
// A list file is read in pieces of at most 254 characters, so a longer line
// becomes several patterns.  The last line counts whether or not a newline
// ends it; empty lines are skipped, and a read error ends the file as its
// end would.
#include "files/filelist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/dirent.h"
#include "files/paths.h"
#include "files/wcmatch.h"
#include "host/host.h"
#include "host/printable.h"

namespace {

constexpr int WORK_SIZE = NAME_BUFFER_SIZE;  // one argument or list-file piece
constexpr size_t SHOWN_OF_LONG_ARGUMENT = 60;  // bytes of a long argument shown
constexpr char BELL = '\a';
constexpr int DOT_EVERY = 10;

// The list's memory, in one piece with its array of paths: the paths lie
// one after the other in blocks of PATHS_BLOCK bytes, each of which links
// the one before, so that a large list costs its bytes and no allocation
// a path.  `paths` comes first, so that the list handed out is the start
// of the whole.
constexpr size_t PATHS_BLOCK = 8192;
struct PathsBlock {
  PathsBlock* before;
  size_t used;
  char bytes[PATHS_BLOCK];
};
struct ListMemory {
  char* paths[FILE_LIST_MAX + 1];  // the first `count` and a null; the rest is left untouched
  PathsBlock* last = nullptr;
};
static_assert(2 * NAME_BUFFER_SIZE <= PATHS_BLOCK, "a path and its name on disk fit a block");

struct ListState {
  ListMemory* memory = nullptr;
  char** list = nullptr;
  int count = 0;
  bool echo = false;
  const ListWatch* watch = nullptr;
  const char* archive_name = nullptr;  // left out of the list
  const char* temp_name = nullptr;
  // The same two files by identity, for a pattern that reaches them under
  // another spelling ("./*", "../DIR/*").
  host::FileId archive_id, temp_id;
};
ListState state;

// Joins `a` and `b` into `out` (NAME_BUFFER_SIZE bytes); false when the
// result would not fit.
bool join(char* out, const char* a, const char* b) {
  const size_t na = std::strlen(a), nb = std::strlen(b);
  if (na + nb >= static_cast<size_t>(NAME_BUFFER_SIZE)) return false;
  std::memmove(out, a, na);
  std::memcpy(out + na, b, nb + 1);
  return true;
}

// Reads the next piece of a list file into `work`; false at the end of the
// file or on a read error.
bool read_piece(FILE* f, char* work) {
  if (!std::fgets(work, WORK_SIZE, f)) return false;
  size_t n = std::strlen(work);
  if (n > 0 && work[n - 1] == '\n') {
    work[--n] = 0;
    // A list file written on DOS ends its lines with CR LF, which DOS's
    // text mode reads as one newline.
    if (n > 0 && work[n - 1] == '\r') work[--n] = 0;
  }
  return true;
}

void list_file(const char* path, const char* on_disk) {
  if (state.count >= FILE_LIST_MAX) error("Too Many Files: File #%d, \"%s\"", state.count, printable(path).c_str());
  const size_t size = std::strlen(path) + 1, disk_size = std::strlen(on_disk) + 1;
  PathsBlock* block = state.memory->last;
  if (!block || PATHS_BLOCK - block->used < size + disk_size) {
    block = static_cast<PathsBlock*>(std::malloc(sizeof(PathsBlock)));
    if (!block) error("Out Of Memory: File #%d, \"%s\"", state.count, printable(path).c_str());
    block->before = state.memory->last;
    block->used = 0;
    state.memory->last = block;
  }
  char* copy = block->bytes + block->used;
  block->used += size + disk_size;
  std::memcpy(copy, path, size);
  std::memcpy(copy + size, on_disk, disk_size);
  state.list[state.count++] = copy;
  state.list[state.count] = nullptr;
  if (state.echo && state.count % DOT_EVERY == 0) host::progress('.');
  if (state.watch != nullptr && state.watch->grown != nullptr) state.watch->grown(state.watch->user, state.list, state.count);
}

// True when `name_pattern` matches exactly the names equal to it: no
// wildcard, no quote, nothing the matcher would cut or read as a wildcard
// (it keeps 80 characters and takes bytes 1 and 2 for "?" and "*").
bool plain_name(const char* name_pattern) {
  constexpr size_t MATCHER_KEEPS = 80;
  if (name_pattern[0] == 0 || std::strlen(name_pattern) > MATCHER_KEEPS) return false;
  return std::strpbrk(name_pattern, "*?'\"\x01\x02") == nullptr;
}

// True when the directory `dir_path` (as a pattern spells it) holds an
// entry spelled exactly `name`.
bool spelled_exactly(const char* dir_path, const char* name) {
  char path[NAME_BUFFER_SIZE], found[NAME_BUFFER_SIZE];
  if (!join(path, dir_path, name) || host::namesake(path, 0, found) != 0) return false;
  const char* slash = std::strrchr(found, '/');
  return std::strcmp(slash ? slash + 1 : found, name) == 0;
}

void add_matches(char* pattern) {
  char dev_name[NAME_BUFFER_SIZE], dir_name[NAME_BUFFER_SIZE], file_name[NAME_BUFFER_SIZE],
      ext_name[NAME_BUFFER_SIZE], dir_path[NAME_BUFFER_SIZE], file_path[NAME_BUFFER_SIZE];
  for (char* p = pattern; *p; p++)
    if (*p == '\\') *p = '/';
  fsplit(pattern, dev_name, dir_name, file_name, ext_name);
  strupr(dev_name);
  strupr(dir_name);
  // Both pieces come from one pattern of at most 254 characters, so
  // together they fit.
  join(file_name, file_name, ext_name);
  char typed_name[NAME_BUFFER_SIZE];
  std::strcpy(typed_name, file_name);
  strupr(file_name);
  join(dir_path, dev_name, dir_name);

  const bool plain = plain_name(file_name);
  const bool exact = plain && spelled_exactly(dir_path, typed_name);
  dos::DIR* dp = dos::opendir(dir_path, plain ? file_name : nullptr);
  if (!dp) {
    std::printf("%cCould not read directory %s!\n", BELL, printable(dir_path).c_str());
    host::end_run(1);
  }
  char on_disk[NAME_BUFFER_SIZE];
  while (dos::dirent* e = dos::readdir(dp)) {
    // When this does not fit, neither does file_path below, and the entry
    // is passed over.
    join(on_disk, dir_path, e->d_name);
    if (exact && std::strcmp(e->d_name, typed_name) != 0) continue;
    strupr(e->d_name);
    if (wcmatch(file_name, e->d_name) != 1) continue;
    if (!join(file_path, dir_path, e->d_name)) {
      std::printf("Name too long: %s%s\n", printable(dir_path).c_str(), printable(e->d_name).c_str());
      continue;
    }
    if (std::strcmp(file_path, state.archive_name) == 0 || std::strcmp(file_path, state.temp_name) == 0) continue;
    if (e->kind != host::EntryKind::regular) continue;
    if (state.archive_id.exists || state.temp_id.exists) {
      const host::FileId id = host::file_id(on_disk);
      if (id.exists && (id == state.archive_id || id == state.temp_id)) continue;
    }
    list_file(file_path, on_disk);
  }
  dos::closedir(dp);
}

}  // namespace

int get_file_list(char*** file_list_ptr, int argc, char** argv, bool echo, const char* archive_name,
                  const char* temp_name, const ListWatch* watch) {
  state = {};
  state.echo = echo;
  state.watch = watch;
  state.archive_name = archive_name;
  state.temp_name = temp_name;
  state.archive_id = host::file_id(archive_name);
  state.temp_id = host::file_id(temp_name);
  state.memory = static_cast<ListMemory*>(std::malloc(sizeof(ListMemory)));
  if (!state.memory) error("Out Of Memory: Allocating space for file list!");
  state.memory->last = nullptr;
  state.list = state.memory->paths;
  state.list[0] = nullptr;

  char work[WORK_SIZE];
  FILE* list_stream = nullptr;
  int i = 3;
  while (i < argc) {
    const char* arg = argv[i];
    if (arg[0] == '@') {
      if (!list_stream) {
        list_stream = host::open_read_text(arg + 1);
        if (!list_stream) error("Could Not Open List File \"%s\"!", printable(arg).c_str());
      }
      if (!read_piece(list_stream, work)) {
        std::fclose(list_stream);
        list_stream = nullptr;
        i++;
        continue;
      }
      if (work[0] == 0) continue;
    } else {
      if (std::strlen(arg) >= static_cast<size_t>(WORK_SIZE))
        error("Name too long: %s", printable_start(arg, SHOWN_OF_LONG_ARGUMENT).c_str());
      std::strcpy(work, arg);
      i++;
    }
    add_matches(work);
  }
  *file_list_ptr = state.list;
  return state.count;
}

const char* listed_on_disk(const char* listed) { return listed + std::strlen(listed) + 1; }

void free_file_list(char** file_list) {
  if (!file_list) return;
  auto* memory = reinterpret_cast<ListMemory*>(file_list);
  for (PathsBlock* b = memory->last; b;) {
    PathsBlock* before = b->before;
    std::free(b);
    b = before;
  }
  std::free(memory);
}
