// Member headers: the byte layout written, the header sum, and the DOS
// time stamp in both directions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "archiver/archive.h"
#include "codec/common.h"
#include "tests/support/cli.h"
#include "tests/support/fixture.h"

using namespace testing_support;

namespace {

// The run and the member the routines under test work on.
Run run;
// Both objects outlive each test, so a test must set or read in the header it needs.
// written_header writes whatever mem holds at that moment.
Member mem;

// Runs a test body with TZ set, restoring the zone afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The old value is copied into a string because setenv may invalidate the pointer getenv
    // returned. had_ keeps an unset TZ apart from an empty one.
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (old) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// Writes mem through write_header into a temporary file and reads it back. The file starts empty,
// so the position after writing is the header's length.
Bytes written_header() {
  FILE* f = std::tmpfile();
  run.outfile = f;
  write_header(run, mem);
  std::fflush(f);
  Bytes out(static_cast<size_t>(std::ftell(f)));
  // C requires a reposition or flush between writing and reading the same stream.
  std::rewind(f);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  std::fclose(f);
  // The stream is closed, so run must not keep pointing at it.
  run.outfile = nullptr;
  return out;
}

}  // namespace

TEST(Header, EmptyStoredFileIsTheDocumentedThirtyTwoBytes) {
  ZoneGuard zone("UTC");
  init_crc();
  std::memset(mem.header, 0xEE, sizeof mem.header);  // whatever the buffer held before
  std::memcpy(mem.header, "-lh0-", 5);
  std::strcpy(reinterpret_cast<char*>(mem.header + HDR_NAME), "A.TXT");
  mem.header[HDR_NAMELEN] = 5;
  mem.headersize = 5 + HDR_FIXED;
  put_to_header(mem, HDR_COMPSIZE, 4, 0);
  put_to_header(mem, HDR_ORIGSIZE, 4, 0);
  uint16_t t, d;
  seconds_to_time_date(&t, &d, static_cast<uint32_t>(local_seconds("UTC", 1992, 8, 16, 12, 34, 56)));
  put_to_header(mem, HDR_TIME, 2, t);
  put_to_header(mem, HDR_DATE, 2, d);
  mem.header[HDR_ATTRIBUTE] = 0x20;
  mem.header[HDR_LEVEL] = 1;
  mem.header[mem.headersize - 3] = 'M';
  mem.header[mem.headersize - 2] = mem.header[mem.headersize - 1] = 0;
  mem.file_crc = 0;
  Bytes expected = {0x1E, 0x29, 0x2D, 0x6C, 0x68, 0x30, 0x2D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5C,
                    0x64, 0x10, 0x19, 0x20, 0x01, 0x05, 0x41, 0x2E, 0x54, 0x58, 0x54, 0x00, 0x00, 0x4D, 0x00, 0x00};
  EXPECT_EQ(written_header(), expected);
}

TEST(Header, ReadThenWriteReproducesTheHeaderIncludingItsCrc) {
  // The name terminator overwrites the low CRC byte in memory; writing the
  // header back must restore it from file_crc.
  ZoneGuard zone("UTC");
  FixtureMember m = stored("SOME/NAME.EXT", std::string("hello"), dos_time(10, 20, 30), dos_date(2001, 2, 3));
  // Two different non-zero bytes, so a lost or swapped CRC byte would show.
  m.crc = 0xA55A;
  Bytes bytes = archive_bytes({m});
  FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  run.arcfile = f;
  ASSERT_TRUE(read_header(run, mem));
  EXPECT_STREQ(member_name(mem), "SOME/NAME.EXT");
  EXPECT_EQ(mem.file_crc, 0xA55A);
  EXPECT_EQ(mem.compsize, 5u);
  EXPECT_EQ(mem.origsize, 5u);
  // read_header must leave the file at the member's first data byte.
  EXPECT_EQ(std::ftell(f), static_cast<long>(header_bytes(m).size()));
  Bytes again = written_header();
  EXPECT_EQ(again, header_bytes(m));
  std::fclose(f);
  run.arcfile = nullptr;
}

TEST(Header, PacksTheDocumentedExampleTime) {
  ZoneGuard zone("UTC");
  uint16_t t = 0, d = 0;
  seconds_to_time_date(&t, &d, static_cast<uint32_t>(local_seconds("UTC", 1992, 8, 16, 12, 34, 56)));
  // 12 << 11 | 34 << 5 | 56 / 2 = 0x645C, and below it (1992 - 1980) << 9 | 8 << 5 | 16 = 0x1910.
  EXPECT_EQ(t, 0x645C);
  EXPECT_EQ(d, 0x1910);
}

