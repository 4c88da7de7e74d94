// The command driver.
//
// One run carries out one command on one archive: the banner, the command
// word and its option letters, the file arguments, the archive name, the
// archive opened (and a temporary archive for the commands that change
// it), then the command's walk over the members and a closing count.  The
// per-member work belongs to the archive commands; this file only decides,
// member by member, which of them to call.
#include "archiver/driver.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "archiver/archive.h"
#include "archiver/commands.h"
#include "archiver/display.h"
#include "archiver/rewrite.h"
#include "codec/encode.h"
#include "codec/io.h"
#include "files/filelist.h"
#include "files/names.h"
#include "files/paths.h"
#include "files/wcmatch.h"

extern const char _program_version[];

uint16_t option_include_subdir = 0;
uint16_t option_restore_subdir = 0;
uint16_t option_overwrite = 0;

namespace {

constexpr const char COMMAND_LETTERS[] = "AEXRDPLVFT";
constexpr const char NEED_FILES[] = "AD";
constexpr const char CHANGE_ARCHIVE[] = "ARDF";
constexpr const char DEFAULT_EXTENSION[] = ".BZO";
constexpr int LONGEST_ARGUMENT = NAME_BUFFER_SIZE - 1;
constexpr int SHOWN_OF_LONG_NAME = 60;
// Exit statuses besides 1, which usage and error give.
constexpr int STATUS_CLEAN = 0;
constexpr int STATUS_MEMBER_FAILED = 2;  // the run went on past a damaged or refused member

constexpr const char* USAGE_TEXT =
    "  BRUZO, a file archiver: LHA archives, -lh5- compression.\n"
    "  Written by the BRUZO developers.\n"
    "\n"
    "  Usage: BRUZO -command{options} archive [{@}file ...]\n"
    "\n"
    "  Commands: (preceeded by a '-')\n"
    "    a: Add files        r: Replace files    f: Freshen files\n"
    "    d: Delete files     e,x: Extract files  p: Print to standard output\n"
    "    l: List contents    v: Verbose listing  t: Test archive integrity\n"
    "\n"
    "  Options:\n"
    "    s: Subdirectory information included (use with 'a' and 'e,x')\n"
    "    o: Overwrite an existing file (use with 'e,x')\n"
    "    r: Restore subdirectories (use with 'e,x')\n"
    "\n"
    "  Commands 'a' and 'd' require \"file\" specifications\n"
    "  With 'a', use \"@file\" for a \"file of files\" (one pattern per line).\n"
    "  Wildcards (\"*\", \"?\") and path separators (\"\\\", \"/\") are supported.\n"
    "  \n";

int upper(int c) { return std::toupper(static_cast<unsigned char>(c)); }

bool is_one_of(int c, const char* letters) { return c != 0 && std::strchr(letters, c) != nullptr; }

[[noreturn]] void name_too_long(const char* name) { error("Name too long: %.*s", SHOWN_OF_LONG_NAME, name); }

// Option letters: which command takes which, and what each one says.
void read_options(int cmd, const char* letters) {
  for (const char* p = letters; *p; p++) {
    int subcmd = upper(*p);
    if (subcmd == 'S' && (cmd == 'A' || cmd == 'E')) {
      std::printf("Subdirectory Option ON\n");
      option_include_subdir = 1;
    } else if (subcmd == 'O' && cmd == 'E') {
      std::printf("Overwrite Option ON\n");
      option_overwrite = 1;
    } else if (subcmd == 'R' && cmd == 'E') {
      std::printf("Subdirectory Option ON\n");
      std::printf("Restore Subdirectory Option ON\n");
      option_restore_subdir = 1;
      option_include_subdir = 1;
    } else {
      usage();
    }
  }
}

// Upper case, with the default extension when the name has none.
void make_archive_name(const char* typed) {
  if (std::strlen(typed) > static_cast<size_t>(LONGEST_ARGUMENT)) name_too_long(typed);
  std::snprintf(archive_name, sizeof archive_name, "%s", typed);
  strupr(archive_name);
  host::fnsplit(archive_name, dev_name, dir_name, file_name, ext_name);
  if (ext_name[0] == 0) std::snprintf(ext_name, sizeof ext_name, "%s", DEFAULT_EXTENSION);
  std::string rebuilt = std::string(dev_name) + dir_name + file_name + ext_name;
  if (rebuilt.size() > static_cast<size_t>(LONGEST_ARGUMENT)) name_too_long(rebuilt.c_str());
  std::snprintf(archive_name, sizeof archive_name, "%s", rebuilt.c_str());
}

void finish_changes(int count) {
  if (count > 0) {
    finish_temp_archive();
    replace_archive(temp_name, archive_name);
  }
}

void close_archive() {
  if (arcfile) std::fclose(arcfile);
  arcfile = nullptr;
}

int run_add(int argc, char** argv) {
  int count = 0;
  std::printf("Searching For Matching Files: ");
  char** file_list = nullptr;
  int total_files = get_file_list(&file_list, argc, argv, 1);
  std::printf(" %d Files Found\n", total_files);
  bool had_archive = arcfile != nullptr;
  std::printf(had_archive ? "Updating Archive: %s\n" : "Creating Archive: %s\n", archive_name);
  // The next two files' search may start while one file is compressed.
  for (int k = 0; k < 2 && file_list[k] != nullptr; k++) encode_expect(listed_on_disk(file_list[k]));
  for (char** path = file_list; *path; path++) {
    if (path[1] != nullptr && path[2] != nullptr) encode_expect(listed_on_disk(path[2]));
    fsplit(*path, dev_name, dir_name, file_name, ext_name);
    strupr(dir_name);
    std::string name = std::string(file_name) + ext_name;
    strupr(name.data());
    if (option_include_subdir) name = dir_name + name;
    // The header's size byte holds at most 255: a longer name cannot be stored.
    if (name.size() > static_cast<size_t>(NAME_MAX_IN_HEADER)) {
      std::printf("Name too long: %s\n", printable(*path).c_str());
      continue;
    }
    std::memcpy(member_name(), name.c_str(), name.size() + 1);
    if (add(*path, 0, listed_on_disk(*path))) count++;
  }
  free_file_list(file_list);
  if (had_archive && count > 0) merge(outfile, count);
  close_archive();
  if (count > 0) {
    finish_temp_archive();
    if (had_archive)
      replace_archive(temp_name, archive_name);
    else
      install_new_archive(temp_name, archive_name);
  }
  std::printf("  %d Files Added\n", count);
  return 0;
}

int run_extract(int argc, char** argv, bool to_file) {
  int count = 0, failed = 0;
  std::printf("Searching Archive: %s\n", archive_name);
  while (read_header()) {
    if (path_search(argc, argv)) {
      if (extract(to_file ? 1 : 0)) count++;
      failed += member_failed;
    } else {
      skip();
    }
  }
  close_archive();
  std::printf("  %d Files Extracted\n", count);
  return failed > 0 ? STATUS_MEMBER_FAILED : STATUS_CLEAN;
}

int run_test() {
  int count = 0, errors = 0;
  std::printf("Searching Archive: %s\n", archive_name);
  while (read_header()) {
    if (verify())
      count++;
    else
      errors++;
  }
  close_archive();
  std::printf("  %d Files Tested OK", count);
  if (errors > 0) std::printf(", %d Files Corrupted", errors);
  std::printf("\n");
  return errors > 0 ? STATUS_MEMBER_FAILED : STATUS_CLEAN;
}

int run_delete(int argc, char** argv) {
  int count = 0;
  std::printf("Updating Archive: %s\n", archive_name);
  while (read_header()) {
    if (path_search(argc, argv)) {
      std::printf("Deleting %s\n", printable(member_name()).c_str());
      count++;
      skip();
    } else {
      copy();
    }
  }
  close_archive();
  finish_changes(count);
  std::printf("  %d Files Deleted\n", count);
  return 0;
}

// Replace and freshen read each member's file under the member's own name.
// Names this program stores never leave the current directory, but a
// stranger's archive may name the root or a ".." component; such a member
// is kept as it is rather than filled from a file elsewhere.  (A drive
// such as "C:" means nothing here: it is part of a name in this directory.)
bool names_a_file_here(const char* name) {
  if (name[0] == '/' || name[0] == '\\') return false;
  for (const char* p = name; *p;) {
    size_t len = std::strcspn(p, "/\\");
    if (len == 2 && p[0] == '.' && p[1] == '.') return false;
    p += len;
    if (*p) p++;
  }
  return true;
}

// The file a member of that name is read from.  Several files may answer
// to one upper-cased name (a.txt and A.TXT), and an add stores each as a
// member of that name.  Members of one name therefore take its files in
// turn, in the order of the case rule (the exact spelling first, then byte
// order), so each is read from a file of its own and no file is passed
// over while another fills two members.  Once every such file has filled
// a member, a further member of that name (an archive may hold one name
// twice) is read from the file the case rule picks, as any member is.
// `out` receives the path.  A name no file answers to is returned as it
// is, and its open fails as usual.
const char* file_for_member(const char* name, char* out, std::unordered_set<std::string>& taken) {
  int n = 0;
  for (; host::namesake(name, n, out) == 0; n++)
    if (taken.insert(out).second) return out;
  return n == 0 || host::namesake(name, 0, out) != 0 ? name : out;
}

// Replace (every selected member) and freshen (a selected member whose
// file is newer) write the new member in the old one's place.
int run_replace(int argc, char** argv, bool freshen) {
  int count = 0;
  std::unordered_set<std::string> taken;
  std::printf("Updating Archive: %s\n", archive_name);
  while (read_header()) {
    bool done = false;
    if (path_search(argc, argv)) {
      char chosen[NAME_BUFFER_SIZE];
      if (!names_a_file_here(member_name())) {
        std::printf("Unsafe path: %s\n", printable(member_name()).c_str());
      } else {
        const char* file = file_for_member(member_name(), chosen, taken);
        if (freshen) timedate = header_timedate(header);
        // The header keeps even seconds only: a file with an odd second
        // must not look newer than its own member forever.
        if (!freshen || (file && (get_ftime(file) & ~1u) > timedate)) done = add(member_name(), 1, file) != 0;
      }
    }
    if (done)
      count++;
    else
      copy();
  }
  close_archive();
  finish_changes(count);
  std::printf(freshen ? "  %d Files Freshened\n" : "  %d Files Replaced\n", count);
  return 0;
}

}  // namespace

