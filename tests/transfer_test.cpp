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

}  // namespace