TEST(Header, TimeStampsRoundTripInSummerAndWinter) {
  // A time stamp taken in summer time used to read back an hour late.
  ZoneGuard zone("Europe/Berlin");
  struct Case {
    int month, day, hour, minute, second;
  } cases[] = {{7, 15, 14, 30, 10}, {1, 15, 9, 5, 0}, {3, 31, 3, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.month);
    uint32_t s = static_cast<uint32_t>(local_seconds("Europe/Berlin", 2021, c.month, c.day, c.hour, c.minute, c.second));
    uint16_t t, d;
    seconds_to_time_date(&t, &d, s);
    EXPECT_EQ(t, dos_time(c.hour, c.minute, c.second));
    EXPECT_EQ(d, dos_date(2021, c.month, c.day));
    EXPECT_EQ(time_date_to_seconds(t, d), s);
  }
}

TEST(Header, OddSecondsRoundDownToTheEvenSecond) {
  ZoneGuard zone("UTC");
  uint32_t s = static_cast<uint32_t>(local_seconds("UTC", 2000, 1, 1, 10, 0, 1));
  uint16_t t, d;
  seconds_to_time_date(&t, &d, s);
  EXPECT_EQ(time_date_to_seconds(t, d), s - 1);
}

TEST(Header, TimesOutsideTheDosRangeAreClamped) {
  // A file dated 1970 used to be stored as 2098 (the year field wrapped).
  ZoneGuard zone("UTC");
  uint16_t t, d;
  // Zero is 1970 in UTC, while the year field counts from 1980. The second case below lies one
  // second before the range starts.
  seconds_to_time_date(&t, &d, 0);
  EXPECT_EQ(d, dos_date(1980, 1, 1));
  EXPECT_EQ(t, 0);
  seconds_to_time_date(&t, &d, static_cast<uint32_t>(local_seconds("UTC", 1979, 12, 31, 23, 59, 59)));
  EXPECT_EQ(d, dos_date(1980, 1, 1));
  EXPECT_EQ(t, 0);
}

TEST(Header, EverySingleByteChangeBreaksTheSum) {
  FixtureMember m = stored("X.TXT", std::string("abc"));
  Bytes good = header_bytes(m);
  unsigned sum = 0;
  for (size_t i = 2; i < good.size(); i++) sum += good[i];
  // The sum skips the size byte and itself, so it covers good[0] bytes from offset 2.
  EXPECT_EQ(calc_headersum(good.data() + 2, good[0]), sum & 0xFF);
  for (size_t i = 2; i < good.size(); i++) {
    Bytes bad = good;
    // Flipping the lowest bit changes the byte, and so the sum, by exactly one, which cannot
    // vanish modulo 256.
    bad[i] ^= 0x01;
    EXPECT_NE(calc_headersum(bad.data() + 2, bad[0]), good[1]) << "byte " << i;
  }
}

TEST(Header, TheLongestNameGivesTheLargestHeader) {
  FixtureMember m = stored(std::string(230, 'N'), std::string("z"));
  Bytes bytes = archive_bytes({m});
  // 230 name bytes and 25 fixed ones give 255, the most that the one-byte size field can hold.
  EXPECT_EQ(bytes[0], 255);
  FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  run.arcfile = f;
  ASSERT_TRUE(read_header(run, mem));
  EXPECT_EQ(std::strlen(member_name(mem)), 230u);
  EXPECT_EQ(mem.headersize, 255);
  std::fclose(f);
  run.arcfile = nullptr;
}

// The finder's look at a header in memory takes what a look at a stream
// takes: the same member for every header, and the same refusal for the
// end marker, a damaged sum, a layout that cannot hold and each length of
// bytes cut short.
TEST(Header, APeekAtBytesTakesWhatAPeekAtAStreamTakes) {
  Bytes good = header_bytes(stored("NAME.TXT", std::string("abc")));
  Bytes bad_sum = good;
  bad_sum[1] ^= 0x01;
  Bytes short_layout = {20, 0};
  short_layout.resize(22);
  short_layout[1] = static_cast<uint8_t>(calc_headersum(short_layout.data() + 2, 20));
  std::vector<Bytes> cases = {good, bad_sum, short_layout, Bytes{0}, Bytes{0, 0}};
  for (size_t k = 0; k < good.size(); k++) cases.emplace_back(good.begin(), good.begin() + static_cast<long>(k));
  for (const Bytes& bytes : cases) {
    SCOPED_TRACE("a header of " + std::to_string(bytes.size()) + " bytes");
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    Member from_stream, from_bytes;
    const bool taken = peek_header(from_stream, f);
    std::fclose(f);
    EXPECT_EQ(peek_header(from_bytes, bytes.data(), bytes.size()), taken);
    if (!taken) continue;
    EXPECT_EQ(from_bytes.headersize, from_stream.headersize);
    EXPECT_EQ(from_bytes.compsize, from_stream.compsize);
    EXPECT_EQ(from_bytes.origsize, from_stream.origsize);
    EXPECT_EQ(from_bytes.file_crc, from_stream.file_crc);
    EXPECT_STREQ(member_name(from_bytes), member_name(from_stream));
  }
  Member m;
  EXPECT_TRUE(peek_header(m, good.data(), good.size()));
  EXPECT_STREQ(member_name(m), "NAME.TXT");
}
