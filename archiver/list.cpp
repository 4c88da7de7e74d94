// The brief and verbose listings.  Only headers are read: each member's
// data is passed over by seeking, never expanded.
#include <cstdio>
#include <ctime>

#include "archiver/archive.h"
#include "archiver/commands.h"
#include "archiver/display.h"
#include "files/wcmatch.h"

namespace {
// Sums over the listed members only, modulo 2^32; list() sets both to zero before it reads the
// first header.
uint32_t t_compsize, t_origsize;
char time_date_buffer[20];

// The saving in tenths of a percent, taken modulo 65536 as the 16-bit
// figure it is (a member that grew shows a wrapped value).
uint16_t reduction(uint32_t packed, uint32_t original) {
  // Without this an empty member would show 100.0% saved, since ratio() gives 0 for a zero
  // divisor.
  if (original == 0) return 0;
  return static_cast<uint16_t>(1000 - ratio(packed, original));
}
}  // namespace

// Returns a * 1000 / b, rounded, in 32-bit arithmetic: each of three steps multiplies a by 10 or,
// when that would overflow, divides b by 10. For 1 and 3, a becomes 1000 and (1000 + 1) / 3 gives
// 333.
uint16_t ratio(uint32_t a, uint32_t b) {
  for (int i = 0; i < 3; i++) {
    if (a <= 0x19999999u)
      a *= 10;
    else
      b /= 10;
  }
  // Halving both keeps the quotient nearly the same and leaves room for the rounding term b / 2.
  if (static_cast<uint64_t>(a) + (b >> 1) > 0xFFFFFFFFu) {
    a >>= 1;
    b >>= 1;
  }
  // The divisions above can bring a small b down to 0.
  if (b == 0) return 0;
  return static_cast<uint16_t>((a + (b >> 1)) / b);
}

// The result lies in a shared buffer and holds only until the next call.
char* get_td_str(long t) {
  if (t == 0) {
    std::snprintf(time_date_buffer, sizeof time_date_buffer, "00-00-00 00:00");
    return time_date_buffer;
  }
  time_t seconds = static_cast<time_t>(t);
  const std::tm* tm = std::localtime(&seconds);
  // When strftime fails the buffer's contents are unspecified, so it is made an empty string.
  if (!tm || std::strftime(time_date_buffer, sizeof time_date_buffer, "%m-%d-%y %H:%M:%S", tm) == 0)
    time_date_buffer[0] = 0;
  return time_date_buffer;
}

void list(const Run& run, FILE* fp, bool verbose) {
  Member m;

  std::printf("Old Size");
  if (verbose) std::printf("  New Size  Reduced CRC  Method    Date     Time  ");
  std::printf("  Name\n");
  std::printf("--------");
  if (verbose) std::printf("  --------  ------- ---  ------    ----     ----  ");
  std::printf("  ----\n");

  t_compsize = t_origsize = 0;
  int count = 0;
  while (read_a_header(fp, m, true)) {
    const uint32_t packed = m.compsize, original = m.origsize;
    char* name = member_name(m);
    if (a_path_search(run.argc, run.argv, name)) {
      std::printf("%8lu", static_cast<unsigned long>(original));
      if (verbose) {
        uint16_t r = reduction(packed, original);
        // The method field has no terminator, so its length is passed.
        std::string method = printable(reinterpret_cast<const char*>(m.header + HDR_METHOD), 5);
        std::printf("  %8lu  %3u.%1u%%  %04X  %5.5s  %s", static_cast<unsigned long>(packed), r / 10u, r % 10u,
                    static_cast<unsigned>(m.file_crc), method.c_str(), get_td_str(static_cast<long>(m.timedate)));
      }
      std::printf("  %s\n", printable(name).c_str());
      t_compsize += packed;
      t_origsize += original;
      count++;
    }
    // Members that were not selected are passed over too, or the next header would be read from
    // their data.
    pass_over(fp, static_cast<long>(packed));
  }

  std::printf("--------");
  if (verbose) std::printf("  --------  -------                               ");
  std::printf("  ----\n");
  std::printf("%8lu", static_cast<unsigned long>(t_origsize));
  if (verbose) {
    // The overall saving comes from the sums, so large members weigh more than small ones.
    uint16_t r = reduction(t_compsize, t_origsize);
    std::printf("  %8lu  %3u.%1u%%                                ", static_cast<unsigned long>(t_compsize), r / 10u,
                r % 10u);
  }
  std::printf("  %d files\n", count);
}
