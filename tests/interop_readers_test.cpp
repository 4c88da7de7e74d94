// Archives bruzo writes must be read by the other LHA readers bit for bit.
//
// A varied tree (empty, tiny, incompressible, one window and one window
// plus a byte, 1 MiB of text, 1 MiB of zeros, members stored with their
// directories) is archived by bruzo once per suite: created, then an
// archive built up by updates (add onto an old archive, delete, replace).
// Each independent reader that is installed (bsdtar, lhasa, 7zz, jlha)
// then extracts every archive into a fresh directory, which must hold the
// very same bytes, and tests it, which must report every member and every
// CRC sound.  The readers are run only as
// black boxes; a reader that is missing is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cli.h"

namespace fs = std::filesystem;
namespace ts = testing_support;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t MIB = 1 << 20;
constexpr size_t WINDOW = 8192;

// A member as a reader must give it back: its name (compared ignoring
// case: readers may lower-case DOS names) and its bytes.
struct Expected {
  std::string name;
  Bytes data;
};
struct Archive {
  std::string file;
  std::vector<Expected> members;  // in archive order
};

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// Text from a small vocabulary: long and short matches, skewed literals.
Bytes text_bytes(size_t n, unsigned seed) {
  static const char* const words[] = {"alpha", "beta", "gamma", "delta", "archive", "member", "header",
                                      "window", "match", "tree", "Huffman", "block", "0123", "xyzzy"};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) {
    s += words[gen() % std::size(words)];
    s += (gen() % 9 == 0) ? '\n' : ' ';
  }
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The members lhasa's or jlha's "t" reports as tested, upper-cased: each
// ends a line, after any progress rewritten with carriage returns, as
// "name<TAB>- Tested" (and jlha's marks).
std::vector<std::string> reported_tested(const std::string& out) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    start = end + 1;
    line = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && line.substr(tab).starts_with("\t- Tested")) names.push_back(upper(line.substr(0, tab)));
  }
  return names;
}

class InteropReaders : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    tree = std::make_unique<ts::TempDir>();
    const fs::path& d = tree->path();
    std::map<std::string, Bytes> files = {
        {"EMPTY.TXT", {}},
        {"TINY.TXT", {'x'}},
        {"NOISE.BIN", random_bytes(100000, 1)},
        {"W8K.TXT", text_bytes(WINDOW, 2)},
        {"W8K1.TXT", text_bytes(WINDOW + 1, 3)},
        {"TEXT.TXT", text_bytes(MIB, 4)},
        {"ZEROS.BIN", Bytes(MIB, 0)},
        {"SUB/INNER.TXT", text_bytes(3000, 5)},
        {"SUB/DEEP/LEAF.BIN", random_bytes(300, 6)},
    };
    for (const auto& [name, data] : files) ts::write_file(d / name, data);
    auto run = [&](std::vector<std::string> args) {
      auto r = ts::run_bruzo(d, args);
      ASSERT_EQ(r.status, 0) << r.out;
    };
    auto member = [&](const std::string& name) { return Expected{name, files.at(name)}; };

    // Top-level files, in directory order.
    run({"-a", "ALL", "*"});
    Archive all{"ALL.BZO", {}};
    for (const auto& [name, data] : files)
      if (name.find('/') == std::string::npos) all.members.push_back({name, data});
    archives.push_back(all);

    run({"-as", "SUBS", "SUB/*", "SUB/DEEP/*", "TINY.TXT"});
    archives.push_back({"SUBS.BZO", {member("SUB/INNER.TXT"), member("SUB/DEEP/LEAF.BIN"), member("TINY.TXT")}});

    // Built up by updates: the merge copies old members behind new ones,
    // delete and replace copy the rest in place.
    run({"-a", "UPDATED", "EMPTY.TXT", "TINY.TXT", "NOISE.BIN", "W8K.TXT"});
    run({"-a", "UPDATED", "ZEROS.BIN", "TINY.TXT"});
    run({"-d", "UPDATED", "EMPTY.TXT"});
    ts::write_file(d / "W8K.TXT", text_bytes(WINDOW, 7));
    files["W8K.TXT"] = text_bytes(WINDOW, 7);
    run({"-r", "UPDATED", "W8K.TXT"});
    archives.push_back({"UPDATED.BZO", {member("ZEROS.BIN"), member("TINY.TXT"), member("NOISE.BIN"),
                                        member("W8K.TXT")}});
  }
  static void TearDownTestSuite() {
    archives.clear();
    tree.reset();
  }

  static std::unique_ptr<ts::TempDir> tree;
  static std::vector<Archive> archives;
};
std::unique_ptr<ts::TempDir> InteropReaders::tree;
std::vector<Archive> InteropReaders::archives;

