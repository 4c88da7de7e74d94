// Compress, then expand with the program's own decoder: every data class
// and every size around the window, block and buffer edges must come back
// byte for byte, with the CRC of the input and the right fall-back signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/common.h"
#include "tests/support/cli.h"
#include "tests/support/codec.h"
#include "tests/support/fixture.h"

namespace {

using testing_support::Bytes;

// Builds sample data of a given kind and length, compresses it in-process and, when the encoder
// reports a packable result, decodes the stream and compares it with the input. Data flows from
// make_data through compress to expand, and the encoder's result also carries the CRC, sizes and
// unpackable flag that are checked on the way. The parameterised test crosses kinds with sizes,
// while the sequence test runs several members in one process. An enumerator's value goes into the
// random seed, so reordering them changes the Random and Runs data.
enum class Kind { Random, Text, Source, Runs, Zeros, Elf };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Random: return "Random";
    case Kind::Text: return "Text";
    case Kind::Source: return "Source";
    case Kind::Runs: return "Runs";
    case Kind::Zeros: return "Zeros";
    case Kind::Elf: return "Elf";
  }
  return "?";
}

// `seed` over and over to n bytes; nothing from an empty seed.
Bytes repeat_to(const Bytes& seed, size_t n) {
  Bytes out;
  if (seed.empty()) return out;
  out.reserve(n);
  while (out.size() < n) out.insert(out.end(), seed.begin(), seed.begin() + static_cast<long>(std::min(seed.size(), n - out.size())));
  return out;
}

Bytes english(size_t n, uint32_t seed) {
  static const char* const words[] = {
      "the", "archive", "of", "and", "a", "file", "to", "is", "compressed", "in", "that", "for", "it", "with",
      "as", "was", "on", "be", "at", "by", "this", "had", "not", "are", "but", "from", "or", "have", "an",
      "they", "which", "one", "you", "were", "her", "all", "she", "there", "would", "their", "we", "him",
      "been", "has", "when", "who", "will", "more", "no", "if", "out", "so", "said", "what", "up", "its",
      "about", "into", "than", "them", "can", "only", "other", "new", "some", "could", "time", "these",
      "two", "may", "then", "do", "first", "any", "my", "now", "such", "like", "our", "over", "man", "me",
      "even", "most", "made", "after", "also", "did", "many", "before", "must", "through", "back", "years"};
  std::mt19937 rng(seed);
  std::string s;
  int in_sentence = 0;
  while (s.size() < n) {
    std::string w = words[rng() % (sizeof words / sizeof *words)];
    // Plain letter arithmetic is enough because every word in the table starts with a lower-case
    // letter.
    if (in_sentence == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    s += w;
    // The count is tested before rng is called, so a sentence has at least seven words and then
    // ends after each further word with a chance of one in five.
    if (++in_sentence > 6 && rng() % 5 == 0) {
      s += rng() % 7 == 0 ? ".\n" : ". ";
      in_sentence = 0;
    } else {
      s += rng() % 11 == 0 ? ", " : " ";
    }
  }
  // The loop stops only at or past n, so the last word or its separator may be cut here.
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

Bytes file_bytes(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return {};
  return testing_support::read_file(p);
}

// The program's own sources, found from this file's place in the tree.
Bytes source_code() {
  // Two steps up from the path the compiler was given; if that path is relative, the files are
  // looked up from the working directory.
  const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path();
  Bytes all;
  // A file that is not found adds nothing. This test is one of its own samples, so editing it
  // changes the Source data.
  for (const char* f : {"codec/encode.cpp", "codec/huf.cpp", "codec/maketree.cpp", "tests/codec_roundtrip_test.cpp"}) {
    const Bytes b = file_bytes(root / f);
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

Bytes make_data(Kind kind, size_t n) {
  std::mt19937 rng(static_cast<uint32_t>(n) * 31 + static_cast<uint32_t>(kind));
  switch (kind) {
    case Kind::Random: {
      Bytes b(n);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      return b;
    }
    case Kind::Text: return english(n, 5);
    case Kind::Source: return repeat_to(source_code(), n);
    case Kind::Runs: {
      Bytes b;
      while (b.size() < n) {
        const uint8_t v = static_cast<uint8_t>("\0\xFF" "ab\n"[rng() % 5]);
        b.insert(b.end(), std::min<size_t>(1 + rng() % 300, n - b.size()), v);
      }
      return b;
    }
    case Kind::Zeros: return Bytes(n, 0);
    case Kind::Elf: return repeat_to(file_bytes("/proc/self/exe"), n);  // this test program
  }
  return {};
}

using Compressed = testing_support::Encoded;
Compressed compress(const Bytes& input) { return testing_support::encode_in_process(input); }
Bytes expand(const Bytes& stream, size_t size) { return testing_support::decode_in_process(stream, size); }

class RoundTrip : public testing::TestWithParam<std::tuple<Kind, size_t>> {};

TEST_P(RoundTrip, BytesCrcAndFallBackSignal) {
  const auto [kind, size] = GetParam();
  const Bytes input = make_data(kind, size);
  ASSERT_EQ(input.size(), size) << "no sample for " << kind_name(kind);
  const Compressed c = compress(input);

  ASSERT_LE(c.origsize, size);
  EXPECT_EQ(c.crc, testing_support::slow_crc16(Bytes(input.begin(), input.begin() + c.origsize)));
  // Noise and the shortest inputs never pack; every other kind does from
  // 255 bytes on (a regression to storing text or code is a fault).
  if (size <= 3 || kind == Kind::Random) {
    EXPECT_TRUE(c.unpackable);
  } else if (size >= 255) {
    EXPECT_FALSE(c.unpackable) << "stored after " << c.origsize << " bytes";
  }
  if (c.unpackable) {
    // Told only once the output reached the input read so far.
    EXPECT_EQ(c.compsize, c.origsize);
    return;
  }
  EXPECT_EQ(c.origsize, size);
  EXPECT_EQ(c.compsize, c.stream.size());
  EXPECT_LT(c.stream.size(), size);
  const Bytes back = expand(c.stream, size);
  EXPECT_TRUE(back == input) << "the expanded bytes differ";
}

// Sizes must stay distinct, because they form the test names and GoogleTest rejects duplicates.
// The 15 sizes and 6 kinds make 90 cases.
constexpr size_t SIZES[] = {0, 1, 2, 3, 255, 256, 257, 8191, 8192, 8193, 8448, 8449, 16384, 16385, 1 << 20};

INSTANTIATE_TEST_SUITE_P(Encoder, RoundTrip,
                         testing::Combine(testing::Values(Kind::Random, Kind::Text, Kind::Source, Kind::Runs,
                                                          Kind::Zeros, Kind::Elf),
                                          testing::ValuesIn(SIZES)),
                         [](const testing::TestParamInfo<RoundTrip::ParamType>& info) {
                           return std::string(kind_name(std::get<0>(info.param))) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Members compressed one after another keep their streams apart: the second
// of two members expands right although the first left its window behind.
TEST(RoundTripSequence, EachMemberExpandsAfterOthers) {
  const Bytes inputs[] = {make_data(Kind::Text, 70000), make_data(Kind::Runs, 5000), make_data(Kind::Elf, 40000),
                          make_data(Kind::Text, 300)};
  for (const Bytes& input : inputs) {
    ASSERT_FALSE(input.empty());
    SCOPED_TRACE(input.size());
    const Compressed c = compress(input);
    ASSERT_FALSE(c.unpackable);
    EXPECT_TRUE(expand(c.stream, input.size()) == input);
  }
}

}  // namespace