void usage() {
  std::fputs(USAGE_TEXT, stdout);
  host::end_run(1);
}

int path_search(int argc, char** argv) { return a_path_search(argc, argv, member_name()); }

int a_path_search(int argc, char** argv, char* name) {
  if (argc == 3) return 1;
  for (int i = 3; i < argc; i++) {
    char search_path[NAME_BUFFER_SIZE];
    std::snprintf(search_path, sizeof search_path, "%s", argv[i]);
    strupr(search_path);
    strupr(name);
    if (wcmatch(search_path, name) == 1) return 1;
  }
  return 0;
}

int bruzo_main(int argc, char** argv) {
  host::start_run();
  show_version(_program_version);
  if (argc < 3 || argv[1][0] != '-') usage();
  int cmd = upper(argv[1][1]);
  if (!is_one_of(cmd, COMMAND_LETTERS)) usage();
  if (argc == 3 && is_one_of(cmd, NEED_FILES)) usage();
  if (cmd == 'X') cmd = 'E';
  read_options(cmd, argv[1] + 2);

  for (int i = 3; i < argc; i++) {
    if (std::strlen(argv[i]) > static_cast<size_t>(LONGEST_ARGUMENT)) name_too_long(argv[i]);
    for (char* p = argv[i]; *p; p++)
      if (*p == '\\') *p = '/';
  }
  make_archive_name(argv[2]);

  // A changing command locks the archive until its new one is in place.
  arcfile = is_one_of(cmd, CHANGE_ARCHIVE) ? host::open_locked(archive_name) : host::open_read(archive_name);
  if (!arcfile && cmd != 'A') error("Can't open archive '%s'", archive_name);
  if (is_one_of(cmd, CHANGE_ARCHIVE)) {
    open_temp_archive();
  } else {
    outfile = nullptr;
    temp_name[0] = 0;
  }
  make_crctable();

  switch (cmd) {
    case 'A':
      return run_add(argc, argv);
    case 'E':
    case 'P':
      return run_extract(argc, argv, cmd == 'E');
    case 'T':
      return run_test();
    case 'D':
      return run_delete(argc, argv);
    case 'R':
      return run_replace(argc, argv, false);
    case 'F':
      return run_replace(argc, argv, true);
    case 'L':
    case 'V':
      std::printf("Searching Archive: %s\n", archive_name);
      list(argc, argv, arcfile, cmd == 'V');
      return 0;
    default:
      error("*** ERROR *** Unknown Command Encountered \"%c\"", cmd);
  }
}
