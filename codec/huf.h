// The block encoder: literals and matches into "-lh5-" blocks, for the
// encoder and its tests.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>

#include "codec/common.h"
#include "codec/maketree.h"

// Symbol buffer size: blocks are cut when a group of eight symbols might
// not fit any more.
inline constexpr unsigned HUF_BUFFER_SIZE = 16384;

// What the block encoder works on: the output and its ceiling, the bit
// writer's pending byte, the symbol buffer with the counts of the block
// being gathered, and the block's codes.
struct HufEncoder {
  // ---- Output.
  FILE* outfile = nullptr;
  // When set, the bytes go here instead of outfile.
  void (*sink)(void* user, const uint8_t* p, size_t n) = nullptr;
  void* sink_user = nullptr;
  uint32_t compsize = 0;     // bytes written so far
  uint32_t origsize = 0;     // input read so far: the ceiling of compsize
  bool unpackable = false;   // a byte was refused: the member is void
  // ---- Bit writer: the pending byte, its used bits at the top of
  // subbitbuf, `bitcount` positions still free (1 to 8).
  unsigned subbitbuf = 0;
  int bitcount = 8;
  // ---- Symbols, in groups of eight behind a flag byte (bit 7 first) that
  // marks the matches; a literal takes one byte, a match three (length -
  // 3, then the position value high byte first).
  uint8_t* buf = nullptr;
  unsigned bufsiz = 0;
  unsigned output_pos = 0;   // next free byte in buf
  unsigned output_mask = 0;  // flag bit of the next symbol; 0 at a group's end
  unsigned cpos = 0;         // the current flag byte
  uint16_t c_freq[2 * C_SYMBOLS - 1];
  uint16_t p_freq[2 * P_SYMBOLS - 1];
  // ---- The block's codes.
  uint16_t t_freq[2 * T_SYMBOLS - 1];
  uint8_t c_len[C_SYMBOLS];
  uint16_t c_code[C_SYMBOLS];
  uint8_t pt_len[T_SYMBOLS];
  uint16_t pt_code[T_SYMBOLS];
  TreeBuilder tree;
};

// Allocates the symbol buffer (smaller when memory is short); false when
// not even a small one can be had.
bool huf_allocate(HufEncoder& h);
void huf_free(HufEncoder& h);
// Prepares one member written to `out` (or the sink when one is set);
// compsize, origsize and unpackable start at 0.
void huf_encode_start(HufEncoder& h, FILE* out);
// Hands n bytes to the member's output.
void huf_write(HufEncoder& h, const uint8_t* p, size_t n);
// Starts a new group, first writing a block when the buffer might not
// hold a whole one.  Returns false when that block made the member void.
bool huf_new_group(HufEncoder& h);
// One symbol of a member that is not void: a literal (c < 256, p = 0) or a
// match (c = length + 253, p = distance - 1).
inline void output_symbol(HufEncoder& s, unsigned c, unsigned p) {
  if ((s.output_mask >>= 1) == 0 && !huf_new_group(s)) return;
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
void huf_encode_end(HufEncoder& h);

// ---- Bit writer (bitwrite.cpp) ----------------------------------------------
// Bits are packed most significant first.  A byte is written only while
// compsize < origsize; otherwise unpackable is set and nothing is written.
void init_putbits(HufEncoder& h);
void putbits(HufEncoder& h, int n, unsigned x);  // n from 0 to 16, x < 2^n
