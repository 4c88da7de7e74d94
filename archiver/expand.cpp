// Expanding a member's data, for extraction and test.
//
// The run keeps one decoder, made when the first compressed member comes.
#include "archiver/expand.h"

#include <algorithm>
#include <cstring>

#include "archiver/archive.h"
#include "codec/decode.h"
#include "files/names.h"
#include "host/host.h"

namespace {

Decoder* run_decoder = nullptr;

Decoder& decoder() {
  if (run_decoder == nullptr && (run_decoder = new_decoder()) == nullptr) error("Out of memory.");
  return *run_decoder;
}

}  // namespace

bool take_method(int* method) {
  *method = header[HDR_METHOD + 3];
  header[HDR_METHOD + 3] = ' ';
  return (*method == '0' || *method == '4' || *method == '5') && std::memcmp(header + HDR_METHOD, "-lh -", 5) == 0;
}

void pass_extended_headers() {
  unsigned ext = static_cast<unsigned>(get_from_a_header(header, headersize - HDR_EXTSIZE_FROM_END, 2));
  while (ext != 0) {
    std::printf("There's an extended header of size %u.\n", ext);
    if (ext < 2) error("Can't read: %s", archive_name);
    compsize = compsize > ext ? compsize - ext : 0;
    if (std::fseek(arcfile, static_cast<long>(ext) - 2, SEEK_CUR) != 0) error("Can't read: %s", archive_name);
    int lo = std::getc(arcfile);
    int hi = std::getc(arcfile);
    if (lo == EOF || hi == EOF) error("Can't read: %s", archive_name);
    ext = static_cast<unsigned>(lo) | static_cast<unsigned>(hi) << 8;
  }
}

bool transfer_data(int method, FILE* out, bool dots) {
  crc = 0;
  Decoder* d = method != '0' ? &decoder() : nullptr;
  if (d != nullptr) decode_start(*d, arcfile, compsize);
  while (origsize != 0) {
    unsigned n = std::min<uint32_t>(origsize, TRANSFER_BUFFER_SIZE);
    unsigned got = n;
    if (d == nullptr) {
      if (std::fread(buffer, 1, n, arcfile) < n) error("Can't read: %s", archive_name);
    } else {
      const int r = decode(*d, n, buffer);
      if (r == DECODE_DAMAGED) error("Bad table");
      got = static_cast<unsigned>(r);
    }
    fwrite_crc(buffer, static_cast<int>(got), out);
    if (got < n) return false;
    if (dots) host::progress('.');
    origsize -= n;
  }
  return crc == file_crc;
}
