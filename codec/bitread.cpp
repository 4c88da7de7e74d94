// The byte-wise bit reader over arcfile.
//
// bitbuf always holds the next 16 bits of the compressed stream, the next
// bit in bit 15.  Behind it, subbitbuf holds the byte fetched last, of
// which the low `bitcount` bits (0 to 8) have not yet moved into bitbuf.
// fillbuf(n) shifts n bits out of the top and pulls n new ones in at the
// bottom, fetching whole bytes as it runs short.  So the reader keeps at
// most 16 bits (two bytes, rounded up) ahead of what was consumed.
//
// A byte is fetched only while compsize, the count of compressed bytes
// not yet fetched, is not 0; a fetch at the physical end of the file
// yields 0xFF.  Once compsize is used up the stream goes on as zero bits
// and nothing more is read, so the reader never passes the member's data.
//
// The decoder reads the same stream through a faster word-wide reader of
// its own with the same results (decode.cpp); this one serves everything
// else that reads bits.
#include "codec/io.h"

uint16_t bitbuf = 0;

namespace {
unsigned subbitbuf = 0;  // the byte fetched last
int bitcount = 0;        // its bits not yet moved into bitbuf (0 to 8)

unsigned fetch_byte() {
  if (compsize == 0) return 0;
  compsize--;
  int ch = std::getc(arcfile);
  return ch == EOF ? 0xFFu : static_cast<unsigned>(ch);
}
}  // namespace

void fillbuf(int n) {
  // Wider than bitbuf, so a shift by 16 leaves 0 once truncated.
  unsigned b = static_cast<unsigned>(bitbuf) << n;
  while (n > bitcount) {
    n -= bitcount;
    b |= subbitbuf << n;
    subbitbuf = fetch_byte();
    bitcount = 8;
  }
  bitcount -= n;
  b |= subbitbuf >> bitcount;
  bitbuf = static_cast<uint16_t>(b);
}

unsigned getbits(int n) {
  unsigned x = n == 0 ? 0 : static_cast<unsigned>(bitbuf) >> (16 - n);
  fillbuf(n);
  return x;
}

void init_getbits() {
  bitbuf = 0;
  subbitbuf = 0;
  bitcount = 0;
  fillbuf(16);
}
