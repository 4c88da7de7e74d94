// End-to-end tests of extraction (-e, -x) and printing (-p): where members
// land, the console dialogue, progress dots, CRC and method verdicts,
// extended headers, damaged archives, and names that try to leave the
// current directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

namespace ts = testing_support;
using ts::Bytes;
using Tree = std::vector<std::string>;

namespace {

// A "-lh5-" stream of one block in which every symbol is the literal `b`,
// in the single-symbol form: the codes take no bits at all.
Bytes run_stream(uint16_t count, uint8_t b) {
  Bytes out;
  unsigned acc = 0;
  int bits = 0;
  auto put = [&](int n, unsigned x) {
    for (int i = n - 1; i >= 0; i--) {
      acc = (acc << 1) | ((x >> i) & 1);
      if (++bits == 8) {
        out.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        bits = 0;
      }
    }
  };
  put(16, count);  // block size
  put(5, 0);       // t list: single-symbol form
  put(5, 0);
  put(9, 0);       // c list: single-symbol form, the literal b
  put(9, b);
  put(4, 0);       // p list: single-symbol form
  put(4, 0);
  if (bits) put(8 - bits, 0);
  return out;
}

// The two literals "AB" as one block with two 1-bit codes.
const Bytes AB_STREAM = {0x00, 0x02, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x40};

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
  return b;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string dots(size_t size) { return std::string((size + 8191) / 8192, '.'); }

std::string searching(const std::string& options = "") {
  return std::string(ts::BANNER) + options + "Searching Archive: ARC.BZO\n";
}

std::string extracted(int count) { return "  " + std::to_string(count) + " Files Extracted\n"; }

constexpr const char* SUBDIR_ON = "Subdirectory Option ON\n";
constexpr const char* RESTORE_ON = "Subdirectory Option ON\nRestore Subdirectory Option ON\n";
constexpr const char* OVERWRITE_ON = "Overwrite Option ON\n";

class CliExtract : public ::testing::Test {
 protected:
  ts::TempDir tmp;
  std::filesystem::path dir = tmp.path();

  void archive(const std::vector<ts::FixtureMember>& members, bool end_marker = true) {
    ts::write_file(dir / "ARC.BZO", ts::archive_bytes(members, end_marker));
  }
  ts::RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return ts::run_bruzo(dir, args, {.input = input});
  }
};

TEST_F(CliExtract, MemberDirectoryFollowsSubdirectoryOptions) {
  struct Case {
    const char* command;
    const char* existing;  // made before the run: "DATA/" a directory, "DATA" a file
    std::string options, body;
    int count;
    Tree tree;
  };
  const Case cases[] = {
      {"-e", "", "", "Extracting X.BIN .\n", 1, {"ARC.BZO", "X.BIN"}},
      {"-x", "", "", "Extracting X.BIN .\n", 1, {"ARC.BZO", "X.BIN"}},
      {"-es", "", SUBDIR_ON, "Can't open DATA/X.BIN\nNew filename: DATA/X.BIN, Not extracted\n", 0, {"ARC.BZO"}},
      {"-es", "DATA/", SUBDIR_ON, "Extracting DATA/X.BIN .\n", 1, {"ARC.BZO", "DATA/", "DATA/X.BIN"}},
      {"-er", "", RESTORE_ON, "Extracting DATA/X.BIN .\n", 1, {"ARC.BZO", "DATA/", "DATA/X.BIN"}},
      {"-xr", "DATA/", RESTORE_ON, "Extracting DATA/X.BIN .\n", 1, {"ARC.BZO", "DATA/", "DATA/X.BIN"}},
      // A file in the way of the directory: it cannot be created.
      {"-er", "DATA", RESTORE_ON, "DATA/X.BIN, Not extracted\n", 0, {"ARC.BZO", "DATA"}},
  };
  const Bytes data = text_bytes("the data of X.BIN\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " with '" + c.existing + "'");
    ts::TempDir t;
    ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::stored("DATA/X.BIN", data)}));
    std::string existing = c.existing;
    if (existing == "DATA/") std::filesystem::create_directory(t / "DATA");
    if (existing == "DATA") ts::write_file(t / "DATA", std::string("in the way"));
    auto r = ts::run_bruzo(t.path(), {c.command, "ARC"});
    // A file that cannot be created asks for a new name, and the end of
    // input there leaves the member failed.
    EXPECT_EQ(r.status, c.body.find("New filename: ") != std::string::npos ? 2 : 0);
    EXPECT_EQ(r.out, searching(c.options) + c.body + extracted(c.count));
    EXPECT_EQ(ts::list_tree(t.path()), c.tree);
    for (const std::string& name : c.tree)
      if (name.ends_with("X.BIN")) {
        EXPECT_EQ(ts::read_file(t / name), data);
      }
  }
}

