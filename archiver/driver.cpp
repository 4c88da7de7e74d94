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
#include <deque>
#include <string>
#include <unordered_set>

#include "archiver/archive.h"
#include "archiver/commands.h"
#include "archiver/display.h"
#include "archiver/expand.h"
#include "archiver/expand_ahead.h"
#include "archiver/pipeline.h"
#include "archiver/rewrite.h"
#include "codec/common.h"
#include "codec/encode.h"
#include "files/filelist.h"
#include "files/paths.h"
#include "files/wcmatch.h"

extern const char program_version[];

namespace {

constexpr const char COMMAND_LETTERS[] = "AEXRDPLVFT";
constexpr const char NEED_FILES[] = "AD";
constexpr const char PRINTS_MUCH[] = "PLV";
constexpr const char CHANGE_ARCHIVE[] = "ARDF";
constexpr const char DEFAULT_EXTENSION[] = ".BZO";
constexpr int LONGEST_ARGUMENT = NAME_BUFFER_SIZE - 1;
constexpr size_t SHOWN_OF_LONG_NAME = 60;
constexpr size_t ONE_PROCESSOR_ARCHIVE_BUFFER = 16 * 1024;
// Exit statuses besides 1, which usage and error give.
constexpr int STATUS_CLEAN = 0;
constexpr int STATUS_MEMBER_FAILED = 2;  // the run went on past a member that failed
constexpr int STATUS_FATAL = 1;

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

[[noreturn]] void name_too_long(const char* name) {
  error("Name too long: %s", printable_start(name, SHOWN_OF_LONG_NAME).c_str());
}

// Option letters: which command takes which, and what each one says.
void read_options(Run& run, int cmd, const char* letters) {
  for (const char* p = letters; *p; p++) {
    int subcmd = upper(*p);
    if (subcmd == 'S' && (cmd == 'A' || cmd == 'E')) {
      std::printf("Subdirectory Option ON\n");
      run.option_include_subdir = true;
    } else if (subcmd == 'O' && cmd == 'E') {
      std::printf("Overwrite Option ON\n");
      run.option_overwrite = true;
    } else if (subcmd == 'R' && cmd == 'E') {
      std::printf("Subdirectory Option ON\n");
      std::printf("Restore Subdirectory Option ON\n");
      run.option_restore_subdir = true;
      run.option_include_subdir = true;
    } else {
      usage();
    }
  }
}

// Upper case, with the default extension when the name has none.
void make_archive_name(Run& run, const char* typed) {
  char* const archive_name = run.archive_name;
  char dev_name[NAME_BUFFER_SIZE], dir_name[NAME_BUFFER_SIZE], file_name[NAME_BUFFER_SIZE], ext_name[NAME_BUFFER_SIZE];
  if (std::strlen(typed) > static_cast<size_t>(LONGEST_ARGUMENT)) name_too_long(typed);
  std::snprintf(archive_name, NAME_BUFFER_SIZE, "%s", typed);
  strupr(archive_name);
  host::fnsplit(archive_name, dev_name, dir_name, file_name, ext_name);
  if (ext_name[0] == 0) std::snprintf(ext_name, sizeof ext_name, "%s", DEFAULT_EXTENSION);
  std::string rebuilt = std::string(dev_name) + dir_name + file_name + ext_name;
  if (rebuilt.size() > static_cast<size_t>(LONGEST_ARGUMENT)) name_too_long(rebuilt.c_str());
  std::snprintf(archive_name, NAME_BUFFER_SIZE, "%s", rebuilt.c_str());
}

void finish_changes(Run& run, int count) {
  if (count > 0) {
    finish_temp_archive(run);
    replace_archive(run.temp_name, run.archive_name);
  }
}

// Every command reads the archive's headers, a few dozen bytes each, and
// passes over the data between them or reads it in pieces: the stream
// takes in many small members at a time rather than a block of the file
// system's.  One processor, short of memory, reads less at a time, and
// the rest of the buffer is never touched.
void read_in_large_blocks(Run& run) {
  std::setvbuf(run.arcfile, run.arc_buffer, _IOFBF,
               host::processors() > 1 ? sizeof run.arc_buffer : ONE_PROCESSOR_ARCHIVE_BUFFER);
}

void close_archive(Run& run) {
  if (run.arcfile) std::fclose(run.arcfile);
  run.arcfile = nullptr;
}

// The member name of a file to add: its name and extension, upper case,
// behind its directory when the run includes directories.
std::string member_name_for(const Run& run, const char* path) {
  char dev_name[NAME_BUFFER_SIZE], dir_name[NAME_BUFFER_SIZE], file_name[NAME_BUFFER_SIZE], ext_name[NAME_BUFFER_SIZE];
  fsplit(path, dev_name, dir_name, file_name, ext_name);
  strupr(dir_name);
  std::string name = std::string(file_name) + ext_name;
  strupr(name.data());
  if (run.option_include_subdir) name = dir_name + name;
  return name;
}

bool member_name_fits(const Run& run, const char* path) {
  return member_name_for(run, path).size() <= static_cast<size_t>(NAME_MAX_IN_HEADER);
}

// The end of the members' work, at the end of a command and at a fatal
// error: the threads working ahead stop, and what they held is freed,
// before any stream closes.
void end_members(Run& run) {
  end_pipeline(run.pipeline);
  run.pipeline = nullptr;
  end_adding(run);
}

// The run's one exit handler, at the end of every run (a fatal error
// included), in one order written here: the threads working ahead stop
// and what they held is freed, then the test's scratch file is closed and
// removed, then an unfinished temporary archive is closed (the host then
// removes the names recorded for removal).  A signal only has the host
// remove those names.
Run* ending_run = nullptr;  // the run end_run_at_exit ends
void end_run_at_exit() {
  end_members(*ending_run);
  discard_scratch(*ending_run);
  discard_temp_archive(*ending_run);
}

// The files ahead of the one being added, announced in list order, at
// most expect_ahead() from it on, so that they are compressed while the
// files before them are written.  The first are announced while the list
// is still being made, as the scan finds them, so that the workers start
// at once; those the workers could not take then are announced from the
// made list, as are the rest.
class FilesAhead {
 public:
  explicit FilesAhead(Run& run) : run_(run), ahead_(expect_ahead()) {}

