// CRC-16 and the byte-wise bit writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codec/common.h"
#include "codec/huf.h"
#include "tests/support/codec.h"
#include "tests/support/fixture.h"

namespace {

using testing_support::Bytes;

using testing_support::memory_sink;

// Checks the CRC-16 table and checksum against fixed values and a bit-by-bit reference, then how
// the bit writer packs bits and when it stops writing. The fixture runs the table setup before
// each test, because the CRC tests depend on it. The writer tests each build an encoder whose
// output lands in a local byte vector and compare that vector with its byte count and overflow
// flag.
class CodecIo : public ::testing::Test {
 protected:
  void SetUp() override { init_crc(); }
};

// A bit writer into `out` with `ceiling` input bytes read so far.
std::unique_ptr<HufEncoder> bit_writer(Bytes& out, uint32_t ceiling) {
  auto h = std::make_unique<HufEncoder>();
  h->sink = memory_sink(out);
  // The input size read so far is the limit on output bytes.
  h->origsize = ceiling;
  init_putbits(*h);
  return h;
}

TEST_F(CodecIo, CrcTableMatchesBitwiseForm) {
  struct Entry {
    int index;
    uint16_t value;
  };
  for (Entry e : {Entry{0, 0x0000}, Entry{1, 0xC0C1}, Entry{128, 0xA001}, Entry{255, 0x4040}}) {
    SCOPED_TRACE(e.index);
    EXPECT_EQ(crctable[e.index], e.value);
  }
  // Starting from zero, a one-byte CRC is just the table entry for that byte, so this covers the
  // whole table.
  for (int i = 0; i < 256; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(crctable[i], testing_support::slow_crc16(Bytes{static_cast<uint8_t>(i)}));
  }
}

TEST_F(CodecIo, CrcOfKnownTexts) {
  struct Case {
    std::string text;
    uint16_t expected;
  };
  for (const Case& c : {Case{"123456789", 0xBB3D}, Case{"abc", 0x9738}, Case{"", 0x0000}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(update_crc(0, reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.expected);
  }
}

// ---- Bit writer ---------------------------------------------------------------------------

struct PutCase {
  const char* name;
  std::vector<std::pair<int, unsigned>> calls;  // (n, x) in order
  Bytes expected;
};

TEST_F(CodecIo, PutbitsWorkedExamples) {
  // Bits go in from the top: 101 then 00011 gives 10100011, or 0xA3. Only full bytes come out, so
  // after 3 and 7 bits one byte is written and two bits stay pending.
  const PutCase cases[] = {
      {"3,5 then 5,3", {{3, 5}, {5, 3}}, {0xA3}},
      {"16 bits on an empty byte", {{16, 0x1234}}, {0x12, 0x34}},
      {"7 zero bits with nothing pending", {{7, 0}}, {}},
      {"7 zero bits complete a byte", {{3, 5}, {7, 0}}, {0xA0}},
      {"0 bits do nothing", {{0, 0}, {8, 0x5A}, {0, 0}}, {0x5A}},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    auto h = bit_writer(out, 1000);
    for (auto [n, x] : c.calls) putbits(*h, n, x);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(h->compsize, c.expected.size());
    EXPECT_FALSE(h->unpackable);
  }
}

TEST_F(CodecIo, PutbitsRefusesBytesOnceOutputReachesInput) {
  Bytes out;
  auto h = bit_writer(out, 0);
  // With a limit of 0 even the first full byte is refused, which leaves the vector empty for the
  // second half.
  putbits(*h, 8, 0xAB);
  EXPECT_EQ(h->compsize, 0u);
  EXPECT_TRUE(h->unpackable);
  EXPECT_TRUE(out.empty());

  // A stream exactly as long as its input is still written whole.
  h = bit_writer(out, 2);
  putbits(*h, 16, 0xBEEF);
  EXPECT_EQ(h->compsize, 2u);
  EXPECT_FALSE(h->unpackable);
  // The count already equals the limit of 2, so this byte sets the flag and changes neither count
  // nor output.
  putbits(*h, 8, 0x01);
  EXPECT_TRUE(h->unpackable);
  EXPECT_EQ(h->compsize, 2u);
  EXPECT_EQ(out, (Bytes{0xBE, 0xEF}));
}

}  // namespace