TEST_F(CliExtract, OverwriteQuestionTakesOnlyAnswersStartingWithY) {
  struct Case {
    const char* input;
    bool overwritten;
  };
  const Case cases[] = {{"y\n", true},  {"yes\n", true}, {"Y\n", true}, {"Yes please\n", true},
                        {"\n", false},  {"n\n", false},  {"", false},   {" y\n", false},
                        {"no\n", false}};
  const std::string question = "X.BIN, Already Exists!  Overwrite (y/[n])? ";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("answer '") + c.input + "'");
    ts::TempDir t;
    ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::stored("X.BIN", "new contents")}));
    ts::write_file(t / "X.BIN", std::string("old"));
    auto r = ts::run_bruzo(t.path(), {"-e", "ARC"}, {.input = c.input});
    EXPECT_EQ(r.status, 0);
    if (c.overwritten) {
      EXPECT_EQ(r.out, searching() + question + "Extracting X.BIN .\n" + extracted(1));
      EXPECT_EQ(ts::read_text(t / "X.BIN"), "new contents");
    } else {
      EXPECT_EQ(r.out, searching() + question + "X.BIN, Not extracted\n" + extracted(0));
      EXPECT_EQ(ts::read_text(t / "X.BIN"), "old");
    }
  }
}

TEST_F(CliExtract, ExistingFileOfOtherCaseIsAskedAboutAndWrittenInto) {
  archive({ts::stored("README.TXT", "new")});
  ts::write_file(dir / "readme.txt", std::string("old"));
  auto r = run({"-e", "ARC"}, "y\n");
  EXPECT_EQ(r.out, searching() + "README.TXT, Already Exists!  Overwrite (y/[n])? Extracting README.TXT .\n" +
                       extracted(1));
  EXPECT_EQ(ts::list_tree(dir), (Tree{"ARC.BZO", "readme.txt"}));
  EXPECT_EQ(ts::read_text(dir / "readme.txt"), "new");
}

TEST_F(CliExtract, OverwriteOptionAsksNothing) {
  archive({ts::stored("X.BIN", "new contents")});
  ts::write_file(dir / "X.BIN", std::string("old"));
  auto r = run({"-eo", "ARC"});
  EXPECT_EQ(r.out, searching(OVERWRITE_ON) + "Extracting X.BIN .\n" + extracted(1));
  EXPECT_EQ(ts::read_text(dir / "X.BIN"), "new contents");
}

