// Streams the encoder makes, wrapped into an archive by the test fixture,
// must be read back byte for byte by independent LHA readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codec/encode.h"
#include "codec/common.h"
#include "tests/support/cli.h"
#include "tests/support/codec.h"
#include "tests/support/fixture.h"

namespace {

using testing_support::Bytes;

// An archive member in the making: compress() turns data into a stream, and the test later looks
// for name among the extracted files and compares the bytes found with data. Names must be upper
// case, because find_extracted() upper-cases what it finds before comparing.
struct Sample {
  std::string name;
  Bytes data;
};

// The checks are non-fatal, so a failing sample still yields a stream for the readers to try. A
// sample must not encode to more bytes than it holds, or unpackable is set.
Bytes compress(const Bytes& input, uint16_t* crc_out) {
  const testing_support::Encoded e = testing_support::encode_in_process(input);
  EXPECT_FALSE(e.unpackable);
  EXPECT_EQ(e.compsize, e.stream.size());
  *crc_out = e.crc;
  return e.stream;
}

std::vector<Sample> samples() {
  std::vector<Sample> s;
  // One generator feeds TEXT.TXT and then RUNS.DAT, so changing how many draws the text takes
  // changes the runs too.
  std::mt19937 rng(2024);
  {
    std::string text;
    const char* const words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "archive", "member", "window", "\n"};
    while (text.size() < 300000) text += std::string(words[rng() % 9]) + " ";
    s.push_back({"TEXT.TXT", Bytes(text.begin(), text.end())});  // many blocks
  }
  {
    // With an error_code the check returns false instead of throwing, and the sample is simply
    // left out.
    std::error_code ec;
    if (std::filesystem::is_regular_file("/bin/ls", ec)) s.push_back({"LS.BIN", testing_support::read_file("/bin/ls")});
  }
  s.push_back({"ZEROS.DAT", Bytes(70000, 0)});  // single-symbol blocks, 256-byte matches
  {
    Bytes runs;
    while (runs.size() < 40000) runs.insert(runs.end(), 1 + rng() % 400, static_cast<uint8_t>(rng() % 4));
    s.push_back({"RUNS.DAT", runs});
  }
  {
    // Matches up to 8191 bytes back across a window move.
    Bytes far(8191);
    for (auto& x : far) x = static_cast<uint8_t>(rng());
    Bytes twice = far;
    // This makes 21382 bytes in all, and from offset 8191 on each byte equals the one 8191 before
    // it.
    twice.insert(twice.end(), far.begin(), far.end());
    twice.insert(twice.end(), far.begin(), far.begin() + 5000);
    s.push_back({"FAR.DAT", twice});
  }
  const std::string exact = "cacbbabbabbc";  // a stream exactly as long as its input
  s.push_back({"EXACT.TXT", Bytes(exact.begin(), exact.end())});
  return s;
}

std::filesystem::path find_extracted(const std::filesystem::path& dir, const std::string& name) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // Taking unsigned char matters: toupper is undefined for negative values other than EOF, which
    // a signed char can hold.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    if (n == name) return e.path();
  }
  return {};
}

struct Reader {
  const char* program;
  std::vector<std::string> args;  // the archive name follows
};

class Interop : public testing::TestWithParam<Reader> {};

TEST_P(Interop, ReaderExtractsTheEncodersMembers) {
  const Reader& reader = GetParam();
  // The skip leaves the test at once, so a machine without this reader reports it as skipped, not
  // failed.
  if (!testing_support::have_program(reader.program)) GTEST_SKIP() << reader.program << " is not installed";
  const std::vector<Sample> all = samples();
  std::vector<testing_support::FixtureMember> members;
  for (const Sample& s : all) {
    uint16_t crc16 = 0;
    const Bytes stream = compress(s.data, &crc16);
    EXPECT_EQ(crc16, testing_support::slow_crc16(s.data));
    members.push_back(testing_support::compressed(s.name, stream, s.data));
  }
  testing_support::TempDir dir;
  testing_support::write_file(dir / "TEST.LZH", testing_support::archive_bytes(members));
  std::vector<std::string> argv = {reader.program};
  argv.insert(argv.end(), reader.args.begin(), reader.args.end());
  argv.push_back("TEST.LZH");
  const auto run = testing_support::run_program(dir.path(), argv);
  EXPECT_EQ(run.status, 0) << run.out;
  for (const Sample& s : all) {
    SCOPED_TRACE(s.name);
    const std::filesystem::path p = find_extracted(dir.path(), s.name);
    // Fatal, unlike the status check, since an empty path leaves nothing to read.
    ASSERT_FALSE(p.empty()) << "not extracted\n" << run.out;
    EXPECT_TRUE(testing_support::read_file(p) == s.data) << "bytes differ";
  }
}

// The reader's program becomes the test name's suffix, as in .../bsdtar, so it must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(EncoderStreams, Interop,
                         testing::Values(Reader{"bsdtar", {"-xf"}}, Reader{"7zz", {"x", "-y"}},
                                         Reader{"lhasa", {"x"}}),
                         [](const testing::TestParamInfo<Reader>& info) { return std::string(info.param.program); });

}  // namespace
