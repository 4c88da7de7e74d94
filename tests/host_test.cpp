// The host layer: DOS file services over a Linux file system.
#include "host/host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/listing.h"
#include "tests/support/cli.h"
#include "tests/support/fresh_dir.h"

namespace fs = std::filesystem;
using testing_support::list_tree;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// How many more names the end of the run can be asked to remove: names
// are recorded until the host refuses one, then let go again.  The look
// reads the current directory, which the host then forgets again.
int names_still_recordable() {
  std::vector<std::string> probes;
  for (int k = 0; k < 64; k++) {
    std::string name = "PROBE" + std::to_string(k);
    if (host::remove_at_end(name.c_str()) != 0) break;
    probes.push_back(std::move(name));
  }
  for (const std::string& name : probes) host::keep_at_end(name.c_str());
  host::forget_directories();
  return static_cast<int>(probes.size());
}

// Runs the test inside a fresh directory and comes back afterwards.  A
// test leaves no name recorded for removal at the end of the run: the
// record lasts as long as the process, and every later test would find
// the host's few places for names taken.
class HostDir : public testing_support::InFreshDir {
 protected:
  void SetUp() override {
    InFreshDir::SetUp();
    old_umask_ = ::umask(022);
    recordable_ = names_still_recordable();
  }
  void TearDown() override {
    EXPECT_EQ(names_still_recordable(), recordable_) << "the test left a name recorded for removal at the end";
    ::umask(old_umask_);
    InFreshDir::TearDown();
  }

 private:
  mode_t old_umask_ = 022;
  int recordable_ = 0;
};

std::string slurp(FILE* f) {
  std::string s;
  int c;
  while ((c = std::fgetc(f)) != EOF) s += static_cast<char>(c);
  return s;
}

// The text of the file that `path` opens, or "(none)".
std::string read_through_host(const char* path) {
  FILE* f = host::open_read(path);
  if (!f) return "(none)";
  std::string s = slurp(f);
  std::fclose(f);
  return s;
}

