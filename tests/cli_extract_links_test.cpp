// End-to-end tests of extraction among links: a file that may be
// overwritten is replaced, never written into, a directory on the way that
// is a symbolic link refuses the member, and an extraction that fails or is
// interrupted leaves the old file and no temporary name.  Every victim lives
// outside the directory bruzo runs in.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
namespace ts = testing_support;
using ts::Bytes;
using Tree = std::vector<std::string>;

namespace {

constexpr const char* VICTIM_TEXT = "the victim's own bytes";
constexpr fs::perms VICTIM_MODE = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

std::string searching(const std::string& options = "") {
  return std::string(ts::BANNER) + options + "Searching Archive: ARC.BZO\n";
}

std::string extracted(int count) { return "  " + std::to_string(count) + " Files Extracted\n"; }

constexpr const char* OVERWRITE_ON = "Overwrite Option ON\n";
constexpr const char* SUBDIR_ON = "Subdirectory Option ON\n";
constexpr const char* RESTORE_ON = "Subdirectory Option ON\nRestore Subdirectory Option ON\n";

// A file outside the working directory, with a mode of its own.
class Victim {
 public:
  Victim() {
    ts::write_file(file(), std::string(VICTIM_TEXT));
    fs::permissions(file(), VICTIM_MODE);
  }
  fs::path file() const { return dir_ / "victim.txt"; }
  const fs::path& dir() const { return dir_.path(); }
  // Bytes, mode and link count as made (`links` names besides its own).
  void expect_untouched(uintmax_t links = 1) const {
    EXPECT_EQ(ts::read_text(file()), VICTIM_TEXT);
    EXPECT_EQ(fs::status(file()).permissions(), VICTIM_MODE);
    EXPECT_EQ(fs::hard_link_count(file()), links);
  }

 private:
  ts::TempDir dir_;
};

// Fault: an existing output file was opened and truncated in place, so a
// symbolic link under the member's name had its target overwritten, and a
// hard link the bytes of every other name.
TEST(CliExtractLinks, AnExistingNameIsReplacedAndWhatItLinksToIsLeftAlone) {
  struct Case {
    const char* what;
    const char* on_disk;  // the name of the link in the working directory
    bool hard;
    const char* command;
    const char* input;
    std::string body;
  };
  const std::string ask = "EVIL.TXT, Already Exists!  Overwrite (y/[n])? ";
  const Case cases[] = {
      {"symbolic, -eo", "EVIL.TXT", false, "-eo", "", "Extracting EVIL.TXT .\n"},
      {"symbolic, yes", "EVIL.TXT", false, "-e", "y\n", ask + "Extracting EVIL.TXT .\n"},
      {"symbolic in lower case", "evil.txt", false, "-eo", "", "Extracting EVIL.TXT .\n"},
      {"symbolic in lower case, yes", "evil.txt", false, "-e", "y\n", ask + "Extracting EVIL.TXT .\n"},
      {"hard, -eo", "EVIL.TXT", true, "-eo", "", "Extracting EVIL.TXT .\n"},
      {"hard, yes", "EVIL.TXT", true, "-e", "y\n", ask + "Extracting EVIL.TXT .\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Victim victim;
    ts::TempDir t;
    ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::stored("EVIL.TXT", "the member")}));
    if (c.hard)
      fs::create_hard_link(victim.file(), t / c.on_disk);
    else
      fs::create_symlink(victim.file(), t / c.on_disk);
    auto r = ts::run_bruzo(t.path(), {c.command, "ARC"}, {.input = c.input});
    EXPECT_EQ(r.status, 0);
    std::string options = std::string(c.command) == "-eo" ? OVERWRITE_ON : "";
    EXPECT_EQ(r.out, searching(options) + c.body + extracted(1));
    victim.expect_untouched();
    EXPECT_EQ(ts::list_tree(t.path()), (Tree{"ARC.BZO", c.on_disk}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t / c.on_disk)));
    EXPECT_EQ(ts::read_text(t / c.on_disk), "the member");
  }
}