// X.BIN cannot be created (a directory of that name exists), so every case
// goes through the "New filename: " prompt.
TEST_F(CliExtract, NewFilenamePromptLoopsUntilANameIsTakenOrGivenUp) {
  struct Case {
    const char* command;
    std::string input, body;
    int count;
    const char* written;  // the file that receives the data, or ""
  };
  const std::string cant = "Can't open X.BIN\nNew filename: ";
  const std::string ask_z = "Z.BIN, Already Exists!  Overwrite (y/[n])? ";
  const Case cases[] = {
      {"-e", "Y.BIN\n", cant + "Extracting Y.BIN .\n", 1, "Y.BIN"},
      {"-e", "Z.BIN\ny\n", cant + ask_z + "Extracting Z.BIN .\n", 1, "Z.BIN"},
      {"-e", "Z.BIN\nn\nY.BIN\n", cant + ask_z + "New filename: Extracting Y.BIN .\n", 1, "Y.BIN"},
      {"-e", "Z.BIN\nn\n\n", cant + ask_z + "New filename: X.BIN, Not extracted\n", 0, ""},
      {"-e", "\n", cant + "X.BIN, Not extracted\n", 0, ""},
      {"-e", "", cant + "X.BIN, Not extracted\n", 0, ""},
      // A typed name that cannot be created either starts the loop again.
      {"-e", "SUB\nY.BIN\n", cant + "Can't open SUB\nNew filename: Extracting Y.BIN .\n", 1, "Y.BIN"},
      // The "o" option does not cover a typed name.
      {"-eo", "Z.BIN\nn\n\n", cant + ask_z + "New filename: X.BIN, Not extracted\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " input '" + c.input + "'");
    ts::TempDir t;
    ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::stored("X.BIN", "member data")}));
    std::filesystem::create_directory(t / "X.BIN");
    std::filesystem::create_directory(t / "SUB");
    ts::write_file(t / "Z.BIN", std::string("old z"));
    auto r = ts::run_bruzo(t.path(), {c.command, "ARC"}, {.input = c.input});
    // No answer at all (the end of input) leaves a member that could not
    // be created; an empty line gives it up at the user's word.
    EXPECT_EQ(r.status, c.input.empty() ? 2 : 0);
    std::string options = std::string(c.command) == "-eo" ? OVERWRITE_ON : "";
    EXPECT_EQ(r.out, searching(options) + c.body + extracted(c.count));
    std::string written = c.written;
    EXPECT_EQ(ts::read_text(t / "Z.BIN"), written == "Z.BIN" ? "member data" : "old z");
    EXPECT_EQ(std::filesystem::exists(t / "Y.BIN"), written == "Y.BIN");
    if (written == "Y.BIN") {
      EXPECT_EQ(ts::read_text(t / "Y.BIN"), "member data");
    }
    EXPECT_TRUE(std::filesystem::is_empty(t / "X.BIN"));
  }
}

TEST_F(CliExtract, TypedNameKeepsItsFirst230Characters) {
  archive({ts::stored("X.BIN", "member data")});
  std::filesystem::create_directory(dir / "X.BIN");
  const std::string kept(230, 'N');
  auto r = run({"-e", "ARC"}, kept + std::string(40, 'D') + "\n");
  EXPECT_EQ(r.out, searching() + "Can't open X.BIN\nNew filename: Extracting " + kept + " .\n" + extracted(1));
  EXPECT_EQ(ts::read_text(dir / kept), "member data");
}

TEST_F(CliExtract, PrintWritesEveryByteUnchanged) {
  Bytes binary;
  for (int i = 0; i < 256; i++) binary.push_back(static_cast<uint8_t>(i));
  binary.insert(binary.end(), {'\r', '\n', 0, '\n'});
  archive({ts::stored("DATA/BIN.DAT", binary), ts::stored("NOTE.TXT", "line 1\r\nline 2"), ts::stored("NIL", "")});
  auto r = run({"-p", "ARC"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, searching() + "===== BIN.DAT =====\n" + std::string(binary.begin(), binary.end()) + "\n" +
                       "===== NOTE.TXT =====\nline 1\r\nline 2\n" + "===== NIL =====\n\n" + extracted(3));
  EXPECT_EQ(ts::list_tree(dir), (Tree{"ARC.BZO"}));
}

TEST_F(CliExtract, PrintSelectsByPattern) {
  archive({ts::stored("A.TXT", "aaa"), ts::stored("B.TXT", "bbb")});
  auto r = run({"-p", "ARC", "b.*"});
  EXPECT_EQ(r.out, searching() + "===== B.TXT =====\nbbb\n" + extracted(1));
}

TEST_F(CliExtract, ProgressDotsOnePerBlock) {
  const size_t sizes[] = {0, 1, 8192, 8193, 20000};
  std::vector<ts::FixtureMember> members;
  std::string body;
  for (size_t n : sizes) {
    std::string name = "F" + std::to_string(n) + ".BIN";
    members.push_back(ts::stored(name, pattern(n)));
    body += "Extracting " + name + " " + dots(n) + "\n";
  }
  archive(members);
  auto r = run({"-e", "ARC"});
  EXPECT_EQ(r.out, searching() + body + extracted(5));
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ts::read_file(dir / ("F" + std::to_string(n) + ".BIN")), pattern(n));
  }
}

