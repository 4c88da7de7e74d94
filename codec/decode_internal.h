// Test hook of the decoder: its table builder.  Only the decoder and its
// tests include this header.
#pragma once

#include <cstdint>

inline constexpr int C_TABLE_BITS = 12;  // bits of the window that index c_table
inline constexpr int PT_TABLE_BITS = 8;  // bits of the window that index pt_table

namespace decode_internal {

// Builds a lookup table of 2^tablebits entries (plus overflow nodes in
// left/right, numbered from nchar up) for the canonical code given by the
// nchar lengths in bitlen.  A code that does not fill the code space
// exactly ends the run with "Bad table"; a list of zero lengths leaves the
// table as it was.
void make_table(int nchar, const uint8_t* bitlen, int tablebits, uint16_t* table);

}  // namespace decode_internal
