// Replace, freshen and delete end to end.  Each run starts from an archive
// built by the test fixture and ends with the archive compared byte for
// byte with the one expected: members in their old order, each kept,
// replaced in its place, or left out.  A run that changes nothing must leave
// the archive file exactly as it was and no temporary file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

namespace ts = testing_support;
using ts::Bytes;

namespace {

// The members' time stamp, an even second, and the same instant in seconds.
const uint16_t MEMBER_TIME = ts::dos_time(9, 30, 10);
const uint16_t MEMBER_DATE = ts::dos_date(2020, 3, 4);
const int64_t MEMBER_SECONDS = ts::local_seconds("UTC", 2020, 3, 4, 9, 30, 10);

std::string header_line() { return std::string(ts::BANNER) + "Updating Archive: WORK.BZO\n"; }
std::string replacing(const std::string& name) { return "Replacing " + name + " . 0.0%\n"; }

class CliUpdate : public ::testing::Test {
 protected:
  void file(const std::string& name, const std::string& text, int64_t mtime) {
    ts::write_file(dir / name, text);
    ts::set_mtime(dir / name, mtime);
  }
  void old_archive(const std::vector<ts::FixtureMember>& members) {
    ts::write_file(dir / "WORK.BZO", ts::archive_bytes(members));
  }
  ts::RunResult bruzo(const std::vector<std::string>& args) { return ts::run_bruzo(dir.path(), args); }
  Bytes archive() { return ts::read_file(dir / "WORK.BZO"); }
  std::vector<std::string> tree() { return ts::list_tree(dir.path()); }

  ts::TempDir dir;
};

ts::FixtureMember old_member(const std::string& name, const std::string& text) {
  return ts::stored(name, text, MEMBER_TIME, MEMBER_DATE);
}

TEST_F(CliUpdate, ReplaceRewritesMembersInPlaceAndKeepsThoseWithoutFile) {
  const int64_t t = ts::local_seconds("UTC", 2022, 1, 2, 3, 4, 6);
  old_archive({old_member("B.TXT", "old b"), old_member("A.TXT", "old a"), old_member("C.TXT", "old c")});
  file("A.TXT", "new a", t);
  file("C.TXT", "new c", t);

  auto r = bruzo({"-r", "WORK"});

  // B.TXT has no file: only its "Can't open" line, the old member stays,
  // and the status says that a member was not replaced.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, header_line() + "Can't open B.TXT\n" + replacing("A.TXT") + replacing("C.TXT") +
                       "  2 Files Replaced\n");
  const uint16_t tt = ts::dos_time(3, 4, 6), td = ts::dos_date(2022, 1, 2);
  EXPECT_EQ(archive(), ts::archive_bytes({old_member("B.TXT", "old b"), ts::stored("A.TXT", "new a", tt, td),
                                          ts::stored("C.TXT", "new c", tt, td)}));
  EXPECT_EQ(tree(), (std::vector<std::string>{"A.TXT", "C.TXT", "WORK.BZO"}));
}

TEST_F(CliUpdate, ReplaceFindsFilesOfLowerCaseMembersThroughThePattern) {
  // The selection upper-cases the member's name, so the file is looked up
  // and the member written under the upper-case name.
  const int64_t t = ts::local_seconds("UTC", 2022, 1, 2, 3, 4, 6);
  old_archive({old_member("a.txt", "old a"), old_member("KEEP.TXT", "keep")});
  file("A.TXT", "new a", t);

  auto r = bruzo({"-r", "WORK", "A.TXT"});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, header_line() + replacing("A.TXT") + "  1 Files Replaced\n");
  EXPECT_EQ(archive(), ts::archive_bytes({ts::stored("A.TXT", "new a", ts::dos_time(3, 4, 6), ts::dos_date(2022, 1, 2)),
                                          old_member("KEEP.TXT", "keep")}));
}

