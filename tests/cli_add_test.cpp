// The add command end to end: which files are found, what each one's line
// says, and the archive left behind, compared byte for byte with archives
// built independently by the test fixture.  Small files are stored ("-lh0-")
// whatever the encoder does, so their members are fully predictable; a
// compressible file is checked through its header fields instead.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

namespace ts = testing_support;
using ts::Bytes;

namespace {

constexpr const char* SEARCH = "Searching For Matching Files: ";

// A file time with an odd second: the header keeps the even second below.
const int64_t STAMP = ts::local_seconds("UTC", 2021, 6, 15, 10, 20, 31);
const uint16_t STAMP_TIME = ts::dos_time(10, 20, 30);
const uint16_t STAMP_DATE = ts::dos_date(2021, 6, 15);

// One file's line for a stored file of under 8 KiB: the encoder's single
// progress mark and no saving.
std::string stored_line(const std::string& verb, const std::string& path) { return verb + " " + path + " . 0.0%\n"; }
std::string adding(const std::string& path) { return stored_line("Adding", path); }

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// "F<n>.TXT"
std::string numbered(int n) {
  std::string name = std::to_string(n);
  name.insert(0, 1, 'F');
  name.append(".TXT");
  return name;
}

ts::FixtureMember member(const std::string& name, const std::string& text) {
  return ts::stored(name, text, STAMP_TIME, STAMP_DATE);
}

uint32_t le(const Bytes& b, size_t at, int n) {
  uint32_t x = 0;
  for (int i = n - 1; i >= 0; i--) x = (x << 8) | b.at(at + static_cast<size_t>(i));
  return x;
}

class CliAdd : public ::testing::Test {
 protected:
  void file(const std::string& name, const std::string& text, int64_t mtime = STAMP) {
    ts::write_file(dir / name, text);
    ts::set_mtime(dir / name, mtime);
  }
  void file(const std::string& name, const Bytes& data, int64_t mtime = STAMP) {
    ts::write_file(dir / name, data);
    ts::set_mtime(dir / name, mtime);
  }
  ts::RunResult bruzo(const std::vector<std::string>& args, const std::string& tz = "UTC") {
    return ts::run_bruzo(dir.path(), args, {.input = "", .tz = tz});
  }
  Bytes archive(const std::string& name = "WORK.BZO") { return ts::read_file(dir / name); }

  ts::TempDir dir;
};

TEST_F(CliAdd, CreatesArchiveInDirectoryOrderUnderUpperCaseNames) {
  file("A.TXT", "hello");
  file("b.txt", "abc");
  file("C.DOC", "not matched");

  auto r = bruzo({"-a", "WORK", "*.TXT"});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(ts::BANNER) + SEARCH + " 2 Files Found\n" + "Creating Archive: WORK.BZO\n" +
                       adding("A.TXT") + adding("B.TXT") + "  2 Files Added\n");
  EXPECT_EQ(archive(), ts::archive_bytes({member("A.TXT", "hello"), member("B.TXT", "abc")}));
  // No temporary archive is left behind.
  EXPECT_EQ(ts::list_tree(dir.path()), (std::vector<std::string>{"A.TXT", "C.DOC", "WORK.BZO", "b.txt"}));
}

TEST_F(CliAdd, TimeStampIsLocalTimeRoundedDownToEvenSecond) {
  struct Case {
    const char* tz;
    int64_t mtime;
    uint16_t time, date;
  } cases[] = {
      {"UTC", ts::local_seconds("UTC", 1992, 8, 16, 12, 34, 56), 0x645C, 0x1910},
      {"UTC", ts::local_seconds("UTC", 2000, 1, 1, 10, 0, 1), ts::dos_time(10, 0, 0), ts::dos_date(2000, 1, 1)},
      // Summer time: the header holds the wall-clock time of the zone.
      {"Europe/Berlin", ts::local_seconds("Europe/Berlin", 2021, 7, 1, 12, 34, 57), ts::dos_time(12, 34, 56),
       ts::dos_date(2021, 7, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.mtime));
    ts::TempDir d;
    ts::write_file(d / "A.TXT", std::string(""));
    ts::set_mtime(d / "A.TXT", c.mtime);
    auto r = ts::run_bruzo(d.path(), {"-a", "WORK", "A.TXT"}, {.input = "", .tz = c.tz});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ts::read_file(d / "WORK.BZO"), ts::archive_bytes({ts::stored("A.TXT", "", c.time, c.date)}));
  }
}

