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

}  // namespace testing_support