TEST_F(CliExtract, AlteredStoredDataGivesCrcErrorAndTheNextMemberFollows) {
  ts::FixtureMember bad = ts::stored("BAD.TXT", "original text");
  bad.data[3] ^= 0x20;
  archive({bad, ts::stored("GOOD.TXT", "fine")});
  auto r = run({"-e", "ARC"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, searching() + "Extracting BAD.TXT .\nCRC error\nExtracting GOOD.TXT .\n" + extracted(2));
  EXPECT_EQ(ts::read_file(dir / "BAD.TXT"), bad.data);
  EXPECT_EQ(ts::read_text(dir / "GOOD.TXT"), "fine");
}

TEST_F(CliExtract, Lh4AndLh5StreamsExpandAlike) {
  for (const char* method : {"-lh5-", "-lh4-"}) {
    SCOPED_TRACE(method);
    ts::TempDir t;
    const Bytes run20000(20000, 'Q');
    ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::compressed("AB.TXT", AB_STREAM, {'A', 'B'}, method),
                                                      ts::compressed("Q.TXT", run_stream(20000, 'Q'), run20000, method)}));
    auto r = ts::run_bruzo(t.path(), {"-e", "ARC"});
    EXPECT_EQ(r.out, searching() + "Extracting AB.TXT .\nExtracting Q.TXT ...\n" + extracted(2));
    EXPECT_EQ(ts::read_text(t / "AB.TXT"), "AB");
    EXPECT_EQ(ts::read_file(t / "Q.TXT"), run20000);
  }
}

// Fault: an unknown method used to be found only after the output file had
// been created, truncating a file the user had agreed to overwrite.
TEST_F(CliExtract, UnknownMethodTouchesNoFile) {
  struct Case {
    const char* method;
    unsigned digit;
  };
  for (const Case& c : {Case{"-lh6-", 54}, Case{"-lz5-", 53}, Case{"-lh1-", 49}}) {
    SCOPED_TRACE(c.method);
    ts::TempDir t;
    // One output name exists, one does not: neither is asked about or made.
    ts::FixtureMember existing = ts::stored("X.BIN", "whatever");
    existing.method = c.method;
    ts::FixtureMember missing = existing;
    missing.name = "NEW.BIN";
    ts::write_file(t / "ARC.BZO", ts::archive_bytes({existing, missing, ts::stored("N.TXT", "next")}));
    ts::write_file(t / "X.BIN", std::string("keep me"));
    auto r = ts::run_bruzo(t.path(), {"-e", "ARC"}, {.input = "y\ny\n"});
    std::string unknown = "Unknown method: " + std::to_string(c.digit) + "\n";
    EXPECT_EQ(r.out, searching() + unknown + unknown + "Extracting N.TXT .\n" + extracted(1));
    EXPECT_EQ(ts::list_tree(t.path()), (Tree{"ARC.BZO", "N.TXT", "X.BIN"}));
    EXPECT_EQ(ts::read_text(t / "X.BIN"), "keep me");
  }
}

