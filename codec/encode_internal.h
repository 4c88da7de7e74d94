// Inner entry points of the "-lh5-" encoder, for the encoder's own modules
// and its tests only.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "codec/io.h"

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

// The symbol buffer and the counts of the block being gathered, so that
// the match finder can store symbols without a call per symbol.  Symbols
// go in groups of eight behind a flag byte (bit 7 first) that marks the
// matches; a literal takes one byte, a match three (length - 3, then the
// position value high byte first).
struct HufSymbols {
  uint8_t* buf = nullptr;
  unsigned bufsiz = 0;
  unsigned output_pos = 0;   // next free byte in buf
  unsigned output_mask = 0;  // flag bit of the next symbol; 0 at a group's end
  unsigned cpos = 0;         // the current flag byte
  uint16_t c_freq[2 * C_SYMBOLS - 1];
  uint16_t p_freq[2 * P_SYMBOLS - 1];
};
extern HufSymbols huf_symbols;
// Starts a new group, first writing a block when the buffer might not
// hold a whole one.  Returns false when that block made the member void.
bool huf_new_group();

// `output` for a member that is not void.
inline void output_symbol(unsigned c, unsigned p) {
  HufSymbols& s = huf_symbols;
  if ((s.output_mask >>= 1) == 0 && !huf_new_group()) return;
  uint8_t* const b = s.buf + s.output_pos;
  b[0] = static_cast<uint8_t>(c);
  s.c_freq[c]++;
  if (c >= 256) {
    s.buf[s.cpos] = static_cast<uint8_t>(s.buf[s.cpos] | s.output_mask);
    b[1] = static_cast<uint8_t>(p >> 8);
    b[2] = static_cast<uint8_t>(p);
    s.output_pos += 3;
    s.p_freq[std::bit_width(p)]++;
  } else {
    s.output_pos += 1;
  }
}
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

// ---- Parsing (encode.cpp) -----------------------------------------------------
// When set, sees every symbol the parser hands to `output`, just before it
// is handed on.
extern void (*encode_token_observer)(unsigned c, unsigned p);
// Test seam: how encode() splits a member for the match finder.  `chunk`
// fixes the positions per chunk (0: chosen from the file's size; others are
// kept between 8192 and 32768); `threads` false keeps the search on the
// calling thread, chunk after chunk.  The output is the same either way.
void set_encode_split(size_t chunk, bool threads);
