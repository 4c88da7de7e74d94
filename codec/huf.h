// The block encoder: literals and matches into "-lh5-" blocks, for the
// encoder and its tests.
#pragma once

#include <bit>
#include <cstdint>

#include "codec/common.h"
#include "codec/maketree.h"

// Symbol buffer size: blocks are cut when a group of eight symbols might
// not fit any more.
inline constexpr unsigned HUF_BUFFER_SIZE = 16384;
// A flag byte and eight 3-byte matches need 25 bytes: a group starts only
// below bufsiz - 24.
inline constexpr unsigned HUF_GROUP_RESERVE = 24;

// What the block encoder works on: the output and its ceiling, the bit
// writer's pending byte, the symbol buffer with the counts of the block
// being gathered, and the block's codes.
struct HufEncoder {
  // ---- Output.
  ByteSink sink;
  uint32_t compsize = 0;     // bytes written so far
  uint32_t origsize = 0;     // input read so far: the ceiling of compsize
  bool unpackable = false;   // a byte was refused: the member is void
  // ---- Bit writer, between blocks: the pending byte, its used bits at
  // the top of subbitbuf, `bitcount` positions still free (1 to 8).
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
// Prepares one member written to `out`; compsize, origsize and unpackable
// start at 0.
void huf_encode_start(HufEncoder& h, const ByteSink& out);
// Hands n bytes to the member's output.
void huf_write(HufEncoder& h, const uint8_t* p, size_t n);
// Starts a new group, first writing a block when the buffer might not
// hold a whole one.  Returns false when that block made the member void.
bool huf_new_group(HufEncoder& h);
// Stores symbols of a member that is not void: a literal (c < 256, p = 0)
// or a match (c = length + 253, p = distance - 1).  The buffer's write
// position is held here while a run of symbols is stored (every byte
// stored into the buffer could otherwise change it, as far as the compiler
// knows, and would have it read back), and given back to the encoder by
// release(), which must come before anything else uses the encoder.
class SymbolRun {
 public:
  explicit SymbolRun(HufEncoder& h)
      : h_(h), buf_(h.buf), full_(h.bufsiz - HUF_GROUP_RESERVE), pos_(h.output_pos), mask_(h.output_mask), cpos_(h.cpos) {}
  SymbolRun(const SymbolRun&) = delete;
  SymbolRun& operator=(const SymbolRun&) = delete;

  // Returns false when the member turned void instead (a block written
  // to make room reached the ceiling): the symbol is dropped.
  bool put(unsigned c, unsigned p) {
    if ((mask_ >>= 1) == 0 && !new_group()) return false;
    uint8_t* const b = buf_ + pos_;
    b[0] = static_cast<uint8_t>(c);
    h_.c_freq[c]++;
    if (c >= 256) {
      buf_[cpos_] = static_cast<uint8_t>(buf_[cpos_] | mask_);
      b[1] = static_cast<uint8_t>(p >> 8);
      b[2] = static_cast<uint8_t>(p);
      pos_ += 3;
      h_.p_freq[std::bit_width(p)]++;
    } else {
      pos_ += 1;
    }
    return true;
  }
  void release() {
    h_.output_pos = pos_;
    h_.output_mask = mask_;
    h_.cpos = cpos_;
  }

 private:
  // As huf_new_group(), which it calls only when a block is to be written.
  bool new_group() {
    if (pos_ < full_) {
      mask_ = 0x80;
      cpos_ = pos_++;
      buf_[cpos_] = 0;
      return true;
    }
    release();
    const bool ok = huf_new_group(h_);
    pos_ = h_.output_pos;
    mask_ = h_.output_mask;
    cpos_ = h_.cpos;
    return ok;
  }

  HufEncoder& h_;
  uint8_t* const buf_;
  const unsigned full_;  // a group starting here would not fit
  unsigned pos_;
  unsigned mask_;
  unsigned cpos_;
};
// One symbol on its own.
inline void output_symbol(HufEncoder& s, unsigned c, unsigned p) {
  SymbolRun run(s);
  run.put(c, p);
  run.release();
}
// Writes the last block and completes the last byte unless unpackable.
void huf_encode_end(HufEncoder& h);

// ---- Bit writer ---------------------------------------------------------------
// The block encoder's own writer, on its own: bits are packed most
// significant first.  A byte is written only while compsize < origsize;
// otherwise unpackable is set and nothing is written.
void init_putbits(HufEncoder& h);
void putbits(HufEncoder& h, int n, unsigned x);  // n from 0 to 16, x < 2^n
