// Fuzzes the decoder with arbitrary streams.  The first three bytes give
// the uncompressed size to produce (little-endian, at most 1 MiB), the rest
// is the compressed stream.  It is decoded in calls of 8192 bytes until
// the size is reached or the stream's data runs out; a refused stream ends
// the input normally, anything that leaves a table or the buffer, hangs or
// trips the sanitizers is a finding.  So is a decoder that produces
// anything after it reported the data run out or the stream refused.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codec/common.h"
#include "codec/decode.h"

namespace {
constexpr uint32_t MAX_OUTPUT = 1u << 20;
constexpr size_t SIZE_BYTES = 3;
uint8_t buffer[DECODE_BUFFER_SIZE];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Decoder* const decoder = [] {
    init_crc();
    return new_decoder();
  }();
  if (decoder == nullptr) return 0;
  if (size < SIZE_BYTES) return 0;
  uint32_t want = (data[0] | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16) % (MAX_OUTPUT + 1);
  size_t len = size - SIZE_BYTES;
  MemoryInput stream{data + SIZE_BYTES, len};
  decode_start(*decoder, memory_source(stream), static_cast<uint32_t>(len), nullptr);
  for (uint32_t done = 0; done < want;) {
    unsigned n = std::min<uint32_t>(DECODE_BUFFER_SIZE, want - done);
    const int got = decode(*decoder, n, buffer);
    if (got == DECODE_DAMAGED) {
      if (decode(*decoder, DECODE_BUFFER_SIZE, buffer) != DECODE_DAMAGED) __builtin_trap();
      break;
    }
    if (got > static_cast<int>(n) || got < 0) __builtin_trap();
    if (static_cast<unsigned>(got) < n) {
      if (decode(*decoder, DECODE_BUFFER_SIZE, buffer) != 0) __builtin_trap();
      break;
    }
    done += n;
  }
  return 0;
}
