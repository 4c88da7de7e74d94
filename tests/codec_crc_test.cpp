// The fast CRC updates (the table form and, where the processor has it, the
// carry-less folding form) against the bitwise definition, on every length
// and alignment and on buffers split at every point.
#include <gtest/gtest.h>

#include <random>

#include "codec/crc_internal.h"
#include "codec/common.h"
#include "tests/support/fixture.h"

using testing_support::Bytes;
using testing_support::slow_crc16;

namespace {

struct Form {
  const char* name;
  uint16_t (*crc)(uint16_t, const uint8_t*, size_t);
};

const Form FORMS[] = {{"table", crc_internal::table_crc}, {"folding", crc_internal::fold_crc}};

}  // namespace

// Past several 64-byte steps and every tail of 16-byte pieces and single
// bytes, from every offset in a 16-byte register.
TEST(CrcFast, AgreesWithTheBitwiseFormOnEveryLengthAndOffset) {
  init_crc();
  std::mt19937 rng(7);
  Bytes data(600);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (const Form& form : FORMS) {
    SCOPED_TRACE(form.name);
    if (form.crc == crc_internal::fold_crc && !crc_internal::fold_available()) continue;
    for (size_t offset = 0; offset < 16; offset++)
      for (size_t length = 0; offset + length <= data.size(); length++) {
        const Bytes piece(data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset + length));
        // A running CRC from earlier bytes.
        ASSERT_EQ(form.crc(0x1D0F, data.data() + offset, length), slow_crc16(piece, 0x1D0F))
            << "offset " << offset << " length " << length;
      }
  }
}

TEST(CrcFast, SplitBuffersGiveTheSameCrc) {
  init_crc();
  Bytes data(300);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
  uint16_t whole = slow_crc16(data);
  for (size_t cut = 0; cut <= data.size(); cut++) {
    const uint16_t head = update_crc(0, data.data(), cut);
    EXPECT_EQ(update_crc(head, data.data() + cut, data.size() - cut), whole) << "cut at " << cut;
  }
}
