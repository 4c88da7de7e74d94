// Archives written by another LHA writer (jlha, level-1 headers, each
// member with one 5-byte extended header) are extracted, printed and
// tested byte for byte against the files they were made from, compressed
// ("-lh5-") and stored ("-lh0-") members both.  Members that bruzo copies
// from such an archive stay readable by jlha and lhasa.  Skipped where jlha
// (or lhasa) is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

namespace ts = testing_support;
using ts::Bytes;
using ts::noise;
using ts::prose;

namespace {

struct Original {
  std::string name;
  Bytes data;
  const char* method;  // what an LHA writer makes of it
};

std::string dots(size_t n) { return std::string((n + 8191) / 8192, '.'); }

class InteropJlha : public ::testing::Test {
 protected:
  ts::TempDir tmp;
  std::vector<Original> originals;
  std::map<std::string, const Original*> by_name;
  std::vector<ts::ParsedMember> members;

  void SetUp() override {
    if (!ts::have_program("jlha")) GTEST_SKIP() << "jlha not installed";
    originals = {
        {"PROSE.TXT", prose(150000, 7), "-lh5-"},
        {"NOISE.BIN", noise(20000, 99), "-lh0-"},
        {"SHORT.TXT", prose(700, 3), "-lh5-"},
        {"EMPTY.TXT", {}, "-lh0-"},
        {"BYTES.BIN", noise(9000, 5), "-lh0-"},
    };
    std::vector<std::string> argv = {"jlha", "a1q", "ARC.LZH"};
    for (const auto& o : originals) {
      ts::write_file(tmp / o.name, o.data);
      argv.push_back(o.name);
      by_name[o.name] = &o;
    }
    auto r = ts::run_program(tmp.path(), argv);
    ASSERT_EQ(r.status, 0) << r.out;
    std::filesystem::create_directory(tmp / "out");
    std::filesystem::copy_file(tmp / "ARC.LZH", tmp / "out" / "ARC.LZH");

    // The archive is what these tests claim it is.
    members = ts::parse_archive(ts::read_file(tmp / "ARC.LZH"));
    ASSERT_EQ(members.size(), originals.size());
    for (const auto& m : members) {
      ASSERT_TRUE(by_name.count(m.name)) << m.name;
      EXPECT_EQ(m.method, by_name[m.name]->method) << m.name;
      EXPECT_EQ(m.ext_size, 5) << m.name;
    }
  }

