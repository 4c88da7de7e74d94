// Moving member data without interpreting it: passing over it, copying it
// into the new archive, and storing a file unchanged.  No transfer moves
// more than the 8192-byte buffer at once.  A copied member's data is
// copied byte for byte, its extended headers as extended_header.cpp says.
#include <algorithm>
#include <cstring>

#include "archiver/archive.h"
#include "archiver/extended_header.h"
#include "codec/common.h"

namespace {

constexpr long READ_THROUGH_MAX = 16384;  // data passed over by reading rather than seeking

void copy_bytes(Run& run, uint32_t n) {
  while (n != 0) {
    size_t k = std::min<uint32_t>(n, TRANSFER_BUFFER_SIZE);
    if (std::fread(run.buffer, 1, k, run.arcfile) < k) cannot_read(run);
    if (std::fwrite(run.buffer, 1, k, run.outfile) < k) cannot_write(run);
    n -= static_cast<uint32_t>(k);
  }
}

}  // namespace

void pass_over(FILE* f, long n) {
  if (n >= 0 && n <= READ_THROUGH_MAX) {
    uint8_t passed[READ_THROUGH_MAX];
    const size_t got = std::fread(passed, 1, static_cast<size_t>(n), f);
    if (got == static_cast<size_t>(n)) return;
    n -= static_cast<long>(got);  // past the end, as a seek would go
  }
  std::fseek(f, n, SEEK_CUR);
}

void skip(Run& run, Member& m) { pass_over(run.arcfile, static_cast<long>(m.compsize)); }

void copy(Run& run, Member& m) {
  write_header(run, m);
  m.compsize -= copy_extended_headers(run, m);
  copy_bytes(run, m.compsize);
  m.compsize = 0;
}

void store(Run& run, Member& m) {
  m.origsize = 0;
  m.crc = 0;
  for (;;) {
    int n = fread_crc(m, run.buffer, TRANSFER_BUFFER_SIZE, run.infile);
    if (n <= 0) break;
    // fread_crc has counted the bytes into origsize and the CRC already.
    if (std::fwrite(run.buffer, 1, static_cast<size_t>(n), run.outfile) < static_cast<size_t>(n)) error("Unable to write");
  }
  m.compsize = m.origsize;
}

namespace {
size_t read_stream(void* f, uint8_t* p, size_t n) { return std::fread(p, 1, n, static_cast<FILE*>(f)); }
void write_stream(void* f, const uint8_t* p, size_t n) { std::fwrite(p, 1, n, static_cast<FILE*>(f)); }
}  // namespace

ByteSource stream_source(FILE* f) { return ByteSource{read_stream, f}; }
ByteSink stream_sink(FILE* f) { return ByteSink{write_stream, f}; }

int fread_crc(Member& m, uint8_t* p, int n, FILE* f) {
  size_t got = std::fread(p, 1, static_cast<size_t>(n), f);
  m.origsize += static_cast<uint32_t>(got);
  m.crc = update_crc(m.crc, p, got);
  return static_cast<int>(got);
}

void fwrite_crc(Member& m, const uint8_t* p, int n, FILE* f) {
  if (std::fwrite(p, 1, static_cast<size_t>(n), f) < static_cast<size_t>(n)) error("Unable to write");
  m.crc = update_crc(m.crc, p, static_cast<size_t>(n));
}
