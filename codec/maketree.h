// Huffman code construction, for the block encoder and its tests.
#pragma once

#include <cstdint>

#include "codec/common.h"

// What one code construction works on: the heap, the depth tally and the
// tree's node links (internal nodes numbered from the alphabet size up).
struct TreeBuilder {
  int n = 0;                   // alphabet size of the current call
  int heapsize = 0;
  uint8_t* len = nullptr;      // the caller's length array
  uint16_t* sortptr = nullptr; // cursor into the leaf order
  // 1-based, one slot per symbol and one behind them: a node's weight in
  // the high half, the node in the low one.
  uint32_t heap[C_SYMBOLS + 2];
  uint16_t len_cnt[CODE_LEN_MAX + 1];
  uint16_t depth[C_SYMBOLS];   // of the internal node n + i
  uint16_t left[NODE_LINKS];
  uint16_t right[NODE_LINKS];
  Progress progress;  // takes the "17"s
};

// Builds canonical codes of at most 16 bits for the n symbols whose counts
// are freq[0 .. n-1]; freq needs room for 2n - 1 entries (the weights of
// the internal nodes go behind the symbols).  Writes len[0 .. n-1] and
// code[0 .. n-1].  Returns the root (n or more) when at least two symbols
// occur; otherwise the one symbol that occurs, or 0, with all lengths 0.
// Shows "17" through tb.progress for every step that shortens a code
// deeper than 16 bits.
int make_tree(TreeBuilder& tb, int n, uint16_t* freq, uint8_t* len, uint16_t* code);
