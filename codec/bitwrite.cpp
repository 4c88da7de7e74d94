// Bit writer: fills bytes most significant bit first and hands each
// complete byte to outfile while the output stays below the input read so
// far.
#include "codec/io.h"

namespace {
unsigned subbitbuf = 0;  // the pending byte, filled from bit 7 down
int bitcount = 8;        // free bit positions in it (1 to 8)

void put_byte(unsigned b) {
  if (compsize < origsize) {
    std::putc(static_cast<int>(b & 0xFF), outfile);
    compsize++;
  } else {
    unpackable = 1;
  }
}
}  // namespace

void init_putbits() {
  bitcount = 8;
  subbitbuf = 0;
}

void putbits(int n, unsigned x) {
  if (n < bitcount) {
    bitcount -= n;
    subbitbuf |= x << bitcount;
    return;
  }
  put_byte(subbitbuf | (x >> (n - bitcount)));
  n -= bitcount;
  if (n < 8) {
    bitcount = 8 - n;
    subbitbuf = (x << bitcount) & 0xFF;
    return;
  }
  put_byte(x >> (n - 8));
  bitcount = 16 - n;
  subbitbuf = (x << bitcount) & 0xFF;
}