  std::filesystem::path out() const { return tmp / "out"; }
  static std::string heading() { return std::string(ts::BANNER) + "Searching Archive: ARC.LZH\n"; }
  static std::string ext_line() { return "There's an extended header of size 5.\n"; }
};

TEST_F(InteropJlha, ExtractGivesTheOriginalFiles) {
  std::string expected = heading();
  for (const auto& m : members)
    expected += "Extracting " + m.name + " " + ext_line() + dots(by_name[m.name]->data.size()) + "\n";
  expected += "  " + std::to_string(members.size()) + " Files Extracted\n";
  auto r = ts::run_bruzo(out(), {"-e", "ARC.LZH"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  for (const auto& o : originals) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(ts::read_file(out() / o.name), o.data);
  }
}

TEST_F(InteropJlha, PrintGivesTheOriginalBytes) {
  std::string expected = heading();
  for (const auto& m : members) {
    const Bytes& d = by_name[m.name]->data;
    expected += "===== " + m.name + " =====\n" + ext_line() + std::string(d.begin(), d.end()) + "\n";
  }
  expected += "  " + std::to_string(members.size()) + " Files Extracted\n";
  auto r = ts::run_bruzo(out(), {"-p", "ARC.LZH"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(ts::list_tree(out()), (std::vector<std::string>{"ARC.LZH"}));
}

TEST_F(InteropJlha, TestFindsEveryMemberSound) {
  std::string expected = heading();
  for (const auto& m : members)
    expected += "Testing " + m.name + " " + ext_line() + dots(by_name[m.name]->data.size()) + "OK\n";
  expected += "  " + std::to_string(members.size()) + " Files Tested OK\n";
  auto r = ts::run_bruzo(out(), {"-t", "ARC.LZH"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(ts::list_tree(out()), (std::vector<std::string>{"ARC.LZH"}));
}

}  // namespace

namespace {

// A member's bytes as the level-1 layout splits them: the base header (its
// size and sum bytes first), its extended headers, and the data.
struct RawMember {
  Bytes header, ext, data;
  size_t crc_at = std::string::npos;  // the header CRC within `ext`
  std::string name;                   // upper-cased
};

std::vector<RawMember> raw_members(const Bytes& a) {
  std::vector<RawMember> out;
  size_t pos = 0;
  while (pos < a.size() && a[pos] != 0) {
    RawMember m;
    const size_t h = a[pos] + 2u;
    if (pos + h > a.size()) break;
    m.header.assign(a.begin() + static_cast<long>(pos), a.begin() + static_cast<long>(pos + h));
    const uint32_t compsize = m.header[7] | m.header[8] << 8 | m.header[9] << 16 | uint32_t{m.header[10]} << 24;
    for (int k = 0; k < m.header[21]; k++) m.name += static_cast<char>(std::toupper(m.header[22 + k]));
    size_t ext = m.header[h - 2] | m.header[h - 1] << 8;
    size_t at = pos + h;
    const size_t end = at + compsize;
    if (end > a.size()) break;
    while (ext != 0 && at + ext <= end) {
      if (a[at] == 0x00 && ext >= 5) m.crc_at = m.ext.size() + 1;
      m.ext.insert(m.ext.end(), a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(at + ext));
      at += ext;
      ext = a[at - 2] | a[at - 1] << 8;
    }
    m.data.assign(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(end));
    out.push_back(m);
    pos = end;
  }
  return out;
}

// The extended headers with the header CRC taken as 0.
Bytes without_crc(const RawMember& m) {
  Bytes e = m.ext;
  if (m.crc_at != std::string::npos) e[m.crc_at] = e[m.crc_at + 1] = 0;
  return e;
}

// Fault caught: a member of another writer's archive, copied under its
// upper-cased name, kept the header CRC of its old header; lhasa and jlha
// then found no member in the archive and said nothing.
TEST(InteropJlhaCopy, CopiedMembersStayReadableByTheirWriter) {
  if (!ts::have_program("jlha") || !ts::have_program("lhasa")) GTEST_SKIP() << "jlha or lhasa not installed";
  struct Case {
    const char* what;
    std::vector<std::string> files;  // as jlha is given them
    std::vector<std::string> bruzo;  // the change
    std::vector<std::string> kept;   // the jlha members that survive, upper-cased
  } cases[] = {
      {"delete, lower-case names", {"one.txt", "big.txt", "q.txt"}, {"-d", "X.LZH", "q.txt"}, {"ONE.TXT", "BIG.TXT"}},
      {"add, lower-case names", {"one.txt", "big.txt", "q.txt"}, {"-a", "X.LZH", "NEW.TXT"},
       {"ONE.TXT", "BIG.TXT", "Q.TXT"}},
      {"delete, upper-case names", {"ONE.TXT", "BIG.TXT", "Q.TXT"}, {"-d", "X.LZH", "Q.TXT"}, {"ONE.TXT", "BIG.TXT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ts::TempDir d;
    for (size_t k = 0; k < c.files.size(); k++) ts::write_file(d / c.files[k], prose(k == 1 ? 120000 : 40, static_cast<uint32_t>(11 + k)));
    ts::write_file(d / "NEW.TXT", std::string("new"));
    std::vector<std::string> argv = {"jlha", "a1", "X.LZH"};
    argv.insert(argv.end(), c.files.begin(), c.files.end());
    ASSERT_EQ(ts::run_program(d.path(), argv).status, 0);
    const auto before = raw_members(ts::read_file(d / "X.LZH"));
    ASSERT_EQ(before.size(), c.files.size());
    ASSERT_NE(before[0].crc_at, std::string::npos) << "jlha wrote no header CRC";

    auto r = ts::run_bruzo(d.path(), c.bruzo);
    ASSERT_EQ(r.status, 0) << r.out;

    // Every kept member: its header CRC fits its header as written, and its
    // extended headers are otherwise byte for byte what jlha wrote; a header
    // that did not change keeps every byte.
    size_t found = 0;
    for (const auto& m : raw_members(ts::read_file(d / "X.LZH"))) {
      auto old = std::find_if(before.begin(), before.end(), [&](const RawMember& o) { return o.name == m.name; });
      if (old == before.end()) continue;
      SCOPED_TRACE(m.name);
      found++;
      Bytes whole = m.header;
      Bytes ext = without_crc(m);
      whole.insert(whole.end(), ext.begin(), ext.end());
      const uint16_t want = ts::slow_crc16(whole);
      ASSERT_NE(m.crc_at, std::string::npos);
      EXPECT_EQ(m.ext[m.crc_at] | m.ext[m.crc_at + 1] << 8, want);
      EXPECT_EQ(ext, without_crc(*old));
      EXPECT_EQ(m.data, old->data);
      if (m.header == old->header) {
        EXPECT_EQ(m.ext, old->ext);
      }
    }
    EXPECT_EQ(found, c.kept.size());

    // And the writer's readers accept each of them.
    for (const char* reader : {"lhasa", "jlha"}) {
      for (const char* command : {"l", "t"}) {
        SCOPED_TRACE(std::string(reader) + " " + command);
        auto out = ts::run_program(d.path(), {reader, command, "X.LZH"});
        EXPECT_EQ(out.status, 0) << out.out;
        std::string upper = out.out;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (const auto& name : c.kept) EXPECT_NE(upper.find(name), std::string::npos) << out.out;
      }
    }
  }
}

}  // namespace
