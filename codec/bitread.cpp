// Bit reader: the next 16 bits of the compressed stream in bitbuf.
#include "codec/io.h"

uint16_t bitbuf = 0;

namespace {
unsigned subbitbuf = 0;  // the byte fetched last
int bitcount = 0;        // its bits not yet moved into bitbuf (0 to 8)
}  // namespace

void fillbuf(int n) {
  unsigned b = static_cast<unsigned>(bitbuf) << n;
  while (n > bitcount) {
    n -= bitcount;
    b |= subbitbuf << n;
    if (compsize != 0) {
      compsize--;
      int ch = std::getc(arcfile);
      subbitbuf = ch == EOF ? 0xFFu : static_cast<unsigned>(ch);
    } else {
      subbitbuf = 0;
    }
    bitcount = 8;
  }
  bitcount -= n;
  b |= subbitbuf >> bitcount;
  bitbuf = static_cast<uint16_t>(b);
}

unsigned getbits(int n) {
  unsigned x = static_cast<unsigned>(bitbuf) >> (16 - n);
  if (n == 0) x = 0;
  fillbuf(n);
  return x;
}

void init_getbits() {
  bitbuf = 0;
  subbitbuf = 0;
  bitcount = 0;
  fillbuf(16);
}
