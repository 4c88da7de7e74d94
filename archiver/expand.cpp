// Expanding a member's data, for extraction and test.
//
// The run keeps one decoder, made when the first compressed member comes.
#include "archiver/expand.h"

#include <algorithm>
#include <cstring>

#include "archiver/archive.h"
#include "codec/decode.h"
#include "host/host.h"

namespace {

Decoder& decoder(Run& run) {
  if (run.decoder == nullptr && (run.decoder = new_decoder()) == nullptr) error("Out of memory.");
  return *run.decoder;
}

}  // namespace

bool take_method(Member& m, int* method) {
  *method = m.header[HDR_METHOD + 3];
  m.header[HDR_METHOD + 3] = ' ';
  return (*method == '0' || *method == '4' || *method == '5') && std::memcmp(m.header + HDR_METHOD, "-lh -", 5) == 0;
}

void pass_extended_headers(Run& run, Member& m) {
  unsigned ext = static_cast<unsigned>(get_from_a_header(m.header, m.headersize - HDR_EXTSIZE_FROM_END, 2));
  while (ext != 0) {
    std::printf("There's an extended header of size %u.\n", ext);
    if (ext < 2) error("Can't read: %s", run.archive_name);
    m.compsize = m.compsize > ext ? m.compsize - ext : 0;
    if (std::fseek(run.arcfile, static_cast<long>(ext) - 2, SEEK_CUR) != 0) error("Can't read: %s", run.archive_name);
    int lo = std::getc(run.arcfile);
    int hi = std::getc(run.arcfile);
    if (lo == EOF || hi == EOF) error("Can't read: %s", run.archive_name);
    ext = static_cast<unsigned>(lo) | static_cast<unsigned>(hi) << 8;
  }
}

bool transfer_data(Run& run, Member& m, int method, FILE* out, bool dots) {
  m.crc = 0;
  Decoder* d = method != '0' ? &decoder(run) : nullptr;
  if (d != nullptr) decode_start(*d, run.arcfile, m.compsize);
  while (m.origsize != 0) {
    unsigned n = std::min<uint32_t>(m.origsize, TRANSFER_BUFFER_SIZE);
    unsigned got = n;
    if (d == nullptr) {
      if (std::fread(run.buffer, 1, n, run.arcfile) < n) error("Can't read: %s", run.archive_name);
    } else {
      const int r = decode(*d, n, run.buffer);
      if (r == DECODE_DAMAGED) error("Bad table");
      got = static_cast<unsigned>(r);
    }
    fwrite_crc(m, run.buffer, static_cast<int>(got), out);
    if (got < n) return false;
    if (dots) host::progress('.');
    m.origsize -= n;
  }
  return m.crc == m.file_crc;
}
