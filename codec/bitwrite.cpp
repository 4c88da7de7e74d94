// Bit writer: fills bytes most significant bit first and hands each
// complete byte to the output while the output stays below the input read so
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
// Complete bytes go straight to the output, so nothing is held back here:
// when the encoder returns, every byte it produced belongs to the output.
#include <cassert>

#include "codec/huf.h"

namespace {
inline void put_byte(HufEncoder& h, unsigned b) {
  if (h.compsize < h.origsize) {
    const auto byte = static_cast<uint8_t>(b);
    huf_write(h, &byte, 1);
    h.compsize++;
  } else {
    h.unpackable = true;
  }
}
}  // namespace

void init_putbits(HufEncoder& h) {
  h.bitcount = 8;
  h.subbitbuf = 0;
}

void putbits(HufEncoder& h, int n, unsigned x) {
  assert(n >= 0 && n <= 16 && (x >> n) == 0);
  if (n < h.bitcount) {
    h.bitcount -= n;
    h.subbitbuf |= x << h.bitcount;
    return;
  }
  n -= h.bitcount;
  put_byte(h, h.subbitbuf | (x >> n));
  if (n < 8) {
    h.bitcount = 8 - n;
    h.subbitbuf = (x << h.bitcount) & 0xFF;
    return;
  }
  put_byte(h, x >> (n - 8));
  h.bitcount = 16 - n;
  h.subbitbuf = (x << h.bitcount) & 0xFF;
}
