// The CRC-keeping block transfers of the archive commands.
#include <gtest/gtest.h>

#include <cstdio>

#include "archiver/archive.h"
#include "tests/support/codec.h"
#include "tests/support/fixture.h"

namespace {

// The run and the member the routines under test work on.
Run run;
Member mem;

using testing_support::Bytes;
using testing_support::File;
using testing_support::file_with;
using testing_support::file_contents;

TEST(Transfer, FreadCrcCountsBytesAndKeepsCrc) {
  File f = file_with(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'});
  uint8_t buf[16];
  mem.crc = 0;
  mem.origsize = 0;
  EXPECT_EQ(fread_crc(mem, buf, 16, f.get()), 9);
  EXPECT_EQ(mem.origsize, 9u);
  EXPECT_EQ(mem.crc, 0xBB3D);
  // At end of file nothing changes.
  EXPECT_EQ(fread_crc(mem, buf, 16, f.get()), 0);
  EXPECT_EQ(mem.origsize, 9u);
  EXPECT_EQ(mem.crc, 0xBB3D);
}

TEST(Transfer, FwriteCrcWritesAndKeepsCrc) {
  File f(std::tmpfile());
  const uint8_t abc[] = {'a', 'b', 'c'};
  mem.crc = 0;
  mem.origsize = 7;
  fwrite_crc(mem, abc, 3, f.get());
  EXPECT_EQ(mem.crc, 0x9738);
  EXPECT_EQ(mem.origsize, 7u);
  EXPECT_EQ(file_contents(f.get()), (Bytes{'a', 'b', 'c'}));
}

// Passing over data ends where a seek by the same count would, whether the
// way is read through or sought, within the buffer or past it, and past
// the end of the file.  Fault caught: a way read through that stops short
// at the end of the file leaves the next header read at the wrong place.
TEST(Transfer, PassingOverEndsWhereASeekWould) {
  constexpr long SIZE = 40000;
  Bytes bytes(SIZE);
  for (long i = 0; i < SIZE; i++) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i % 251);
  File f = file_with(bytes);
  static char buffer[65536];
  std::setvbuf(f.get(), buffer, _IOFBF, sizeof buffer);
  const struct {
    long from, n;
  } cases[] = {{0, 0}, {5, 1}, {5, 16384}, {5, 16385}, {100, 30000}, {39990, 9}, {39990, 10}, {39990, 100}, {0, SIZE + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " bytes from " << c.from);
    ASSERT_EQ(std::fseek(f.get(), c.from, SEEK_SET), 0);
    pass_over(f.get(), c.n);
    const long at = c.from + c.n;
    EXPECT_EQ(std::ftell(f.get()), at);
    EXPECT_EQ(std::getc(f.get()), at < SIZE ? static_cast<int>(at % 251) : EOF);
  }
}

}  // namespace
