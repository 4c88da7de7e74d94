// Huffman code construction: exact lengths and codes for the worked
// examples (they pin the heap order and its tie-breaks), the degenerate
// alphabets, and the 16-bit limit on skewed counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codec/common.h"
#include "tests/support/codec.h"

namespace {

struct TreeResult {
  int root = -1;
  std::vector<int> len;
  std::vector<unsigned> code;
  std::string printed;  // standard output during the call
  unsigned root_weight = 0;
};

TreeResult build(const std::vector<unsigned>& counts) {
  const int n = static_cast<int>(counts.size());
  std::vector<uint16_t> freq(2 * n - 1, 0);
  for (int i = 0; i < n; i++) freq[i] = static_cast<uint16_t>(counts[i]);
  std::vector<uint8_t> len(n, 0xEE);
  std::vector<uint16_t> code(n, 0xEEEE);
  TreeResult r;
  std::string shown;
  r.root = testing_support::make_tree_shown(n, freq.data(), len.data(), code.data(), &shown);
  r.printed = shown;
  r.len.assign(len.begin(), len.end());
  r.code.assign(code.begin(), code.end());
  if (r.root >= n) r.root_weight = freq[r.root];
  return r;
}

struct Example {
  const char* what;
  std::vector<unsigned> counts;
  std::vector<int> len;
  std::vector<unsigned> code;  // only for the symbols that occur
  const char* printed;
};

TEST(HuffmanTree, WorkedExamplesGiveExactLengthsAndCodes) {
  std::vector<unsigned> fib = {1, 1};
  while (fib.size() < 18) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  ASSERT_EQ(fib.back(), 2584u);
  const Example examples[] = {
      // Leaf order 0, 4, 1, 3, 2: equal counts leave the heap in this order.
      {"five equal", {1, 1, 1, 1, 1}, {3, 2, 2, 2, 3}, {0b110, 0b00, 0b01, 0b10, 0b111}, ""},
      {"four", {3, 1, 2, 1}, {1, 3, 2, 3}, {0b0, 0b110, 0b10, 0b111}, ""},
      {"two", {0, 9, 0, 1}, {0, 1, 0, 1}, {0, 0, 0, 1}, ""},
      // A 17-deep tree: one correction step, one "17".
      {"fibonacci", fib, {16, 16, 16, 16, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {}, "17"},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.what);
    const TreeResult r = build(e.counts);
    const int n = static_cast<int>(e.counts.size());
    EXPECT_GE(r.root, n);
    EXPECT_EQ(r.len, e.len);
    unsigned sum = 0;
    for (unsigned c : e.counts) sum += c;
    EXPECT_EQ(r.root_weight, sum);
    for (size_t i = 0; i < e.code.size(); i++) {
      if (e.counts[i] != 0) {
        EXPECT_EQ(r.code[i], e.code[i]) << "symbol " << i;
      }
    }
    EXPECT_EQ(r.printed, e.printed);
  }
}

TEST(HuffmanTree, FibonacciCodesAreCanonical) {
  std::vector<unsigned> fib = {1, 1};
  while (fib.size() < 18) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  const TreeResult r = build(fib);
  // Lengths 16 (four times), then 14 down to 1: the first code of length
  // d + 1 is (first code of length d + count of length d) * 2, and symbols
  // of one length take consecutive codes in symbol order.
  const std::vector<unsigned> expected = {0xFFFC, 0xFFFD, 0xFFFE, 0xFFFF, 0x3FFE, 0x1FFE, 0x0FFE, 0x07FE, 0x03FE,
                                          0x01FE, 0x00FE, 0x007E, 0x003E, 0x001E, 0x000E, 0x0006, 0x0002, 0x0000};
  EXPECT_EQ(r.code, expected);
}

TEST(HuffmanTree, FewerThanTwoSymbolsGiveNoTree) {
  struct Case {
    const char* what;
    std::vector<unsigned> counts;
    int root;
  } cases[] = {
      {"none", std::vector<unsigned>(19, 0), 0},
      {"one in the middle", {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0}, 7},
      {"one at the end", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TreeResult r = build(c.counts);
    EXPECT_EQ(r.root, c.root);
    EXPECT_EQ(r.len, std::vector<int>(c.counts.size(), 0));
    EXPECT_EQ(r.code[c.root], 0u);
    EXPECT_EQ(r.printed, "");
  }
}

// Any counts: the lengths fill the code space exactly, stay within 16 bits,
// follow the counts (a rarer symbol never gets a shorter code), and every
// symbol that occurs gets a code.
TEST(HuffmanTree, LengthsFormACompleteLimitedCodeForAnyCounts) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 60; round++) {
    const int n = round % 3 == 0 ? C_SYMBOLS : round % 3 == 1 ? T_SYMBOLS : P_SYMBOLS;
    std::vector<unsigned> counts(n, 0);
    switch (round % 4) {
      case 0:  // uniform small counts, many zeros
        for (auto& c : counts) c = rng() % 3 == 0 ? 0 : 1 + rng() % 50;
        break;
      case 1:  // geometric: deep trees that need the length limit
        for (int i = 0; i < n; i++) counts[i] = 1u << std::min(i % 24, 13);
        break;
      case 2:  // one symbol dominating a block of 14544
        for (auto& c : counts) c = 1;
        counts[rng() % n] = 14544 - n;
        break;
      default:  // sparse
        counts[rng() % n] = 1 + rng() % 1000;
        counts[rng() % n] += 1 + rng() % 1000;
        counts[rng() % n] += 1;
        break;
    }
    SCOPED_TRACE("round " + std::to_string(round));
    int used = 0;
    for (unsigned c : counts) used += c != 0;
    const TreeResult r = build(counts);
    if (used < 2) continue;
    uint64_t kraft = 0;
    for (int i = 0; i < n; i++) {
      ASSERT_LE(r.len[i], CODE_LEN_MAX);
      ASSERT_EQ(r.len[i] == 0, counts[i] == 0) << "symbol " << i;
      if (r.len[i] != 0) kraft += uint64_t{1} << (CODE_LEN_MAX - r.len[i]);
    }
    EXPECT_EQ(kraft, uint64_t{1} << CODE_LEN_MAX);
    for (int i = 0; i < n; i++) {
      for (int j = 0; j < n; j++) {
        if (counts[i] != 0 && counts[j] != 0 && counts[i] < counts[j]) {
          ASSERT_GE(r.len[i], r.len[j]) << i << " vs " << j;
        }
      }
    }
  }
}

}  // namespace
