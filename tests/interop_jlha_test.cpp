// Archives written by another LHA writer (jlha, level-1 headers, each
// member with one 5-byte extended header) are extracted, printed and
// tested byte for byte against the files they were made from, compressed
// ("-lh5-") and stored ("-lh0-") members both.  Skipped where jlha is not
// installed.
#include <gtest/gtest.h>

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