TEST_F(CliAdd, EmptyAndIncompressibleFilesAreStoredWithNoSaving) {
  Bytes noise = random_bytes(1000, 7);
  file("EMPTY.DAT", "");
  file("NOISE.BIN", noise);

  auto r = bruzo({"-a", "WORK", "EMPTY.DAT", "NOISE.BIN"});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(ts::BANNER) + SEARCH + " 2 Files Found\n" + "Creating Archive: WORK.BZO\n" +
                       adding("EMPTY.DAT") + adding("NOISE.BIN") + "  2 Files Added\n");
  EXPECT_EQ(archive(),
            ts::archive_bytes({member("EMPTY.DAT", ""), ts::stored("NOISE.BIN", noise, STAMP_TIME, STAMP_DATE)}));
}

TEST_F(CliAdd, CompressibleFileBecomesSmallerLh5MemberAndLineShowsItsSaving) {
  std::string text;
  for (int i = 0; text.size() < 20000; i++) text += "line " + std::to_string(i % 97) + " of the quick brown fox\n";
  text.resize(20000);
  file("T.TXT", text);

  auto r = bruzo({"-a", "WORK", "T.TXT"});
  ASSERT_EQ(r.status, 0) << r.out;

  Bytes a = archive();
  ASSERT_GT(a.size(), 32u);
  const size_t h = a[0];
  ASSERT_EQ(h, 5u + 25u);
  EXPECT_EQ(std::string(a.begin() + 2, a.begin() + 7), "-lh5-");
  const uint32_t comp = le(a, 7, 4);
  EXPECT_EQ(le(a, 11, 4), 20000u);
  EXPECT_LT(comp, 20000u);
  EXPECT_EQ(le(a, 2 + h - 5, 2), ts::slow_crc16(text));
  // The member's data runs exactly to the end marker.
  EXPECT_EQ(a.size(), 2 + h + comp + 1);
  EXPECT_EQ(a.back(), 0);
  // Saving = 1000 - compsize in thousandths of origsize, rounded to nearest;
  // 20000 bytes are read in three pieces, so three marks.
  unsigned saving = 1000 - (comp * 1000 + 10000) / 20000;
  std::string line = "Adding T.TXT ... " + std::to_string(saving / 10) + "." + std::to_string(saving % 10) + "%\n";
  EXPECT_EQ(r.out, std::string(ts::BANNER) + SEARCH + " 1 Files Found\n" + "Creating Archive: WORK.BZO\n" + line +
                       "  1 Files Added\n");
}

