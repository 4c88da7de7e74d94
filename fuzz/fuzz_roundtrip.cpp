// Fuzzes the encoder against the decoder: any input, compressed with the
// program's own encoder and expanded with its own decoder, comes back byte
// for byte with its CRC, unless the encoder says it is unpackable, which
// it may say only once its output reached the size of the input read so
// far.  The input's first byte chooses how the work is cut (on other
// threads or on this one, in which chunk size), the rest is the data:
// the output may not depend on the cut either.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "codec/common.h"
#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/scheduler.h"

namespace {

using Bytes = std::vector<uint8_t>;

void collect(void* user, const uint8_t* p, size_t n) { static_cast<Bytes*>(user)->insert(static_cast<Bytes*>(user)->end(), p, p + n); }

struct Encoded {
  EncodeResult result;
  Bytes stream;
};

Encoded encode_bytes(Encoder& e, const Bytes& input) {
  Encoded out;
  MemoryInput in{input.data(), input.size()};
  out.result = encode(e, memory_source(in), input.size(), ByteSink{collect, &out.stream}, Progress{});
  return out;
}

// The stream expanded to `size` bytes; what it gives before the decoder
// refuses it or its data run out.
Bytes decode_bytes(Decoder& d, const Bytes& stream, size_t size) {
  Bytes out;
  MemoryInput in{stream.data(), stream.size()};
  decode_start(d, memory_source(in), static_cast<uint32_t>(stream.size()), nullptr);
  static uint8_t buffer[DECODE_BUFFER_SIZE];
  while (out.size() < size) {
    const unsigned n = static_cast<unsigned>(std::min<size_t>(DECODE_BUFFER_SIZE, size - out.size()));
    const int got = decode(d, n, buffer);
    if (got <= 0) break;
    out.insert(out.end(), buffer, buffer + got);
    if (static_cast<unsigned>(got) < n) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_crc();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Planned for four processors, so that the cut onto search threads is
  // fuzzed on any machine.
  static Scheduler* const scheduler = new_scheduler(4, 3, false);
  static Encoder* const encoder = scheduler ? new_encoder(*scheduler) : nullptr;
  static Decoder* const decoder = new_decoder();
  if (encoder == nullptr || decoder == nullptr || size < 1) return 0;
  const uint8_t how = data[0];
  const Bytes input(data + 1, data + size);

  // As the add command cuts it, then as the first byte says.
  set_encode_split(*encoder, 0, true);
  const Encoded first = encode_bytes(*encoder, input);
  set_encode_split(*encoder, how & 1 ? 8192 + (how >> 1) * 128 : 0, (how & 2) != 0);
  const Encoded second = encode_bytes(*encoder, input);

  const EncodeResult& r = first.result;
  if (second.stream != first.stream || second.result.unpackable != r.unpackable ||
      second.result.origsize != r.origsize || second.result.crc != r.crc)
    __builtin_trap();  // the cut changed the output
  if (r.compsize != first.stream.size()) __builtin_trap();
  if (r.unpackable) {
    // Said only once the output reached the input read so far.
    if (r.compsize != r.origsize || r.origsize > input.size()) {
      std::fprintf(stderr, "unpackable at %u bytes of output, %u of input read\n", r.compsize, r.origsize);
      __builtin_trap();
    }
    return 0;
  }
  if (r.origsize != input.size()) __builtin_trap();
  if (r.compsize > input.size()) __builtin_trap();  // a stream may be as long as its input, no longer
  if (r.crc != update_crc(0, input.data(), input.size())) __builtin_trap();
  if (decode_bytes(*decoder, first.stream, input.size()) != input) __builtin_trap();
  return 0;
}
