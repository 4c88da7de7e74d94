// The tests' bit writer: packs expected streams most significant bit
// first, written independently of the program's writers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/support/fixture.h"

namespace testing_support {

class BitWriter {
 public:
  // The low n bits of v, most significant first.
  BitWriter& put(int n, uint32_t v) {
    for (int k = n - 1; k >= 0; k--) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if ((v >> k) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
      bits_++;
    }
    return *this;
  }
  // The stream so far, the last byte filled with zero bits.
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  size_t bits_ = 0;
};

// A "-lh5-" stream of one block of `count` matches of length 3 at distance
// 1, in the single-symbol forms: from its first byte on it copies what was
// before the member.
inline Bytes history_stream(uint16_t count) {
  BitWriter w;
  w.put(16, count);  // block size
  w.put(5, 0);       // t list: single-symbol form
  w.put(5, 0);
  w.put(9, 0);       // c list: single-symbol form, the match of length 3
  w.put(9, 256);
  w.put(4, 0);       // p list: single-symbol form, distance 1
  w.put(4, 0);
  return w.bytes();
}

// The same at distance 8192 (position symbol 13 and its 12 extra bits):
// its first 8192 bytes are the whole window before the member, oldest
// byte first.
inline Bytes window_stream(uint16_t count) {
  BitWriter w;
  w.put(16, count);
  w.put(5, 0);
  w.put(5, 0);
  w.put(9, 0);
  w.put(9, 256);
  w.put(4, 0);
  w.put(4, 13);
  for (uint16_t k = 0; k < count; k++) w.put(12, 4095);
  return w.bytes();
}

}  // namespace testing_support
