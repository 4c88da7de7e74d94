// Test hook of the CRC: its two forms, and the folding constants.  Only
// crc.cpp, crc_fold.cpp and their tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crc_internal {

// The polynomial in normal order: bit k is the coefficient of x^k, x^16 left
// implied (0xA001 reflected).
inline constexpr uint32_t POLY_NORMAL = 0x8005;

// x^k mod P, bit d the coefficient of x^d.
constexpr uint16_t x_pow_mod(unsigned k) {
  uint32_t r = 1;
  for (unsigned i = 0; i < k; i++) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x10000 | POLY_NORMAL;
  }
  return static_cast<uint16_t>(r);
}

// A polynomial of degree below 16 as a 64-bit lane of a reflected register:
// the coefficient of x^d at bit 63 - d, as the data's bits stand.
constexpr uint64_t reflected_lane(uint16_t poly) {
  uint64_t lane = 0;
  for (int d = 0; d < 16; d++)
    if (poly >> d & 1) lane |= uint64_t{1} << (63 - d);
  return lane;
}

// The two multipliers that move a 128-bit register `bits` further along
// the message: its first (low) lane by x^(bits + 63), its second by
// x^(bits - 1) (a carry-less product of reflected lanes carries one factor
// x of its own).
struct FoldConstants {
  uint64_t lo, hi;
};
constexpr FoldConstants fold_constants(unsigned bits) {
  return {reflected_lane(x_pow_mod(bits + 63)), reflected_lane(x_pow_mod(bits - 1))};
}

// Table form (slicing by eight): the CRC `c` advanced over n bytes.
uint16_t table_crc(uint16_t c, const uint8_t* p, size_t n);

// Folding form, by carry-less multiplication; only where fold_available().
bool fold_available();
uint16_t fold_crc(uint16_t c, const uint8_t* p, size_t n);

}  // namespace crc_internal
