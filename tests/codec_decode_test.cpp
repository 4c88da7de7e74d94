// The "-lh5-" decoder, on hand-built streams, on streams of a small test
// encoder checked against a plain expansion of its tokens, and on streams
// that jlha writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/decode.h"
#include "codec/decode_internal.h"
#include "codec/common.h"
#include "tests/support/cli.h"
#include "tests/support/bits.h"
#include "tests/support/codec.h"
#include "tests/support/fixture.h"

namespace {

using testing_support::Bytes;

// ---- A tiny bit writer and encoder for test streams ------------------------------------------

using testing_support::BitWriter;

using Lengths = std::vector<uint8_t>;

// Canonical codes: by length, then by symbol, consecutive values.
std::vector<uint32_t> canonical_codes(const Lengths& len) {
  std::vector<uint32_t> code(len.size());
  uint32_t next = 0;
  for (int l = 1; l <= 16; l++) {
    for (size_t s = 0; s < len.size(); s++)
      if (len[s] == l) code[s] = next++;
    next <<= 1;
  }
  return code;
}

// One length of a t or p list: 0 to 6 in 3 bits, 7 to 16 as L - 4 ones and a zero.
void put_length(BitWriter& w, int l) {
  if (l < 7)
    w.put(3, static_cast<uint32_t>(l));
  else
    w.put(l - 3, (1u << (l - 3)) - 2);
}

// A t or p list in its normal form: the count, then every entry; the t
// list's zero-run field after the third entry is sent as 0.
void put_pt_list(BitWriter& w, const Lengths& len, int nbit, bool t_list) {
  w.put(nbit, static_cast<uint32_t>(len.size()));
  for (size_t i = 0; i < len.size(); i++) {
    put_length(w, len[i]);
    if (t_list && i == 2) w.put(2, 0);
  }
}

// Complete codes used when a test does not care: t symbols 0-12 of 4 bits
// and 13-18 of 5; literals of 9 bits, match symbols 256 and 257 of 8 bits
// and the rest of 9; p classes 0 and 1 of 3 bits and the rest of 4.
Lengths standard_t() {
  Lengths t(T_SYMBOLS, 4);
  for (int s = 13; s < T_SYMBOLS; s++) t[s] = 5;
  return t;
}
Lengths standard_c() {
  Lengths c(C_SYMBOLS, 9);
  c[256] = c[257] = 8;
  return c;
}
Lengths standard_p() {
  Lengths p(P_SYMBOLS, 4);
  p[0] = p[1] = 3;
  return p;
}

// The c list in t symbols, one per entry (a zero length is t symbol 0).
void put_c_list(BitWriter& w, const Lengths& c_len, const Lengths& t_len) {
  auto t_code = canonical_codes(t_len);
  w.put(C_COUNT_BITS, static_cast<uint32_t>(c_len.size()));
  for (uint8_t l : c_len) {
    int t = l == 0 ? 0 : l + 2;
    w.put(t_len[t], t_code[t]);
  }
}

struct Token {
  int c;          // below 256 a literal, otherwise a match of length c - 253
  unsigned dist;  // of a match, 1 to 8192
};
Token lit(int byte) { return {byte, 0}; }
Token match(int length, unsigned dist) { return {length + 253, dist}; }

struct BlockCodes {
  Lengths t = standard_t(), c = standard_c(), p = standard_p();
};

// A block in normal form carrying the tokens.
void put_block(BitWriter& w, const std::vector<Token>& tokens, const BlockCodes& codes = {}) {
  w.put(16, static_cast<uint32_t>(tokens.size() & 0xFFFF));  // block size
  put_pt_list(w, codes.t, T_COUNT_BITS, true);
  put_c_list(w, codes.c, codes.t);
  put_pt_list(w, codes.p, P_COUNT_BITS, false);
  auto c_code = canonical_codes(codes.c);
  auto p_code = canonical_codes(codes.p);
  for (const Token& tk : tokens) {
    w.put(codes.c[tk.c], c_code[tk.c]);
    if (tk.c < 256) continue;
    unsigned v = tk.dist - 1;
    int cls = 0;
    while ((v >> cls) != 0) cls++;  // the number of significant bits of v
    w.put(codes.p[cls], p_code[cls]);
    if (cls > 1) w.put(cls - 1, v & ((1u << (cls - 1)) - 1));
  }
}

// The plain meaning of a token sequence.
Bytes expand(const std::vector<Token>& tokens) {
  Bytes out;
  for (const Token& tk : tokens) {
    if (tk.c < 256) {
      out.push_back(static_cast<uint8_t>(tk.c));
      continue;
    }
    for (int k = 0; k < tk.c - 253; k++) {
      // Distance 8192 at the start of the window reads bytes "before" the
      // member: the window there is the caller's buffer as it stood, which
      // the tests keep zeroed.
      out.push_back(out.size() >= tk.dist ? out[out.size() - tk.dist] : 0);
    }
  }
  return out;
}

// Random literals and matches with distances up to 8192 and lengths 3 to 256.
std::vector<Token> random_tokens(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Token> tokens;
  size_t pos = 0;
  for (size_t k = 0; k < n; k++) {
    if (pos == 0 || rng() % 3 == 0) {
      tokens.push_back(lit(static_cast<int>(rng() % 256)));
      pos++;
      continue;
    }
    unsigned maxd = static_cast<unsigned>(std::min<size_t>(pos, WINDOW_SIZE));
    unsigned d = rng() % 4 == 0 ? maxd : 1 + rng() % maxd;
    int len = rng() % 8 == 0 ? MATCH_MAX : MATCH_MIN + static_cast<int>(rng() % 40);
    tokens.push_back(match(len, d));
    pos += static_cast<size_t>(len);
  }
  return tokens;
}

// ---- Running the decoder --------------------------------------------------------------------------


class Decode : public ::testing::Test {
 protected:
  void SetUp() override {
    init_crc();
    ASSERT_NE(d_, nullptr);
  }