// Fault caught: members after the first are chosen ahead, on a copy of
// their headers, which left their own names as stored: a later member was
// replaced and copied under its lower-case name.
TEST_F(CliUpdate, LaterLowerCaseMembersAreUpperCasedAsTheFirstIs) {
  const int64_t t = ts::local_seconds("UTC", 2022, 1, 2, 3, 4, 6);
  old_archive({old_member("KEEP.TXT", "keep"), old_member("b.txt", "old b"), old_member("a.txt", "old a")});
  file("A.TXT", "new a", t);
  for (const char* command : {"-r", "-f"}) {
    SCOPED_TRACE(command);
    auto r = bruzo({command, "WORK", "*.TXT"});
    EXPECT_EQ(r.status, std::string(command) == "-r" ? 2 : 0);
    const char* summary = std::string(command) == "-r" ? "Can't open KEEP.TXT\nCan't open B.TXT\n" : "";
    EXPECT_EQ(r.out, header_line() + summary + replacing("A.TXT") +
                         (std::string(command) == "-r" ? "  1 Files Replaced\n" : "  1 Files Freshened\n"));
    EXPECT_EQ(archive(), ts::archive_bytes({old_member("KEEP.TXT", "keep"), old_member("B.TXT", "old b"),
                                            ts::stored("A.TXT", "new a", ts::dos_time(3, 4, 6), ts::dos_date(2022, 1, 2))}));
    old_archive({old_member("KEEP.TXT", "keep"), old_member("b.txt", "old b"), old_member("a.txt", "old a")});
  }
}

TEST_F(CliUpdate, ReplaceThatWritesNothingLeavesArchiveUntouched) {
  enum class OnDisk { nothing, directory, fifo };
  struct Case {
    const char* what;
    OnDisk on_disk;
  } cases[] = {
      {"the member's file is missing", OnDisk::nothing},
      // Fault caught: a directory now under the member's name must not turn
      // the member into an empty one.
      {"the member's name is now a directory", OnDisk::directory},
      // Fault caught: opening a FIFO would hang the run.
      {"the member's name is now a FIFO", OnDisk::fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ts::TempDir d;
    Bytes old = ts::archive_bytes({old_member("DOC", "contents")});
    ts::write_file(d / "WORK.BZO", old);
    if (c.on_disk == OnDisk::directory) std::filesystem::create_directory(d / "DOC");
    if (c.on_disk == OnDisk::fifo) {
      ASSERT_EQ(mkfifo((d / "DOC").c_str(), 0666), 0);
    }

    auto r = ts::run_bruzo(d.path(), {"-r", "WORK"});

    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, header_line() + "Can't open DOC\n" + "  0 Files Replaced\n");
    EXPECT_EQ(ts::read_file(d / "WORK.BZO"), old);
    EXPECT_EQ(ts::list_tree(d.path()).size(), c.on_disk == OnDisk::nothing ? 1u : 2u);
  }
}

TEST_F(CliUpdate, FreshenTakesOnlyFilesNewerAtTheArchivesResolution) {
  struct Case {
    const char* what;
    int64_t offset;  // file time minus member time, seconds
    bool freshened;
  } cases[] = {
      {"equal time", 0, false},
      // Fault caught: the odd second is lost in the header, so such a file
      // would look newer than its own member on every run.
      {"odd second in the member's 2-second step", 1, false},
      {"older", -2, false},
      {"later", 2, true},
      {"much later", 86400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ts::TempDir d;
    Bytes old = ts::archive_bytes({old_member("A.TXT", "old a"), old_member("B.TXT", "old b")});
    ts::write_file(d / "WORK.BZO", old);
    ts::write_file(d / "A.TXT", std::string("new a"));
    ts::set_mtime(d / "A.TXT", MEMBER_SECONDS + c.offset);
    // B.TXT has no file: a missing file never counts as newer.

    auto r = ts::run_bruzo(d.path(), {"-f", "WORK"});

    EXPECT_EQ(r.status, 0);
    if (c.freshened) {
      uint16_t time = 0, date = 0;
      std::time_t s = static_cast<std::time_t>(MEMBER_SECONDS + c.offset);
      std::tm tm{};
      gmtime_r(&s, &tm);
      time = ts::dos_time(tm.tm_hour, tm.tm_min, tm.tm_sec);
      date = ts::dos_date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      EXPECT_EQ(r.out, header_line() + replacing("A.TXT") + "  1 Files Freshened\n");
      EXPECT_EQ(ts::read_file(d / "WORK.BZO"),
                ts::archive_bytes({ts::stored("A.TXT", "new a", time, date), old_member("B.TXT", "old b")}));
    } else {
      EXPECT_EQ(r.out, header_line() + "  0 Files Freshened\n");
      EXPECT_EQ(ts::read_file(d / "WORK.BZO"), old);
    }
    EXPECT_EQ(ts::list_tree(d.path()), (std::vector<std::string>{"A.TXT", "WORK.BZO"}));
  }
}

TEST_F(CliUpdate, DeleteLeavesOutSelectedMembers) {
  struct Case {
    const char* what;
    std::vector<std::string> patterns;
    std::string lines;
    std::vector<ts::FixtureMember> expected;
    bool unchanged;
  } cases[] = {
      {"some",
       {"*.BAK"},
       "Deleting A.BAK\nDeleting C.BAK\n  2 Files Deleted\n",
       {old_member("B.TXT", "b")},
       false},
      // An archive without members is the end marker alone.
      {"everything", {"*.*"}, "Deleting A.BAK\nDeleting B.TXT\nDeleting C.BAK\n  3 Files Deleted\n", {}, false},
      {"nothing", {"*.C"}, "  0 Files Deleted\n", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ts::TempDir d;
    Bytes old = ts::archive_bytes({old_member("A.BAK", "a"), old_member("B.TXT", "b"), old_member("C.BAK", "c")});
    ts::write_file(d / "WORK.BZO", old);
    std::vector<std::string> args{"-d", "WORK"};
    args.insert(args.end(), c.patterns.begin(), c.patterns.end());

    auto r = ts::run_bruzo(d.path(), args);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, header_line() + c.lines);
    EXPECT_EQ(ts::read_file(d / "WORK.BZO"), c.unchanged ? old : ts::archive_bytes(c.expected));
    EXPECT_EQ(ts::list_tree(d.path()), std::vector<std::string>{"WORK.BZO"});
  }
  // The case "everything" above, spelled out.
  ts::TempDir d;
  ts::write_file(d / "WORK.BZO", ts::archive_bytes({old_member("A.BAK", "a")}));
  ts::run_bruzo(d.path(), {"-d", "WORK", "A.BAK"});
  EXPECT_EQ(ts::read_file(d / "WORK.BZO"), Bytes{0});
}

}  // namespace

