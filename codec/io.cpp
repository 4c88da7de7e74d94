// CRC-16 and the CRC-keeping block transfers.
//
// The CRC is CRC-16/ARC: polynomial x^16 + x^15 + x^2 + 1, reflected
// (0xA001), bits taken least significant first, no final inversion.  The
// slow bitwise form of one byte b is
//     crc ^= b; repeat 8 times: crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
// which the table folds into one lookup per byte.
//
// Long runs go eight bytes per step ("slicing by eight"): slice k holds the
// effect of a byte followed by k zero bytes, so the CRC after eight bytes
// is the XOR of eight independent lookups.  Only the first two bytes of a
// step meet the 16-bit CRC itself; the other six enter as plain indexes.
//
// Where the processor multiplies carry-lessly, longer runs are folded
// instead (crc_fold.cpp), at several times the speed; the choice is made
// once, by make_crctable.
#include "codec/io.h"

#include <cstring>

#include "codec/crc_internal.h"

#include "host/host.h"

FILE* arcfile = nullptr;
FILE* outfile = nullptr;
FILE* infile = nullptr;
uint32_t compsize = 0;
uint32_t origsize = 0;
uint16_t crc = 0;
uint16_t unpackable = 0;
uint16_t crctable[256];

namespace {
constexpr int CRC_SLICES = 8;
uint16_t crc_slices[CRC_SLICES][256];  // slice 0 is crctable
constexpr size_t FOLD_MIN = 128;       // shorter runs are no faster folded
bool fold = false;                     // the processor has carry-less multiply
}  // namespace
uint16_t left[NODE_LINKS];
uint16_t right[NODE_LINKS];

void make_crctable() {
  for (unsigned i = 0; i < 256; i++) {
    unsigned r = i;
    for (int k = 0; k < 8; k++) r = (r & 1) ? (r >> 1) ^ 0xA001u : r >> 1;
    crctable[i] = static_cast<uint16_t>(r);
  }
  std::memcpy(crc_slices[0], crctable, sizeof crctable);
  for (int k = 1; k < CRC_SLICES; k++)
    for (unsigned i = 0; i < 256; i++) {
      unsigned prev = crc_slices[k - 1][i];
      crc_slices[k][i] = static_cast<uint16_t>(crctable[prev & 0xFF] ^ (prev >> 8));
    }
  fold = crc_internal::fold_available();
}

void update_crc(const uint8_t* p, size_t n) {
  crc = fold && n >= FOLD_MIN ? crc_internal::fold_crc(crc, p, n) : crc_internal::table_crc(crc, p, n);
}

uint16_t crc_internal::table_crc(uint16_t start, const uint8_t* p, size_t n) {
  unsigned c = start;
  for (; n >= CRC_SLICES; n -= CRC_SLICES, p += CRC_SLICES) {
    c ^= static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
    c = crc_slices[7][c & 0xFF] ^ crc_slices[6][c >> 8] ^ crc_slices[5][p[2]] ^ crc_slices[4][p[3]] ^
        crc_slices[3][p[4]] ^ crc_slices[2][p[5]] ^ crc_slices[1][p[6]] ^ crc_slices[0][p[7]];
  }
  for (size_t i = 0; i < n; i++) c = crctable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return static_cast<uint16_t>(c);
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
