// The CRC-keeping block transfers of the archive commands.
#include <gtest/gtest.h>

#include <cstdio>

#include "archiver/archive.h"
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

TEST(Transfer, FreadCrcCountsBytesAndKeepsCrc) {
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

TEST(Transfer, FwriteCrcWritesAndKeepsCrc) {
  File f(std::tmpfile());
  const uint8_t abc[] = {'a', 'b', 'c'};
  crc = 0;
  origsize = 7;
  fwrite_crc(abc, 3, f.get());
  EXPECT_EQ(crc, 0x9738);
  EXPECT_EQ(origsize, 7u);
  EXPECT_EQ(file_contents(f.get()), (Bytes{'a', 'b', 'c'}));
}

}  // namespace