// Every regular file under dir, by upper-cased relative name.
std::map<std::string, Bytes> extracted(const fs::path& dir) {
  std::map<std::string, Bytes> got;
  for (const auto& name : ts::list_tree(dir))
    if (name.back() != '/') got[upper(name)] = ts::read_file(dir / name);
  return got;
}

TEST_P(InteropReaders, ExtractsTheSameBytes) {
  const std::string reader = GetParam();
  if (!ts::have_program(reader)) GTEST_SKIP() << reader << " is not installed";
  ASSERT_FALSE(archives.empty());
  for (const auto& a : archives) {
    SCOPED_TRACE(a.file);
    const std::string path = (tree->path() / a.file).string();
    ts::TempDir out;
    std::vector<std::string> argv;
    if (reader == "bsdtar") argv = {"bsdtar", "-xf", path};
    if (reader == "lhasa") argv = {"lhasa", "x", path};
    if (reader == "7zz") argv = {"7zz", "x", "-y", path};
    if (reader == "jlha") argv = {"jlha", "x", path};

    auto r = ts::run_program(out.path(), argv);

    EXPECT_EQ(r.status, 0) << r.out;
    std::map<std::string, Bytes> want;
    for (const auto& m : a.members) want[m.name] = m.data;
    auto got = extracted(out.path());
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [name, data] : want) {
      SCOPED_TRACE(name);
      auto it = got.find(name);
      ASSERT_NE(it, got.end()) << r.out;
      EXPECT_TRUE(it->second == data) << "size " << it->second.size() << ", expected " << data.size();
    }
  }
}

TEST_P(InteropReaders, ReportsEveryCrcSound) {
  const std::string reader = GetParam();
  if (!ts::have_program(reader)) GTEST_SKIP() << reader << " is not installed";
  ASSERT_FALSE(archives.empty());
  for (const auto& a : archives) {
    SCOPED_TRACE(a.file);
    const std::string path = (tree->path() / a.file).string();
    ts::TempDir scratch;
    if (reader == "bsdtar") {
      // bsdtar checks the CRCs as it writes the members to standard output.
      auto r = ts::run_program(scratch.path(), {"bsdtar", "-xOf", path}, {.input = "", .tz = "UTC", .merge_stderr = false});
      EXPECT_EQ(r.status, 0);
      Bytes all;
      for (const auto& m : a.members) all.insert(all.end(), m.data.begin(), m.data.end());
      EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == all);
      auto listing = ts::run_program(scratch.path(), {"bsdtar", "-tf", path});
      EXPECT_EQ(listing.status, 0);
      std::string names;
      for (const auto& m : a.members) names += m.name + "\n";
      EXPECT_EQ(upper(listing.out), names);
      continue;
    }
    const std::vector<std::string> argv = {reader, "t", path};
    auto r = ts::run_program(scratch.path(), argv);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("CRC"), std::string::npos) << r.out;
    if (reader == "7zz") {
      EXPECT_NE(r.out.find("Everything is Ok"), std::string::npos) << r.out;
    } else {
      // lhasa and jlha say nothing of members they never found: every one
      // must be named as tested, in order.
      std::vector<std::string> want;
      for (const auto& m : a.members) want.push_back(m.name);
      EXPECT_EQ(reported_tested(r.out), want) << r.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, InteropReaders, ::testing::Values("bsdtar", "lhasa", "7zz", "jlha"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
