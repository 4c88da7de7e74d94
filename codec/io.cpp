// CRC-16 and the CRC-keeping block transfers.
//
// The CRC is CRC-16/ARC: polynomial x^16 + x^15 + x^2 + 1, reflected
// (0xA001), bits taken least significant first, no final inversion.  The
// slow bitwise form of one byte b is
//     crc ^= b; repeat 8 times: crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
// which the table folds into one lookup per byte.
#include "codec/io.h"

#include "host/host.h"

FILE* arcfile = nullptr;
FILE* outfile = nullptr;
FILE* infile = nullptr;
uint32_t compsize = 0;
uint32_t origsize = 0;
uint16_t crc = 0;
uint16_t unpackable = 0;
uint16_t crctable[256];
uint16_t left[NODE_LINKS];
uint16_t right[NODE_LINKS];

void make_crctable() {
  for (unsigned i = 0; i < 256; i++) {
    unsigned r = i;
    for (int k = 0; k < 8; k++) r = (r & 1) ? (r >> 1) ^ 0xA001u : r >> 1;
    crctable[i] = static_cast<uint16_t>(r);
  }
}

void update_crc(const uint8_t* p, size_t n) {
  unsigned c = crc;
  for (size_t i = 0; i < n; i++) c = crctable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  crc = static_cast<uint16_t>(c);
}

int fread_crc(uint8_t* p, int n, FILE* f) {
  size_t got = std::fread(p, 1, static_cast<size_t>(n), f);
  origsize += static_cast<uint32_t>(got);
  update_crc(p, got);
  return static_cast<int>(got);
}

void fwrite_crc(const uint8_t* p, int n, FILE* f) {
  if (std::fwrite(p, 1, static_cast<size_t>(n), f) < static_cast<size_t>(n)) error("Unable to write");
  update_crc(p, static_cast<size_t>(n));
}