TEST_F(CliAdd, UpdateWritesNewMembersFirstAndDropsOldNamesakes) {
  struct Case {
    const char* what;
    std::vector<ts::FixtureMember> old_members;
    std::vector<std::string> args;
    std::vector<ts::FixtureMember> expected;
    std::string lines;
  } cases[] = {
      {"namesakes in any case are dropped, the rest upper-cased behind the new member",
       {ts::stored("a.txt", "old a"), ts::stored("KEEP.DOC", "keep"), ts::stored("A.TXT", "older a"),
        ts::stored("other.c", "int x;")},
       {"-a", "WORK", "A.TXT"},
       {member("A.TXT", "new"), ts::stored("KEEP.DOC", "keep"), ts::stored("OTHER.C", "int x;")},
       adding("A.TXT")},
      // Names are compared whole: a directory part must match too.
      {"directory parts are part of the name",
       {ts::stored("MAIN.C", "top"), ts::stored("src/main.c", "old src")},
       {"-as", "WORK", "SRC/*.C"},
       {member("SRC/MAIN.C", "new src"), ts::stored("MAIN.C", "top")},
       adding("SRC/MAIN.C")},
      // Fault caught: the namesake search must stop after the new members; the
      // old members copied behind them so far are not namesakes.
      {"old duplicates are both kept when no new member has their name",
       {ts::stored("C.TXT", "c one"), ts::stored("C.TXT", "c two")},
       {"-a", "WORK", "A.TXT"},
       {member("A.TXT", "new"), ts::stored("C.TXT", "c one"), ts::stored("C.TXT", "c two")},
       adding("A.TXT")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ts::TempDir d;
    ts::write_file(d / "A.TXT", std::string("new"));
    ts::set_mtime(d / "A.TXT", STAMP);
    ts::write_file(d / "SRC" / "MAIN.C", std::string("new src"));
    ts::set_mtime(d / "SRC" / "MAIN.C", STAMP);
    ts::write_file(d / "WORK.BZO", ts::archive_bytes(c.old_members));

    auto r = ts::run_bruzo(d.path(), c.args);

    EXPECT_EQ(r.status, 0);
    std::string options = c.args[0] == "-as" ? "Subdirectory Option ON\n" : "";
    EXPECT_EQ(r.out, std::string(ts::BANNER) + options + SEARCH + " 1 Files Found\n" +
                         "Updating Archive: WORK.BZO\n" + c.lines + "  1 Files Added\n");
    EXPECT_EQ(ts::read_file(d / "WORK.BZO"), ts::archive_bytes(c.expected));
    EXPECT_EQ(ts::list_tree(d.path()), (std::vector<std::string>{"A.TXT", "SRC/", "SRC/MAIN.C", "WORK.BZO"}));
  }
}

TEST_F(CliAdd, NothingAddedLeavesNoArchiveOrTheOldOneUnchanged) {
  file("A.TXT", "hello");
  // A directory matches the pattern but is never added.
  std::filesystem::create_directory(dir / "DIR.TXT");

  auto r = bruzo({"-a", "WORK", "*.C", "DIR.TXT"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(ts::BANNER) + SEARCH + " 0 Files Found\n" + "Creating Archive: WORK.BZO\n" +
                       "  0 Files Added\n");
  EXPECT_EQ(ts::list_tree(dir.path()), (std::vector<std::string>{"A.TXT", "DIR.TXT/"}));

  // With an old archive; its lower-case name would be upper-cased by any
  // rewrite, so an unchanged file shows that none took place.
  Bytes old = ts::archive_bytes({ts::stored("old.txt", "old")});
  ts::write_file(dir / "WORK.BZO", old);
  r = bruzo({"-a", "WORK", "*.C"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(ts::BANNER) + SEARCH + " 0 Files Found\n" + "Updating Archive: WORK.BZO\n" +
                       "  0 Files Added\n");
  EXPECT_EQ(archive(), old);
  EXPECT_EQ(ts::list_tree(dir.path()), (std::vector<std::string>{"A.TXT", "DIR.TXT/", "WORK.BZO"}));
}

TEST_F(CliAdd, StarDotStarNeedsAnExtensionStarDoesNot) {
  struct Case {
    const char* pattern;
    std::vector<std::string> added;
  } cases[] = {
      {"*.*", {"A.TXT"}},
      {"*", {"A.TXT", "README"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    ts::TempDir d;
    std::vector<ts::FixtureMember> expected;
    std::string lines;
    for (const char* name : {"A.TXT", "README"}) {
      ts::write_file(d / name, std::string(name));
      ts::set_mtime(d / name, STAMP);
    }
    for (const auto& name : c.added) {
      expected.push_back(member(name, name));
      lines += adding(name);
    }
    auto r = ts::run_bruzo(d.path(), {"-a", "WORK", c.pattern});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(ts::BANNER) + SEARCH + " " + std::to_string(c.added.size()) + " Files Found\n" +
                         "Creating Archive: WORK.BZO\n" + lines + "  " + std::to_string(c.added.size()) +
                         " Files Added\n");
    EXPECT_EQ(ts::read_file(d / "WORK.BZO"), ts::archive_bytes(expected));
  }
}

TEST_F(CliAdd, ArchiveAndTemporaryArchiveAreNotAddedToThemselves) {
  // "*" also matches the old archive and the temporary archive, both in the
  // current directory while the list is built.  Fault: they were left out
  // only when the pattern's path spelled the archive's name exactly, so
  // "./work" added the archive to itself.
  struct Case {
    std::vector<std::string> args;
    const char* shown;  // the archive as the run names it
  } cases[] = {
      {{"-a", "work", "*"}, "WORK.BZO"},
      {{"-a", "./work", "*"}, "./WORK.BZO"},
      {{"-a", "work", "./*"}, "WORK.BZO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    file("A.TXT", "hello");
    ts::write_file(dir / "WORK.BZO", ts::archive_bytes({ts::stored("OLD.TXT", "old")}));

    auto r = bruzo(c.args);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(ts::BANNER) + SEARCH + " 1 Files Found\n" + "Updating Archive: " + c.shown + "\n" +
                         adding("A.TXT") + "  1 Files Added\n");
    EXPECT_EQ(archive(), ts::archive_bytes({member("A.TXT", "hello"), ts::stored("OLD.TXT", "old")}));
    EXPECT_EQ(ts::list_tree(dir.path()), (std::vector<std::string>{"A.TXT", "WORK.BZO"}));
  }
}

// The temporary archive is made beside the archive: a pattern over the
// archive's own directory meets both, and adds neither.
TEST_F(CliAdd, ArchiveElsewhereAndItsTemporaryArchiveAreNotAddedToThemselves) {
  file("SUB/A.TXT", "hello");
  ts::write_file(dir / "SUB" / "WORK.BZO", ts::archive_bytes({ts::stored("OLD.TXT", "old")}));

  auto r = bruzo({"-a", "sub/work", "sub/*"});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(ts::BANNER) + SEARCH + " 1 Files Found\n" + "Updating Archive: SUB/WORK.BZO\n" +
                       adding("SUB/A.TXT") + "  1 Files Added\n");
  EXPECT_EQ(archive("SUB/WORK.BZO"), ts::archive_bytes({member("A.TXT", "hello"), ts::stored("OLD.TXT", "old")}));
  EXPECT_EQ(ts::list_tree(dir.path()), (std::vector<std::string>{"SUB/", "SUB/A.TXT", "SUB/WORK.BZO"}));
}

// Fault caught: a list of exact names, as find writes it, gave four members
// for d/index.html and d/Index.html, since each line also matched the other
// file.  A name spelled exactly as a file names that file alone; a name no
// file spells exactly still stands for all its namesakes.
TEST_F(CliAdd, AListOfExactNamesSelectsEachFileOnce) {
  file("d/index.html", "lower");
  file("d/Index.html", "capital");
  ts::write_file(dir / "LIST", std::string("d/index.html\nd/Index.html\n"));

  auto r = bruzo({"-as", "WORK", "@LIST"});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(ts::BANNER) + "Subdirectory Option ON\n" + SEARCH + " 2 Files Found\n" +
                       "Creating Archive: WORK.BZO\n" + adding("D/INDEX.HTML") + adding("D/INDEX.HTML") +
                       "  2 Files Added\n");
  EXPECT_EQ(archive(), ts::archive_bytes({member("D/INDEX.HTML", "lower"), member("D/INDEX.HTML", "capital")}));

  // The same names as file arguments; and a spelling of neither.
  r = bruzo({"-a", "ARGS", "d/Index.html", "d/index.html", "D/INDEX.HTML"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(archive("ARGS.BZO"), ts::archive_bytes({member("INDEX.HTML", "capital"), member("INDEX.HTML", "lower"),
                                                    member("INDEX.HTML", "capital"), member("INDEX.HTML", "lower")}));
}

TEST_F(CliAdd, ListFileLinesArePatterns) {
  file("A.TXT", "a");
  file("B.TXT", "b");
  file("C.TXT", "c");
  file("TAIL.TXT", "t");
  // An empty line is skipped; the last line has no newline and still counts;
  // a line longer than 254 characters is read in pieces, each a pattern.
  // The first piece names a directory that does not exist, so only the
  // second one finds a file.
  std::string long_line = std::string(250, 'D') + "/*.*" + "TAIL.TXT";
  ts::write_file(dir / "LIST", "A.TXT\n\n" + long_line + "\nB.TXT\nC.TXT");

  auto r = bruzo({"-a", "WORK", "@LIST"});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(ts::BANNER) + SEARCH + " 4 Files Found\n" + "Creating Archive: WORK.BZO\n" +
                       adding("A.TXT") + adding("TAIL.TXT") + adding("B.TXT") + adding("C.TXT") +
                       "  4 Files Added\n");
  EXPECT_EQ(archive(), ts::archive_bytes({member("A.TXT", "a"), member("TAIL.TXT", "t"), member("B.TXT", "b"),
                                          member("C.TXT", "c")}));

  auto missing = bruzo({"-a", "OTHER", "@NOPE"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, std::string(ts::BANNER) + SEARCH + "\nCould Not Open List File \"@NOPE\"!\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "OTHER.BZO"));
}

TEST_F(CliAdd, SearchPrintsOneMarkPerTenFiles) {
  struct Case {
    int files;
    std::string marks;
  } cases[] = {{9, ""}, {25, ".."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    ts::TempDir d;
    std::string lines;
    for (int i = 0; i < c.files; i++) {
      std::string name = numbered(10 + i);
      ts::write_file(d / name, std::string("x"));
      lines += adding(name);
    }
    auto r = ts::run_bruzo(d.path(), {"-a", "WORK", "*.TXT"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(ts::BANNER) + SEARCH + c.marks + " " + std::to_string(c.files) +
                         " Files Found\n" + "Creating Archive: WORK.BZO\n" + lines + "  " +
                         std::to_string(c.files) + " Files Added\n");
  }
}

TEST_F(CliAdd, TwoThousandAndFirstFileEndsTheRunWithoutAnArchive) {
  for (int i = 0; i <= 2000; i++) ts::write_file(dir / numbered(10000 + i), std::string());

  auto r = bruzo({"-a", "WORK", "*.TXT"});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(ts::BANNER) + SEARCH + std::string(200, '.') +
                       "\nToo Many Files: File #2000, \"F12000.TXT\"\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "WORK.BZO"));
  EXPECT_EQ(ts::list_tree(dir.path()).size(), 2001u);
}

// Fault caught: a file of 4 GiB or more would wrap the 32-bit size fields
// and corrupt the archive; it must be refused before anything is written.
TEST_F(CliAdd, FileOfFourGibibytesIsRefused) {
  const auto big = dir / "BIG.DAT";
  {
    FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    int rc = ftruncate(fileno(f), static_cast<off_t>(uint64_t{1} << 32));
    std::fclose(f);
    if (rc != 0) GTEST_SKIP() << "no sparse 4 GiB file on this file system";
  }
  file("A.TXT", "hello");

  auto r = bruzo({"-a", "WORK", "*.*"});

  EXPECT_EQ(r.status, 2);  // a file named for adding was not added
  EXPECT_EQ(r.out, std::string(ts::BANNER) + SEARCH + " 2 Files Found\n" + "Creating Archive: WORK.BZO\n" +
                       adding("A.TXT") + "File too large: BIG.DAT\n" + "  1 Files Added\n");
  EXPECT_EQ(archive(), ts::archive_bytes({member("A.TXT", "hello")}));

  // Replacing a member from it keeps the old member.
  Bytes old = ts::archive_bytes({ts::stored("BIG.DAT", "small once")});
  ts::write_file(dir / "OLD.BZO", old);
  r = bruzo({"-r", "OLD"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, std::string(ts::BANNER) + "Updating Archive: OLD.BZO\n" + "File too large: BIG.DAT\n" +
                       "  0 Files Replaced\n");
  EXPECT_EQ(archive("OLD.BZO"), old);
}

}  // namespace

namespace {

// An update of a large archive: the new members first, in list order, then
// every old member that has no new namesake, in its old order.
TEST_F(CliAdd, UpdateOfThousandsOfMembersKeepsTheMergeOrder) {
  auto name_of = [](char stem, int i) {
    // Room for any int, so that no build warns of a cut.
    char n[32];
    std::snprintf(n, sizeof n, "%c%04d.TXT", stem, i);
    return std::string(n);
  };
  // "<c><i>"; built in place, as GCC 12 warns wrongly on "a" + string.
  auto text = [](char c, int i) {
    std::string t = std::to_string(i);
    t.insert(0, 1, c);
    return t;
  };
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (int i = 0; i < 1500; i++) file(lower(name_of('F', i)), text('a', i));
  ASSERT_EQ(bruzo({"-a", "WORK", "*"}).status, 0);
  for (int i = 500; i < 1000; i++) file(lower(name_of('F', i)), text('b', i));
  for (int i = 0; i < 500; i++) file(lower(name_of('G', i)), text('g', i));

  auto r = bruzo({"-a", "WORK", "F05*", "F06*", "F07*", "F08*", "F09*", "G*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("  1000 Files Added\n"));

  std::vector<std::string> expected;
  for (int i = 500; i < 1000; i++) expected.push_back(name_of('F', i) + "=" + text('b', i));
  for (int i = 0; i < 500; i++) expected.push_back(name_of('G', i) + "=" + text('g', i));
  for (int i = 0; i < 1500; i++)
    if (i < 500 || i >= 1000) expected.push_back(name_of('F', i) + "=" + text('a', i));
  std::vector<std::string> got;
  for (const auto& m : ts::parse_archive(archive())) got.push_back(m.name + "=" + std::string(m.data.begin(), m.data.end()));
  EXPECT_TRUE(got == expected) << got.size() << " members";
}

}  // namespace
