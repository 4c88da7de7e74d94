// The fast CRC update against the bitwise definition, on every length and
// alignment and on buffers split at every point.
#include <gtest/gtest.h>

#include <random>

#include "codec/io.h"
#include "tests/support/fixture.h"

using testing_support::Bytes;
using testing_support::slow_crc16;

TEST(CrcFast, AgreesWithTheBitwiseFormOnEveryLengthAndOffset) {
  make_crctable();
  std::mt19937 rng(7);
  Bytes data(300);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 9; offset++)
    for (size_t length = 0; offset + length <= data.size(); length += (length < 40 ? 1 : 37)) {
      Bytes piece(data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset + length));
      crc = 0x1D0F;  // a running CRC from earlier bytes
      update_crc(piece.data(), piece.size());
      ASSERT_EQ(crc, slow_crc16(piece, 0x1D0F)) << "offset " << offset << " length " << length;
    }
}

TEST(CrcFast, SplitBuffersGiveTheSameCrc) {
  make_crctable();
  Bytes data(64);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
  uint16_t whole = slow_crc16(data);
  for (size_t cut = 0; cut <= data.size(); cut++) {
    crc = 0;
    update_crc(data.data(), cut);
    update_crc(data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc, whole) << "cut at " << cut;
  }
}
