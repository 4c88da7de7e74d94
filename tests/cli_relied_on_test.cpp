// What users rely on, end to end: selection that crosses directories,
// archives of other header levels, a new name typed at the dialogue, a
// reader that quits early, a disk that fills while testing, the tree
// recipe of the README, and file times the DOS packing cannot hold.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

std::vector<std::string> member_names(const fs::path& archive) {
  std::vector<std::string> names;
  for (const auto& m : ts::parse_archive(ts::read_file(archive))) names.push_back(m.name);
  return names;
}

// A `*` in a selection matches across "/": the README's
// `-d T 'SRC/*.TXT'` deletes SRC/SUB/X.TXT as well.
TEST(CliReliedOn, StarInASelectionMatchesAcrossDirectories) {
  struct Case {
    const char* pattern;
    std::vector<std::string> left;
  } cases[] = {
      {"SRC/*.TXT", {"SRC/A.BIN", "OTHER/Y.TXT", "SRCY.TXT"}},
      {"*/X.TXT", {"SRC/A.TXT", "SRC/A.BIN", "OTHER/Y.TXT", "SRCY.TXT"}},
      {"SRC*", {"OTHER/Y.TXT"}},
      {"*.TXT", {"SRC/A.BIN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    ts::TempDir d;
    ts::write_file(d / "T.BZO", ts::archive_bytes({ts::stored("SRC/A.TXT", "a"), ts::stored("SRC/SUB/X.TXT", "x"),
                                                   ts::stored("SRC/A.BIN", "b"), ts::stored("OTHER/Y.TXT", "y"),
                                                   ts::stored("SRCY.TXT", "s")}));
    const auto r = ts::run_bruzo(d.path(), {"-d", "T", c.pattern});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(member_names(d / "T.BZO"), c.left) << r.out;
  }
}

void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// A stored member with a level-0 header as other LHA writers make it: no
// system id, no extended header, the CRC last.
Bytes level0_member(const std::string& name, const std::string& data) {
  Bytes body = {'-', 'l', 'h', '0', '-'};
  put32(body, static_cast<uint32_t>(data.size()));
  put32(body, static_cast<uint32_t>(data.size()));
  put16(body, ts::dos_time(12, 0, 0));
  put16(body, ts::dos_date(1992, 8, 16));
  body.push_back(0x20);
  body.push_back(0);
  body.push_back(static_cast<uint8_t>(name.size()));
  body.insert(body.end(), name.begin(), name.end());
  put16(body, ts::slow_crc16(data));
  uint8_t sum = 0;
  for (uint8_t b : body) sum = static_cast<uint8_t>(sum + b);
  Bytes m = {static_cast<uint8_t>(body.size()), sum};
  m.insert(m.end(), body.begin(), body.end());
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// The same with a level-2 header: its first two bytes are the whole
// header's size, the name in an extended header of its own.
Bytes level2_member(const std::string& name, const std::string& data) {
  Bytes h;
  const uint32_t size = static_cast<uint32_t>(26 + 3 + name.size() + 2);
  put16(h, size);
  h.insert(h.end(), {'-', 'l', 'h', '0', '-'});
  put32(h, static_cast<uint32_t>(data.size()));
  put32(h, static_cast<uint32_t>(data.size()));
  put32(h, 714000000);  // seconds since 1970
  h.push_back(0x20);
  h.push_back(2);
  put16(h, ts::slow_crc16(data));
  h.push_back('U');
  put16(h, static_cast<uint32_t>(3 + name.size()));  // the name header
  h.push_back(0x01);
  h.insert(h.end(), name.begin(), name.end());
  put16(h, 0);  // no more extended headers
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

// Headers of level 0 and 2 are read as level 1 is: the run stops at them
// with "Header sum error", status 1, whatever the command, and leaves
// the archive as it was.
TEST(CliReliedOn, OtherHeaderLevelsAreAHeaderSumError) {
  struct Case {
    const char* what;
    Bytes member;
  } cases[] = {
      {"level 0", level0_member("B.TXT", "data")},
      {"level 2", level2_member("B.TXT", "data")},
  };
  for (const Case& c : cases) {
    Bytes archive = ts::archive_bytes({ts::stored("A.TXT", "hello")});
    archive.pop_back();
    archive.insert(archive.end(), c.member.begin(), c.member.end());
    archive.push_back(0);
    for (const char* command : {"-t", "-l", "-e", "-d"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + command);
      ts::TempDir d;
      ts::write_file(d / "L.BZO", archive);
      const auto r = ts::run_bruzo(d.path(), {command, "L", "*.TXT"});
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find("\nHeader sum error: "), std::string::npos) << r.out;
      EXPECT_TRUE(ts::read_file(d / "L.BZO") == archive);
      for (const auto& f : ts::list_tree(d.path())) EXPECT_TRUE(f == "L.BZO" || f == "A.TXT") << f;
    }
  }
}

// The name typed at "New filename: " is used exactly as typed, lower case
// and all; the member's own name is left alone.
TEST(CliReliedOn, ANameTypedAtTheDialogueIsUsedAsTyped) {
  ts::TempDir d;
  ts::write_file(d / "ARC.BZO", ts::archive_bytes({ts::stored("A.TXT", "payload")}));
  fs::create_directory(d / "A.TXT");  // the member's name is taken by a directory
  const auto r = ts::run_bruzo(d.path(), {"-e", "ARC"}, {.input = "lower.txt\n"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Can't open A.TXT\nNew filename: "), std::string::npos) << r.out;
  EXPECT_EQ(ts::list_tree(d.path()), (Tree{"A.TXT/", "ARC.BZO", "lower.txt"}));
  EXPECT_EQ(ts::read_text(d / "lower.txt"), "payload");
}

// A reader that quits early ends the run by SIGPIPE, as for any program
// in a pipeline, and the run leaves nothing behind: print and list as
// well as test, on one worker and on several.
TEST(CliReliedOn, AReaderThatQuitsEarlyEndsTheRunBySigpipe) {
  ts::TempDir d;
  std::vector<ts::FixtureMember> members;
  // Far more listing than the output's buffer and a pipe hold.
  for (int i = 0; i < 1000; i++) members.push_back(ts::stored(std::string(150, 'M') + std::to_string(i), "x"));
  Bytes archive = ts::archive_bytes(members);
  archive.pop_back();
  const Bytes large = ts::archive_bytes({ts::stored("TEXT.TXT", ts::prose(3 << 20, 1))});
  archive.insert(archive.end(), large.begin(), large.end());
  ts::write_file(d / "ARC.BZO", archive);
  for (const char* command : {"-p", "-l", "-t"}) {
    for (int workers : {1, 4}) {
      SCOPED_TRACE(std::string(command) + " on " + std::to_string(workers) + " workers");
      const auto r = ts::run_program(d.path(), {"bash", "-c", "\"$0\" \"$1\" ARC | head -c 100 >/dev/null; "
                                                              "echo \"${PIPESTATUS[0]}\"",
                                                ts::bruzo_path(), command},
                                     {.input = "", .tz = "UTC", .merge_stderr = true, .workers = workers});
      EXPECT_EQ(r.out, "141\n");  // 128 + SIGPIPE
      EXPECT_EQ(ts::list_tree(d.path()), (Tree{"ARC.BZO"}));
    }
  }
}

// A disk that fills while members are tested (their scratch file) ends
// the run at the same point with the same message on any number of
// workers, and leaves no scratch file.  Needs a small file system of its
// own: a tmpfs, mounted as root.
TEST(CliReliedOn, TestingOnAFullDiskEndsAlikeOnAnyNumberOfWorkers) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system is mounted only as root";
  ts::TempDir src, mount;
  ts::write_file(src / "SMALL.TXT", ts::prose(20000, 2));
  ts::write_file(src / "BIG.TXT", ts::prose(6 << 20, 3));
  ts::write_file(src / "AFTER.TXT", ts::prose(30000, 4));
  ASSERT_EQ(ts::run_bruzo(src.path(), {"-a", "ARC", "SMALL.TXT", "BIG.TXT", "AFTER.TXT"}).status, 0);
  const Bytes archive = ts::read_file(src / "ARC.BZO");
  // Room for the archive and a megabyte: the large member's 6 MiB do not fit.
  const std::string size = "size=" + std::to_string(archive.size() + (1 << 20));
  if (::mount("tmpfs", mount.path().c_str(), "tmpfs", 0, size.c_str()) != 0)
    GTEST_SKIP() << "no tmpfs could be mounted: " << std::strerror(errno);
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount.path()};
  ts::write_file(mount / "ARC.BZO", archive);
  auto run = [&](int workers) {
    const auto r = ts::run_bruzo(mount.path(), {"-t", "ARC"}, {.input = "", .tz = "UTC", .merge_stderr = true, .workers = workers});
    EXPECT_EQ(ts::list_tree(mount.path()), (Tree{"ARC.BZO"}));
    return r.out + "status " + std::to_string(r.status);
  };
  const std::string one = run(1);
  EXPECT_NE(one.find("\nTesting BIG.TXT ."), std::string::npos) << one;
  EXPECT_TRUE(one.ends_with(".\nUnable to write\nstatus 1")) << one;
  for (int n : ts::MANY_WORKERS) {
    SCOPED_TRACE(std::to_string(n) + " workers");
    EXPECT_EQ(run(n), one);
  }
}

// The README's recipe for a tree, end to end: a list of the files, one
// -as for each part of at most 1000 of them (a list holds at most 2000),
// then -xr elsewhere gives the same tree, byte for byte.
TEST(CliReliedOn, TheTreeRecipeRestoresATreeOfMoreThan2000Files) {
  ts::TempDir d, out;
  for (int i = 0; i < 2300; i++) {
    const std::string dir = i % 3 == 0 ? "SRC/" : i % 3 == 1 ? "SRC/SUB/DEEP/" : "SRC/OTHER/";
    ts::write_file(d / (dir + "F" + std::to_string(i) + ".TXT"), ts::prose(static_cast<size_t>(i % 50 * 37), i));
  }
  ts::write_file(d / "SRC/BIG.TXT", ts::prose(300000, 1));
  const auto made = ts::run_program(
      d.path(), {"sh", "-c",
                 "find SRC -type f > LIST && split -l 1000 LIST PART. && "
                 "for p in PART.*; do \"$0\" -as ARC \"@$p\" > /dev/null || exit $?; done",
                 ts::bruzo_path()});
  ASSERT_EQ(made.status, 0) << made.out;
  fs::copy_file(d / "ARC.BZO", out / "ARC.BZO");
  const auto r = ts::run_bruzo(out.path(), {"-xr", "ARC"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("  2301 Files Extracted\n")) << r.out.substr(r.out.size() - std::min<size_t>(200, r.out.size()));
  const Tree want = ts::list_tree(d / "SRC");
  ASSERT_EQ(ts::list_tree(out / "SRC"), want);
  for (const auto& f : want) {
    if (f.ends_with("/")) continue;
    EXPECT_TRUE(ts::read_file(out / "SRC" / f) == ts::read_file(d / "SRC" / f)) << f;
  }
  // The whole list in one run stops at the limit.
  const auto whole = ts::run_bruzo(d.path(), {"-as", "ONE", "@LIST"});
  EXPECT_NE(whole.out.find("Too Many Files: File #2000"), std::string::npos);
}

// File times the DOS packing cannot hold are kept at its ends, never
// wrapped into another century: before 1980 (before 1970 too) as its first
// time, and past the 32-bit seconds of a time stamp (7 February 2106) as
// their last second.  Fault caught: a time before 1970 came out in 2096,
// one in 2108 in 1972.
TEST(CliReliedOn, TimesOutsideTheDosRangeAreKeptAtItsEnds) {
  struct Case {
    const char* what;
    int64_t mtime;
    uint16_t time, date;
  } cases[] = {
      {"1960", ts::local_seconds("UTC", 1960, 3, 1, 10, 0, 0), ts::dos_time(0, 0, 0), ts::dos_date(1980, 1, 1)},
      {"1969", -1, ts::dos_time(0, 0, 0), ts::dos_date(1980, 1, 1)},
      {"1979", ts::local_seconds("UTC", 1979, 12, 31, 23, 59, 59), ts::dos_time(0, 0, 0), ts::dos_date(1980, 1, 1)},
      {"2100", ts::local_seconds("UTC", 2100, 7, 4, 8, 30, 11), ts::dos_time(8, 30, 10), ts::dos_date(2100, 7, 4)},
      {"2106", ts::local_seconds("UTC", 2106, 2, 7, 6, 28, 15), ts::dos_time(6, 28, 14), ts::dos_date(2106, 2, 7)},
      {"2108", ts::local_seconds("UTC", 2108, 1, 1, 0, 0, 0), ts::dos_time(6, 28, 14), ts::dos_date(2106, 2, 7)},
      {"2200", ts::local_seconds("UTC", 2200, 6, 1, 12, 0, 0), ts::dos_time(6, 28, 14), ts::dos_date(2106, 2, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ts::TempDir d;
    ts::write_file(d / "F.TXT", std::string("dated"));
    ts::set_mtime(d / "F.TXT", c.mtime);
    ASSERT_EQ(ts::run_bruzo(d.path(), {"-a", "ARC", "F.TXT"}).status, 0);
    const Bytes a = ts::read_file(d / "ARC.BZO");
    ASSERT_GT(a.size(), 19u);
    // The level-1 header's time and date words, after the sizes.
    EXPECT_EQ(a[15] | a[16] << 8, c.time);
    EXPECT_EQ(a[17] | a[18] << 8, c.date);
    // A freshen finds the file no newer than its member.
    const auto r = ts::run_bruzo(d.path(), {"-f", "ARC"});
    EXPECT_TRUE(r.out.ends_with("  0 Files Freshened\n")) << r.out;
  }
}

}  // namespace
