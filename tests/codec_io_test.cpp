// CRC-16, the CRC-keeping transfers and the byte-wise bit reader and writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codec/io.h"
#include "tests/support/codec.h"
#include "tests/support/fixture.h"

namespace {

using testing_support::Bytes;

using testing_support::File;
using testing_support::file_with;

Bytes file_contents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  Bytes out;
  for (int ch; (ch = std::getc(f)) != EOF;) out.push_back(static_cast<uint8_t>(ch));
  return out;
}

class CodecIo : public ::testing::Test {
 protected:
  void SetUp() override { make_crctable(); }
  void TearDown() override { arcfile = nullptr; }

  // Starts the bit reader on `bytes` as a member of `size` compressed bytes.
  FILE* read_bits(const Bytes& bytes, uint32_t size) {
    source_ = file_with(bytes);
    arcfile = source_.get();
    compsize = size;
    init_getbits();
    return arcfile;
  }

 private:
  File source_;
};

TEST_F(CodecIo, CrcTableMatchesBitwiseForm) {
  struct Entry {
    int index;
    uint16_t value;
  };
  for (Entry e : {Entry{0, 0x0000}, Entry{1, 0xC0C1}, Entry{128, 0xA001}, Entry{255, 0x4040}}) {
    SCOPED_TRACE(e.index);
    EXPECT_EQ(crctable[e.index], e.value);
  }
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
    crc = 0;
    update_crc(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
    EXPECT_EQ(crc, c.expected);
  }
}

TEST_F(CodecIo, FreadCrcCountsBytesAndKeepsCrc) {
  File f = file_with(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'});
  uint8_t buf[16];
  crc = 0;
  origsize = 0;
  EXPECT_EQ(fread_crc(buf, 16, f.get()), 9);
  EXPECT_EQ(origsize, 9u);
  EXPECT_EQ(crc, 0xBB3D);
  // At end of file nothing changes.
  EXPECT_EQ(fread_crc(buf, 16, f.get()), 0);
  EXPECT_EQ(origsize, 9u);
  EXPECT_EQ(crc, 0xBB3D);
}

TEST_F(CodecIo, FwriteCrcWritesAndKeepsCrc) {
  File f(std::tmpfile());
  const uint8_t abc[] = {'a', 'b', 'c'};
  crc = 0;
  origsize = 7;
  fwrite_crc(abc, 3, f.get());
  EXPECT_EQ(crc, 0x9738);
  EXPECT_EQ(origsize, 7u);
  EXPECT_EQ(file_contents(f.get()), (Bytes{'a', 'b', 'c'}));
}

// ---- Bit writer ---------------------------------------------------------------------------

struct PutCase {
  const char* name;
  std::vector<std::pair<int, unsigned>> calls;  // (n, x) in order
  Bytes expected;
};

TEST_F(CodecIo, PutbitsWorkedExamples) {
  const PutCase cases[] = {
      {"3,5 then 5,3", {{3, 5}, {5, 3}}, {0xA3}},
      {"16 bits on an empty byte", {{16, 0x1234}}, {0x12, 0x34}},
      {"7 zero bits with nothing pending", {{7, 0}}, {}},
      {"7 zero bits complete a byte", {{3, 5}, {7, 0}}, {0xA0}},
      {"0 bits do nothing", {{0, 0}, {8, 0x5A}, {0, 0}}, {0x5A}},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(c.name);
    File f(std::tmpfile());
    outfile = f.get();
    compsize = 0;
    origsize = 1000;
    unpackable = 0;
    init_putbits();
    for (auto [n, x] : c.calls) putbits(n, x);
    EXPECT_EQ(file_contents(f.get()), c.expected);
    EXPECT_EQ(compsize, c.expected.size());
    EXPECT_EQ(unpackable, 0);
  }
  outfile = nullptr;
}

TEST_F(CodecIo, PutbitsRefusesBytesOnceOutputReachesInput) {
  File f(std::tmpfile());
  outfile = f.get();
  compsize = 0;
  origsize = 0;
  unpackable = 0;
  init_putbits();
  putbits(8, 0xAB);
  EXPECT_EQ(compsize, 0u);
  EXPECT_EQ(unpackable, 1);
  EXPECT_TRUE(file_contents(f.get()).empty());

  // A stream exactly as long as its input is still written whole.
  std::rewind(f.get());
  compsize = 0;
  origsize = 2;
  unpackable = 0;
  init_putbits();
  putbits(16, 0xBEEF);
  EXPECT_EQ(compsize, 2u);
  EXPECT_EQ(unpackable, 0);
  putbits(8, 0x01);
  EXPECT_EQ(unpackable, 1);
  EXPECT_EQ(compsize, 2u);
  outfile = nullptr;
}

// ---- Bit reader -----------------------------------------------------------------------------

TEST_F(CodecIo, GetbitsWorkedExample) {
  read_bits(Bytes{0xC5}, 1);
  EXPECT_EQ(bitbuf, 0xC500);
  EXPECT_EQ(getbits(4), 0xCu);
  EXPECT_EQ(getbits(0), 0u);
  EXPECT_EQ(getbits(4), 0x5u);
  // Past compsize the stream is zero bits.
  EXPECT_EQ(getbits(16), 0u);
  EXPECT_EQ(compsize, 0u);
}

TEST_F(CodecIo, GetbitsReadsAcrossBytesMostSignificantFirst) {
  read_bits(Bytes{0x12, 0x34, 0x56, 0x78, 0x9A}, 5);
  EXPECT_EQ(compsize, 3u);  // two bytes fetched ahead
  EXPECT_EQ(getbits(12), 0x123u);
  EXPECT_EQ(getbits(16), 0x4567u);
  EXPECT_EQ(getbits(1), 1u);
  fillbuf(3);
  EXPECT_EQ(getbits(4), 0x9u);
  EXPECT_EQ(getbits(16), 0xA000u);
  EXPECT_EQ(getbits(16), 0u);
}

// A file that ends before compsize does: the missing bytes read as 0xFF,
// then zero bits once compsize is used up; nothing past compsize is read.
TEST_F(CodecIo, GetbitsPhysicalEndReadsFfThenZeros) {
  read_bits(Bytes{0xC5}, 3);
  EXPECT_EQ(bitbuf, 0xC5FF);
  EXPECT_EQ(getbits(8), 0xC5u);
  EXPECT_EQ(getbits(8), 0xFFu);
  EXPECT_EQ(getbits(8), 0xFFu);
  EXPECT_EQ(getbits(8), 0x00u);
  EXPECT_EQ(compsize, 0u);

  FILE* g = read_bits(Bytes{0x11, 0x22, 0x33, 0x44}, 2);
  EXPECT_EQ(getbits(16), 0x1122u);
  EXPECT_EQ(getbits(16), 0u);
  EXPECT_EQ(std::ftell(g), 2);
}

}  // namespace
