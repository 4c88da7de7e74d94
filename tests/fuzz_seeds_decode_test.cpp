// Seeds for fuzz/fuzz_decode: the uncompressed size in three bytes, then a
// valid stream.  Written only when BRUZO_FUZZ_SEEDS names the corpus root.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

namespace {

using testing_support::Bytes;

Bytes seed(uint32_t size, const Bytes& stream) {
  Bytes s(3 + stream.size());
  for (int k = 0; k < 3; k++) s[k] = static_cast<uint8_t>(size >> (8 * k));
  std::copy(stream.begin(), stream.end(), s.begin() + 3);
  return s;
}

// The -lh5- members of a level-1 archive as seeds (extended headers skipped).
std::vector<Bytes> lh5_seeds(const Bytes& a) {
  std::vector<Bytes> seeds;
  for (const auto& m : testing_support::parse_archive(a))
    if (m.method == "-lh5-" && m.origsize <= (1u << 20)) seeds.push_back(seed(m.origsize, m.data));
  return seeds;
}

TEST(FuzzSeeds, Decode) {
  const char* root = std::getenv("BRUZO_FUZZ_SEEDS");
  if (!root) GTEST_SKIP() << "BRUZO_FUZZ_SEEDS not set";
  std::filesystem::path dir = std::filesystem::path(root) / "fuzz_decode";
  std::filesystem::create_directories(dir);
  std::vector<Bytes> seeds = {
      // One block, the literals 0x41 0x42.
      seed(2, {0x00, 0x02, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x40}),
      // Block size 5, t single 0, c single 'Z', p single 0 (52 bits).
      seed(5, {0x00, 0x05, 0x00, 0x00, 0x05, 0xA0, 0x00}),
      // Block size 0 (65536 symbols), c single 'a'.
      seed(65536, {0x00, 0x00, 0x00, 0x00, 0x06, 0x10, 0x00}),
  };
  if (testing_support::have_program("jlha")) {
    testing_support::TempDir work;
    std::string text;
    for (int k = 0; k < 400; k++) text += "seed line " + std::to_string(k % 37) + " for the decoder\n";
    testing_support::write_file(work / "text.txt", text);
    Bytes runs;
    for (int k = 0; k < 20000; k++) runs.push_back(static_cast<uint8_t>((k / 100) % 3 == 0 ? 0 : k % 251));
    testing_support::write_file(work / "runs.bin", runs);
    auto r = testing_support::run_program(work.path(), {"jlha", "a1q", "s.lzh", "text.txt", "runs.bin"});
    if (r.status == 0) {
      for (Bytes& s : lh5_seeds(testing_support::read_file(work / "s.lzh"))) seeds.push_back(s);
    }
  }
  for (size_t k = 0; k < seeds.size(); k++) testing_support::write_file(dir / ("seed" + std::to_string(k)), seeds[k]);
}

}  // namespace
