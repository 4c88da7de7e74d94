// Extended headers: the chain of them between a member's base header and
// its data, each ending with the size of the next (0 ends the chain).
//
// Extraction and test pass over them one by one.  A size of 1 cannot hold
// that field and would walk backwards, and a chain that runs into the end
// of the file never ends by itself: both are fatal "Can't read".
//
// A copied member keeps its extended headers byte for byte, with one
// exception.  Other writers put a CRC-16 of the whole header (the base
// header from its size byte on, then every extended header, with the CRC
// field itself taken as 0) in an extended header of type 0.  When the base
// header written differs from the one read (the name upper-cased, say),
// that CRC would no longer match and readers that check it would reject
// the member, so it is computed anew over the header as written.
#include "archiver/extended_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "archiver/archive.h"
#include "codec/common.h"

namespace {

constexpr uint8_t EXT_HEADER_CRC = 0x00;  // type byte of the header-CRC extended header
constexpr unsigned EXT_CRC_FIELD = 1;     // its CRC, 2 bytes after the type byte
constexpr unsigned EXT_CRC_SIZE = 5;      // type, CRC, size of the next one
constexpr unsigned EXT_NEXT_SIZE = 2;     // every extended header ends with the next one's size
constexpr int BASE_HEADER_PREFIX = 2;     // the size and sum bytes before `header`

unsigned first_extended_size(const Member& m) {
  return static_cast<unsigned>(get_from_a_header(m.header, m.headersize - HDR_EXTSIZE_FROM_END, 2));
}

// True when the header just written (the current one) differs from the
// bytes it was read from, which lie just before arcfile's position.
bool header_was_changed(Run& run, const Member& m) {
  uint8_t as_read[BASE_HEADER_PREFIX + HEADER_BUFFER_SIZE];
  const long size = BASE_HEADER_PREFIX + m.headersize;
  if (std::fseek(run.arcfile, -size, SEEK_CUR) != 0) cannot_read(run);
  if (std::fread(as_read, 1, static_cast<size_t>(size), run.arcfile) < static_cast<size_t>(size)) cannot_read(run);
  return as_read[1] != calc_headersum(m.header, m.headersize) ||
         std::memcmp(as_read + BASE_HEADER_PREFIX, m.header, m.headersize) != 0;
}

// Copies the current member's extended headers, whose first has `ext`
// bytes, giving a header-CRC among them the CRC of the header as written.
// Returns the bytes copied.  A chain that runs past the member's data is
// not a chain of extended headers: it is copied as data, unchanged.
uint32_t copy_chain(Run& run, Member& m, unsigned ext) {
  const uint16_t data_crc = m.crc;
  m.crc = 0;
  const uint8_t prefix[BASE_HEADER_PREFIX] = {m.headersize, static_cast<uint8_t>(calc_headersum(m.header, m.headersize))};
  m.crc = update_crc(m.crc, prefix, sizeof prefix);
  m.crc = update_crc(m.crc, m.header, m.headersize);
  long crc_at = -1;  // where the CRC field went in outfile
  uint32_t copied = 0;
  while (ext >= EXT_NEXT_SIZE && ext <= m.compsize - copied) {
    const long start = std::ftell(run.outfile);
    uint8_t last[EXT_NEXT_SIZE] = {};
    for (unsigned done = 0; done < ext;) {
      size_t k = std::min<unsigned>(ext - done, TRANSFER_BUFFER_SIZE);
      if (std::fread(run.buffer, 1, k, run.arcfile) < k) cannot_read(run);
      if (std::fwrite(run.buffer, 1, k, run.outfile) < k) cannot_write(run);
      for (size_t i = 0; i < k; i++) {
        last[0] = last[1];
        last[1] = run.buffer[i];
      }
      if (done == 0 && ext >= EXT_CRC_SIZE && run.buffer[0] == EXT_HEADER_CRC && crc_at < 0) {
        crc_at = start + static_cast<long>(EXT_CRC_FIELD);
        run.buffer[EXT_CRC_FIELD] = run.buffer[EXT_CRC_FIELD + 1] = 0;
      }
      m.crc = update_crc(m.crc, run.buffer, k);
      done += static_cast<unsigned>(k);
    }
    copied += ext;
    ext = static_cast<unsigned>(last[0]) | static_cast<unsigned>(last[1]) << 8;
  }
  const uint16_t header_crc = m.crc;
  m.crc = data_crc;
  if (ext == 0 && crc_at >= 0) {
    const long end = std::ftell(run.outfile);
    if (std::fseek(run.outfile, crc_at, SEEK_SET) != 0 || std::putc(header_crc & 0xFF, run.outfile) == EOF ||
        std::putc(header_crc >> 8, run.outfile) == EOF || std::fseek(run.outfile, end, SEEK_SET) != 0)
      cannot_write(run);
  }
  return copied;
}

}  // namespace

uint32_t copy_extended_headers(Run& run, Member& m) {
  const unsigned ext = first_extended_size(m);
  return ext != 0 && header_was_changed(run, m) ? copy_chain(run, m, ext) : 0;
}

void pass_extended_headers(Run& run, Member& m) {
  unsigned ext = first_extended_size(m);
  while (ext != 0) {
    std::printf("There's an extended header of size %u.\n", ext);
    if (ext < 2) cannot_read(run);
    m.compsize = m.compsize > ext ? m.compsize - ext : 0;
    if (std::fseek(run.arcfile, static_cast<long>(ext) - 2, SEEK_CUR) != 0)
      cannot_read(run);
    int lo = std::getc(run.arcfile);
    int hi = std::getc(run.arcfile);
    if (lo == EOF || hi == EOF) cannot_read(run);
    ext = static_cast<unsigned>(lo) | static_cast<unsigned>(hi) << 8;
  }
}

