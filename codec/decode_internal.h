// Test hook of the decoder: its table builder.  Only the decoder and its
// tests include this header.
#pragma once

#include <cstdint>

#include "codec/common.h"

inline constexpr int C_TABLE_BITS = 12;  // bits of the window that index c_table
inline constexpr int PT_TABLE_BITS = 8;  // bits of the window that index pt_table

namespace decode_internal {

// The tree behind a table: node n's children for a 0 bit and a 1 bit.
struct NodeLinks {
  uint16_t left[NODE_LINKS];
  uint16_t right[NODE_LINKS];
};

// Builds a lookup table of 2^tablebits entries (plus overflow nodes in
// links, numbered from nchar up) for the canonical code given by the nchar
// lengths in bitlen.  A code that does not fill the code space exactly is
// refused (false); a list of zero lengths leaves the table as it was.
bool make_table(NodeLinks& links, int nchar, const uint8_t* bitlen, int tablebits, uint16_t* table);

}  // namespace decode_internal
