// Inner entry points of the "-lh5-" encoder, for the encoder's own modules
// and its tests only.
#pragma once

#include <cstdint>

// ---- Huffman code construction (maketree.cpp) -------------------------------
// Builds canonical codes of at most 16 bits for the n symbols whose counts
// are freq[0 .. n-1]; freq needs room for 2n - 1 entries (the weights of
// the internal nodes go behind the symbols).  Writes len[0 .. n-1] and
// code[0 .. n-1].  Returns the root (n or more) when at least two symbols
// occur; otherwise the one symbol that occurs, or 0, with all lengths 0.
// Prints "17" on standard output for every step that shortens a code
// deeper than 16 bits.
int make_tree(int n, uint16_t* freq, uint8_t* len, uint16_t* code);

// ---- Block encoder (huf.cpp) ---------------------------------------------------
// Symbol buffer size: blocks are cut when a group of eight symbols might
// not fit any more.
inline constexpr unsigned HUF_BUFFER_SIZE = 16384;
// Prepares one member (allocates the symbol buffer on first use).
void huf_encode_start();
// One symbol: a literal (c < 256, p = 0) or a match (c = length + 253,
// p = distance - 1).
void output(unsigned c, unsigned p);
// Writes the last block and completes the last byte unless unpackable.
void huf_encode_end();
// The size of the symbol buffer in use (0 before the first member).
unsigned huf_buffer_size();

// ---- Bit writer state (bitwrite.cpp) -------------------------------------------------
// The pending byte of the bit writer (its used bits at the top of
// `subbitbuf`, `bitcount` positions still free, 1 to 8), so that the block
// encoder can run its own wider writer over a block and hand the state back.
struct BitWriterState {
  unsigned subbitbuf;
  int bitcount;
};
BitWriterState& bit_writer_state();

// ---- Match finder (encode.cpp) -----------------------------------------------------
// When set, sees every symbol the match finder hands to `output`, just
// before it is handed on.
extern void (*encode_token_observer)(unsigned c, unsigned p);