// Declining keeps the link as it is; a read-only file behind a link is
// still refused.
TEST(CliExtractLinks, DecliningOrAReadOnlyTargetKeepsTheLink) {
  Victim victim;
  ts::TempDir t;
  ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::stored("EVIL.TXT", "the member")}));
  fs::create_symlink(victim.file(), t / "EVIL.TXT");
  auto r = ts::run_bruzo(t.path(), {"-e", "ARC"}, {.input = "n\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, searching() + "EVIL.TXT, Already Exists!  Overwrite (y/[n])? EVIL.TXT, Not extracted\n" +
                       extracted(0));
  EXPECT_TRUE(fs::is_symlink(t / "EVIL.TXT"));
  victim.expect_untouched();

  fs::permissions(victim.file(), fs::perms::owner_read);
  r = ts::run_bruzo(t.path(), {"-eo", "ARC"});
  EXPECT_EQ(r.out, searching(OVERWRITE_ON) + "Can't open EVIL.TXT\nNew filename: EVIL.TXT, Not extracted\n" +
                       extracted(0));
  EXPECT_TRUE(fs::is_symlink(t / "EVIL.TXT"));
  EXPECT_EQ(ts::read_text(victim.file()), VICTIM_TEXT);
}

// Fault: a directory in the member's path that was a symbolic link was
// followed, so SUB -> elsewhere put SUB/X.TXT into elsewhere.
TEST(CliExtractLinks, ADirectoryOnTheWayThatIsALinkRefusesTheMember) {
  struct Case {
    const char* command;
    const char* link;    // the link in the working directory
    const char* member;
    std::string options;
  };
  const Case cases[] = {
      {"-er", "SUB", "SUB/X.TXT", RESTORE_ON},
      {"-es", "SUB", "SUB/X.TXT", SUBDIR_ON},
      {"-er", "sub", "SUB/X.TXT", RESTORE_ON},  // found ignoring case
      {"-es", "sub", "SUB/X.TXT", SUBDIR_ON},
      {"-er", "SUB", "SUB/NEW/X.TXT", RESTORE_ON},  // would be created beyond it
      {"-er", "SUB", "./SUB/X.TXT", RESTORE_ON},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.link + " " + c.member);
    Victim victim;
    ts::TempDir t;
    ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::stored(c.member, "payload"), ts::stored("LAST", "last")}));
    fs::create_directory_symlink(victim.dir(), t / c.link);
    auto r = ts::run_bruzo(t.path(), {c.command, "ARC"});
    EXPECT_EQ(r.status, 2);
    std::string shown = std::string(c.member).starts_with("./") ? c.member + 2 : c.member;
    EXPECT_EQ(r.out, searching(c.options) + "Unsafe path: " + c.member + "\n" + shown + ", Not extracted\n" +
                         "Extracting LAST .\n" + extracted(1));
    EXPECT_EQ(ts::list_tree(victim.dir()), (Tree{"victim.txt"}));
    victim.expect_untouched();
  }
}

// A shell step that waits, for up to a minute, until bruzo (started in
// the background, reading from the FIFO open on descriptor 7) has asked
// to overwrite in out.txt; past the minute it ends the script with status
// 8 and says so.
constexpr const char* WAIT_FOR_QUESTION =
    "n=0; until grep -q Overwrite out.txt 2>/dev/null; do "
    "n=$((n+1)); if [ $n -gt 6000 ]; then echo 'bruzo never asked to overwrite'; exec 7>&-; wait; exit 8; fi; "
    "sleep 0.01; done; ";

// Fault: the directories were looked at only before the overwrite question,
// so a directory swapped for a link while bruzo waited for the answer took
// the member outside.  They are looked at again once the answer is in.
TEST(CliExtractLinks, ADirectorySwappedForALinkDuringTheQuestionRefusesTheMember) {
  for (const char* command : {"-er", "-es"}) {
    SCOPED_TRACE(command);
    Victim victim;
    ts::TempDir t;
    fs::create_directory(t / "SUB");
    ts::write_file(t / "SUB/A.TXT", std::string("old"));
    ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::stored("SUB/A.TXT", "payload")}));
    ts::write_file(victim.dir() / "A.TXT", std::string(VICTIM_TEXT));
    // bruzo reads its answer from a pipe; the swap happens once it asks.
    const std::string script =
        std::string("mkfifo in || exit 9; { \"$0\" \"$1\" ARC < in > out.txt; echo $? > rc; } & exec 7>in; ") +
        WAIT_FOR_QUESTION + "mv SUB SUB.OLD && ln -s \"$2\" SUB && echo y >&7; exec 7>&-; wait";
    auto r = ts::run_program(t.path(), {"bash", "-c", script, ts::bruzo_path(), command, victim.dir().string()});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string options = std::string(command) == "-er" ? RESTORE_ON : SUBDIR_ON;
    EXPECT_EQ(ts::read_text(t / "out.txt"), searching(options) + "SUB/A.TXT, Already Exists!  Overwrite (y/[n])? " +
                                                 "Unsafe path: SUB/A.TXT\nSUB/A.TXT, Not extracted\n" + extracted(0));
    EXPECT_EQ(ts::read_text(t / "rc"), "2\n");
    EXPECT_EQ(ts::read_text(victim.dir() / "A.TXT"), VICTIM_TEXT);
    EXPECT_EQ(ts::list_tree(victim.dir()), (Tree{"A.TXT", "victim.txt"}));
    EXPECT_EQ(ts::read_text(t / "SUB.OLD/A.TXT"), "old");
  }
}