TEST(CliUpdateUnsafe, ReplaceAndFreshenReadNoFileOutsideTheCurrentDirectory) {
  // A stranger's archive whose member names climb out of the current
  // directory (a root, a ".." component) had replace and freshen read those
  // files into the archive.
  ts::TempDir top;
  std::filesystem::create_directories(top / "work/SUB");
  ts::write_file(top / "OUTSIDE.TXT", std::string("outside, newer and different"));
  const std::string absolute = (top / "OUTSIDE.TXT").string();
  const Bytes before = ts::archive_bytes({old_member("../OUTSIDE.TXT", "old"), old_member(absolute, "old"),
                                          old_member("SUB/../../OUTSIDE.TXT", "old")});
  for (const char* word : {"-r", "-f"}) {
    SCOPED_TRACE(word);
    ts::write_file(top / "work/WORK.BZO", before);
    ts::RunResult r = ts::run_bruzo(top / "work", {word, "work"});
    EXPECT_EQ(r.out, header_line() + "Unsafe path: ../OUTSIDE.TXT\nUnsafe path: " + absolute +
                         "\nUnsafe path: SUB/../../OUTSIDE.TXT\n" +
                         (std::string(word) == "-r" ? "  0 Files Replaced\n" : "  0 Files Freshened\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ts::read_file(top / "work/WORK.BZO"), before);
    EXPECT_EQ(ts::list_tree(top / "work"), (std::vector<std::string>{"SUB/", "WORK.BZO"}));
  }
}

TEST(CliUpdateUnsafe, NamesWithADirectoryInsideAreStillReplaced) {
  ts::TempDir top;
  ts::write_file(top / "SUB/IN.TXT", std::string("new"));
  ts::write_file(top / "WORK.BZO", ts::archive_bytes({old_member("SUB/./IN.TXT", "old")}));
  ts::RunResult r = ts::run_bruzo(top.path(), {"-r", "work"});
  EXPECT_EQ(r.out, header_line() + replacing("SUB/./IN.TXT") + "  1 Files Replaced\n");
  EXPECT_EQ(r.status, 0);
}

namespace {

// Fault: of two files whose names differ only in case, the add stored the
// first namesake's bytes twice and lost the other's; replace and freshen
// filled both members from one file.  Each member now holds the bytes of
// the file it was made from, and members of one name take that name's
// files in turn (the exact spelling first, then byte order).
TEST_F(CliUpdate, NamesakesDifferingInCaseEachFillAMemberOfTheirOwn) {
  const int64_t t = ts::local_seconds("UTC", 2022, 1, 2, 3, 4, 6);
  const uint16_t tt = ts::dos_time(3, 4, 6), td = ts::dos_date(2022, 1, 2);
  file("a.txt", "lower", t);
  file("A.TXT", "upper", t);
  file("A.txt", "mixed", t);

  // A name no file spells exactly stands for all its namesakes.
  auto r = bruzo({"-a", "WORK", "a.Txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(ts::BANNER) + "Searching For Matching Files:  3 Files Found\n" +
                       "Creating Archive: WORK.BZO\n" + "Adding A.TXT . 0.0%\nAdding A.TXT . 0.0%\n" +
                       "Adding A.TXT . 0.0%\n  3 Files Added\n");
  // The scan's byte order: A.TXT, A.txt, a.txt.
  EXPECT_EQ(archive(), ts::archive_bytes({ts::stored("A.TXT", "upper", tt, td), ts::stored("A.TXT", "mixed", tt, td),
                                          ts::stored("A.TXT", "lower", tt, td)}));

  file("a.txt", "LOWER", t);
  file("A.TXT", "UPPER", t);
  file("A.txt", "MIXED", t);
  r = bruzo({"-r", "WORK"});
  EXPECT_EQ(r.out, header_line() + replacing("A.TXT") + replacing("A.TXT") + replacing("A.TXT") +
                       "  3 Files Replaced\n");
  EXPECT_EQ(archive(), ts::archive_bytes({ts::stored("A.TXT", "UPPER", tt, td), ts::stored("A.TXT", "MIXED", tt, td),
                                          ts::stored("A.TXT", "LOWER", tt, td)}));

  // Freshen pairs members and files the same way, whether or not a file is
  // newer: only a.txt is, and only the third member takes it.
  file("a.txt", "newest", t + 60);
  r = bruzo({"-f", "WORK"});
  EXPECT_EQ(r.out, header_line() + replacing("A.TXT") + "  1 Files Freshened\n");
  const uint16_t nt = ts::dos_time(3, 5, 6);
  EXPECT_EQ(archive(), ts::archive_bytes({ts::stored("A.TXT", "UPPER", tt, td), ts::stored("A.TXT", "MIXED", tt, td),
                                          ts::stored("A.TXT", "newest", nt, td)}));

  // With fewer files than members, once every file has filled a member the
  // members left over are read from the file the case rule picks, as a
  // member of a name held twice always was: no "Can't open" for a file
  // that is there.
  std::filesystem::remove(dir / "a.txt");
  std::filesystem::remove(dir / "A.TXT");
  r = bruzo({"-r", "WORK"});
  EXPECT_EQ(r.out, header_line() + replacing("A.TXT") + replacing("A.TXT") + replacing("A.TXT") +
                       "  3 Files Replaced\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(archive(), ts::archive_bytes({ts::stored("A.TXT", "MIXED", tt, td), ts::stored("A.TXT", "MIXED", tt, td),
                                          ts::stored("A.TXT", "MIXED", tt, td)}));
  EXPECT_EQ(tree(), (std::vector<std::string>{"A.txt", "WORK.BZO"}));
}

// Fault: after the namesake rule, the second of two members of one name
// (an add of F.TXT twice) was left out of replace with a false "Can't
// open", and out of freshen silently.
TEST_F(CliUpdate, AMemberNameHeldTwiceIsFilledTwiceFromItsFile) {
  const int64_t t = ts::local_seconds("UTC", 2022, 1, 2, 3, 4, 6);
  const uint16_t tt = ts::dos_time(3, 4, 6), td = ts::dos_date(2022, 1, 2);
  file("F.TXT", "one", t);
  ASSERT_EQ(bruzo({"-a", "WORK", "F.TXT", "F.TXT"}).status, 0);
  file("F.TXT", "two", t);
  auto r = bruzo({"-r", "WORK"});
  EXPECT_EQ(r.out, header_line() + replacing("F.TXT") + replacing("F.TXT") + "  2 Files Replaced\n");
  EXPECT_EQ(archive(), ts::archive_bytes({ts::stored("F.TXT", "two", tt, td), ts::stored("F.TXT", "two", tt, td)}));
  file("F.TXT", "three", t + 60);
  r = bruzo({"-f", "WORK"});
  EXPECT_EQ(r.out, header_line() + replacing("F.TXT") + replacing("F.TXT") + "  2 Files Freshened\n");
  const uint16_t nt = ts::dos_time(3, 5, 6);
  EXPECT_EQ(archive(), ts::archive_bytes({ts::stored("F.TXT", "three", nt, td), ts::stored("F.TXT", "three", nt, td)}));
}

}  // namespace