// A temporary file the test is done with: closed, and no longer one the
// end of the run removes (the fresh directory goes with it).  A name left
// recorded would hold one of the run's few slots for every later test.
void done_with_temp(FILE* f, const char* name) {
  std::fclose(f);
  host::keep_at_end(name);
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// ---- Paths ------------------------------------------------------------------

TEST_F(HostDir, PathsResolveIgnoringCaseComponentByComponent) {
  // Each file holds its own on-disk name.
  for (const char* name : {"readme.txt", "Ab.c", "aB.c", "ab.c", "X.TXT", "x.txt"}) write_file(name, std::string(name));
  fs::create_directories("sub/Inner");
  write_file("sub/Inner/deep.txt", std::string("sub/Inner/deep.txt"));
  struct Case {
    const char* asked;
    const char* opened;
  } cases[] = {
      {"readme.txt", "readme.txt"},                  // exact
      {"README.TXT", "readme.txt"},                  // other case
      {"AB.C", "Ab.c"},                              // several match: first in byte order
      {"aB.c", "aB.c"},                              // exact spelling wins over byte order
      {"x.txt", "x.txt"},                            // exact, though X.TXT sorts first
      {"x.TXT", "X.TXT"},                            // neither exact: X.TXT sorts before x.txt
      {"SUB/INNER/DEEP.TXT", "sub/Inner/deep.txt"},  // nested directories
      {"SUB\\INNER\\DEEP.TXT", "sub/Inner/deep.txt"},  // "\" is a separator
      {"sub\\Inner/DEEP.txt", "sub/Inner/deep.txt"},   // mixed separators
      {"./SUB//inner/Deep.Txt", "sub/Inner/deep.txt"},  // "." and doubled separators kept
      {"NONE.TXT", "(none)"},                        // none: as spelled, and missing
      {"NOSUCH/README.TXT", "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(read_through_host(c.asked), c.opened);
  }
  std::string abs = (path() / "SUB/INNER/DEEP.TXT").string();
  EXPECT_EQ(read_through_host(abs.c_str()), "sub/Inner/deep.txt");
}

TEST_F(HostDir, EveryServiceResolvesCaseAndNewNamesKeepTheirSpelling) {
  write_file("readme.txt", std::string("old"));
  write_file("gone.c", std::string("x"));
  fs::create_directory("sub");

  // Writing over an existing file of other case replaces it under its own name.
  FILE* f = host::open_write("README.TXT");
  ASSERT_NE(f, nullptr);
  std::fputs("new", f);
  EXPECT_EQ(host::close_write(f), 0);
  EXPECT_EQ(read_text("readme.txt"), "new");

  // A new file is created under the program's spelling, in the directory found.
  f = host::open_write("SUB/NEW.TXT");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(host::close_write(f), 0);
  EXPECT_EQ(host::mkdir("SUB/DIR"), 0);
  EXPECT_EQ(host::mkdir("sub/dir"), -1);  // exists already, in other case
  EXPECT_EQ(host::is_directory("SUB/DIR"), 1);
  EXPECT_EQ(host::is_directory("README.TXT"), 0);
  EXPECT_EQ(host::remove("GONE.C"), 0);
  EXPECT_EQ(host::rename("README.TXT", "SUB/DIR/MOVED.TXT"), 0);

  host::FileInfo info;
  ASSERT_EQ(host::stat("Sub/Dir/Moved.Txt", &info), 0);
  EXPECT_TRUE(info.is_regular);
  EXPECT_EQ(info.size, 3u);
  EXPECT_EQ(list_tree(path()), (std::vector<std::string>{"sub/", "sub/DIR/", "sub/DIR/MOVED.TXT", "sub/NEW.TXT"}));
}

// A directory is read once per run; the program's own creations, renames
// and removals are seen at once, and so is a name that another process
// removed.  A name the run did not see stays as spelled and is created
// exclusively beside whatever namesake appeared meanwhile: nothing that
// exists is ever written into on the strength of an old reading.
TEST_F(HostDir, DirectoryReadOnceKeepsInStepWithTheProgramAndNeverWritesOnAStaleReading) {
  write_file("old.txt", std::string("old"));
  fs::create_directory("sub");
  EXPECT_EQ(read_through_host("OLD.TXT"), "old");  // the directory is read here

  FILE* f = host::open_write("NEW.TXT");
  ASSERT_NE(f, nullptr);
  std::fputs("new", f);
  EXPECT_EQ(host::close_write(f), 0);
  EXPECT_EQ(read_through_host("new.txt"), "new");  // created by the program: known
  EXPECT_EQ(host::mkdir("DIR"), 0);
  EXPECT_EQ(host::is_directory("dir"), 1);
  EXPECT_EQ(host::rename("new.txt", "sub/MOVED.TXT"), 0);
  EXPECT_EQ(read_through_host("NEW.TXT"), "(none)");
  EXPECT_EQ(read_through_host("SUB/moved.txt"), "new");
  EXPECT_EQ(host::remove("old.TXT"), 0);
  EXPECT_EQ(read_through_host("OLD.TXT"), "(none)");

  // Another process replaces a known name by a namesake: the gone name is
  // noticed and the directory read again.
  write_file("x.txt", std::string("first"));
  host::forget_directories();
  EXPECT_EQ(read_through_host("X.TXT"), "first");
  fs::remove("x.txt");
  write_file("X.txt", std::string("second"));
  EXPECT_EQ(read_through_host("X.TXT"), "second");

  // Another process makes a namesake of a name the run found missing: the
  // new file stands beside it, which leaves it untouched.
  EXPECT_EQ(read_through_host("LATE.TXT"), "(none)");
  write_file("late.txt", std::string("theirs"));
  f = host::open_write("LATE.TXT");
  ASSERT_NE(f, nullptr);
  std::fputs("ours", f);
  EXPECT_EQ(host::close_write(f), 0);
  EXPECT_EQ(read_text("late.txt"), "theirs");
  EXPECT_EQ(read_text("LATE.TXT"), "ours");
  // The exact spelling is always looked at afresh.
  write_file("EXACT.TXT", std::string("theirs"));
  EXPECT_EQ(read_through_host("EXACT.TXT"), "theirs");
  EXPECT_EQ(list_tree(path()), (std::vector<std::string>{"DIR/", "EXACT.TXT", "LATE.TXT", "X.txt", "late.txt",
                                                          "sub/", "sub/MOVED.TXT"}));
}

TEST_F(HostDir, NamesakesComeInTheOrderOfTheCaseRule) {
  for (const char* n : {"ab.c", "AB.C", "Ab.c", "sub/ab.c", "sub/AB.c"}) {
    fs::create_directories(fs::path(n).parent_path().empty() ? "." : fs::path(n).parent_path());
    write_file(n, std::string(n));
  }
  auto all = [](const char* asked) {
    std::vector<std::string> out;
    char name[NAME_BUFFER_SIZE];
    for (int n = 0; host::namesake(asked, n, name) == 0; n++) out.push_back(name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(all("aB.C"), (V{"AB.C", "Ab.c", "ab.c"}));  // none exact: byte order
  EXPECT_EQ(all("ab.c"), (V{"ab.c", "AB.C", "Ab.c"}));  // the exact spelling first
  EXPECT_EQ(all("SUB\\AB.C"), (V{"sub/AB.c", "sub/ab.c"}));
  EXPECT_EQ(all("NONE.C"), V{});
  EXPECT_EQ(all("NOSUCH/AB.C"), V{});
  char name[NAME_BUFFER_SIZE];
  EXPECT_EQ(host::namesake("AB.C", -1, name), -1);

  // A scan for one name gives its namesakes alone, in byte order.
  host::FindRecord rec;
  V found;
  for (int r = host::findfirst("", &rec, "AB.C"); r == 0; r = host::findnext(&rec)) found.push_back(rec.name);
  host::findclose(&rec);
  EXPECT_EQ(found, (V{"AB.C", "Ab.c", "ab.c"}));
  EXPECT_EQ(host::findfirst("", &rec, "SUB"), 0);
  EXPECT_EQ(rec.kind, host::EntryKind::directory);
  EXPECT_EQ(host::findnext(&rec), -1);
  EXPECT_EQ(host::findfirst("", &rec, "NONE.C"), -1);
  host::findclose(&rec);
}

TEST(HostFnsplit, SplitsIntoWholeParts) {
  using host::FNS_DIRECTORY, host::FNS_DRIVE, host::FNS_EXTENSION, host::FNS_FILENAME, host::FNS_WILDCARDS;
  struct Case {
    const char* path;
    const char *drive, *dir, *name, *ext;
    int flags;
  } cases[] = {
      {"A/B/C.TXT", "", "A/B/", "C", ".TXT", FNS_DIRECTORY | FNS_FILENAME | FNS_EXTENSION},
      {"  X.C", "", "", "X", ".C", FNS_FILENAME | FNS_EXTENSION},
      {"C:X.C", "C:", "", "X", ".C", FNS_DRIVE | FNS_FILENAME | FNS_EXTENSION},
      {"c:\\DIR\\F", "c:", "\\DIR\\", "F", "", FNS_DRIVE | FNS_DIRECTORY | FNS_FILENAME},
      {"C:", "C:", "", "", "", FNS_DRIVE},
      {"A/..", "", "A/..", "", "", FNS_DIRECTORY},
      {".", "", ".", "", "", FNS_DIRECTORY},
      {"..", "", "..", "", "", FNS_DIRECTORY},
      {"../X", "", "../", "X", "", FNS_DIRECTORY | FNS_FILENAME},
      {"DIR/", "", "DIR/", "", "", FNS_DIRECTORY},
      {"*.C", "", "", "*", ".C", FNS_WILDCARDS | FNS_FILENAME | FNS_EXTENSION},
      {"A.?", "", "", "A", ".?", FNS_WILDCARDS | FNS_FILENAME | FNS_EXTENSION},
      {"D*R/X", "", "D*R/", "X", "", FNS_DIRECTORY | FNS_FILENAME},  // wildcards count in the name only
      {"averyverylongname.extension", "", "", "averyverylongname", ".extension", FNS_FILENAME | FNS_EXTENSION},
      {"A.B.C", "", "", "A.B", ".C", FNS_FILENAME | FNS_EXTENSION},
      {".profile", "", "", "", ".profile", FNS_EXTENSION},
      {"1:X", "", "", "1:X", "", FNS_FILENAME},  // only a letter makes a drive
      {"", "", "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    char drive[NAME_BUFFER_SIZE], dir[NAME_BUFFER_SIZE], name[NAME_BUFFER_SIZE], ext[NAME_BUFFER_SIZE];
    std::strcpy(drive, "junk");
    EXPECT_EQ(host::fnsplit(c.path, drive, dir, name, ext), c.flags);
    EXPECT_STREQ(drive, c.drive);
    EXPECT_STREQ(dir, c.dir);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(ext, c.ext);
  }
}

TEST(HostFnsplit, LongPartsAreCutInsideTheirBuffers) {
  // Heap buffers of exactly NAME_BUFFER_SIZE bytes, so that AddressSanitizer
  // sees any write past them.
  std::string longdir(400, 'D'), longname(400, 'N');
  std::string path = longdir + "/" + longname + ".E";
  std::vector<char> drive(NAME_BUFFER_SIZE), dir(NAME_BUFFER_SIZE), name(NAME_BUFFER_SIZE), ext(NAME_BUFFER_SIZE);
  host::fnsplit(path.c_str(), drive.data(), dir.data(), name.data(), ext.data());
  EXPECT_EQ(std::strlen(dir.data()), static_cast<size_t>(NAME_BUFFER_SIZE - 1));
  EXPECT_EQ(std::strlen(name.data()), static_cast<size_t>(NAME_BUFFER_SIZE - 1));
  EXPECT_STREQ(ext.data(), ".E");
  // The name and extension buffers may be left out.
  EXPECT_EQ(host::fnsplit("A/B.C", drive.data(), dir.data(), nullptr, nullptr),
            host::FNS_DIRECTORY | host::FNS_FILENAME | host::FNS_EXTENSION);
  EXPECT_STREQ(dir.data(), "A/");
}

// ---- Opening, removing, renaming ---------------------------------------------

TEST_F(HostDir, OnlyRegularFilesOpenForReading) {
  write_file("file", std::string("data"));
  fs::create_directory("dir");
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  fs::create_symlink("file", "link");
  EXPECT_EQ(read_through_host("file"), "data");
  EXPECT_EQ(read_through_host("LINK"), "data");  // symbolic links are followed
  EXPECT_EQ(host::open_read("dir"), nullptr);
  EXPECT_EQ(host::open_read("fifo"), nullptr);  // and the open does not wait for a writer
  EXPECT_EQ(host::open_read_text("dir"), nullptr);
  EXPECT_EQ(host::open_read_text("fifo"), nullptr);
}

// Fault caught: another command's new archive put in place between the
// failed open and the hold of the name made this command hold nothing and
// go on to make a second archive beside it, which could not be renamed
// into place (a member lost); it now opens and locks the one put there.
// A name that stays taken by something other than an archive still gives
// no archive.
TEST_F(HostDir, AnArchivePutInPlaceBeforeItsNameIsHeldIsOpenedAndLocked) {
  host::set_before_name_held([](const char* path) { write_file(path, std::string("made meanwhile")); });
  FILE* f = host::open_locked("NEW.BZO");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(slurp(f), "made meanwhile");
  std::fclose(f);
  EXPECT_EQ(host::may_replace("NEW.BZO"), 0);  // the one locked is under the name
  host::set_before_name_held([](const char* path) { fs::create_directory(path); });
  EXPECT_EQ(host::open_locked("DIR.BZO"), nullptr);
  host::set_before_name_held(nullptr);
}

TEST_F(HostDir, OpeningForReadingTellsTheStatusOfTheFileOpened) {
  write_file("data", std::string("abcd"));
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "data", times, 0), 0);
  ASSERT_EQ(::chmod("data", 0444), 0);
  fs::create_symlink("data", "link");
  host::FileInfo info;
  FILE* f = host::open_read("LINK", &info);  // the case rule, and the link followed
  ASSERT_NE(f, nullptr);
  // The name may go on to another file: what was told is the open one's.
  write_file("other", std::string("longer text"));
  fs::rename("other", "data");
  EXPECT_TRUE(info.is_regular);
  EXPECT_FALSE(info.is_dir);
  EXPECT_TRUE(info.read_only);
  EXPECT_EQ(info.mtime, 1000000000);
  EXPECT_EQ(info.size, 4u);
  EXPECT_EQ(slurp(f), "abcd");
  std::fclose(f);
}


TEST_F(HostDir, OpeningForWritingReplacesButRefusesWhatDosWould) {
  write_file("plain", std::string("long old contents"));
  FILE* f = host::open_write("plain");
  ASSERT_NE(f, nullptr);
  std::fputs("new", f);
  EXPECT_EQ(host::close_write(f), 0);
  EXPECT_EQ(read_text("plain"), "new");

  // Read-only: no write bit at all.  The test may run as root, for whom the
  // system would allow the write; the host still refuses, and the file is
  // left as it was.
  write_file("ro", std::string("keep"));
  fs::permissions("ro", fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(host::open_write("RO"), nullptr);
  EXPECT_EQ(read_text("ro"), "keep");

  fs::create_directory("dir");
  EXPECT_EQ(host::open_write("dir"), nullptr);
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  EXPECT_EQ(host::open_write("fifo"), nullptr);  // without a reader, and without waiting
}

// The ways an output file is made: without a name until it is complete
// (where the file system makes such files), named by its descriptor or,
// for a process that may not do that, through /proc; and under a
// temporary name (where the file system makes no such files).  Each test
// of writing runs them all.
struct WriteWay {
  const char* what;
  bool refused;    // files without a name refused, as the seam makes it
  size_t entries;  // the entries the new file adds to its directory until it is complete
  bool by_proc = false;  // linked through /proc, as the seam makes it
};
constexpr WriteWay WRITE_WAYS[] = {{"without a name", false, 0},
                                   {"without a name, linked through /proc", false, 0, true},
                                   {"under a temporary name", true, 1}};

// Sets the way for a scope, and the usual one back at its end.
class InWay {
 public:
  explicit InWay(const WriteWay& w) : trace_(__FILE__, __LINE__, w.what) {
    host::set_unnamed_files_refused(w.refused);
    host::set_link_by_descriptor_refused(w.by_proc);
  }
  ~InWay() {
    host::set_unnamed_files_refused(false);
    host::set_link_by_descriptor_refused(false);
  }
  InWay(const InWay&) = delete;
  InWay& operator=(const InWay&) = delete;

 private:
  testing::ScopedTrace trace_;
};

TEST_F(HostDir, NewFilesGetTheUsualModeLessTheUmask) {
  for (const WriteWay& way : WRITE_WAYS) {
    InWay in(way);
    const std::string one = std::string("NEW1") + (way.refused ? "T" : "U"), two = one + "2";
    ::umask(022);
    FILE* f = host::open_write(one.c_str());
    ASSERT_NE(f, nullptr);
    std::fputs("new", f);
    EXPECT_EQ(host::close_write(f), 0);
    EXPECT_EQ(mode_of(one), 0644u);
    EXPECT_EQ(read_text(one), "new");
    ::umask(0);
    f = host::open_write(two.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(host::close_write(f), 0);
    EXPECT_EQ(mode_of(two), 0666u);
    EXPECT_EQ(read_text(two), "");
  }
}

// Fault: an existing output file was opened and truncated in place, so a
// symbolic link had its target overwritten and a hard link the bytes of
// all its names.
TEST_F(HostDir, WritingReplacesTheNameAndNeverWritesThroughALink) {
  for (const WriteWay& way : WRITE_WAYS) {
    InWay in(way);
    TempDir outside;
    const fs::path victim = outside / "victim";
    write_file(victim, std::string("victim bytes"));
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::remove("soft");
    fs::remove("hard");
    fs::create_symlink(victim, "soft");
    fs::create_hard_link(victim, "hard");
    for (const char* name : {"SOFT", "hard"}) {
      SCOPED_TRACE(name);
      FILE* f = host::open_write(name);
      ASSERT_NE(f, nullptr);
      std::fputs("new bytes", f);
      std::fflush(f);
      // Until it is complete the new file is not under the name.
      EXPECT_EQ(list_tree(path()).size(), 2 + way.entries);
      EXPECT_EQ(read_text(victim), "victim bytes");
      EXPECT_EQ(host::close_write(f), 0);
    }
    EXPECT_EQ(list_tree(path()), (std::vector<std::string>{"hard", "soft"}));
    for (const char* name : {"soft", "hard"}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
      EXPECT_EQ(fs::hard_link_count(name), 1u);
      EXPECT_EQ(read_text(name), "new bytes");
      EXPECT_EQ(mode_of(name), 0644u);
    }
    EXPECT_EQ(read_text(victim), "victim bytes");
    EXPECT_EQ(mode_of(victim), 0640u);
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
  }
}

TEST_F(HostDir, WritingRefusesWhatALinkLeadsToWhenDosWould) {
  write_file("ro", std::string("keep"));
  fs::permissions("ro", fs::perms::owner_read);
  fs::create_directory("dir");
  fs::create_symlink("ro", "to_ro");
  fs::create_symlink("dir", "to_dir");
  fs::create_symlink("nowhere", "dangling");
  for (const char* name : {"to_ro", "to_dir", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(host::open_write(name), nullptr);
    EXPECT_TRUE(fs::is_symlink(name));
  }
  EXPECT_EQ(read_text("ro"), "keep");
  EXPECT_TRUE(fs::is_empty("dir"));
}

// Fault: the file being read (the archive) was replaced by an output of
// the same file under another name, and lost with whatever it still held.
TEST_F(HostDir, WritingRefusesTheFileBeingReadUnderAnyName) {
  write_file("arc", std::string("archive"));
  write_file("other", std::string("old"));
  fs::create_symlink("arc", "soft");
  fs::create_hard_link("arc", "hard");
  FILE* in = host::open_read("ARC");
  ASSERT_NE(in, nullptr);
  for (const char* name : {"ARC", "soft", "hard"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(host::open_write(name, in), nullptr);
  }
  for (const char* name : {"OTHER", "NEW"}) {
    SCOPED_TRACE(name);
    FILE* f = host::open_write(name, in);
    ASSERT_NE(f, nullptr);
    std::fputs("new", f);
    EXPECT_EQ(host::close_write(f), 0);
  }
  std::fclose(in);
  EXPECT_EQ(read_text("arc"), "archive");
  EXPECT_EQ(read_text("other"), "new");
  EXPECT_EQ(read_text("NEW"), "new");
}

// A file made under a name that was free when the output was opened is
// not replaced when the output is complete; nor one made after the held
// directory was found not to have it.
TEST_F(HostDir, WritingNeverTakesANameMadeMeanwhile) {
  for (const WriteWay& way : WRITE_WAYS) {
    InWay in(way);
    for (bool held : {false, true}) {
      SCOPED_TRACE(held ? "held directory" : "path");
      fs::remove("NEW");
      FILE* f = nullptr;
      if (held) {
        ASSERT_EQ(host::hold_output_dir("", false), host::Walk::held);
        EXPECT_FALSE(host::held_exists("NEW"));
        write_file("NEW", std::string("theirs"));
        f = host::open_write_held("NEW", nullptr);
      } else {
        f = host::open_write("NEW");
        write_file("NEW", std::string("theirs"));
      }
      ASSERT_NE(f, nullptr);
      std::fputs("ours", f);
      EXPECT_EQ(host::close_write(f), -1);
      EXPECT_EQ(list_tree(path()), (std::vector<std::string>{"NEW"}));
      EXPECT_EQ(read_text("NEW"), "theirs");
    }
  }
}

// Pieces, stream writes, a cut and a room reserved all reach the output
// file, whichever way it is made.
TEST_F(HostDir, EveryWriteToAnOutputReachesItsFile) {
  for (const WriteWay& way : WRITE_WAYS) {
    InWay in(way);
    FILE* f = host::open_write("OUT");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string a = "pieces ", b = "gathered ";
    const host::Piece pieces[] = {{a.data(), a.size()}, {b.data(), b.size()}};
    EXPECT_EQ(host::write_pieces(f, pieces, 2), a.size() + b.size());
    EXPECT_EQ(std::fputs("and written, ", f), 1);
    EXPECT_EQ(host::reserve(f, 0, 4096), 0);
    EXPECT_EQ(host::cut_stream(f, 7), 0);
    EXPECT_EQ(std::ftell(f), 7);
    EXPECT_EQ(std::fputs("then cut", f), 1);
    EXPECT_EQ(host::close_write(f), 0);
    EXPECT_EQ(read_text("OUT"), "pieces then cut");
  }
}

// A write to an output that finds the disk full asks for room once, and
// is made again when some was freed: through the stream and as pieces.
// Fault caught: a write failed for the room that files the run held
// elsewhere took, where it would have fitted once they were gone.  Needs
// a small file system of its own: a tmpfs, mounted as root.
TEST_F(HostDir, AWriteThatFindsTheDiskFullIsMadeAgainOnceRoomIsFreed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system is mounted only as root";
  fs::create_directory("DISK");
  ASSERT_EQ(::mount("tmpfs", "DISK", "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  struct Unmount {
    ~Unmount() {
      host::on_disk_full(nullptr, nullptr);
      ::umount2("DISK", MNT_DETACH);
    }
  } unmount;
  struct Freer {
    bool frees;
    int asked = 0;
  };
  auto free_room = [](void* user) {
    auto& f = *static_cast<Freer*>(user);
    f.asked++;
    if (f.frees) fs::remove("DISK/FILLER");
    return f.frees;
  };
  const std::string bytes(32 * 1024, 'b');
  for (bool pieces : {false, true}) {
    for (bool frees : {false, true}) {
      SCOPED_TRACE(std::string(pieces ? "pieces" : "stream") + (frees ? ", room freed" : ", none freed"));
      write_file("DISK/FILLER", std::string(48 * 1024, 'f'));  // leaves room for half the bytes
      Freer freer{frees};
      host::on_disk_full(free_room, &freer);
      FILE* f = host::open_write("DISK/OUT");
      ASSERT_NE(f, nullptr);
      std::setvbuf(f, nullptr, _IONBF, 0);
      const host::Piece piece{bytes.data(), bytes.size()};
      const size_t written = pieces ? host::write_pieces(f, &piece, 1) : std::fwrite(bytes.data(), 1, bytes.size(), f);
      EXPECT_EQ(freer.asked, 1);
      if (frees)
        EXPECT_EQ(written, bytes.size());
      else
        EXPECT_LT(written, bytes.size());
      EXPECT_EQ(host::close_write(f), 0);
      EXPECT_EQ(read_text("DISK/OUT"), bytes.substr(0, written));
      fs::remove("DISK/OUT");
    }
  }
}

TEST_F(HostDir, LinkedComponentsAreFound) {
  fs::create_directories("real/deeper");
  fs::create_symlink("real", "link");
  fs::create_symlink("deeper", "real/inner");
  fs::create_symlink("nowhere", "dangling");
  struct Case {
    const char* path;
    int linked;
  } cases[] = {
      {"", 0},          {"REAL/", 0},      {"real/deeper/", 0}, {"real/deeper/missing/", 0},
      {"missing/x/", 0}, {"LINK/", 1},      {"link/deeper/", 1}, {"REAL/INNER/", 1},
      {"dangling/", 1}, {"./real//inner/", 1}, {"real\\inner\\", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(host::has_linked_component(c.path), c.linked);
  }
  // The directory the path starts from may itself be reached through a link.
  fs::current_path("link");
  EXPECT_EQ(host::has_linked_component("deeper/"), 0);
  EXPECT_EQ(host::has_linked_component((path() / "link/deeper/").c_str()), 1);
  fs::current_path(path());
}

TEST_F(HostDir, ReadOnlyFilesAndDirectoriesCannotBeRemoved) {
  write_file("ro", std::string("keep"));
  fs::permissions("ro", fs::perms::owner_read);
  write_file("rw", std::string("x"));
  fs::permissions("rw", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory("dir");
  EXPECT_EQ(host::remove("ro"), -1);
  EXPECT_EQ(host::remove("dir"), -1);
  EXPECT_EQ(host::remove("missing"), -1);
  EXPECT_EQ(host::remove("RW"), 0);
  EXPECT_EQ(list_tree(path()), (std::vector<std::string>{"dir/", "ro"}));
}

TEST_F(HostDir, RenameNeverReplaces) {
  write_file("from", std::string("from"));
  write_file("to", std::string("to"));
  write_file("other.bzo", std::string("other"));
  EXPECT_EQ(host::rename("from", "to"), -1);
  EXPECT_EQ(host::rename("from", "OTHER.BZO"), -1);  // the target exists in other case
  EXPECT_EQ(host::rename("missing", "new"), -1);
  EXPECT_EQ(read_text("from"), "from");
  EXPECT_EQ(read_text("to"), "to");
  EXPECT_EQ(read_text("other.bzo"), "other");
  EXPECT_EQ(host::rename("FROM", "NEW.BZO"), 0);
  EXPECT_EQ(list_tree(path()), (std::vector<std::string>{"NEW.BZO", "other.bzo", "to"}));
}

TEST_F(HostDir, RenameFailsAcrossFileSystems) {
  struct stat here, shm;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(".", &here) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  write_file("ARCHIVE.BZO", std::string("data"));
  std::string target = "/dev/shm/bruzo-host-test-" + std::to_string(::getpid());
  const int result = host::rename("ARCHIVE.BZO", target.c_str());
  ::unlink(target.c_str());
  EXPECT_EQ(result, -1);
  EXPECT_EQ(read_text("ARCHIVE.BZO"), "data");
}

// ---- Temporary files -------------------------------------------------------------

TEST_F(HostDir, TemporaryFilesAreNewUpperCaseNamesWithTheirMode) {
  char a[NAME_BUFFER_SIZE], b[NAME_BUFFER_SIZE];
  FILE* fa = host::create_temp(a, 0600);
  FILE* fb = host::create_temp(b, 0666);
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  EXPECT_STRNE(a, b);
  for (const char* n : {a, b}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(std::strchr(n, '/'), nullptr);  // in the current directory
    for (const char* p = n; *p; p++) EXPECT_FALSE(*p >= 'a' && *p <= 'z');
    EXPECT_TRUE(fs::is_regular_file(n));
  }
  EXPECT_EQ(mode_of(a), 0600u);
  EXPECT_EQ(mode_of(b), 0644u);  // umask 022
  // Opened for reading and writing.
  std::fputs("round", fa);
  std::rewind(fa);
  EXPECT_EQ(slurp(fa), "round");
  done_with_temp(fa, a);
  done_with_temp(fb, b);
}

// A new archive handed to the writing-behind thread while it grows keeps
// every byte through the final sync, and a second one after it (another
// descriptor, the same owner) is written behind as well; ending an owner
// that never had a thread does nothing.
TEST_F(HostDir, ANewArchiveWrittenBehindKeepsEveryByte) {
  host::WriteBehind w;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    char name[NAME_BUFFER_SIZE];
    FILE* f = host::create_temp(name, 0600);
    ASSERT_NE(f, nullptr);
    std::string expected;
    std::string piece(40 * 1024, 'a');
    for (int k = 0; k < 100; k++) {  // 4 MB: the thread syncs several times
      piece[static_cast<size_t>(k)] = static_cast<char>('0' + k % 10);
      ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), f), piece.size());
      expected += piece;
      host::write_behind(w, f);
    }
    EXPECT_GT(w.from, 0u) << "nothing was written behind";
    // More than one processor: a thread of its own syncs this very stream.
    EXPECT_EQ(w.started, host::processors() > 1);
    if (w.started) {
      EXPECT_EQ(w.fd, fileno(f));
    }
    host::end_write_behind(w);
    EXPECT_EQ(host::settle_new_archive(f), 0);
    host::end_write_behind(w);  // once more: nothing left to end
    done_with_temp(f, name);
    EXPECT_EQ(read_text(name), expected);
  }
  host::WriteBehind unused;
  host::end_write_behind(unused);
}

// A header rewritten in place leaves the stream where it was, with what
// it held before written out first.
TEST_F(HostDir, WritingAtAnOffsetKeepsTheStreamsPlace) {
  char name[NAME_BUFFER_SIZE];
  FILE* f = host::create_temp(name, 0600);
  ASSERT_NE(f, nullptr);
  std::fputs("0123456789", f);
  ASSERT_EQ(host::write_at(f, 2, "ab", 2), 0);
  std::fputs("xyz", f);
  EXPECT_EQ(std::ftell(f), 13);
  done_with_temp(f, name);
  EXPECT_EQ(read_text(name), "01ab456789xyz");
}

TEST_F(HostDir, TemporaryFilesNeverTakeAnExistingName) {
  // A temporary name is created exclusively: a file, or a symbolic link
  // planted under the next name, is passed over and left alone.
  host::set_temp_names_counted(true);
  write_file("BZ000000.TMP", std::string("keep"));
  write_file("victim", std::string("victim"));
  fs::create_symlink("victim", "BZ000001.TMP");
  char name[NAME_BUFFER_SIZE];
  FILE* f = host::create_temp(name, 0600);
  host::set_temp_names_counted(false);
  ASSERT_NE(f, nullptr);
  std::fputs("temp", f);
  done_with_temp(f, name);
  EXPECT_STREQ(name, "BZ000002.TMP");
  EXPECT_EQ(read_text("BZ000000.TMP"), "keep");
  EXPECT_EQ(read_text("victim"), "victim");
  EXPECT_EQ(read_text("BZ000002.TMP"), "temp");
}

// ---- Directory scan ------------------------------------------------------------------

struct Found {
  std::string name;
  host::EntryKind kind;
  bool operator==(const Found&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << f.name << ":" << static_cast<int>(f.kind);
}

std::vector<Found> scan(const char* dir) {
  std::vector<Found> out;
  host::FindRecord rec;
  for (int r = host::findfirst(dir, &rec); r == 0; r = host::findnext(&rec)) out.push_back({rec.name, rec.kind});
  EXPECT_EQ(host::findnext(&rec), -1);  // the end stays the end
  host::findclose(&rec);
  return out;
}

TEST_F(HostDir, ScanGivesEveryEntryInByteOrderWithItsKind) {
  using K = host::EntryKind;
  for (const char* n : {"b", "a", ".hidden", "B", "d/inside"}) {
    fs::create_directories(fs::path(n).parent_path().empty() ? "." : fs::path(n).parent_path());
    write_file(n, std::string(n));
  }
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  fs::create_symlink("a", "link");
  fs::create_symlink("d", "dlink");
  fs::create_symlink("nowhere", "dangling");
  std::string long_name(255, 'L');
  write_file(long_name, std::string("long"));
  std::vector<Found> expected = {
      {".hidden", K::regular}, {"B", K::regular},          {long_name, K::regular}, {"a", K::regular},
      {"b", K::regular},       {"d", K::directory},        {"dangling", K::other},  {"dlink", K::directory},
      {"fifo", K::other},      {"link", K::regular},
  };
  EXPECT_EQ(scan(""), expected);
  for (const char* dir : {"D", "D/", "d\\"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(scan(dir), (std::vector<Found>{{"inside", K::regular}}));
  }
  EXPECT_EQ(scan("missing"), std::vector<Found>{});
  EXPECT_EQ(scan("a"), std::vector<Found>{});  // a file is no directory
  EXPECT_EQ(scan((path() / "D").c_str()), (std::vector<Found>{{"inside", K::regular}}));
}

TEST_F(HostDir, ScanOfAnEmptyDirectoryFindsNothingAndCanBeRestarted) {
  fs::create_directory("empty");
  host::FindRecord rec;
  EXPECT_EQ(host::findfirst("empty", &rec), -1);
  write_file("empty/now", std::string("x"));
  host::forget_directories();  // changed behind the program's back
  EXPECT_EQ(host::findfirst("empty", &rec), 0);  // the same record starts again
  EXPECT_STREQ(rec.name, "now");
  EXPECT_EQ(host::findfirst("empty", &rec), 0);  // and again, mid-scan
  host::findclose(&rec);
  host::findclose(&rec);  // closing twice is harmless
}

// ---- Directory listings ------------------------------------------------------------------

using host::internal::Listing;

// Every entry of `l` in scan order, as "name:kind".
std::vector<std::string> scan_all(Listing& l) {
  std::vector<std::string> out;
  std::string last, name;
  host::EntryKind kind;
  for (bool first = true; l.next(last, first, &name, &kind); first = false, last = name)
    out.push_back(name + ":" + std::to_string(static_cast<int>(kind)));
  return out;
}

// Entering, re-entering and dropping names, with what each step leaves:
// the namesakes of a name in byte order, the scan, and one lookup.
TEST(HostListing, NamesakesScansAndLookupsFollowEveryChange) {
  using K = host::EntryKind;
  using V = std::vector<std::string>;
  const std::string longest(Listing::NAME_MAX_BYTES, 'L');
  struct Step {
    char op;  // '+': enter, '-': drop
    std::string name;
    K kind;
    const char* like;  // the namesakes asked for
    V namesakes;
    V scan;
  } steps[] = {
      {'+', "ab.c", K::regular, "AB.C", {"ab.c"}, {"ab.c:0"}},
      {'+', "AB.C", K::directory, "ab.C", {"AB.C", "ab.c"}, {"AB.C:1", "ab.c:0"}},
      {'+', "aB.c", K::other, "Ab.C", {"AB.C", "aB.c", "ab.c"}, {"AB.C:1", "aB.c:2", "ab.c:0"}},
      // Only ASCII letters are folded: a byte above 127 is itself.
      {'+', "\xc3\xa9.c", K::regular, "\xc3\x89.C", {}, {"AB.C:1", "aB.c:2", "ab.c:0", "\xc3\xa9.c:0"}},
      {'+', "ab.cd", K::regular, "AB.C", {"AB.C", "aB.c", "ab.c"}, {"AB.C:1", "aB.c:2", "ab.c:0", "ab.cd:0", "\xc3\xa9.c:0"}},
      // A name entered again takes its new kind and keeps one place.
      {'+', "ab.c", K::directory, "AB.C", {"AB.C", "aB.c", "ab.c"}, {"AB.C:1", "aB.c:2", "ab.c:1", "ab.cd:0", "\xc3\xa9.c:0"}},
      {'-', "AB.C", K::other, "ab.c", {"aB.c", "ab.c"}, {"aB.c:2", "ab.c:1", "ab.cd:0", "\xc3\xa9.c:0"}},
      {'-', "none", K::other, "NONE", {}, {"aB.c:2", "ab.c:1", "ab.cd:0", "\xc3\xa9.c:0"}},
      // A dropped name comes back with the kind it is entered with.
      {'+', "AB.C", K::regular, "AB.C", {"AB.C", "aB.c", "ab.c"}, {"AB.C:0", "aB.c:2", "ab.c:1", "ab.cd:0", "\xc3\xa9.c:0"}},
      {'-', "ab.cd", K::other, "AB.CD", {}, {"AB.C:0", "aB.c:2", "ab.c:1", "\xc3\xa9.c:0"}},
      // No directory holds an empty name, or one longer than the longest.
      {'+', "", K::regular, "", {}, {"AB.C:0", "aB.c:2", "ab.c:1", "\xc3\xa9.c:0"}},
      {'+', longest + "L", K::regular, "", {}, {"AB.C:0", "aB.c:2", "ab.c:1", "\xc3\xa9.c:0"}},
      {'+', longest, K::regular, "", {}, {"AB.C:0", longest + ":0", "aB.c:2", "ab.c:1", "\xc3\xa9.c:0"}},
  };
  Listing l;
  V empty;
  EXPECT_EQ(scan_all(l), empty);
  EXPECT_EQ(l.names_like("AB.C"), empty);
  EXPECT_FALSE(l.find("ab.c"));
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(1, s.op) + s.name.substr(0, 20));
    if (s.op == '+')
      l.enter(s.name, s.kind);
    else
      l.drop(s.name);
    EXPECT_EQ(l.names_like(s.like), s.namesakes);
    EXPECT_EQ(scan_all(l), s.scan);
    K kind = K::other;
    const bool there = !s.name.empty() && s.name.size() <= Listing::NAME_MAX_BYTES && s.op == '+';
    EXPECT_EQ(l.find(s.name, &kind), there);
    if (there) {
      EXPECT_EQ(kind, s.kind);
    }
  }
}

// Many names, entered and dropped by turns with scans and lookups between,
// through the table's growth and the index's merges: every answer is the
// one a sorted map of the same names gives.
TEST(HostListing, ManyChangesAnswerAsASortedMapDoes) {
  Listing l;
  std::map<std::string, host::EntryKind> model;
  uint32_t seed = 12345;
  auto next_random = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  // Names of a few letters, so that namesakes and names entered again are
  // frequent; some long ones, too.
  auto random_name = [&] {
    std::string n;
    const size_t length = 1 + next_random() % 4;
    for (size_t i = 0; i < length; i++) n += "aAbB._\xe9"[next_random() % 7];
    if (next_random() % 16 == 0) n += std::string(100 + next_random() % 150, 'x');
    return n;
  };
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    const int changes = round < 20 ? 1 << (round % 10) : 300;
    for (int i = 0; i < changes; i++) {
      const std::string n = random_name();
      if (next_random() % 3 == 0) {
        l.drop(n);
        model.erase(n);
      } else {
        const auto kind = static_cast<host::EntryKind>(next_random() % 3);
        l.enter(n, kind);
        model[n] = kind;
      }
    }
    std::vector<std::string> expected;
    for (const auto& [n, kind] : model) expected.push_back(n + ":" + std::to_string(static_cast<int>(kind)));
    ASSERT_EQ(scan_all(l), expected);
    for (int i = 0; i < 20; i++) {
      const std::string n = random_name();
      std::vector<std::string> like;
      const auto upper = [](std::string s) {
        for (char& c : s)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return s;
      };
      for (const auto& [m, kind] : model)
        if (upper(m) == upper(n)) like.push_back(m);
      EXPECT_EQ(l.names_like(n), like) << n;
      EXPECT_EQ(l.find(n), model.count(n) == 1) << n;
    }
  }
}

// ---- The end of a run ---------------------------------------------------------------------

char marker_path[512];
void note(const char* what) {
  int fd = ::open(marker_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ssize_t n = ::write(fd, what, std::strlen(what));
    (void)n;
    ::close(fd);
  }
}
void first_handler() { note("1"); }
void second_handler() { note("2"); }

enum class Ending { return_from_main, fatal_error, by_signal };

// Runs a child that calls `prepare` and ends as told (by `signal` when it
// is not 0); returns its wait status.
int end_child(Ending how, int signal, const std::function<void()>& prepare) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    prepare();
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(99);
    switch (how) {
      case Ending::return_from_main:
        std::exit(0);
      case Ending::fatal_error:
        error("fatal %d", 1);
      default:
        for (;;) ::pause();
    }
  }
  ::close(ready[1]);
  char c;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  if (signal) ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Registers both handlers (the second twice), makes a temporary file and
// records a file of its own for removal.
void handlers_and_files(const char* recorded) {
  host::set_exit_handler(first_handler);
  host::set_exit_handler(second_handler);
  host::set_exit_handler(second_handler);
  char name[NAME_BUFFER_SIZE];
  if (!host::create_temp(name, 0600) || host::remove_at_end(recorded) != 0) ::_exit(98);
}

// Exit handlers run at the ends where the program is at a known place; a
// signal may come inside the allocator, so it runs none of them and only
// removes the files recorded beforehand.  Either way the recorded files,
// temporary files among them, go.
TEST_F(HostDir, EveryEndRemovesRecordedFilesAndOrdinaryEndsRunTheHandlers) {
  std::snprintf(marker_path, sizeof marker_path, "%s", (path() / "marker").c_str());
  struct Case {
    const char* what;
    Ending how;
    int signal;  // 0: a normal exit
    int status;
  } cases[] = {
      {"return from main", Ending::return_from_main, 0, 0},
      {"fatal error", Ending::fatal_error, 0, 1},
      {"SIGINT", Ending::by_signal, SIGINT, 0},
      {"SIGTERM", Ending::by_signal, SIGTERM, 0},
      {"SIGHUP", Ending::by_signal, SIGHUP, 0},
      {"SIGQUIT", Ending::by_signal, SIGQUIT, 0},
      {"SIGPIPE", Ending::by_signal, SIGPIPE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(marker_path);
    write_file("mine.part", std::string("x"));
    int status = end_child(c.how, c.signal, [] { handlers_and_files("MINE.PART"); });
    if (c.signal) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.signal);
      EXPECT_FALSE(fs::exists(marker_path));
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.status);
      EXPECT_EQ(read_text(marker_path), "21");  // the last registered first, each once
      ::unlink(marker_path);
    }
    EXPECT_EQ(list_tree(path()), std::vector<std::string>{});
  }
}

// Fault caught: a name that is recorded after its file is gone would take
// a stranger's file that later gets the same name.
TEST_F(HostDir, RemovedRenamedOrKeptFilesAreNoLongerRemovedAtTheEnd) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    char a[NAME_BUFFER_SIZE], b[NAME_BUFFER_SIZE], c[NAME_BUFFER_SIZE];
    FILE* fa = host::create_temp(a, 0600);
    FILE* fb = host::create_temp(b, 0600);
    FILE* fc = host::create_temp(c, 0600);
    if (!fa || !fb || !fc) ::_exit(98);
    std::fclose(fa);
    std::fclose(fb);
    std::fclose(fc);
    if (host::remove(a) != 0 || host::rename(b, "RENAMED") != 0) ::_exit(97);
    host::keep_at_end(c);
    write_file(a, std::string("a stranger's file under a used name"));
    ::kill(::getpid(), SIGTERM);
    ::_exit(96);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(list_tree(path()).size(), 3u);
  EXPECT_TRUE(fs::exists("RENAMED"));
}

// A run that ends while an output file is written leaves the old file and
// no temporary name.
TEST_F(HostDir, AnInterruptedOutputLeavesTheOldFileAndNoTemporaryName) {
  for (const WriteWay& way : WRITE_WAYS) {
    InWay in(way);
    for (Ending how : {Ending::fatal_error, Ending::by_signal}) {
      SCOPED_TRACE(how == Ending::by_signal ? "SIGTERM" : "fatal error");
      write_file("OLD", std::string("old contents"));
      int status = end_child(how, how == Ending::by_signal ? SIGTERM : 0, [] {
        FILE* f = host::open_write("OLD");
        FILE* g = host::open_write("NEW");
        if (!f || g) ::_exit(99);  // one output at a time
        std::fputs("half of the new", f);
        std::fflush(f);
      });
      if (how == Ending::by_signal)
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
      else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_EQ(list_tree(path()), (std::vector<std::string>{"OLD"}));
      EXPECT_EQ(read_text("OLD"), "old contents");
    }
  }
}

TEST(HostEnd, FatalErrorsThrowUnderTheSeam) {
  host::set_fatal_throws(true);
  try {
    error("Can't read: %s", "X");
    ADD_FAILURE() << "error returned";
  } catch (const host::Fatal& f) {
    EXPECT_EQ(f.status, 1);
  }
  EXPECT_THROW(host::end_run(7), host::Fatal);
  host::set_fatal_throws(false);
}

// ---- Standard streams ---------------------------------------------------------------------

// Ends a child so that whatever is still buffered in its streams is lost.
// Not with _exit: under ThreadSanitizer _exit flushes every stream first.
[[noreturn]] void end_losing_buffers() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(1);  // not reached
}