// A link deeper in the tree counts as well, at the member that meets it;
// the members before it, and the current directory reached through a link,
// are fine.
TEST(CliExtractLinks, ALinkDeeperInTheTreeRefusesOnlyTheMembersBehindIt) {
  Victim victim;
  ts::TempDir t;
  fs::create_directories(t / "work/REAL");
  fs::create_directory_symlink(victim.dir(), t / "work/REAL/INNER");
  fs::create_directory_symlink(t / "work", t / "via");
  ts::write_file(t / "work/ARC.BZO", ts::archive_bytes({ts::stored("REAL/A.TXT", "a"), ts::stored("REAL/INNER/X.TXT", "x"),
                                                        ts::stored("NEW/B.TXT", "b")}));
  auto r = ts::run_bruzo(t / "via", {"-er", "ARC"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, searching(RESTORE_ON) + "Extracting REAL/A.TXT .\n" +
                       "Unsafe path: REAL/INNER/X.TXT\nREAL/INNER/X.TXT, Not extracted\n" +
                       "Extracting NEW/B.TXT .\n" + extracted(2));
  EXPECT_EQ(ts::read_text(t / "work/REAL/A.TXT"), "a");
  EXPECT_EQ(ts::read_text(t / "work/NEW/B.TXT"), "b");
  EXPECT_EQ(ts::list_tree(victim.dir()), (Tree{"victim.txt"}));
  victim.expect_untouched();
}

// Fault: a fatal error in the middle of a member left the old file cut
// short and holding part of the new one.
TEST(CliExtractLinks, AFatalErrorLeavesTheOldFileAndNoTemporaryName) {
  Bytes big(20000);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  Bytes bytes = ts::archive_bytes({ts::stored("BIG.BIN", big)});
  bytes.resize(bytes.size() - 10000);
  ts::TempDir t;
  ts::write_file(t / "ARC.BZO", bytes);
  ts::write_file(t / "BIG.BIN", std::string("old contents"));
  auto r = ts::run_bruzo(t.path(), {"-eo", "ARC"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, searching(OVERWRITE_ON) + "Extracting BIG.BIN .\nCan't read: ARC.BZO\n");
  EXPECT_EQ(ts::list_tree(t.path()), (Tree{"ARC.BZO", "BIG.BIN"}));
  EXPECT_EQ(ts::read_text(t / "BIG.BIN"), "old contents");
}

// Fault: the current directory's path was taken once per run, so once the
// directory had been renamed (here while bruzo asked about the second
// member) the new file's temporary name was recorded under the old path,
// and a fatal error in that member left it behind.
TEST(CliExtractLinks, TheCurrentDirectoryRenamedDuringTheRunLeavesNoTemporaryName) {
  Bytes big(20000);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  Bytes bytes = ts::archive_bytes({ts::stored("FIRST.TXT", "first"), ts::stored("BIG.BIN", big)});
  bytes.resize(bytes.size() - 10000);
  ts::TempDir t;
  fs::create_directory(t / "run");
  ts::write_file(t / "run/ARC.BZO", bytes);
  ts::write_file(t / "run/BIG.BIN", std::string("old contents"));
  // bruzo reads its answer from a pipe; the rename happens once it asks.
  const std::string script =
      std::string("mkfifo in || exit 9; { cd run && \"$0\" -e ARC < ../in > ../out.txt; echo $? > ../rc; } & exec 7>in; ") +
      WAIT_FOR_QUESTION + "mv run moved && echo y >&7; exec 7>&-; wait";
  auto r = ts::run_program(t.path(), {"bash", "-c", script, ts::bruzo_path()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ts::read_text(t / "out.txt"), searching() + "Extracting FIRST.TXT .\n" +
                                              "BIG.BIN, Already Exists!  Overwrite (y/[n])? " +
                                              "Extracting BIG.BIN .\nCan't read: ARC.BZO\n");
  EXPECT_EQ(ts::read_text(t / "rc"), "1\n");
  EXPECT_EQ(ts::list_tree(t / "moved"), (Tree{"ARC.BZO", "BIG.BIN", "FIRST.TXT"}));
  EXPECT_EQ(ts::read_text(t / "moved/BIG.BIN"), "old contents");
}

// A run ended by a signal while a member is written leaves the old file
// (or none) and no temporary name.  The member holds the run with its new
// file open, which has no name until it is complete.
TEST(CliExtractLinks, ASignalLeavesTheOldFileAndNoTemporaryName) {
  for (bool old_file : {true, false}) {
    SCOPED_TRACE(old_file ? "an old file" : "a new name");
    ts::TempDir t;
    ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::holding_member("HOLD.TXT")}));
    if (old_file) ts::write_file(t / "HOLD.TXT", std::string("old contents"));
    bool appeared = false;
    int status = ts::run_bruzo_until_signal(
        t.path(), {"-eo", "ARC"}, [&](pid_t pid) { return ts::holds_unnamed_file(pid, t.path()); }, SIGTERM,
        &appeared);
    EXPECT_TRUE(appeared) << "in a minute the new file was never opened";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(ts::list_tree(t.path()), old_file ? (Tree{"ARC.BZO", "HOLD.TXT"}) : (Tree{"ARC.BZO"}));
    if (old_file) {
      EXPECT_EQ(ts::read_text(t / "HOLD.TXT"), "old contents");
    }
  }
}

