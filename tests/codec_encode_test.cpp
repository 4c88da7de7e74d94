// The "-lh5-" encoder: the exact bits of the block encoder's choices, the
// writer's ceiling, and the literals and matches the match finder hands on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "codec/encode.h"
#include "codec/match_chunk.h"
#include "codec/common.h"
#include "codec/huf.h"
#include "tests/support/bits.h"
#include "tests/support/codec.h"
#include "tests/support/fixture.h"

namespace {

using testing_support::Bytes;

// ---- Helpers --------------------------------------------------------------------------

struct Token {
  unsigned c, p;
  bool operator==(const Token&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Token& t) {
  if (t.c < 256) return os << "lit(" << t.c << ")";
  return os << "match(len " << t.c - 253 << ", dist " << t.p + 1 << ")";
}
Token lit(int ch) { return {static_cast<unsigned>(ch) & 0xFF, 0}; }
Token match(unsigned length, unsigned distance) { return {length + 253, distance - 1}; }

using Bits = testing_support::BitWriter;

// Runs the block encoder alone on `symbols` with the writer's ceiling at
// `ceiling` (the input "read so far").
struct BlockRun {
  Bytes stream;
  bool unpackable;
  uint32_t compsize;
};

// A block encoder of its own, as the encoder holds one.
struct TestHuf {
  TestHuf() : h(std::make_unique<HufEncoder>()) {
    if (!huf_allocate(*h)) std::abort();
  }
  ~TestHuf() { huf_free(*h); }
  // One symbol, as the parser hands them on: none once the member is void.
  void output(const Token& t) {
    if (!h->unpackable) output_symbol(*h, t.c, t.p);
  }
  std::unique_ptr<HufEncoder> h;
};

BlockRun run_blocks(const std::vector<Token>& symbols, uint32_t ceiling = 1u << 30) {
  BlockRun r;
  TestHuf t;
  huf_encode_start(*t.h, testing_support::memory_sink(r.stream));
  t.h->origsize = ceiling;
  for (const Token& s : symbols) t.output(s);
  huf_encode_end(*t.h);
  r.unpackable = t.h->unpackable;
  r.compsize = t.h->compsize;
  return r;
}

void collect(void* tokens, unsigned c, unsigned p) { static_cast<std::vector<Token>*>(tokens)->push_back({c, p}); }

// Runs encode() on `input` as the add command does, with the tokens seen.
struct EncodeRun {
  Bytes stream;
  std::vector<Token> tokens;
  std::string printed;
  bool unpackable;
  uint32_t origsize, compsize;
  uint16_t crc;
};
EncodeRun run_encode(const Bytes& input) {
  EncodeRun r;
  Encoder& encoder = testing_support::test_encoder();
  set_encode_observer(encoder, collect, &r.tokens);
  testing_support::Encoded e = testing_support::encode_in_process(input);
  set_encode_observer(encoder, nullptr, nullptr);
  r.stream = std::move(e.stream);
  r.printed = std::move(e.printed);
  r.unpackable = e.unpackable;
  r.origsize = e.origsize;
  r.compsize = e.compsize;
  r.crc = e.crc;
  return r;
}
EncodeRun run_encode(const std::string& s) { return run_encode(Bytes(s.begin(), s.end())); }

Bytes random_bytes(size_t n, uint32_t seed, int lo = 0, int hi = 255) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(d(rng));
  return b;
}

// A block in the single-symbol c form: size, t list 0/0, c list 0/symbol.
void single_c_header(Bits& b, unsigned size, unsigned symbol) {
  b.put(16, size).put(5, 0).put(5, 0).put(9, 0).put(9, symbol);
}

// ---- Block encoder ----------------------------------------------------------------------

TEST(BlockEncoder, TwoLiteralsGiveTheNineByteStream) {
  const BlockRun r = run_blocks({lit(0x41), lit(0x42)});
  EXPECT_FALSE(r.unpackable);
  EXPECT_EQ(r.stream, (Bytes{0x00, 0x02, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x40}));
  EXPECT_EQ(r.compsize, 9u);
}

TEST(BlockEncoder, SingleSymbolBlocksCarryNoCodeBits) {
  struct Case {
    const char* what;
    std::vector<Token> symbols;
    Bytes expected;
  };
  std::vector<Case> cases;
  {
    Bits b;
    single_c_header(b, 5, 'x');
    b.put(4, 0).put(4, 0);  // no matches: p list 0, 0
    cases.push_back({"one literal five times", std::vector<Token>(5, lit('x')), b.bytes()});
  }
  {
    Bits b;
    single_c_header(b, 1, 0xE9);
    b.put(4, 0).put(4, 0);
    cases.push_back({"a last block of a single literal", {lit(0xE9)}, b.bytes()});
  }
  {
    Bits b;
    single_c_header(b, 3, 256);
    b.put(4, 0).put(4, 0);  // the one p class is 0
    cases.push_back({"one match at distance 1", std::vector<Token>(3, match(3, 1)), b.bytes()});
  }
  {
    // Distance 6: p value 5, class 3, so each match still sends 2 extra bits.
    Bits b;
    single_c_header(b, 2, 258);
    b.put(4, 0).put(4, 3);
    b.put(2, 1).put(2, 1);
    cases.push_back({"one match with extra bits", std::vector<Token>(2, match(5, 6)), b.bytes()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BlockRun r = run_blocks(c.symbols);
    EXPECT_FALSE(r.unpackable);
    EXPECT_EQ(r.stream, c.expected);
  }
}

TEST(BlockEncoder, EqualLiteralsGetEightBitCodes) {
  std::vector<Token> symbols;
  for (int rep = 0; rep < 2; rep++) {
    for (int ch = 0; ch < 256; ch++) symbols.push_back(lit(ch));
  }
  Bits b;
  b.put(16, 512);
  b.put(5, 0).put(5, 10);  // every c length is 8: t symbol 10 alone
  b.put(9, 256);           // c count; the entries take no bits
  b.put(4, 0).put(4, 0);
  for (const Token& t : symbols) b.put(8, t.c);  // canonical: code = byte
  const BlockRun r = run_blocks(symbols);
  EXPECT_EQ(r.stream, b.bytes());
}

TEST(BlockEncoder, NineteenZeroLengthsAreSentAsZeroThenAShortRun) {
  // 'a' (97) and 'u' (117): c lengths 1 with 97 zeros before and exactly 19
  // between.  t counts: t0 1, t1 1, t2 1, t3 2, giving t lengths 3, 3, 2, 1
  // and codes t0 110, t1 111, t2 10, t3 0.
  Bits b;
  b.put(16, 2);
  b.put(5, 4).put(3, 3).put(3, 3).put(3, 2).put(2, 0).put(3, 1);  // t list, z = 0
  b.put(9, 118);
  b.put(2, 0b10).put(9, 97 - 20);                // 97 zeros: long run
  b.put(1, 0b0);                                 // length 1
  b.put(3, 0b110).put(3, 0b111).put(4, 15);      // 19 zeros: one zero, then 3 + 15
  b.put(1, 0b0);                                 // length 1
  b.put(4, 0).put(4, 0);                         // p list
  b.put(1, 0).put(1, 1);                         // 'a', 'u'
  const BlockRun r = run_blocks({lit('a'), lit('u')});
  EXPECT_EQ(r.stream, b.bytes());
}

TEST(BlockEncoder, LongPLengthsAreSentInUnaryWithExtraBits) {
  // p classes 0..7 counted 1, 1, 2, 4, ..., 64: a chain, lengths 7, 7, 6,
  // 5, 4, 3, 2, 1.  All matches have length 3 (single c symbol 256).
  std::vector<Token> symbols;
  std::vector<unsigned> pvals;
  for (int k = 0; k < 8; k++) {
    const unsigned count = k == 0 ? 1 : 1u << (k - 1);
    for (unsigned i = 0; i < count; i++) {
      const unsigned p = k == 0 ? 0 : (1u << (k - 1)) + (i * 5 % (1u << (k - 1)));
      pvals.push_back(p);
      symbols.push_back(match(3, p + 1));
    }
  }
  const int plen[8] = {7, 7, 6, 5, 4, 3, 2, 1};
  const unsigned pcode[8] = {0b1111110, 0b1111111, 0b111110, 0b11110, 0b1110, 0b110, 0b10, 0b0};
  Bits b;
  single_c_header(b, static_cast<unsigned>(symbols.size()), 256);
  b.put(4, 8);
  b.put(4, 0b1110).put(4, 0b1110);  // 7 is 1110
  for (int k = 2; k < 8; k++) b.put(3, static_cast<unsigned>(plen[k]));
  for (unsigned p : pvals) {
    int k = 0;
    while ((p >> k) != 0) k++;
    b.put(plen[k], pcode[k]);
    if (k > 1) b.put(k - 1, p & ((1u << (k - 1)) - 1));
  }
  const BlockRun r = run_blocks(symbols);
  EXPECT_EQ(r.stream, b.bytes());
}

TEST(BlockEncoder, SymbolBufferCutsBlocksAt14544LiteralsOr5240Matches) {
  ASSERT_EQ(HUF_BUFFER_SIZE, 16384u);
  struct Case {
    Token symbol;
    unsigned count;
    std::vector<unsigned> blocks;
  } cases[] = {
      {lit('a'), 14543, {14543}},
      {lit('a'), 14544, {14544}},
      {lit('a'), 14545, {14544, 1}},
      {lit('a'), 29089, {14544, 14544, 1}},
      {match(3, 1), 5240, {5240}},
      {match(3, 1), 5241, {5240, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.symbol);
    Bits b;
    for (unsigned size : c.blocks) {
      single_c_header(b, size, c.symbol.c);
      b.put(4, 0).put(4, 0);
    }
    const BlockRun r = run_blocks(std::vector<Token>(c.count, c.symbol));
    EXPECT_EQ(r.stream, b.bytes());
  }
}

// Literals and matches in every order the flag bytes can hold them, with
// distances of every bit count (1 to 8192) and blocks cut where the buffer
// fills: the stream decodes to the bytes the symbols stand for.
TEST(BlockEncoder, MixedLiteralsAndMatchesDecodeToTheirBytes) {
  struct Case {
    const char* what;
    int match_percent;
    size_t symbols;
  } cases[] = {
      {"mostly literals", 10, 30000},
      {"half and half", 50, 30000},
      {"mostly matches", 90, 12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(static_cast<uint32_t>(c.match_percent));
    std::vector<Token> symbols;
    Bytes expanded;
    while (symbols.size() < c.symbols) {
      if (expanded.size() < 8192 || static_cast<int>(rng() % 100) >= c.match_percent) {
        const int ch = static_cast<int>(rng() & 0xFF);
        symbols.push_back(lit(ch));
        expanded.push_back(static_cast<uint8_t>(ch));
        continue;
      }
      // A distance of each bit count in turn, a length from 3 to 256.
      const unsigned bits = static_cast<unsigned>(symbols.size() % 14);
      const unsigned distance = bits == 0 ? 1 : (1u << (bits - 1)) + static_cast<unsigned>(rng() % (1u << (bits - 1))) + 1;
      const unsigned length = 3 + static_cast<unsigned>(rng() % 254);
      symbols.push_back(match(length, distance));
      for (unsigned k = 0; k < length; k++) expanded.push_back(expanded[expanded.size() - distance]);
    }
    const BlockRun r = run_blocks(symbols);
    ASSERT_FALSE(r.unpackable);
    EXPECT_EQ(testing_support::decode_in_process(r.stream, expanded.size()), expanded);
  }
}

// ---- Bit writer ceiling -------------------------------------------------------------------

TEST(BitWriter, RefusesTheByteThatWouldReachTheInputReadSoFar) {
  const Bytes full = {0x00, 0x02, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x40};
  struct Case {
    uint32_t ceiling;
    bool unpackable;
    size_t written;
  } cases[] = {{100, false, 9}, {9, false, 9}, {8, true, 8}, {1, true, 1}, {0, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ceiling " << c.ceiling);
    const BlockRun r = run_blocks({lit(0x41), lit(0x42)}, c.ceiling);
    EXPECT_EQ(r.unpackable, c.unpackable);
    EXPECT_EQ(r.compsize, c.written);
    EXPECT_EQ(r.stream, Bytes(full.begin(), full.begin() + static_cast<long>(c.written)));
  }
}

TEST(BitWriter, WhereverTheCeilingFallsTheBytesBeforeItAreTheWholeStreams) {
  // One block of literals and matches whose bytes cross the writer's
  // 4096-byte pieces a few times, cut at ceilings in its head, across the
  // pieces' edges and near its end.
  std::mt19937 rng(7);
  std::vector<Token> symbols;
  for (int i = 0; i < 8000; i++)
    symbols.push_back(rng() % 3 == 0 ? match(3 + rng() % 254, 1 + rng() % 8192) : lit(static_cast<int>(rng() % 256)));
  const BlockRun whole = run_blocks(symbols);
  ASSERT_FALSE(whole.unpackable);
  const auto size = static_cast<uint32_t>(whole.stream.size());
  ASSERT_GT(size, 3 * 4096u);
  std::vector<uint32_t> ceilings = {0, 1, 30, 4091, 4095, 4096, 4097, 4100, 8192, 8193, 12289};
  for (uint32_t c = size - 10; c <= size + 1; c++) ceilings.push_back(c);
  for (const uint32_t ceiling : ceilings) {
    SCOPED_TRACE(testing::Message() << "ceiling " << ceiling);
    const BlockRun r = run_blocks(symbols, ceiling);
    const uint32_t written = std::min(ceiling, size);
    EXPECT_EQ(r.unpackable, ceiling < size);
    EXPECT_EQ(r.compsize, written);
    EXPECT_EQ(r.stream, Bytes(whole.stream.begin(), whole.stream.begin() + written));
  }
}

TEST(BitWriter, AnEarlyBlockOutgrowingTheInputReadSoFarVoidsTheMember) {
  // The first block (14544 literals of all byte values, about 14.5 kB) is
  // written, when the 14545th symbol arrives, while only 10000 input bytes
  // have been read; the later reads would have made room for the whole
  // stream, but the member is void.
  std::vector<Token> first, rest;
  for (unsigned i = 0; i < 14545; i++) first.push_back(lit(static_cast<int>(i * 7)));
  rest.assign(100, lit('z'));
  Bytes out;
  TestHuf t;
  huf_encode_start(*t.h, testing_support::memory_sink(out));
  t.h->origsize = 10000;
  for (const Token& s : first) t.output(s);
  ASSERT_TRUE(t.h->unpackable);
  t.h->origsize = 1000000;  // the rest of the input arrives: nothing more is written
  for (const Token& s : rest) t.output(s);
  huf_encode_end(*t.h);
  EXPECT_TRUE(t.h->unpackable);
  EXPECT_EQ(t.h->compsize, 10000u);
  EXPECT_EQ(out.size(), 10000u);

  std::vector<Token> all = first;
  all.insert(all.end(), rest.begin(), rest.end());
  const BlockRun whole = run_blocks(all, 1000000);
  EXPECT_FALSE(whole.unpackable);
  EXPECT_GT(whole.compsize, 10000u);
}

// ---- Match finder ------------------------------------------------------------------------------

TEST(MatchFinder, HandsOnTheExpectedLiteralsAndMatches) {
  struct Case {
    std::string input;
    std::vector<Token> tokens;
  } cases[] = {
      {"abcabcabcabc", {lit('a'), lit('b'), lit('c'), match(9, 3)}},
      {"aaaa", {lit('a'), match(3, 1)}},
      // At "abcde" the match of 4 at distance 8 wins over the equally long
      // one at the next position.
      {"abcdbcdeabcde", {lit('a'), lit('b'), lit('c'), lit('d'), match(3, 3), lit('e'), match(4, 8), lit('e')}},
      {"xyzxyzAxyzxyz", {lit('x'), lit('y'), lit('z'), match(3, 3), lit('A'), match(6, 7)}},
      {"ab", {lit('a'), lit('b')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const EncodeRun r = run_encode(c.input);
    EXPECT_EQ(r.tokens, c.tokens);
    EXPECT_EQ(r.printed, ".");
    EXPECT_EQ(r.origsize, c.input.size());
    EXPECT_EQ(r.crc, testing_support::slow_crc16(c.input));
  }
}

TEST(MatchFinder, TwentyThousandZerosAreLongMatchesAtDistanceOne) {
  const EncodeRun r = run_encode(Bytes(20000, 0));
  std::vector<Token> expected = {lit(0)};
  expected.insert(expected.end(), 78, match(256, 1));
  expected.push_back(match(31, 1));
  EXPECT_EQ(r.tokens, expected);
  EXPECT_EQ(r.printed, "...");
  EXPECT_FALSE(r.unpackable);
  EXPECT_EQ(r.origsize, 20000u);
  EXPECT_EQ(r.compsize, r.stream.size());
}

TEST(MatchFinder, EmptyInputIsUnpackableAfterOneDot) {
  const EncodeRun r = run_encode(Bytes{});
  EXPECT_TRUE(r.tokens.empty());
  EXPECT_EQ(r.printed, ".");
  EXPECT_TRUE(r.unpackable);
  EXPECT_EQ(r.compsize, 0u);
  EXPECT_TRUE(r.stream.empty());
}

TEST(MatchFinder, PrintsADotAfterTheFirstReadAndEveryRefill) {
  // A member of 8192 to 8448 bytes is read at once, yet the position still
  // reaches the end of the window and a refill (reading nothing) follows.
  const struct {
    size_t size;
    const char* dots;
  } cases[] = {{1, "."}, {8191, "."}, {8192, ".."}, {8448, ".."}, {8449, ".."}, {16383, ".."}, {16384, "..."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const EncodeRun r = run_encode(Bytes(c.size, 'q'));
    EXPECT_EQ(r.printed, c.dots);
    EXPECT_EQ(r.origsize, c.size);
  }
}

TEST(MatchFinder, AStreamExactlyAsLongAsItsInputIsKept) {
  // Found by search: these 12 bytes give a 12-byte stream.
  const std::string input = "cacbbabbabbc";
  const EncodeRun r = run_encode(input);
  EXPECT_FALSE(r.unpackable);
  EXPECT_EQ(r.compsize, 12u);
  EXPECT_EQ(r.stream.size(), 12u);
  EXPECT_EQ(r.crc, testing_support::slow_crc16(input));
}

TEST(MatchFinder, MatchesReachBack8191BytesAndNoFurther) {
  // The second copy of 8191 random bytes is found in full at distance 8191.
  const Bytes r8191 = random_bytes(8191, 7);
  Bytes twice = r8191;
  twice.insert(twice.end(), r8191.begin(), r8191.end());
  const EncodeRun r = run_encode(twice);
  std::vector<Token> tail(31, match(256, 8191));
  tail.push_back(match(255, 8191));
  ASSERT_GE(r.tokens.size(), tail.size());
  EXPECT_EQ(std::vector<Token>(r.tokens.end() - static_cast<long>(tail.size()), r.tokens.end()), tail);

  // A copy 8192 bytes back lies outside the window.
  const Bytes r8192 = random_bytes(8192, 8);
  twice = r8192;
  twice.insert(twice.end(), r8192.begin(), r8192.end());
  for (const Token& t : run_encode(twice).tokens) ASSERT_LE(t.p, 8190u) << t;
}

// Regression: after a short refill the bytes of `text` past the input still
// held the member's own bytes from 8192 positions back, so the last match
// ran into them and picked an older, equally long candidate.  They must be
// zero after every read.
TEST(MatchFinder, BytesPastTheInputAreZeroAfterARefill) {
  constexpr size_t k = 100;
  constexpr size_t size = 8448 + k;     // the refill reads k bytes
  Bytes file(size);
  std::mt19937 rng(99);
  for (auto& x : file) {
    do x = static_cast<uint8_t>(0x40 + rng() % 64);
    while (x == 'a' || x == 'b' || x == 'c');
  }
  file[256 + k] = '1';                  // lands just past the input after the refill
  const std::string older = "abc1", newer = "abc2";
  std::copy(older.begin(), older.end(), file.begin() + 1000);
  std::copy(newer.begin(), newer.end(), file.end() - 20);
  file[size - 5] = 0xFE;                // unique bytes: no match runs into the end
  file[size - 4] = 0xFF;
  file[size - 3] = 'a';
  file[size - 2] = 'b';
  file[size - 1] = 'c';
  const EncodeRun r = run_encode(file);
  ASSERT_GE(r.tokens.size(), 2u);
  EXPECT_EQ(r.tokens[r.tokens.size() - 2], lit(0xFF));
  EXPECT_EQ(r.tokens.back(), match(3, 17));  // the nearest "abc", not the one with '1' after it
  EXPECT_EQ(r.printed, "..");
  EXPECT_FALSE(r.unpackable);
}

// Regression: the bytes past a short member kept what the member before it
// had left there, so the same file could compress differently.
TEST(MatchFinder, SameFileGivesSameBytesWhateverWasCompressedBefore) {
  std::string text;
  for (int i = 0; i < 8; i++) text += "The quick brown fox jumps over the lazy dog. ";
  const std::string x = text + "abc1" + text.substr(0, 100) + "abc2\xFE\xFF" + "abc";
  const Bytes file(x.begin(), x.end());
  const EncodeRun fresh = run_encode(file);
  ASSERT_FALSE(fresh.unpackable);
  const Bytes before[] = {Bytes(20000, '1'), random_bytes(30000, 3), Bytes(300, 'z')};
  for (const Bytes& b : before) {
    SCOPED_TRACE(b.size());
    run_encode(b);
    const EncodeRun again = run_encode(file);
    EXPECT_EQ(again.stream, fresh.stream);
    EXPECT_EQ(again.tokens, fresh.tokens);
  }
  EXPECT_EQ(fresh.tokens.back(), match(3, 6));
}

// The search on the coding thread fills only the results the parse reads.
// With every other result poisoned, the parse must still make the same
// bytes, whatever cuts the member, stops it or watches it: the token
// observer, chunks of every size, on other threads or not, a member that
// turns out unpackable in its middle, and inputs whose end is found only
// by a read that gets nothing.
TEST(MatchFinder, TheParseReadsOnlyWhatTheSearchFills) {
  std::mt19937 rng(5);
  Bytes text;
  static const char* const kWords[] = {"the ", "then ", "there ", "a ", "an ", "and ", "at ", "\n", "aaaaaaaa"};
  while (text.size() < 120000)
    for (const char* w = kWords[rng() % 9]; *w != 0; w++) text.push_back(static_cast<uint8_t>(*w));
  Bytes void_midway(text.begin(), text.begin() + 300);
  const Bytes noise = random_bytes(60000, 6);
  void_midway.insert(void_midway.end(), noise.begin(), noise.end());
  Bytes copies = random_bytes(9000, 7);
  while (copies.size() < 90000) {
    const size_t len = 3 + rng() % 300, back = 1 + rng() % 8191;
    for (size_t i = 0; i < len; i++) copies.push_back(copies[copies.size() - back]);
  }
  const struct {
    const char* name;
    Bytes bytes;
  } inputs[] = {
      {"text", text},
      {"copies", copies},
      {"void midway", void_midway},
      {"zeros", Bytes(50000, 0)},
      {"exactly one chunk and its look-ahead", Bytes(text.begin(), text.begin() + CHUNK_MAX + 256)},
      {"exactly one small chunk and its look-ahead", Bytes(text.begin(), text.begin() + 8192 + 256)},
      {"two chunks", Bytes(copies.begin(), copies.begin() + 65536)},
  };
  struct Split {
    size_t chunk;
    bool threads;
  };
  const Split kSplits[] = {{0, true}, {0, false}, {8192, true}, {8192, false}, {12288, false}};
  Encoder& encoder = testing_support::test_encoder();
  for (const auto& in : inputs) {
    for (const Split& s : kSplits) {
      for (bool observed : {false, true}) {
        SCOPED_TRACE(testing::Message() << in.name << ", chunk " << s.chunk << (s.threads ? " on threads" : " here")
                                        << (observed ? ", observed" : ""));
        set_encode_split(encoder, s.chunk, s.threads);
        std::vector<Token> tokens[2];
        testing_support::Encoded e[2];
        for (int poison = 0; poison < 2; poison++) {
          if (observed) set_encode_observer(encoder, collect, &tokens[poison]);
          set_encode_poison(encoder, poison == 1);
          e[poison] = testing_support::encode_in_process(in.bytes);
          set_encode_poison(encoder, false);
          set_encode_observer(encoder, nullptr, nullptr);
        }
        EXPECT_EQ(e[1].stream, e[0].stream);
        EXPECT_EQ(e[1].unpackable, e[0].unpackable);
        EXPECT_EQ(e[1].printed, e[0].printed);
        EXPECT_EQ(e[1].crc, e[0].crc);
        EXPECT_EQ(e[1].origsize, e[0].origsize);
        EXPECT_EQ(tokens[1], tokens[0]);
        if (!e[0].unpackable) {
          EXPECT_EQ(testing_support::decode_in_process(e[0].stream, in.bytes.size()), in.bytes);
        }
      }
    }
  }
  EXPECT_TRUE(testing_support::encode_in_process(void_midway).unpackable);
  set_encode_split(encoder, 0, true);
}

}  // namespace