  // The list grew to `count` paths (see ListWatch); the first file's turn
  // is still to come.
  static void grown(void* user, char* const* list, int count) {
    auto& a = *static_cast<FilesAhead*>(user);
    for (; a.listing_ && a.next_ < count && a.next_ < a.ahead_; a.next_++) {
      if (!member_name_fits(a.run_, list[a.next_])) continue;
      if (!expect_listed(a.run_, listed_on_disk(list[a.next_]))) {
        a.listing_ = false;  // it stays to be announced, at the first turn
        break;
      }
    }
  }
  ListWatch watch() { return ListWatch{grown, this}; }

  // The turn of list[at] (of `count`) comes: the files up to expect_ahead()
  // from it are announced.
  void turn(char* const* list, int at, int count) {
    listing_ = false;
    for (; next_ < count && next_ - at < ahead_; next_++)
      if (member_name_fits(run_, list[next_])) expect(run_, listed_on_disk(list[next_]));
  }

 private:
  Run& run_;
  const int ahead_;
  int next_ = 0;         // the first file not yet announced
  bool listing_ = true;  // the list is being made, and its files go to the workers
};

int run_add(Run& run) {
  Member m;
  int count = 0, failed = 0;
  std::printf("Searching For Matching Files: ");
  char** file_list = nullptr;
  // The files ahead may be compressed while one file is written.
  FilesAhead ahead(run);
  const ListWatch watch = ahead.watch();
  int total_files = get_file_list(&file_list, run.argc, run.argv, true, run.archive_name, run.temp_name, &watch);
  std::printf(" %d Files Found\n", total_files);
  bool had_archive = run.arcfile != nullptr;
  std::printf(had_archive ? "Updating Archive: %s\n" : "Creating Archive: %s\n", printable(run.archive_name).c_str());
  for (char** path = file_list; *path; path++) {
    ahead.turn(file_list, static_cast<int>(path - file_list), total_files);
    std::string name = member_name_for(run, *path);
    // The header's size byte holds at most 255: a longer name cannot be stored.
    if (name.size() > static_cast<size_t>(NAME_MAX_IN_HEADER)) {
      std::printf("Name too long: %s\n", printable(*path).c_str());
      continue;
    }
    std::memcpy(member_name(m), name.c_str(), name.size() + 1);
    if (add(run, m, *path, false, listed_on_disk(*path)))
      count++;
    else if (m.member_failed)
      failed++;
  }
  end_members(run);
  free_file_list(file_list);
  if (had_archive && count > 0) merge(run, m, count);
  close_archive(run);
  if (count > 0) {
    finish_temp_archive(run);
    if (had_archive)
      replace_archive(run.temp_name, run.archive_name);
    else
      install_new_archive(run.temp_name, run.archive_name);
  }
  std::printf("  %d Files Added\n", count);
  return failed > 0 ? STATUS_MEMBER_FAILED : STATUS_CLEAN;
}

int run_extract(Run& run, bool to_file) {
  Member m;
  int count = 0, failed = 0;
  std::printf("Searching Archive: %s\n", printable(run.archive_name).c_str());
  start_expanding_ahead(run, false, to_file);
  while (read_header(run, m)) {
    if (path_search(run, m)) {
      if (extract(run, m, to_file)) count++;
      if (m.member_failed) failed++;
    } else {
      skip(run, m);
    }
  }
  end_members(run);
  close_archive(run);
  std::printf("  %d Files Extracted\n", count);
  return failed > 0 ? STATUS_MEMBER_FAILED : STATUS_CLEAN;
}

int run_test(Run& run) {
  Member m;
  int count = 0, errors = 0;
  std::printf("Searching Archive: %s\n", printable(run.archive_name).c_str());
  start_expanding_ahead(run, true);
  while (read_header(run, m)) {
    if (verify(run, m))
      count++;
    else
      errors++;
  }
  end_members(run);
  close_archive(run);
  std::printf("  %d Files Tested OK", count);
  if (errors > 0) std::printf(", %d Files Corrupted", errors);
  std::printf("\n");
  return errors > 0 ? STATUS_MEMBER_FAILED : STATUS_CLEAN;
}

int run_delete(Run& run) {
  Member m;
  int count = 0;
  std::printf("Updating Archive: %s\n", printable(run.archive_name).c_str());
  while (read_header(run, m)) {
    if (path_search(run, m)) {
      std::printf("Deleting %s\n", printable(member_name(m)).c_str());
      count++;
      skip(run, m);
    } else {
      copy(run, m);
    }
  }
  close_archive(run);
  finish_changes(run, count);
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

// What replace or freshen does with one member: keep it (not selected, an
// unsafe name, or a file no newer), or fill it from `file`.
struct Choice {
  bool unsafe = false;
  bool fill = false;
  std::string file;
};

Choice choose(const Run& run, Member& m, bool freshen, std::unordered_set<std::string>& taken) {
  Choice c;
  if (!path_search(run, m)) return c;
  if (!names_a_file_here(member_name(m))) {
    c.unsafe = true;
    return c;
  }
  char chosen[NAME_BUFFER_SIZE];
  c.file = file_for_member(member_name(m), chosen, taken);
  // The header keeps even seconds only: a file with an odd second must not
  // look newer than its own member forever.
  c.fill = !freshen || (get_ftime(c.file.c_str()) & ~1u) > header_timedate(m.header);
  return c;
}

// The members ahead of the one being written, chosen in archive order, so
// that the files that fill them are compressed early, as add's are.  The
// headers are looked at and the archive put back where it was; a header
// that cannot be read ends the look, and read_header reports it in turn.
class ChoicesAhead {
 public:
  ChoicesAhead(Run& run, bool freshen) : run_(run), freshen_(freshen), depth_(static_cast<size_t>(expect_ahead())) {}

  // The choice for the member just read, with the members after it looked at.
  Choice next(Member& m) {
    if (queue_.empty()) {
      queue_.push_back(choose(run_, m, freshen_, taken_));
      announce(queue_.back());
      next_header_ = std::ftell(run_.arcfile) + static_cast<long>(m.compsize);
    } else {
      // Chosen ahead on a copy of its header: the selection upper-cases
      // the member's own name, under which it is shown, replaced or copied.
      path_search(run_, m);
    }
    look();
    Choice c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }

 private:
  void announce(const Choice& c) {
    if (c.fill) expect(run_, c.file.c_str());
  }

  void look() {
    if (ended_ || queue_.size() >= depth_) return;
    const long back = std::ftell(run_.arcfile);
    Member ahead;
    while (queue_.size() < depth_) {
      if (std::fseek(run_.arcfile, next_header_, SEEK_SET) != 0 || !peek_header(ahead, run_.arcfile)) {
        ended_ = true;
        break;
      }
      next_header_ = std::ftell(run_.arcfile) + static_cast<long>(ahead.compsize);
      queue_.push_back(choose(run_, ahead, freshen_, taken_));
      announce(queue_.back());
    }
    std::fseek(run_.arcfile, back, SEEK_SET);
  }

  Run& run_;
  const bool freshen_;
  const size_t depth_;
  std::unordered_set<std::string> taken_;
  std::deque<Choice> queue_;  // from the member being written on
  long next_header_ = 0;      // the first header not yet looked at
  bool ended_ = false;
};

// Replace (every selected member) and freshen (a selected member whose
// file is newer) write the new member in the old one's place.
int run_replace(Run& run, bool freshen) {
  Member m;
  int count = 0, failed = 0;
  ChoicesAhead ahead(run, freshen);
  std::printf("Updating Archive: %s\n", printable(run.archive_name).c_str());
  while (read_header(run, m)) {
    bool done = false;
    const Choice c = ahead.next(m);
    if (c.unsafe) {
      std::printf("Unsafe path: %s\n", printable(member_name(m)).c_str());
    } else if (c.fill) {
      if (freshen) m.timedate = header_timedate(m.header);
      done = add(run, m, member_name(m), true, c.file.c_str());
      if (!done && m.member_failed) failed++;
    }
    if (done)
      count++;
    else
      copy(run, m);
  }
  end_members(run);
  close_archive(run);
  finish_changes(run, count);
  std::printf(freshen ? "  %d Files Freshened\n" : "  %d Files Replaced\n", count);
  return failed > 0 ? STATUS_MEMBER_FAILED : STATUS_CLEAN;
}

int run_command(Run& run, int cmd) {
  switch (cmd) {
    case 'A':
      return run_add(run);
    case 'E':
    case 'P':
      return run_extract(run, cmd == 'E');
    case 'T':
      return run_test(run);
    case 'D':
      return run_delete(run);
    case 'R':
      return run_replace(run, false);
    case 'F':
      return run_replace(run, true);
    case 'L':
    case 'V':
      std::printf("Searching Archive: %s\n", run.archive_name);
      list(run, run.arcfile, cmd == 'V');
      return STATUS_CLEAN;
    default:
      error("*** ERROR *** Unknown Command Encountered \"%c\"", cmd);
  }
}

}  // namespace

void usage() {
  std::fputs(USAGE_TEXT, stdout);
  host::end_run(1);
}

bool path_search(const Run& run, Member& m) { return a_path_search(run.argc, run.argv, member_name(m)); }

int bruzo_main(int argc, char** argv) {
  // The run outlives every exit handler: they may look at its streams.
  static Run run;
  run.argc = argc;
  run.argv = argv;
  // Printing and listing write much to standard output, the other
  // commands messages alone.
  host::start_run(argc > 1 && argv[1][0] == '-' && is_one_of(upper(argv[1][1]), PRINTS_MUCH));
  // The run's one exit handler: it ends the members' threads, then closes
  // the run's scratch file and temporary archive.
  ending_run = &run;
  host::set_exit_handler(end_run_at_exit);
  show_version(program_version);
  if (argc < 3 || argv[1][0] != '-') usage();
  int cmd = upper(argv[1][1]);
  if (!is_one_of(cmd, COMMAND_LETTERS)) usage();
  if (argc == 3 && is_one_of(cmd, NEED_FILES)) usage();
  if (cmd == 'X') cmd = 'E';
  read_options(run, cmd, argv[1] + 2);

  for (int i = 3; i < argc; i++) {
    if (std::strlen(argv[i]) > static_cast<size_t>(LONGEST_ARGUMENT)) name_too_long(argv[i]);
    for (char* p = argv[i]; *p; p++)
      if (*p == '\\') *p = '/';
  }
  make_archive_name(run, argv[2]);

  // A changing command locks the archive until its new one is in place.
  run.arcfile = is_one_of(cmd, CHANGE_ARCHIVE) ? host::open_locked(run.archive_name) : host::open_read(run.archive_name);
  if (!run.arcfile && cmd != 'A') error("Can't open archive '%s'", printable(run.archive_name).c_str());
  if (run.arcfile) read_in_large_blocks(run);
  if (is_one_of(cmd, CHANGE_ARCHIVE)) {
    open_temp_archive(run);
  } else {
    run.outfile = nullptr;
    run.temp_name[0] = 0;
  }
  init_crc();

  const int status = run_command(run, cmd);
  // Output that did not reach its reader (a full disk, a closed terminal)
  // makes the run a failure, as it does for the system's own tools.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return STATUS_FATAL;
  return status;
}
