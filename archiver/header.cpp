// Member headers: reading, writing, the header sum, and the DOS time stamp.
//
// A header is read as its size byte H, its sum byte, and H bytes of body in
// one block.  The sum covers the body only.  The CRC and the size of the
// first extended header are found from H alone (at H - 5 and H - 2), so a
// header whose sum is right but whose layout cannot hold (H below 25, or a
// name running into the CRC field) is treated like a damaged one: every
// later index into the 255-byte buffer then stays inside it.
//
// In memory the name is terminated in place at 20 + N, over the low byte of
// the CRC field; the CRC has been taken into file_crc before, and
// write_header always stores it back before summing.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "archiver/archive.h"
#include "archiver/display.h"

void put_to_header(Member& m, int i, int n, uint32_t x) {
  for (int k = 0; k < n; k++) {
    m.header[i + k] = static_cast<uint8_t>(x);
    x >>= 8;
  }
}

uint32_t get_from_a_header(const uint8_t* hdr, int i, int n) {
  uint32_t x = 0;
  while (--n >= 0) x = (x << 8) | hdr[i + n];
  return x;
}

unsigned calc_headersum(const uint8_t* hdr, uint8_t hdrsize) {
  uint16_t sum = 0;
  for (int i = 0; i < hdrsize; i++) sum = static_cast<uint16_t>(sum + hdr[i]);
  return sum & 0xFF;
}

namespace {

// Ends the run for a header that cannot be used, showing the name bytes
// that lie inside what was read.
[[noreturn]] void header_sum_error(const uint8_t* hdr, size_t got) {
  int shown = 0;
  if (got > static_cast<size_t>(HDR_NAME)) {
    shown = hdr[HDR_NAMELEN];
    if (static_cast<size_t>(shown) > got - HDR_NAME) shown = static_cast<int>(got - HDR_NAME);
  }
  std::string name = printable(reinterpret_cast<const char*>(hdr + HDR_NAME), shown);
  error("Header sum error: %s", name.c_str());
}

}  // namespace

namespace {

// The header whose size and sum bytes and `got` bytes of body are in the
// member: 1 when it can be used (its sizes and CRC are then read and its
// name terminated), -1 otherwise.
int accept_header(Member& m, size_t got) {
  const int size = m.headersize;
  if (got < static_cast<size_t>(size)) return -1;
  if (calc_headersum(m.header, m.headersize) != m.headersum) return -1;
  int namelen = m.header[HDR_NAMELEN];
  if (size < HDR_FIXED || HDR_NAME + namelen > size - HDR_CRC_FROM_END) return -1;
  m.compsize = get_from_a_header(m.header, HDR_COMPSIZE, 4);
  m.origsize = get_from_a_header(m.header, HDR_ORIGSIZE, 4);
  m.file_crc = static_cast<uint16_t>(get_from_a_header(m.header, m.headersize - HDR_CRC_FROM_END, 2));
  m.header[HDR_NAME + namelen] = 0;
  return 1;
}

// The next header's bytes into the member: 1 for a header, 0 for the end
// marker, -1 for a header that cannot be used (`got` header bytes were
// read).  A header taken has its sizes and CRC read and its name
// terminated.
int take_header(Member& m, size_t* got, FILE* f) {
  *got = 0;
  int size = std::getc(f);
  // An archive that ends where a size byte is due lacks its end marker: it
  // is damaged, not ended.
  if (size == EOF) return -1;
  m.headersize = static_cast<uint8_t>(size);
  if (size == 0) return 0;
  int sum = std::getc(f);
  if (sum == EOF) return -1;
  m.headersum = static_cast<uint8_t>(sum);
  *got = std::fread(m.header, 1, static_cast<size_t>(size), f);
  return accept_header(m, *got);
}

}  // namespace

bool peek_header(Member& m, const uint8_t* bytes, size_t n) {
  if (n < 2) return false;  // the end marker alone is no header either
  m.headersize = bytes[0];
  m.headersum = bytes[1];
  if (m.headersize == 0) return false;
  const size_t got = std::min<size_t>(n - 2, m.headersize);
  std::memcpy(m.header, bytes + 2, got);
  return accept_header(m, got) > 0;
}

bool read_a_header(FILE* f, Member& m, bool with_time) {
  size_t got = 0;
  const int taken = take_header(m, &got, f);
  if (taken < 0) header_sum_error(m.header, got);
  if (taken == 0) return false;
  if (with_time) m.timedate = header_timedate(m.header);
  return true;
}

bool peek_header(Member& m, FILE* f) {
  size_t got = 0;
  return take_header(m, &got, f) > 0;
}

uint32_t header_timedate(const uint8_t* hdr) {
  return time_date_to_seconds(static_cast<uint16_t>(get_from_a_header(hdr, HDR_TIME, 2)),
                              static_cast<uint16_t>(get_from_a_header(hdr, HDR_DATE, 2)));
}

// The time stamp costs a conversion through the time zone, and only
// freshen looks at it: timedate is set where it is used.
bool read_header(Run& run, Member& m) {
  return read_a_header(run.arcfile, m);
}

size_t header_bytes(Member& m, uint8_t* out) {
  m.header[m.headersize - HDR_CRC_FROM_END] = static_cast<uint8_t>(m.file_crc);
  m.header[m.headersize - HDR_CRC_FROM_END + 1] = static_cast<uint8_t>(m.file_crc >> 8);
  out[0] = m.headersize;
  out[1] = static_cast<uint8_t>(calc_headersum(m.header, m.headersize));
  std::memcpy(out + 2, m.header, m.headersize);
  return static_cast<size_t>(m.headersize) + 2;
}

void write_header(Run& run, Member& m) {
  uint8_t bytes[WRITTEN_HEADER_SIZE];
  const size_t n = header_bytes(m, bytes);
  if (std::fwrite(bytes, 1, n, run.outfile) < n) error("Unable to write");
}

// The DOS packing keeps local time in 2-second steps from 1980 to 2107.
void seconds_to_time_date(uint16_t* time_p, uint16_t* date_p, uint32_t t) {
  time_t seconds = static_cast<time_t>(t);
  std::tm tm{};
  const std::tm* lt = std::localtime(&seconds);
  if (lt) tm = *lt;
  // A time outside the range would wrap into another century.
  if (!lt || tm.tm_year < 80) {
    tm = std::tm{};
    tm.tm_year = 80;
    tm.tm_mday = 1;
  } else if (tm.tm_year > 207) {
    tm = std::tm{};
    tm.tm_year = 207;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
  }
  *date_p = static_cast<uint16_t>((((tm.tm_year - 80) & 0x7F) << 9) | (((tm.tm_mon + 1) & 0x0F) << 5) |
                                  (tm.tm_mday & 0x1F));
  *time_p = static_cast<uint16_t>(((tm.tm_hour & 0x1F) << 11) | ((tm.tm_min & 0x3F) << 5) | ((tm.tm_sec / 2) & 0x1F));
}

uint32_t time_date_to_seconds(uint16_t time, uint16_t date) {
  std::tm tm{};
  tm.tm_year = (date >> 9) + 80;
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  // Let the zone decide whether summer time was in force at that moment.
  tm.tm_isdst = -1;
  return static_cast<uint32_t>(std::mktime(&tm));
}