// What a child writes to standard output (a pipe) before it ends losing
// whatever is still buffered.
std::string output_before_exit(void (*body)()) {
  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) return "(pipe)";
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(in[0], STDIN_FILENO);
    ::close(out[0]);
    ::close(in[1]);
    body();
    end_losing_buffers();
  }
  ::close(out[1]);
  ::close(in[0]);
  ::close(in[1]);  // standard input of the child is at its end
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return s;
}

TEST(HostStreams, PromptsAreFlushedBeforeReadingAndDotsBufferedIntoPipes) {
  EXPECT_EQ(output_before_exit([] {
              std::fputs("Overwrite? ", stdout);
              if (host::read_console_char() != EOF) std::fputs("(not EOF)", stdout);
            }),
            "Overwrite? ");
  EXPECT_EQ(output_before_exit([] { host::progress('.'); }), "");
}

// A command's messages go into a pipe in blocks of 4 KiB, so that no more
// of the buffer is touched; printed members and listings in blocks of 64
// KiB.
TEST(HostStreams, MessagesGoInSmallBlocksAndPrintedMembersInLargeOnes) {
  static bool prints_much;
  struct Case {
    bool prints_much;
    size_t arrived;  // of 20000 bytes, before the end
  } cases[] = {{false, 4 * 4096}, {true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prints_much);
    prints_much = c.prints_much;
    EXPECT_EQ(output_before_exit([] {
                host::start_run(prints_much);
                for (int i = 0; i < 20000; i++) std::putchar('x');
              }).size(),
              c.arrived);
  }
}

TEST(HostStreams, DotsReachATerminalAtOnce) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
  std::string slave = ::ptsname(master);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(slave.c_str(), O_WRONLY | O_NOCTTY);
    ::dup2(fd, STDOUT_FILENO);
    host::start_run();
    host::progress('.');
    host::progress('.');
    end_losing_buffers();
  }
  ::waitpid(pid, nullptr, 0);
  char buf[16] = {};
  ssize_t n = ::read(master, buf, sizeof buf);
  ::close(master);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "..");
}

}  // namespace
