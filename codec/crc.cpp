// CRC-16.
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
// once, by init_crc or by the first CRC.
#include "codec/common.h"

#include <array>

#include "codec/crc_internal.h"

namespace {
constexpr int CRC_SLICES = 8;
constexpr size_t FOLD_MIN = 128;  // shorter runs are no faster folded

using Slices = std::array<std::array<uint16_t, 256>, CRC_SLICES>;
constexpr Slices make_slices() {  // slice 0 is crctable
  Slices s{};
  for (unsigned i = 0; i < 256; i++) {
    unsigned r = i;
    for (int k = 0; k < 8; k++) r = (r & 1) ? (r >> 1) ^ 0xA001u : r >> 1;
    s[0][i] = static_cast<uint16_t>(r);
  }
  for (int k = 1; k < CRC_SLICES; k++)
    for (unsigned i = 0; i < 256; i++) {
      unsigned prev = s[k - 1][i];
      s[k][i] = static_cast<uint16_t>(s[0][prev & 0xFF] ^ (prev >> 8));
    }
  return s;
}
constexpr Slices crc_slices = make_slices();

// Whether the processor has carry-less multiply, asked once.
bool fold() {
  static const bool available = crc_internal::fold_available();
  return available;
}
}  // namespace

const uint16_t* const crctable = crc_slices[0].data();

void init_crc() { (void)fold(); }

uint16_t update_crc(uint16_t crc, const uint8_t* p, size_t n) {
  return n >= FOLD_MIN && fold() ? crc_internal::fold_crc(crc, p, n) : crc_internal::table_crc(crc, p, n);
}

uint16_t crc_internal::table_crc(uint16_t start, const uint8_t* p, size_t n) {
  unsigned c = start;
  for (; n >= CRC_SLICES; n -= CRC_SLICES, p += CRC_SLICES) {
    c ^= static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
    c = crc_slices[7][c & 0xFF] ^ crc_slices[6][c >> 8] ^ crc_slices[5][p[2]] ^ crc_slices[4][p[3]] ^
        crc_slices[3][p[4]] ^ crc_slices[2][p[5]] ^ crc_slices[1][p[6]] ^ crc_slices[0][p[7]];
  }
  for (size_t i = 0; i < n; i++) c = crc_slices[0][(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return static_cast<uint16_t>(c);
}
