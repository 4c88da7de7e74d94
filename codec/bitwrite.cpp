// Bit writer: fills bytes most significant bit first and hands each
// complete byte to outfile while the output stays below the input read so
// far.
//
// State between calls: `subbitbuf` holds the pending byte, its used bits at
// the top (bit 7 first), and `bitcount` the number of positions still free
// in it (1 to 8; 8 means nothing is pending).  A call completes at most two
// bytes.  Each completed byte is checked against the ceiling on its own:
// compsize < origsize, where origsize is the input read so far, so a stream
// may end exactly as long as its input.  A refused byte sets `unpackable`
// and is dropped, and so is everything after it, because compsize stays at
// the ceiling while the encoder finishes its step.
//
// Complete bytes go straight into the stdio buffer of outfile (without
// taking its lock per byte), so nothing is held back here: when the encoder
// returns, every byte it produced belongs to outfile.
#include <cassert>

#include "codec/encode_internal.h"
#include "codec/io.h"

namespace {
BitWriterState bw{0, 8};

inline void put_byte(unsigned b) {
  if (compsize < origsize) {
    putc_unlocked(static_cast<int>(b & 0xFF), outfile);
    compsize++;
  } else {
    unpackable = 1;
  }
}
}  // namespace

BitWriterState& bit_writer_state() { return bw; }

void init_putbits() {
  bw.bitcount = 8;
  bw.subbitbuf = 0;
}

void putbits(int n, unsigned x) {
  assert(n >= 0 && n <= 16 && (x >> n) == 0);
  if (n < bw.bitcount) {
    bw.bitcount -= n;
    bw.subbitbuf |= x << bw.bitcount;
    return;
  }
  n -= bw.bitcount;
  put_byte(bw.subbitbuf | (x >> n));
  if (n < 8) {
    bw.bitcount = 8 - n;
    bw.subbitbuf = (x << bw.bitcount) & 0xFF;
    return;
  }
  put_byte(x >> (n - 8));
  bw.bitcount = 16 - n;
  bw.subbitbuf = (x << bw.bitcount) & 0xFF;
}