TEST_F(CliExtract, UnknownMethodInPrintModeStillGivesTheCrcVerdict) {
  ts::FixtureMember with_crc = ts::stored("A.TXT", "text");
  with_crc.method = "-lh6-";
  ts::FixtureMember crc_zero = with_crc;
  crc_zero.name = "B.TXT";
  crc_zero.crc = 0;
  archive({with_crc, crc_zero, ts::stored("C.TXT", "c")});
  auto r = run({"-p", "ARC"});
  EXPECT_EQ(r.out, searching() + "===== A.TXT =====\nUnknown method: 54\n\nCRC error\n" +
                       "===== B.TXT =====\nUnknown method: 54\n\n" + "===== C.TXT =====\nc\n" + extracted(1));
}

TEST_F(CliExtract, ExtendedHeadersArePassedOver) {
  // One 7-byte extended header before stored data.
  ts::FixtureMember one = ts::stored("ONE.TXT", "after one");
  Bytes ext7 = ts::extended_header(7);
  one.data.insert(one.data.begin(), ext7.begin(), ext7.end());
  one.ext_size = 7;
  // A chain of two (5 bytes, then 7) before compressed data.
  ts::FixtureMember two = ts::compressed("TWO.TXT", AB_STREAM, {'A', 'B'});
  Bytes chain = ts::extended_header(5, 7);
  chain.insert(chain.end(), ext7.begin(), ext7.end());
  two.data.insert(two.data.begin(), chain.begin(), chain.end());
  two.ext_size = 5;
  archive({one, two, ts::stored("END.TXT", "end")});
  auto r = run({"-e", "ARC"});
  EXPECT_EQ(r.out, searching() + "Extracting ONE.TXT There's an extended header of size 7.\n.\n" +
                       "Extracting TWO.TXT There's an extended header of size 5.\n"
                       "There's an extended header of size 7.\n.\n" +
                       "Extracting END.TXT .\n" + extracted(3));
  EXPECT_EQ(ts::read_text(dir / "ONE.TXT"), "after one");
  EXPECT_EQ(ts::read_text(dir / "TWO.TXT"), "AB");
  EXPECT_EQ(ts::read_text(dir / "END.TXT"), "end");
}

