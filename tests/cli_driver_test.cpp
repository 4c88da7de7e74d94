// The command line end to end: the banner, usage errors, option letters,
// the archive name rules and a missing archive.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

using namespace testing_support;

namespace {

// Outputs are compared whole, so this text must equal the program's byte for byte, down to the
// last line, which holds two spaces and nothing else.
const std::string USAGE =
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

const std::string SUBDIR = "Subdirectory Option ON\n";
const std::string RESTORE = "Restore Subdirectory Option ON\n";
const std::string OVERWRITE = "Overwrite Option ON\n";

// What a listing prints when no member is selected or present: the total line still appears, with
// zero bytes and zero files.
const std::string EMPTY_LISTING =
    "Old Size  Name\n"
    "--------  ----\n"
    "--------  ----\n"
    "       0  0 files\n";

}  // namespace

// Each case gets a fresh directory, so the last check sees only what that one run left. Letters
// are accepted per command: 's' passes with 'x' and 'a' elsewhere in these tests, but is refused
// here with 'l' and 'd'.
TEST(CliDriver, UsageErrorsPrintTheUsageTextAndEndWithStatusOne) {
  // Letters take effect as they are read: in "-eoz" the 'o' prints its line before 'z' is refused,
  // whereas the 's' of "-ls" is refused without printing one. The cases "-ds" and "-ao" carry a
  // file argument so that a missing file specification cannot be the reason for the usage text.
  struct Case {
    std::vector<std::string> args;
    std::string before_usage;  // option lines printed before the faulty letter
  } cases[] = {
      {{}, ""},
      {{"-l"}, ""},
      {{"-q", "ARC"}, ""},
      {{"-", "ARC"}, ""},
      {{"l", "ARC"}, ""},
      {{"-a", "ARC"}, ""},
      {{"-d", "ARC"}, ""},
      {{"-eoz", "ARC"}, OVERWRITE},
      {{"-ls", "ARC"}, ""},
      {{"-ds", "ARC", "X"}, ""},
      {{"-ao", "ARC", "X"}, ""},
      {{"-po", "ARC"}, ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    TempDir dir;
    RunResult r = run_bruzo(dir.path(), c.args);
    EXPECT_EQ(r.out, BANNER + c.before_usage + USAGE);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(list_tree(dir.path()).empty()) << "nothing is created by a usage error";
  }
}

// 'r' switches subdirectories on as well, so it prints two lines, and nothing suppresses a repeat:
// "-Eros" gives two lines for 'r', one for 'o' and then the subdirectory line again for 's'.
// Command and option letters work in either case.
TEST(CliDriver, OptionLettersPrintTheirLinesInOrder) {
  struct Case {
    std::string word;
    std::string lines;
  } cases[] = {
      {"-xs", SUBDIR},
      {"-ER", SUBDIR + RESTORE},
      {"-eo", OVERWRITE},
      {"-Eros", SUBDIR + RESTORE + OVERWRITE + SUBDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    TempDir dir;
    // A single zero byte is an archive without members: the end mark stands where the first header
    // would be.
    write_file(dir / "ARC.BZO", Bytes{0});
    RunResult r = run_bruzo(dir.path(), {c.word, "arc"});
    EXPECT_EQ(r.out, BANNER + c.lines + "Searching Archive: ARC.BZO\n  0 Files Extracted\n");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(CliDriver, AddWithRepeatedSubdirectoryLetterPrintsItTwice) {
  TempDir dir;
  RunResult r = run_bruzo(dir.path(), {"-ass", "arc", "NOTHING.*"});
  // Only the start of the output is compared, up to the second option line; what the add prints
  // after it is left to other tests.
  EXPECT_EQ(r.out.substr(0, std::string(BANNER).size() + 2 * SUBDIR.size()), BANNER + SUBDIR + SUBDIR);
  EXPECT_EQ(r.status, 0);
}

// The directory part is upper-cased along with the name, and a dot already present keeps the
// default extension away, even a trailing one: "work." stays "WORK.".
TEST(CliDriver, ArchiveNamesAreUpperCasedAndGetTheDefaultExtension) {
  struct Case {
    std::string typed;
    std::string on_disk;
  } cases[] = {
      {"work", "WORK.BZO"},
      {"work.dat", "WORK.DAT"},
      {"work.", "WORK."},
      {"Sub/arc", "SUB/ARC.BZO"},
      {"a.long.name", "A.LONG.NAME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    TempDir dir;
    write_file(dir / c.on_disk, Bytes{0});
    RunResult r = run_bruzo(dir.path(), {"-l", c.typed});
    EXPECT_EQ(r.out, BANNER + ("Searching Archive: " + c.on_disk + "\n") + EMPTY_LISTING);
    EXPECT_EQ(r.status, 0);
  }
}

// The file on disk is lower case, yet the run opens it and prints the upper-cased name rather than
// the spelling found on disk.
TEST(CliDriver, ArchiveFoundUnderAnotherCaseOnDisk) {
  TempDir dir;
  write_file(dir / "work.bzo", Bytes{0});
  RunResult r = run_bruzo(dir.path(), {"-l", "WORK"});
  EXPECT_EQ(r.out, BANNER + std::string("Searching Archive: WORK.BZO\n") + EMPTY_LISTING);
}

TEST(CliDriver, AMissingArchiveIsFatalForEveryCommandButAdd) {
  for (std::string word : {"-l", "-v", "-e", "-x", "-p", "-t", "-d", "-r", "-f"}) {
    SCOPED_TRACE(word);
    TempDir dir;
    std::vector<std::string> args{word, "missing"};
    // Without a file argument '-d' would end in the usage text and never get as far as looking for
    // the archive.
    if (word == "-d") args.push_back("X");
    RunResult r = run_bruzo(dir.path(), args);
    EXPECT_EQ(r.out, BANNER + std::string("\nCan't open archive 'MISSING.BZO'\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(list_tree(dir.path()).empty()) << "no temporary archive may be left";
  }
}

// A directory of the right name gets the same message and status as a missing archive.
TEST(CliDriver, ADirectoryIsNoArchive) {
  TempDir dir;
  std::filesystem::create_directory(dir / "ARC.BZO");
  RunResult r = run_bruzo(dir.path(), {"-l", "arc"});
  EXPECT_EQ(r.out, BANNER + std::string("\nCan't open archive 'ARC.BZO'\n"));
  EXPECT_EQ(r.status, 1);
}

TEST(CliDriver, ArgumentsTooLongForTheNameBuffersAreRefused) {
  // Arguments of 255 characters or more used to overrun the 255-byte buffers.
  TempDir dir;
  std::string long_name(300, 'a');
  RunResult r = run_bruzo(dir.path(), {"-l", long_name});
  // The message shows just the first 60 characters. They are still lower case here, so this name
  // is refused as typed, before upper-casing.
  EXPECT_EQ(r.out, BANNER + ("\nName too long: " + std::string(60, 'a') + "\n"));
  EXPECT_EQ(r.status, 1);

  // The archive exists this time, so the failure can come only from the 255-character pattern, and
  // it comes before the "Searching Archive" line.
  write_file(dir / "ARC.BZO", Bytes{0});
  r = run_bruzo(dir.path(), {"-l", "arc", "X", std::string(255, 'P')});
  EXPECT_EQ(r.out, BANNER + ("\nName too long: " + std::string(60, 'P') + "\n"));
  EXPECT_EQ(r.status, 1);

  // 251 characters plus the default extension no longer fit.
  r = run_bruzo(dir.path(), {"-l", std::string(251, 'b')});
  // Adding ".BZO" makes 251 + 4 = 255 characters, the length refused for the pattern above. The
  // capitals show that this check follows the upper-casing.
  EXPECT_EQ(r.out, BANNER + ("\nName too long: " + std::string(60, 'B') + "\n"));
  EXPECT_EQ(r.status, 1);
}

TEST(CliDriver, BackslashesInPatternsSelectStoredSlashes) {
  TempDir dir;
  write_file(dir / "ARC.BZO", archive_bytes({stored("DATA/X.BIN", std::string("1")), stored("X.BIN", std::string("2"))}));
  RunResult r = run_bruzo(dir.path(), {"-l", "arc", "data\\*.bin"});
  EXPECT_EQ(r.out, BANNER + std::string("Searching Archive: ARC.BZO\n"
                                        "Old Size  Name\n"
                                        "--------  ----\n"
                                        "       1  DATA/X.BIN\n"
                                        "--------  ----\n"
                                        "       1  1 files\n"));
}

// Fault: a malformed pattern (an unclosed quote, or more than 80
// characters) counted as a match, so a typo deleted every member, and an
// add took every file of the directory.  It now selects nothing.
TEST(CliDriver, AMalformedPatternSelectsNothing) {
  TempDir dir;
  const auto members = archive_bytes({stored("ONE.TXT", std::string("1")), stored("TWO.DAT", std::string("2"))});
  write_file(dir / "ARC.BZO", members);
  // Gives the add a file it could wrongly take; in an otherwise empty directory "0 Files Found"
  // would prove less.
  write_file(dir / "three.txt", std::string("3"));
  for (const std::string& pattern : {std::string("'one.txt"), std::string(81, 'x')}) {
    SCOPED_TRACE(pattern);
    RunResult r = run_bruzo(dir.path(), {"-d", "ARC", pattern});
    EXPECT_EQ(r.out, BANNER + std::string("Updating Archive: ARC.BZO\n  0 Files Deleted\n"));
    EXPECT_EQ(r.status, 0);
    r = run_bruzo(dir.path(), {"-a", "ARC", pattern});
    EXPECT_EQ(r.out, BANNER + std::string("Searching For Matching Files:  0 Files Found\n"
                                          "Updating Archive: ARC.BZO\n  0 Files Added\n"));
    // Checked after both the delete and the add, so neither may alter a byte, and the second
    // pattern starts from the same archive as the first.
    EXPECT_EQ(read_file(dir / "ARC.BZO"), members);
  }
}

TEST(CliDriver, AReaderThatQuitsEarlyLeavesNoScratchFileBehind) {
  // A test run piped into a reader that had already gone died of SIGPIPE
  // with the member's scratch file still on disk.
  TempDir dir;
  std::vector<FixtureMember> members;
  // Far more output than standard output's buffer holds, so that the
  // signal comes while members are being tested.
  for (int i = 0; i < 1000; i++)
    members.push_back(stored(std::string(150, 'M') + std::to_string(i) + ".TXT", std::string("x")));
  write_file(dir / "ARC.BZO", archive_bytes(members));
  // Standard output is a pipe whose reader is gone before the run starts.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closed before the fork, so neither process holds a read end and the child's first write to the
  // pipe raises the signal.
  close(fds[0]);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[1]);
    // An ignored signal stays ignored across exec; the write would then fail with an error instead
    // of ending the process, so the default action is set explicitly.
    std::signal(SIGPIPE, SIG_DFL);
    // The child leaves through _exit so that it neither flushes buffers copied from the test
    // process nor runs its exit handlers. Codes 126 and 127 count as normal exits, so a failed
    // chdir or exec fails the signal check below.
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    execl(bruzo_path().c_str(), "bruzo", "-t", "arc", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The run must still die of the signal itself; cleaning up and then exiting with an ordinary
  // status would not pass.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
  EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"ARC.BZO"}));
}
