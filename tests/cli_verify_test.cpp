// End-to-end tests of the test command (-t): verdicts and counts, dots,
// unknown methods, extended headers, and the scratch file that must never
// be left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

namespace ts = testing_support;
using ts::Bytes;
using Tree = std::vector<std::string>;

namespace {

// The two literals "AB" as one "-lh5-" block with two 1-bit codes.
const Bytes AB_STREAM = {0x00, 0x02, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x40};

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((i * 13 + i / 253) & 0xFF);
  return b;
}

std::string searching() { return std::string(ts::BANNER) + "Searching Archive: ARC.BZO\n"; }

std::string tested(int ok, int corrupted = 0) {
  std::string s = "  " + std::to_string(ok) + " Files Tested OK";
  if (corrupted) s += ", " + std::to_string(corrupted) + " Files Corrupted";
  return s + "\n";
}

ts::FixtureMember altered(const std::string& name, const std::string& text) {
  ts::FixtureMember m = ts::stored(name, text);
  m.data[0] ^= 0x01;
  return m;
}

class CliVerify : public ::testing::Test {
 protected:
  ts::TempDir tmp;
  std::filesystem::path dir = tmp.path();

  void archive(const Bytes& bytes) { ts::write_file(dir / "ARC.BZO", bytes); }
  ts::RunResult run(const std::vector<std::string>& args) { return ts::run_bruzo(dir, args); }
  // Nothing but the archive: no scratch file survived the run.
  void expect_only_archive() { EXPECT_EQ(ts::list_tree(dir), (Tree{"ARC.BZO"})); }
};