// Fault: an extended-header size of 1 seeks backwards onto its own size
// field, and a chain that points past the end of the file reads nothing;
// either kept the old loop seeking and reading forever.
TEST_F(CliExtract, DamagedExtendedHeaderChainEndsTheRun) {
  struct Case {
    const char* what;
    uint16_t first;
    Bytes ext;
    bool end_marker;
    std::string lines;
  };
  const Case cases[] = {
      {"size 1", 1, {0x01, 0x00, 0x01}, true, "There's an extended header of size 1.\n"},
      {"points past the end", 5, ts::extended_header(5, 300), false,
       "There's an extended header of size 5.\nThere's an extended header of size 300.\n"},
      {"first one past the end", 40, {}, false, "There's an extended header of size 40.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ts::TempDir t;
    ts::FixtureMember m = ts::stored("X.TXT", "");
    m.data = c.ext;
    m.ext_size = c.first;
    ts::write_file(t / "ARC.BZO", ts::archive_bytes({m}, c.end_marker));
    auto r = ts::run_bruzo(t.path(), {"-p", "ARC"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, searching() + "===== X.TXT =====\n" + c.lines + "\nCan't read: ARC.BZO\n");
  }
}

TEST_F(CliExtract, TruncatedArchiveIsFatal) {
  Bytes bytes = ts::archive_bytes({ts::stored("A.TXT", "first"), ts::stored("BIG.BIN", pattern(20000))});
  bytes.resize(bytes.size() - 10000);
  ts::write_file(dir / "ARC.BZO", bytes);
  auto r = run({"-e", "ARC"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, searching() + "Extracting A.TXT .\nExtracting BIG.BIN .\nCan't read: ARC.BZO\n");
  EXPECT_EQ(ts::read_text(dir / "A.TXT"), "first");
}

// Fault: after a compressed member the next header was read from where the
// bit reader stopped, so a stream shorter than its compressed size (padding
// by another writer) made the next header unreadable.
TEST_F(CliExtract, NextMemberIsFoundFromTheCompressedSize) {
  // More padding than the decoder fetches ahead, and a little.
  Bytes padded = AB_STREAM;
  padded.insert(padded.end(), {0x55, 0xAA, 0x00, 0x1E});
  padded.resize(100000, 0x5A);
  archive({ts::compressed("PAD.TXT", padded, {'A', 'B'}), ts::stored("NEXT.TXT", "next")});
  for (const char* command : {"-e", "-p"}) {
    SCOPED_TRACE(command);
    auto r = run({command, "ARC"});
    EXPECT_EQ(r.status, 0);
    if (std::string(command) == "-e")
      EXPECT_EQ(r.out, searching() + "Extracting PAD.TXT .\nExtracting NEXT.TXT .\n" + extracted(2));
    else
      EXPECT_EQ(r.out, searching() + "===== PAD.TXT =====\nAB\n===== NEXT.TXT =====\nnext\n" + extracted(2));
  }
  EXPECT_EQ(ts::read_text(dir / "PAD.TXT"), "AB");
  EXPECT_EQ(ts::read_text(dir / "NEXT.TXT"), "next");
}

// Fault: past a member's compressed data the decoder read zero bits, so a
// few bytes claiming 4 GiB expanded to 4 GiB of zeros.  A member whose data
// runs out is damaged: it stops there, with what came out so far written,
// gets the CRC error, and the next member follows.
TEST_F(CliExtract, MemberWhoseDataRunsOutStopsWithCrcError) {
  ts::FixtureMember huge = ts::compressed("Z.BIN", {0x00, 0x02, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x40, 0x00, 0x00}, {});
  huge.origsize = 0xFFFFFFFF;
  ASSERT_EQ(ts::archive_bytes({huge}).size(), 44u);
  // "AB" and six more 1-bit literals: the stream ends on a byte boundary.
  const Bytes even = {0x00, 0x08, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x41};
  const Bytes even_text = text_bytes("ABAAAAAB");
  // A stream of our own encoder over several blocks, its last byte cut off.
  const Bytes big = pattern(30000);
  ts::write_file(dir / "BIG.BIN", big);
  ASSERT_EQ(run({"-a", "SRC", "BIG.BIN"}).status, 0);
  std::filesystem::remove(dir / "BIG.BIN");
  const Bytes big_stream = ts::parse_archive(ts::read_file(dir / "SRC.BZO")).at(0).data;
  const Bytes big_cut(big_stream.begin(), big_stream.end() - 1);
  archive({huge, ts::compressed("CUT.TXT", Bytes(even.begin(), even.end() - 1), even_text),
           ts::compressed("BIG.BIN", big_cut, big), ts::compressed("EVEN.TXT", even, even_text),
           ts::stored("NEXT.TXT", "next")});

  auto r = run({"-e", "ARC"});
  EXPECT_EQ(r.status, 2);
  const Bytes big_out = ts::read_file(dir / "BIG.BIN");
  EXPECT_EQ(r.out, searching() + "Extracting Z.BIN \nCRC error\n" + "Extracting CUT.TXT \nCRC error\n" +
                       "Extracting BIG.BIN " + std::string(big_out.size() / 8192, '.') + "\nCRC error\n" +
                       "Extracting EVEN.TXT .\n" + "Extracting NEXT.TXT .\n" + extracted(5));
  EXPECT_EQ(ts::read_text(dir / "Z.BIN"), "AB");
  EXPECT_EQ(ts::read_text(dir / "CUT.TXT"), "");
  ASSERT_LT(big_out.size(), big.size());
  EXPECT_GT(big_out.size(), big.size() / 2);
  EXPECT_TRUE(std::equal(big_out.begin(), big_out.end(), big.begin()));
  EXPECT_EQ(ts::read_file(dir / "EVEN.TXT"), even_text);
  EXPECT_EQ(ts::read_text(dir / "NEXT.TXT"), "next");

  r = run({"-p", "ARC", "Z.BIN", "CUT.TXT", "EVEN.TXT"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, searching() + "===== Z.BIN =====\nAB\nCRC error\n" + "===== CUT.TXT =====\n\nCRC error\n" +
                       "===== EVEN.TXT =====\nABAAAAAB\n" + extracted(3));
}

// Fault: member names from the archive were used as paths as they stood, so
// "../X" or "/ABS/X" wrote outside the current directory.
TEST_F(CliExtract, MemberNamesNeverLeaveTheCurrentDirectory) {
  struct Case {
    const char* name;
    const char* command;
    std::string body;
    Tree tree;  // of the working directory, besides ARC.BZO
  };
  const std::string cant_abs = "Can't open ABS/X\nNew filename: ABS/X, Not extracted\n";
  const Case cases[] = {
      {"../X", "-es", "Unsafe path: ../X\n../X, Not extracted\n", {}},
      {"../X", "-er", "Unsafe path: ../X\n../X, Not extracted\n", {}},
      {"A/../../X", "-es", "Unsafe path: A/../../X\nA/../../X, Not extracted\n", {}},
      {"A/../../X", "-er", "Unsafe path: A/../../X\nA/../../X, Not extracted\n", {}},
      {"..\\X", "-er", "Unsafe path: ..\\X\n..\\X, Not extracted\n", {}},
      {"A/..", "-er", "Unsafe path: A/..\nA/.., Not extracted\n", {}},
      {"/ABS/X", "-es", cant_abs, {}},
      {"/ABS/X", "-er", "Extracting ABS/X .\n", {"ABS/", "ABS/X"}},
      {"C:\\X", "-es", "Extracting X .\n", {"X"}},
      {"C:\\X", "-er", "Extracting X .\n", {"X"}},
      {"C:/ABS/./X", "-er", "Extracting ABS/X .\n", {"ABS/", "ABS/X"}},
      {"./B/./X", "-er", "Extracting B/X .\n", {"B/", "B/X"}},
      // Without options only the name is used.
      {"../X", "-e", "Extracting X .\n", {"X"}},
      {"/ABS/X", "-e", "Extracting X .\n", {"X"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.name);
    ts::TempDir t;
    const auto work = t / "work";
    std::filesystem::create_directory(work);
    ts::write_file(work / "ARC.BZO", ts::archive_bytes({ts::stored(c.name, "payload"), ts::stored("LAST", "last")}));
    auto r = ts::run_bruzo(work, {c.command, "ARC"});
    EXPECT_EQ(r.status, c.body.starts_with("Unsafe") || c.body == cant_abs ? 2 : 0);
    std::string options = std::string(c.command) == "-es" ? SUBDIR_ON : std::string(c.command) == "-er" ? RESTORE_ON : "";
    int count = c.tree.empty() ? 1 : 2;
    EXPECT_EQ(r.out, searching(options) + c.body + "Extracting LAST .\n" + extracted(count));
    Tree expected = {"work/", "work/ARC.BZO", "work/LAST"};
    for (const std::string& n : c.tree) expected.push_back("work/" + n);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ts::list_tree(t.path()), expected);
  }
}

TEST_F(CliExtract, ControlBytesInNamesAreShownAsQuestionMarks) {
  const std::string name = "E\x1b[2JX.TXT";
  archive({ts::stored(name, "esc")});
  auto r = run({"-e", "ARC"});
  EXPECT_EQ(r.out, searching() + "Extracting E?[2JX.TXT .\n" + extracted(1));
  EXPECT_EQ(ts::read_text(dir / name), "esc");
}

}  // namespace

TEST_F(CliExtract, AMemberNamedLikeTheArchiveNeverOverwritesIt) {
  // A member stored under the archive's own name, extracted with "o" or a
  // yes, used to cut the archive short while it was being read: the
  // archive and every member after that one were lost.
  archive({ts::stored("ARC.BZO", std::string("inner")), ts::stored("NEXT.TXT", std::string("next"))});
  const Bytes before = ts::read_file(dir / "ARC.BZO");
  auto r = run({"-eo", "arc"}, "\n");
  EXPECT_EQ(r.out, searching(OVERWRITE_ON) + "Can't open ARC.BZO\nNew filename: ARC.BZO, Not extracted\n" +
                       "Extracting NEXT.TXT .\n" + extracted(1));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ts::read_file(dir / "ARC.BZO"), before);

  // Another name typed at the prompt takes the member.
  r = run({"-e", "arc", "ARC.BZO"}, "y\nINNER.BZO\n");
  EXPECT_EQ(r.out, searching() + "ARC.BZO, Already Exists!  Overwrite (y/[n])? Can't open ARC.BZO\n" +
                       "New filename: Extracting INNER.BZO .\n" + extracted(1));
  EXPECT_EQ(ts::read_text(dir / "INNER.BZO"), "inner");
  EXPECT_EQ(ts::read_file(dir / "ARC.BZO"), before);
}

namespace {

// Thousands of members, some of them namesakes of each other or of files
// already there: each output name follows the case rule as if the
// directory were read afresh for every member, the files the run itself
// creates included.
TEST_F(CliExtract, ManyMembersFollowTheCaseRuleAgainstFilesThereAndFilesJustMade) {
  constexpr int MEMBERS = 3000;
  std::vector<ts::FixtureMember> members;
  std::string expected_out = searching(OVERWRITE_ON);
  Tree expected_tree = {"ARC.BZO"};
  auto name_of = [](const char* stem, int i) {
    char n[32];
    std::snprintf(n, sizeof n, "%s%04d.TXT", stem, i);
    return std::string(n);
  };
  for (int i = 0; i < MEMBERS; i++) {
    std::string name = name_of("M", i);
    members.push_back(ts::stored(name, "member " + std::to_string(i)));
    if (i % 100 == 7) {
      // A file of other case is there already: it takes the member.
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ts::write_file(dir / lower, std::string("old"));
      expected_tree.push_back(lower);
    } else {
      expected_tree.push_back(name);
    }
    expected_out += "Extracting " + name + " .\n";
  }
  // A lower-case member made earlier in the run takes a later namesake.
  members.push_back(ts::stored("late.txt", "first"));
  members.push_back(ts::stored("LATE.TXT", "second"));
  expected_out += "Extracting late.txt .\nExtracting LATE.TXT .\n" + extracted(MEMBERS + 2);
  expected_tree.push_back("late.txt");
  std::sort(expected_tree.begin(), expected_tree.end());
  archive(members);

  auto r = run({"-eo", "ARC"});
  EXPECT_EQ(r.status, 0);
  // Compared whole, but shown from the first difference on.
  size_t at = static_cast<size_t>(std::mismatch(r.out.begin(), r.out.end(), expected_out.begin(), expected_out.end()).first - r.out.begin());
  EXPECT_TRUE(r.out == expected_out) << "from byte " << at << ": " << r.out.substr(at, 80);
  EXPECT_TRUE(ts::list_tree(dir) == expected_tree);
  EXPECT_EQ(ts::read_text(dir / "m0107.txt"), "member 107");
  EXPECT_EQ(ts::read_text(dir / "M2999.TXT"), "member 2999");
  EXPECT_EQ(ts::read_text(dir / "late.txt"), "second");
}

}  // namespace