  // Starts the decoder on the bytes `file`, as a member of `comp`
  // compressed bytes (default: all of them), with `history` before it.
  void start(const Bytes& file, std::optional<uint32_t> comp = {}, const uint8_t* history = nullptr) {
    file_ = file;
    input_ = MemoryInput{file_.data(), file_.size()};
    decode_start(*d_, memory_source(input_), comp.value_or(static_cast<uint32_t>(file.size())), history);
    damaged_ = false;
  }

  // Decodes `size` bytes from a file holding `file` (see start), in calls
  // of 8192 and a last shorter one, into one zeroed buffer; stops short
  // where the data runs out, and where the stream is refused (damaged_).
  Bytes run(const Bytes& file, size_t size, std::optional<uint32_t> comp = {}) {
    start(file, comp);
    std::vector<uint8_t> buffer(DECODE_BUFFER_SIZE, 0);
    Bytes out;
    while (out.size() < size) {
      unsigned n = static_cast<unsigned>(std::min<size_t>(DECODE_BUFFER_SIZE, size - out.size()));
      const int got = decode(*d_, n, buffer.data());
      if (got == DECODE_DAMAGED) {
        damaged_ = true;
        break;
      }
      out.insert(out.end(), buffer.begin(), buffer.begin() + got);
      if (static_cast<unsigned>(got) < n) break;
    }
    return out;
  }