TEST_F(CliVerify, CountsSoundAndCorruptedMembers) {
  archive(ts::archive_bytes({ts::stored("A.TXT", "alpha"), altered("B.TXT", "bravo"), ts::stored("EMPTY", ""),
                             ts::stored("BIG.BIN", pattern(20000)), altered("D.TXT", "delta")}));
  auto r = run({"-t", "ARC"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, searching() + "Testing A.TXT .OK\n" + "Testing B.TXT .*** CRC Error ***\n" + "Testing EMPTY OK\n" +
                       "Testing BIG.BIN ...OK\n" + "Testing D.TXT .*** CRC Error ***\n" + tested(3, 2));
  expect_only_archive();
}

TEST_F(CliVerify, EmptyArchiveTestsNothing) {
  archive(ts::archive_bytes({}));
  auto r = run({"-t", "ARC"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, searching() + tested(0));
  expect_only_archive();
}

TEST_F(CliVerify, FileArgumentsAreIgnored) {
  archive(ts::archive_bytes({ts::stored("A.TXT", "a"), ts::stored("B.TXT", "b")}));
  auto r = run({"-t", "ARC", "B.TXT", "NOTHING.*"});
  EXPECT_EQ(r.out, searching() + "Testing A.TXT .OK\nTesting B.TXT .OK\n" + tested(2));
}

TEST_F(CliVerify, CompressedMembersAndExtendedHeaders) {
  ts::FixtureMember ext = ts::compressed("EXT.TXT", AB_STREAM, {'A', 'B'});
  Bytes e7 = ts::extended_header(7);
  ext.data.insert(ext.data.begin(), e7.begin(), e7.end());
  ext.ext_size = 7;
  ts::FixtureMember damaged = ts::compressed("BAD5.TXT", AB_STREAM, {'A', 'C'});
  archive(ts::archive_bytes({ts::compressed("AB5.TXT", AB_STREAM, {'A', 'B'}),
                             ts::compressed("AB4.TXT", AB_STREAM, {'A', 'B'}, "-lh4-"), ext, damaged}));
  auto r = run({"-t", "ARC"});
  EXPECT_EQ(r.out, searching() + "Testing AB5.TXT .OK\nTesting AB4.TXT .OK\n" +
                       "Testing EXT.TXT There's an extended header of size 7.\n.OK\n" +
                       "Testing BAD5.TXT .*** CRC Error ***\n" + tested(3, 1));
  expect_only_archive();
}

// Fault: a member whose method could not be expanded was reported "OK"
// when its header claimed the CRC of no data (0).  A member without data
// (another program's directory entry) has nothing unchecked: it gets the
// verdict on no data.
TEST_F(CliVerify, UnknownMethodWithDataIsAlwaysCorrupted) {
  ts::FixtureMember crc_zero = ts::stored("ZERO.BIN", "data");
  crc_zero.method = "-lh6-";
  crc_zero.crc = 0;
  ts::FixtureMember with_crc = ts::stored("CRC.BIN", "data");
  with_crc.method = "-lzs-";
  ts::FixtureMember directory = ts::stored("DIR/", "");
  directory.method = "-lhd-";
  ts::FixtureMember empty_with_crc = ts::stored("EMPTY.BIN", "");
  empty_with_crc.method = "-lh7-";
  empty_with_crc.crc = 0x1234;
  archive(ts::archive_bytes({crc_zero, with_crc, directory, empty_with_crc, ts::stored("OK.TXT", "fine")}));
  auto r = run({"-t", "ARC"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, searching() + "Testing ZERO.BIN Unknown method: 54\n*** CRC Error ***\n" +
                       "Testing CRC.BIN Unknown method: 115\n*** CRC Error ***\n" +
                       "Testing DIR/ Unknown method: 100\nOK\n" +
                       "Testing EMPTY.BIN Unknown method: 55\n*** CRC Error ***\n" + "Testing OK.TXT .OK\n" +
                       tested(2, 3));
  expect_only_archive();
}

// Fault: after a fatal error the scratch file of the member being tested
// stayed on disk.
TEST_F(CliVerify, FatalErrorLeavesNoScratchFile) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string out;
  };
  Bytes truncated = ts::archive_bytes({ts::stored("A.TXT", "a"), ts::stored("BIG.BIN", pattern(20000))});
  truncated.resize(truncated.size() - 5000);
  ts::FixtureMember ext1 = ts::stored("X.TXT", "");
  ext1.data = {0x01, 0x00, 0x01};
  ext1.ext_size = 1;
  ts::FixtureMember bad_sum = ts::stored("S.TXT", "s");
  bad_sum.headersum = 0;
  const Case cases[] = {
      {"truncated", truncated, "Testing A.TXT .OK\nTesting BIG.BIN .\nCan't read: ARC.BZO\n"},
      {"extended header of size 1", ts::archive_bytes({ext1}),
       "Testing X.TXT There's an extended header of size 1.\n\nCan't read: ARC.BZO\n"},
      {"header sum", ts::archive_bytes({ts::stored("A.TXT", "a"), bad_sum}),
       "Testing A.TXT .OK\n\nHeader sum error: S.TXT\n"},
      // Garbage in a compressed stream: the decoder's own fatal error.
      {"damaged stream", ts::archive_bytes({ts::compressed("Z.BIN", Bytes(64, 0xFF), pattern(30000))}),
       "Testing Z.BIN \nBad table\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ts::TempDir t;
    ts::write_file(t / "ARC.BZO", c.bytes);
    auto r = ts::run_bruzo(t.path(), {"-t", "ARC"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, searching() + c.out);
    EXPECT_EQ(ts::list_tree(t.path()), (Tree{"ARC.BZO"}));
  }
}

// Fault: as in extraction, the next header was read where the bit reader
// stopped rather than where the member's compressed size ends.
TEST_F(CliVerify, NextMemberIsFoundFromTheCompressedSize) {
  Bytes padded = AB_STREAM;
  padded.resize(100000, 0x5A);
  archive(ts::archive_bytes({ts::compressed("PAD.TXT", padded, {'A', 'B'}), ts::stored("NEXT.TXT", "next")}));
  auto r = run({"-t", "ARC"});
  EXPECT_EQ(r.out, searching() + "Testing PAD.TXT .OK\nTesting NEXT.TXT .OK\n" + tested(2));
}

// Fault: a member claiming more than its compressed data gives was tested
// past its data (4 GiB of zeros into the scratch file) and could pass.  It
// is corrupted where its data runs out; a sound stream that ends exactly
// on its last byte passes.
TEST_F(CliVerify, MemberWhoseDataRunsOutIsCorrupted) {
  ts::FixtureMember huge = ts::compressed("Z.BIN", {0x00, 0x02, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x40, 0x00, 0x00}, {});
  huge.origsize = 0xFFFFFFFF;
  // "AB" and six more 1-bit literals: the stream ends on a byte boundary.
  const Bytes even = {0x00, 0x08, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x41};
  const Bytes even_text = {'A', 'B', 'A', 'A', 'A', 'A', 'A', 'B'};
  // A ninth literal without a bit for it; the CRC is that of the eight
  // bytes that come out before the data runs out.
  Bytes nine = even;
  nine[1] = 0x09;
  ts::FixtureMember same_crc = ts::compressed("NINE.TXT", nine, even_text);
  same_crc.origsize = 9;
  archive(ts::archive_bytes({huge, same_crc, ts::compressed("CUT.TXT", Bytes(even.begin(), even.end() - 1), even_text),
                             ts::compressed("EVEN.TXT", even, even_text)}));
  auto r = run({"-t", "ARC"});
  EXPECT_EQ(r.out, searching() + "Testing Z.BIN *** CRC Error ***\n" + "Testing NINE.TXT *** CRC Error ***\n" +
                       "Testing CUT.TXT *** CRC Error ***\n" + "Testing EVEN.TXT .OK\n" + tested(1, 3));
  EXPECT_EQ(r.status, 2);
  expect_only_archive();
}

// One scratch file serves the whole run, emptied for each member: a member
// has the room a file of its own would have, and the first one that does
// not fit stops the run as before.  A current directory that has been
// removed stands in for one where no file can be created, and a file-size
// limit (its signal ignored, so the write fails as on ENOSPC) for a full
// disk.
TEST_F(CliVerify, ScratchFileFailuresStopTheRun) {
  archive(ts::archive_bytes({ts::stored("A.TXT", pattern(20000)), ts::stored("B.BIN", pattern(20000)),
                             ts::stored("C.BIN", pattern(40000))}));
  std::string whole = (dir / "ARC.BZO").string();
  std::string upper = whole;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    const char* script;  // $0 is bruzo, $1 the archive's whole path
    std::string out;
    bool names_scratch;  // the output goes on with the scratch file's name
  } cases[] = {
      // Fault caught: the message left out the name it was made to show.
      {"no scratch file", "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" -t \"$1\"",
       std::string(ts::BANNER) + "Searching Archive: " + upper + "\n\nCan't open temporary file: ", true},
      {"no room for the third member", "trap '' XFSZ; ulimit -f 30; exec \"$0\" -t ARC",
       searching() + "Testing A.TXT ...OK\nTesting B.BIN ...OK\nTesting C.BIN ...\nUnable to write\n", false},
  };
  // On one processor and on several: a member tested ahead needs its bytes
  // only where no room can be reserved, and the commands then expand it
  // themselves, quietly past the blocks already placed.
  for (const Case& c : cases) {
    for (const char* workers : {"1", "3", "8"}) {
      SCOPED_TRACE(std::string(c.what) + " on " + workers + " processors");
      auto r = ts::run_program(dir, {"bash", "-c", std::string("export BRUZO_WORKERS=") + workers + "; " + c.script,
                                     ts::bruzo_path(), whole});
      EXPECT_EQ(r.status, 1);
      if (c.names_scratch) {
        ASSERT_TRUE(r.out.starts_with(c.out)) << r.out;
        EXPECT_TRUE(std::regex_match(r.out.substr(c.out.size()), std::regex("BZ[0-9A-Z]{6}\\.TMP\n"))) << r.out;
      } else {
        EXPECT_EQ(r.out, c.out);
      }
      expect_only_archive();
    }
  }
}

// Fault: a run ended by a signal left the scratch file of the member in
// progress on disk.  The member holds the run inside verify, with its
// scratch file open, until the signal comes.
TEST_F(CliVerify, SignalLeavesNoScratchFile) {
  archive(ts::archive_bytes({ts::holding_member("HOLD.TXT")}));
  bool appeared = false;
  int status = ts::run_bruzo_until_signal(dir, {"-t", "ARC"}, [&] { return ts::list_tree(dir).size() > 1; }, SIGTERM,
                                          &appeared);
  EXPECT_TRUE(appeared);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  expect_only_archive();
}

}  // namespace