// With several processors the members after the one in hand are written
// ahead into files without a name: a signal that comes while they are
// leaves nothing of them, and of the member in hand neither; the members
// before stay whole.
TEST(CliExtractLinks, ASignalLeavesNothingOfTheFilesWrittenAhead) {
  for (int workers : {1, 3, 8}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    ts::TempDir t;
    ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::stored("FIRST.TXT", ts::prose(3000, 1)),
                                                     ts::holding_member("HOLD.TXT"),
                                                     ts::stored("NEXT.TXT", ts::prose(20000, 2)),
                                                     ts::stored("LAST.TXT", ts::prose(9000, 3))}));
    // Once the first member is in place, the member in hand holds its own
    // file, and the workers one for each member after it.
    const int files = workers >= 3 ? 3 : 1;
    auto ready = [&](pid_t pid) {
      return fs::exists(t / "FIRST.TXT") && ts::unnamed_files_held(pid, t.path()) >= files;
    };
    bool appeared = false;
    int status = ts::run_bruzo_until_signal(t.path(), {"-eo", "ARC"}, ready, SIGTERM, &appeared, workers);
    EXPECT_TRUE(appeared) << "in a minute the files were never opened";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(ts::list_tree(t.path()), (Tree{"ARC.BZO", "FIRST.TXT"}));
    EXPECT_EQ(ts::read_file(t / "FIRST.TXT"), ts::prose(3000, 1));
  }
}

// Fault caught: an ordinary user's run (which, on a system that asks for
// the capability, may not link a file by its descriptor alone) gave its
// new files no name, or replaced no old one, where root's run does; on
// one processor and with the members written ahead on workers.
TEST(CliExtractLinks, AnOrdinaryUserPutsTheFilesInPlaceAsRootDoes) {
  std::vector<std::string> prefix;
  std::string why;
  if (!ts::ordinary_user(&prefix, &why)) GTEST_SKIP() << why;
  const Bytes archive = ts::archive_bytes({ts::stored("NEW.TXT", ts::prose(20000, 4)),
                                           ts::stored("OLD.TXT", ts::prose(9000, 5))});
  auto run_as = [&](const std::vector<std::string>& as, int workers) {
    ts::TempDir t;
    fs::permissions(t.path(), fs::perms::all);
    ts::write_file(t / "ARC.BZO", archive);
    ts::write_file(t / "OLD.TXT", std::string("old"));
    fs::permissions(t / "OLD.TXT", fs::perms::all);
    std::vector<std::string> argv = as;
    argv.insert(argv.end(), {ts::bruzo_path(), "-eo", "ARC"});
    ts::RunOptions options;
    options.workers = workers;
    const ts::RunResult r = ts::run_program(t.path(), argv, options);
    EXPECT_EQ(ts::list_tree(t.path()), (Tree{"ARC.BZO", "NEW.TXT", "OLD.TXT"})) << r.out;
    EXPECT_EQ(ts::read_file(t / "NEW.TXT"), ts::prose(20000, 4));
    EXPECT_EQ(ts::read_file(t / "OLD.TXT"), ts::prose(9000, 5));
    return r.out + "status " + std::to_string(r.status);
  };
  for (int workers : {1, 8}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const std::string root = run_as({}, workers);
    EXPECT_TRUE(root.ends_with("status 0")) << root;
    EXPECT_EQ(run_as(prefix, workers), root);
  }
}

}  // namespace