  std::unique_ptr<Decoder, void (*)(Decoder*)> d_{new_decoder(), free_decoder};
  Bytes file_;
  MemoryInput input_;
  bool damaged_ = false;
};

// ---- Worked examples --------------------------------------------------------------------------------

TEST_F(Decode, NineByteStreamOfTwoLiterals) {
  const Bytes stream = {0x00, 0x02, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x40};
  EXPECT_EQ(run(stream, 2), (Bytes{0x41, 0x42}));
}

// The block of the worked example built field by field, and with its two
// symbols in either order and repeated: the decoder reads each field as
// written (and the worked bytes are exactly these fields).
TEST_F(Decode, FieldByFieldBlocksOfTwoLiterals) {
  // t lengths 0, 0, 1, z = 0, 1; c lengths 65 zeros (one t2 item), 1, 1;
  // p single-symbol 0; then the symbols, 0 for 0x41 and 1 for 0x42.
  auto block = [](const std::vector<unsigned>& symbols) {
    BitWriter w;
    w.put(16, static_cast<unsigned>(symbols.size()));  // block size
    put_pt_list(w, {0, 0, 1, 1}, T_COUNT_BITS, true);   // t list
    w.put(C_COUNT_BITS, 67);                            // c count
    w.put(1, 0);                                        // t symbol 2 (code 0) ...
    w.put(C_COUNT_BITS, 65 - 20);                       // ... 65 zeros
    w.put(1, 1);                                        // t symbol 3: length 1 for 0x41
    w.put(1, 1);                                        // t symbol 3: length 1 for 0x42
    w.put(P_COUNT_BITS, 0);                             // p list single-symbol form ...
    w.put(P_COUNT_BITS, 0);                             // ... with class 0
    for (unsigned s : symbols) w.put(1, s);
    return w.bytes();
  };
  EXPECT_EQ(block({0, 1}), (Bytes{0x00, 0x02, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x40}));
  EXPECT_EQ(run(block({0, 1}), 2), (Bytes{0x41, 0x42}));
  EXPECT_EQ(run(block({1, 0}), 2), (Bytes{0x42, 0x41}));
  EXPECT_EQ(run(block({1, 1, 0, 1, 0, 0, 0, 1, 1}), 9), (Bytes{0x42, 0x42, 0x41, 0x42, 0x41, 0x41, 0x41, 0x42, 0x42}));
}

// The decoder fetches ahead in blocks but never asks its source for more
// than the member's compressed size.
TEST_F(Decode, ReadsNoFurtherThanTheMembersData) {
  // The nine-byte stream of "AB", then eight bytes of something else.
  const Bytes file = {0x00, 0x02, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x40, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(run(file, 2, 14), (Bytes{0x41, 0x42}));
  EXPECT_LE(file.size() - input_.left, 14u);

  EXPECT_EQ(run(file, 2, 9), (Bytes{0x41, 0x42}));
  EXPECT_LE(file.size() - input_.left, 9u);
}

// A stream cut short by the end of the file reads as if its missing bytes
// were 0xFF.
TEST_F(Decode, PhysicalEndReadsAsFfBytes) {
  BitWriter w;
  auto tokens = random_tokens(3000, 7);
  put_block(w, tokens);
  const Bytes& stream = w.bytes();
  const size_t size = expand(tokens).size();
  for (size_t cut : {stream.size() / 2, stream.size() - 3, size_t{5}}) {
    SCOPED_TRACE(cut);
    Bytes truncated(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    Bytes padded = truncated;
    padded.resize(stream.size(), 0xFF);
    auto outcome = [&](const Bytes& file) -> std::string {
      Bytes out = run(file, size, static_cast<uint32_t>(stream.size()));
      return damaged_ ? "Bad table" : std::string(out.begin(), out.end());
    };
    std::string a = outcome(truncated), b = outcome(padded);
    EXPECT_EQ(a, b);
  }
}

// A stream that needs a bit past its compressed size is damaged: decoding
// stops before the symbol (or block header) that took it, even where the
// made-up zero bits would have given a table to refuse or endless output.
// The bits fetched ahead past the data do not count.
TEST_F(Decode, StopsWhereTheDataRunsOut) {
  // The nine-byte stream of "AB" with a block size of 8: six more 1-bit
  // literals fill its last byte, so the stream ends on a byte boundary.
  const Bytes whole = {0x00, 0x08, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x41};
  Bytes one_more = whole;
  one_more[1] = 0x09;  // a ninth literal, with no bit left for it
  Bytes ab_padded = {0x00, 0x02, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x40, 0x00, 0x00};
  struct Case {
    const char* what;
    Bytes stream;
    size_t size;
    std::string out;
    bool complete;
  };
  const Case cases[] = {
      {"ends on a byte boundary", whole, 8, "ABAAAAAB", true},
      {"one literal more than the bits", one_more, 9, "ABAAAAAB", false},
      {"last byte cut off", Bytes(whole.begin(), whole.end() - 1), 8, "", false},
      {"cut in the c list (zeros would overrun it)", Bytes(whole.begin(), whole.begin() + 5), 8, "", false},
      {"eleven bytes claiming 4 GiB", ab_padded, 0xFFFFFFFF, "AB", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    Bytes out = run(c.stream, c.size);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(std::string(out.begin(), out.end()), c.out);
    if (c.complete) continue;
    // Nothing more comes of the member.
    uint8_t buffer[DECODE_BUFFER_SIZE] = {};
    EXPECT_EQ(decode(*d_, DECODE_BUFFER_SIZE, buffer), 0);
  }
}

// ---- Blocks, windows and calls -------------------------------------------------------------------

TEST_F(Decode, RandomTokensMatchTheirExpansion) {
  struct Case {
    size_t tokens;
    unsigned seed;
    int blocks;
  };
  // Enough tokens to run far past the 8192-byte window and the decoder's
  // input block, in one block and in several.
  for (Case c : {Case{200, 1, 1}, Case{5000, 2, 1}, Case{30000, 3, 1}, Case{30000, 4, 7}}) {
    SCOPED_TRACE(testing::Message() << c.tokens << " tokens, seed " << c.seed << ", " << c.blocks << " blocks");
    auto tokens = random_tokens(c.tokens, c.seed);
    BitWriter w;
    size_t per = (tokens.size() + c.blocks - 1) / c.blocks;
    for (size_t k = 0; k < tokens.size(); k += per)
      put_block(w, std::vector<Token>(tokens.begin() + k, tokens.begin() + std::min(tokens.size(), k + per)));
    Bytes expected = expand(tokens);
    EXPECT_EQ(run(w.bytes(), expected.size()), expected);
  }
}

TEST_F(Decode, MatchSplitAcrossCalls) {
  // 8190 literals, then a 3-byte match at distance 100: two bytes land in
  // the first call's 8192, the last in the second call (8193 in all).
  std::vector<Token> tokens;
  for (int k = 0; k < 8190; k++) tokens.push_back(lit((k * 7 + 3) % 251));
  tokens.push_back(match(3, 100));
  BitWriter w;
  put_block(w, tokens);
  Bytes expected = expand(tokens);
  ASSERT_EQ(expected.size(), 8193u);
  EXPECT_EQ(run(w.bytes(), 8193), expected);

  // Exactly 8192 bytes come out of one call.
  tokens.pop_back();
  tokens.push_back(lit(9));
  tokens.push_back(lit(10));
  BitWriter w2;
  put_block(w2, tokens);
  EXPECT_EQ(run(w2.bytes(), 8192), expand(tokens));
}

TEST_F(Decode, DistancesAtTheLimits) {
  std::vector<Token> tokens;
  for (int k = 0; k < 8192; k++) tokens.push_back(lit((k * 13) % 256));
  tokens.push_back(match(MATCH_MAX, 8192));  // class 13, twelve extra bits of ones
  tokens.push_back(match(MATCH_MAX, 1));     // class 0: repeats the last byte
  tokens.push_back(match(3, 2));             // class 1, no extra bits
  BitWriter w;
  put_block(w, tokens);
  Bytes expected = expand(tokens);
  Bytes out = run(w.bytes(), expected.size());
  EXPECT_EQ(out, expected);
  // Distance 8192 copies the first 256 bytes again.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 256, out.begin() + 8192));
}

// Runs of short literal codes that end exactly at block ends and next to
// the end of a call: no literal may be taken past either.
TEST_F(Decode, ShortLiteralRunsStopAtBlockAndCallEnds) {
  BlockCodes codes;
  codes.c = Lengths(C_SYMBOLS, 0);
  for (int ch : {'a', 'b', 'c', 'd'}) codes.c[ch] = 2;  // four 2-bit codes
  std::mt19937 rng(11);
  std::vector<Token> all;
  BitWriter w;
  // Odd block sizes; 3 + 8190 puts a block end next to the call end too.
  for (size_t size : {3, 8190, 5, 1, 7}) {
    std::vector<Token> tokens;
    for (size_t k = 0; k < size; k++) tokens.push_back(lit('a' + static_cast<int>(rng() % 4)));
    put_block(w, tokens, codes);
    all.insert(all.end(), tokens.begin(), tokens.end());
  }
  Bytes expected = expand(all);
  EXPECT_EQ(run(w.bytes(), expected.size()), expected);
}

// Matches reaching back before the member's first byte read the history
// given at the start: the byte k before the member is history[8192 - k].
TEST_F(Decode, MatchesBeforeTheMemberReadTheHistoryGiven) {
  const std::vector<Token> tokens = {lit('a'), match(4, 8192), match(3, 8000), lit('z'), match(5, 6)};
  BitWriter w;
  put_block(w, tokens);
  Bytes before(DECODE_BUFFER_SIZE);
  for (size_t k = 0; k < before.size(); k++) before[k] = static_cast<uint8_t>(k * 5 + 1);
  // Output byte m at distance d reads history[8192 + m - d].
  Bytes expected = {'a', before[1], before[2], before[3], before[4], before[197], before[198], before[199], 'z'};
  for (int k = 0; k < 5; k++) expected.push_back(expected[expected.size() - 6]);

  start(w.bytes(), {}, before.data());
  before.assign(before.size(), 0);  // the history was copied
  Bytes buffer(DECODE_BUFFER_SIZE, 0xEE);
  EXPECT_EQ(decode(*d_, static_cast<unsigned>(expected.size()), buffer.data()), static_cast<int>(expected.size()));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
}

// The bytes do not depend on how the caller cuts its calls, nor on the
// buffer it passes: every call may ask for another count, into a buffer
// that holds anything.  A match before the member is seen whatever call
// it comes in.
TEST_F(Decode, CallsOfAnySizeIntoAnyBufferGiveTheSameBytes) {
  const std::vector<Token> tokens = random_tokens(6000, 23);
  BitWriter w;
  put_block(w, tokens);
  const Bytes expected = expand(tokens);
  for (unsigned step : {1u, 7u, 100u, 4096u, 8190u}) {
    SCOPED_TRACE(step);
    start(w.bytes());
    Bytes out;
    Bytes buffer(DECODE_BUFFER_SIZE);
    for (unsigned k = 0; out.size() < expected.size(); k++) {
      const auto n = static_cast<unsigned>(std::min<size_t>(step + k % 3, expected.size() - out.size()));
      buffer.assign(buffer.size(), static_cast<uint8_t>(k));
      ASSERT_EQ(decode(*d_, n, buffer.data()), static_cast<int>(n));
      out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(decode_used_history(*d_), false);
  }
  // A first call of one byte, then a match two bytes back.
  BitWriter back;
  put_block(back, {lit('a'), lit('b'), match(3, 3)});
  start(back.bytes());
  uint8_t buffer[DECODE_BUFFER_SIZE];
  ASSERT_EQ(decode(*d_, 1, buffer), 1);
  EXPECT_FALSE(decode_used_history(*d_));
  ASSERT_EQ(decode(*d_, 4, buffer), 4);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{'b', 0, 'a', 'b'}));
  EXPECT_TRUE(decode_used_history(*d_));
}

// Fault caught: nothing told a caller that a member's expansion depended on
// the bytes before it, so expanding it elsewhere (another thread, another
// buffer) could give other bytes unnoticed.  Only the first call can reach
// back: a match reaches at most one window.
TEST_F(Decode, TellsWhetherAMatchReachedBeforeTheMember) {
  std::vector<Token> long_run(DECODE_BUFFER_SIZE, lit('x'));
  long_run.push_back(match(3, DECODE_BUFFER_SIZE));
  struct Case {
    const char* what;
    std::vector<Token> tokens;
    bool used;
  } cases[] = {
      {"literals only", {lit('a'), lit('b')}, false},
      {"a match within the member", {lit('a'), match(3, 1), match(5, 4)}, false},
      {"one byte too far back", {lit('a'), match(3, 2)}, true},
      {"a whole window back at the start", {match(4, DECODE_BUFFER_SIZE)}, true},
      {"a window back in the second call", long_run, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BitWriter w;
    put_block(w, c.tokens);
    const size_t size = expand(c.tokens).size();
    EXPECT_EQ(run(w.bytes(), size).size(), size);
    EXPECT_EQ(decode_used_history(*d_), c.used);
  }
}

TEST_F(Decode, SingleSymbolForms) {
  BitWriter w;
  // Block 1: five times 'Z', no bits per symbol.
  w.put(16, 5);                  // block size
  w.put(T_COUNT_BITS, 0);        // t list: single-symbol form ...
  w.put(T_COUNT_BITS, 0);        // ... value 0
  w.put(C_COUNT_BITS, 0);        // c list: single-symbol form ...
  w.put(C_COUNT_BITS, 'Z');      // ... 'Z'
  w.put(P_COUNT_BITS, 0);        // p list: single-symbol form ...
  w.put(P_COUNT_BITS, 0);        // ... class 0
  // Block 2: a literal, then matches whose p code is single-symbol class 1
  // (distance 2, no bits).
  BlockCodes codes;
  codes.c = Lengths(C_SYMBOLS, 0);
  codes.c['x'] = 1;
  codes.c[256 + 2] = 1;          // a match of length 5
  w.put(16, 3);                  // block size
  put_pt_list(w, codes.t, T_COUNT_BITS, true);
  put_c_list(w, codes.c, codes.t);
  w.put(P_COUNT_BITS, 0);        // p list: single-symbol form ...
  w.put(P_COUNT_BITS, 1);        // ... class 1
  w.put(1, 0);                   // 'x'
  w.put(1, 1);                   // match of 5 at distance 2
  w.put(1, 1);                   // match of 5 at distance 2
  EXPECT_EQ(run(w.bytes(), 16), (Bytes{'Z', 'Z', 'Z', 'Z', 'Z', 'x', 'Z', 'x', 'Z', 'x', 'Z', 'x', 'Z', 'x', 'Z', 'x'}));
}

TEST_F(Decode, BlockSizeZeroMeans65536Symbols) {
  BitWriter w;
  for (auto [size, symbol] : {std::pair{0, 'a'}, std::pair{1, 'b'}}) {
    w.put(16, static_cast<uint32_t>(size));  // block size
    w.put(T_COUNT_BITS, 0);                  // t list single-symbol, 0
    w.put(T_COUNT_BITS, 0);
    w.put(C_COUNT_BITS, 0);                  // c list single-symbol
    w.put(C_COUNT_BITS, static_cast<uint32_t>(symbol));
    w.put(P_COUNT_BITS, 0);                  // p list single-symbol, 0
    w.put(P_COUNT_BITS, 0);
  }
  Bytes expected(65536, 'a');
  expected.push_back('b');
  EXPECT_EQ(run(w.bytes(), expected.size()), expected);
}

TEST_F(Decode, CodesLongerThanTheTablesGoThroughTheTree) {
  // Lengths 1, 2, ..., 15, 16, 16 fill the code space; the longest c codes
  // pass the 12-bit table, the longest t and p codes the 8-bit one.
  auto ladder = [](size_t n, const std::vector<int>& symbols) {
    Lengths len(n, 0);
    for (size_t k = 0; k < symbols.size(); k++) len[symbols[k]] = static_cast<uint8_t>(std::min<size_t>(k + 1, symbols.size() - 1));
    return len;
  };
  BlockCodes codes;
  // t: the symbols for lengths 1-16 (3-18) and a zero length (0) on the ladder.
  codes.t = ladder(T_SYMBOLS, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0});
  std::vector<int> c_symbols = {'e', 't', 'a', 'o', 'i', 'n', 's', 'h', 'r', 'd', 'l', 'u', 'c', 'm', 'f'};
  c_symbols.push_back(256);  // match of 3, 16 bits
  c_symbols.push_back(509);  // match of 256, 16 bits
  codes.c = ladder(C_SYMBOLS, c_symbols);
  codes.p = ladder(P_SYMBOLS, {13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
  std::vector<Token> tokens;
  for (int k = 0; k < 300; k++) tokens.push_back(lit(c_symbols[k % 15]));
  for (unsigned d : {1u, 2u, 3u, 5u, 9u, 17u, 33u, 65u, 129u, 257u, 290u, 300u})
    tokens.push_back(match(3, d)), tokens.push_back(match(256, d));
  BitWriter w;
  put_block(w, tokens, codes);
  Bytes expected = expand(tokens);
  EXPECT_EQ(run(w.bytes(), expected.size()), expected);
}

// A length list of zeros passes the check and leaves the table as it was:
// here the c table of the block before, single-symbol 'Q'.
TEST_F(Decode, AllZeroLengthsKeepThePreviousTable) {
  BitWriter w;
  w.put(16, 2);                  // block 1: size 2
  w.put(T_COUNT_BITS, 0);        // t single-symbol 0
  w.put(T_COUNT_BITS, 0);
  w.put(C_COUNT_BITS, 0);        // c single-symbol 'Q'
  w.put(C_COUNT_BITS, 'Q');
  w.put(P_COUNT_BITS, 0);        // p single-symbol 0
  w.put(P_COUNT_BITS, 0);
  w.put(16, 3);                  // block 2: size 3
  w.put(T_COUNT_BITS, 0);        // t single-symbol 0 (a zero length per item)
  w.put(T_COUNT_BITS, 0);
  w.put(C_COUNT_BITS, 4);        // c list of four zero lengths, no bits each
  w.put(P_COUNT_BITS, 0);        // p single-symbol 0
  w.put(P_COUNT_BITS, 0);
  EXPECT_EQ(run(w.bytes(), 5), (Bytes{'Q', 'Q', 'Q', 'Q', 'Q'}));

  uint16_t table[1 << PT_TABLE_BITS];
  for (int k = 0; k < (1 << PT_TABLE_BITS); k++) table[k] = static_cast<uint16_t>(k * 3);
  Lengths zeros(P_SYMBOLS, 0);
  auto links = std::make_unique<decode_internal::NodeLinks>();
  EXPECT_TRUE(decode_internal::make_table(*links, P_SYMBOLS, zeros.data(), PT_TABLE_BITS, table));
  for (int k = 0; k < (1 << PT_TABLE_BITS); k++) ASSERT_EQ(table[k], k * 3);
}

TEST_F(Decode, MakeTableEntriesAndNodes) {
  // Lengths 2, 1, 3, 3 (codes 10, 0, 110, 111) in an 8-bit table.
  Lengths len = {2, 1, 3, 3};
  uint16_t table[256];
  auto links = std::make_unique<decode_internal::NodeLinks>();
  ASSERT_TRUE(decode_internal::make_table(*links, 4, len.data(), 8, table));
  for (int k = 0; k < 256; k++) {
    SCOPED_TRACE(k);
    int expected = k < 128 ? 1 : k < 192 ? 0 : k < 224 ? 2 : 3;
    EXPECT_EQ(table[k], expected);
  }
  // Two codes of 9 bits share the last slot through node 4 (the first node
  // number is the alphabet size): left for a 0 bit, right for a 1.
  Lengths deep = {1, 2, 3, 4, 5, 6, 7, 8, 9, 9};
  ASSERT_TRUE(decode_internal::make_table(*links, 10, deep.data(), 8, table));
  EXPECT_EQ(table[254], 7);
  EXPECT_EQ(table[255], 10);
  EXPECT_EQ(links->left[10], 8);
  EXPECT_EQ(links->right[10], 9);
  // A code that does not fill the code space is refused.
  Lengths short_of = {1, 2, 3};
  EXPECT_FALSE(decode_internal::make_table(*links, 3, short_of.data(), 8, table));
}

// ---- Refused input --------------------------------------------------------------------------------

struct BadCase {
  const char* fault;
  std::function<void(BitWriter&)> stream;
};

TEST_F(Decode, RefusesBadTables) {
  const BadCase cases[] = {
      {"t count above 19", [](BitWriter& w) {
         w.put(16, 1);            // block size
         w.put(T_COUNT_BITS, 20); // t count
       }},
      {"p count above 14", [](BitWriter& w) {
         w.put(16, 1);
         w.put(T_COUNT_BITS, 0);  // t single-symbol 0
         w.put(T_COUNT_BITS, 0);
         w.put(C_COUNT_BITS, 0);  // c single-symbol 'a'
         w.put(C_COUNT_BITS, 'a');
         w.put(P_COUNT_BITS, 15); // p count
       }},
      {"unary t length of 17", [](BitWriter& w) {
         w.put(16, 1);
         w.put(T_COUNT_BITS, 4);
         w.put(14, 0x3FFE);       // 13 ones and a zero: length 17
       }},
      {"unary p length of 17", [](BitWriter& w) {
         w.put(16, 1);
         w.put(T_COUNT_BITS, 0);
         w.put(T_COUNT_BITS, 0);
         w.put(C_COUNT_BITS, 0);
         w.put(C_COUNT_BITS, 'a');
         w.put(P_COUNT_BITS, 2);
         w.put(16, 0xFFFF);       // all ones
       }},
      {"c count above 510", [](BitWriter& w) {
         w.put(16, 1);
         w.put(T_COUNT_BITS, 0);
         w.put(T_COUNT_BITS, 0);
         w.put(C_COUNT_BITS, 511);
       }},
      {"zero run past entry 509", [](BitWriter& w) {
         w.put(16, 1);
         put_pt_list(w, {0, 0, 1, 1}, T_COUNT_BITS, true);  // t2 -> 0, t3 -> 1
         w.put(C_COUNT_BITS, 510);
         w.put(1, 1);             // t3: length 1 for symbol 0
         w.put(1, 0);             // t2 ...
         w.put(C_COUNT_BITS, 490);// ... 510 zeros from entry 1: one too many
       }},
      {"over-full code, twice the code space", [](BitWriter& w) {
         w.put(16, 1);
         put_pt_list(w, {1, 1, 1, 1}, T_COUNT_BITS, true);
       }},
      {"one code of length 1 alone", [](BitWriter& w) {
         w.put(16, 1);
         put_pt_list(w, {0, 1}, T_COUNT_BITS, true);
       }},
      {"t single-symbol value 19", [](BitWriter& w) {
         w.put(16, 1);
         w.put(T_COUNT_BITS, 0);
         w.put(T_COUNT_BITS, 19);
         w.put(C_COUNT_BITS, 3);  // a c list read in t symbols
       }},
      {"c single-symbol value 510", [](BitWriter& w) {
         w.put(16, 1);
         w.put(T_COUNT_BITS, 0);
         w.put(T_COUNT_BITS, 0);
         w.put(C_COUNT_BITS, 0);
         w.put(C_COUNT_BITS, 510);
         w.put(P_COUNT_BITS, 0);
         w.put(P_COUNT_BITS, 0);
       }},
      {"p single-symbol value 14 used by a match", [](BitWriter& w) {
         w.put(16, 1);
         w.put(T_COUNT_BITS, 0);
         w.put(T_COUNT_BITS, 0);
         w.put(C_COUNT_BITS, 0);
         w.put(C_COUNT_BITS, 300); // every symbol a match
         w.put(P_COUNT_BITS, 0);
         w.put(P_COUNT_BITS, 14);
       }},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.fault);
    BitWriter w;
    c.stream(w);
    run(w.bytes(), 100);
    EXPECT_TRUE(damaged_);
    // And so does every later call for the member.
    uint8_t buffer[DECODE_BUFFER_SIZE] = {};
    EXPECT_EQ(decode(*d_, DECODE_BUFFER_SIZE, buffer), DECODE_DAMAGED);
  }
}

TEST_F(Decode, RefusesACountOfZero) {
  const Bytes stream = {0x00, 0x02, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x40};
  start(stream);
  uint8_t buffer[DECODE_BUFFER_SIZE] = {};
  EXPECT_EQ(decode(*d_, 0, buffer), DECODE_DAMAGED);
}

// A single-symbol p value outside the alphabet is never looked at by a
// block without matches.
TEST_F(Decode, UnusedBadPValueIsAccepted) {
  BitWriter w;
  w.put(16, 2);
  w.put(T_COUNT_BITS, 0);
  w.put(T_COUNT_BITS, 0);
  w.put(C_COUNT_BITS, 0);
  w.put(C_COUNT_BITS, 'k');
  w.put(P_COUNT_BITS, 0);        // p single-symbol ...
  w.put(P_COUNT_BITS, 15);       // ... outside the alphabet
  EXPECT_EQ(run(w.bytes(), 2), (Bytes{'k', 'k'}));
}

// ---- Streams written by jlha -------------------------------------------------------------------------

TEST_F(Decode, StreamsWrittenByJlha) {
  if (!testing_support::have_program("jlha")) GTEST_SKIP() << "jlha not installed";
  testing_support::TempDir dir;
  std::vector<std::pair<std::string, Bytes>> files;
  std::string text;
  for (int k = 0; k < 3000; k++) text += "Line " + std::to_string(k * 7919 % 1000) + " of the quick brown fox.\n";
  files.push_back({"text.txt", Bytes(text.begin(), text.end())});
  files.push_back({"zeros.bin", Bytes(70000, 0)});
  Bytes mixed;
  std::mt19937 rng(5);
  for (int k = 0; k < 60000; k++) mixed.push_back(static_cast<uint8_t>(rng() % 4 == 0 ? rng() : k % 17));
  files.push_back({"mixed.bin", mixed});
  for (const char* path : {"/usr/bin/ls", "/usr/include/stdio.h"}) {
    try {
      files.push_back({std::string(path).substr(std::string(path).rfind('/') + 1), testing_support::read_file(path)});
    } catch (...) {
    }
  }
  std::vector<std::string> args = {"jlha", "a1q", "t.lzh"};
  for (auto& [name, bytes] : files) {
    testing_support::write_file(dir / name, bytes);
    args.push_back(name);
  }
  auto r = testing_support::run_program(dir.path(), args);
  ASSERT_EQ(r.status, 0) << r.out;
  auto members = testing_support::parse_archive(testing_support::read_file(dir / "t.lzh"));
  ASSERT_EQ(members.size(), files.size());
  int compressed = 0;
  for (size_t k = 0; k < members.size(); k++) {
    const testing_support::ParsedMember& m = members[k];
    SCOPED_TRACE(m.name + " " + m.method);
    EXPECT_EQ(m.level, 1) << "level";
    ASSERT_EQ(m.name, files[k].first);
    if (m.method != "-lh5-") continue;
    compressed++;
    Bytes out = run(m.data, m.origsize);
    EXPECT_EQ(out, files[k].second);
    EXPECT_EQ(testing_support::slow_crc16(out), m.crc);
  }
  EXPECT_GE(compressed, 3);
}

}  // namespace
