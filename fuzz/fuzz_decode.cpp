// Fuzzes the decoder with arbitrary streams.  The first three bytes give
// the uncompressed size to produce (little-endian, at most 1 MiB), the rest
// is the compressed stream.  It is decoded in calls of 8192 bytes until
// the size is reached or the stream's data runs out; "Bad table" ends the
// input normally, anything that leaves a table or the buffer, hangs or
// trips the sanitizers is a finding.  So is a decoder that reports the data
// run out while compressed bytes are still unread, or that produces
// anything after it did.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codec/decode.h"
#include "codec/io.h"
#include "host/host.h"

namespace {
constexpr uint32_t MAX_OUTPUT = 1u << 20;
constexpr size_t SIZE_BYTES = 3;
uint8_t buffer[DECODE_BUFFER_SIZE];
uint8_t no_bytes[1];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    host::set_fatal_throws(true);
    make_crctable();
    // "Bad table" goes to standard output; keep the fuzzer's log readable.
    return std::freopen("/dev/null", "w", stdout) != nullptr;
  }();
  (void)ready;
  if (size < SIZE_BYTES) return 0;
  uint32_t want = (data[0] | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16) % (MAX_OUTPUT + 1);
  size_t len = size - SIZE_BYTES;
  // fmemopen refuses an empty buffer; an empty stream is a one-byte buffer
  // of which compsize allows nothing.
  void* stream = len ? const_cast<uint8_t*>(data + SIZE_BYTES) : no_bytes;
  FILE* f = fmemopen(stream, len ? len : 1, "rb");
  if (!f) return 0;
  arcfile = f;
  compsize = static_cast<uint32_t>(len);
  std::memset(buffer, 0, sizeof buffer);
  try {
    decode_start();
    for (uint32_t done = 0; done < want;) {
      unsigned n = std::min<uint32_t>(DECODE_BUFFER_SIZE, want - done);
      unsigned got = decode(n, buffer);
      if (got > n) __builtin_trap();
      if (got < n) {
        if (compsize != 0 || decode(DECODE_BUFFER_SIZE, buffer) != 0) __builtin_trap();
        break;
      }
      done += n;
    }
  } catch (const host::Fatal&) {
  }
  std::fclose(f);
  arcfile = nullptr;
  return 0;
}
