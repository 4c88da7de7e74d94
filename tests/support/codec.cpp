/*
 * Adapts memory buffers and C streams to the coder's callback interfaces, so that tests can
 * compress, expand and inspect data without running a command. Both ways of compressing end in
 * encode_source, which gathers the stream, the printed marks and the counts in one Encoded. They
 * share one encoder, built on first use over one scheduler and kept for the rest of the process,
 * while each expansion makes and frees its own decoder. A hint from expect_file goes to that same
 * shared encoder, so it belongs before the encoding it announces.
 */
#include "tests/support/codec.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/maketree.h"

namespace testing_support {

File file_with(const Bytes& bytes) {
  File f(std::tmpfile());
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f.get());
  std::rewind(f.get());
  return f;
}

Bytes file_contents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  Bytes out;
  // The int keeps a 0xFF byte (255) apart from EOF, which is negative.
  for (int ch; (ch = std::getc(f)) != EOF;) out.push_back(static_cast<uint8_t>(ch));
  return out;
}

ByteSink memory_sink(Bytes& out) {
  // Without captures the lambda converts to a plain function pointer, so the vector travels as the
  // user pointer and must outlive the sink.
  auto write = [](void* user, const uint8_t* p, size_t n) { static_cast<Bytes*>(user)->insert(static_cast<Bytes*>(user)->end(), p, p + n); };
  return ByteSink{write, &out};
}

namespace {
void capture_mark(void* printed, const char* text) { *static_cast<std::string*>(printed) += text; }

Encoded encode_source(const ByteSource& in, uint64_t size) {
  Encoded e;
  const EncodeResult r = encode(test_encoder(), in, size, memory_sink(e.stream), Progress{capture_mark, &e.printed});
  e.unpackable = r.unpackable;
  e.crc = r.crc;
  e.origsize = r.origsize;
  e.compsize = r.compsize;
  return e;
}
}  // namespace

Encoded encode_in_process(const Bytes& input) {
  MemoryInput in{input.data(), input.size()};
  return encode_source(memory_source(in), input.size());
}

int usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// The encoders of the tests plan for at least four processors, so that the
// search threads and the cutting of members for them are tested on any
// machine (the output is the same on any number).
Scheduler& test_scheduler() {
  static const int planned = std::max(4, usable_processors());
  // With one usable processor this plans for 4 and passes 3; with eight, 8 and 7.
  static Scheduler* s = new_scheduler(planned, planned - 1, false);
  if (s == nullptr) std::abort();
  return *s;
}

Encoder& test_encoder() {
  static Encoder* e = new_encoder(test_scheduler());
  if (e == nullptr) std::abort();
  return *e;
}

void expect_file(const char* path) {
  std::error_code ec;
  const bool regular = std::filesystem::is_regular_file(path, ec);
  const uint64_t size = regular ? std::filesystem::file_size(path, ec) : 0;
  // The file type is checked before opening because fopen on a FIFO would wait for a writer.
  FILE* f = regular && !ec && size > 0 ? std::fopen(path, "rb") : nullptr;
  if (f == nullptr) {
    encode_expect(test_encoder(), 0, ByteSource{});
    return;
  }
  auto read = [](void* source, uint8_t* p, size_t n) { return std::fread(p, 1, n, static_cast<FILE*>(source)); };
  encode_expect(test_encoder(), size, ByteSource{read, f});
  std::fclose(f);
}

Encoded encode_from(FILE* in) {
  // What is left of the input, as the add command tells the encoder.
  const long at = std::ftell(in);
  std::fseek(in, 0, SEEK_END);
  const long end = std::ftell(in);
  std::fseek(in, at, SEEK_SET);
  // On a stream that can't seek, ftell gives -1 and the size becomes 0. At position 10 of 50 bytes
  // it is 40.
  const uint64_t left = at >= 0 && end > at ? static_cast<uint64_t>(end - at) : 0;
  auto read = [](void* f, uint8_t* p, size_t n) { return std::fread(p, 1, n, static_cast<FILE*>(f)); };
  return encode_source(ByteSource{read, in}, left);
}

int make_tree_shown(int n, uint16_t* freq, uint8_t* len, uint16_t* code, std::string* printed) {
  auto tb = std::make_unique<TreeBuilder>();
  tb->progress = Progress{capture_mark, printed};
  return make_tree(*tb, n, freq, len, code);
}

Bytes decode_in_process(const Bytes& stream, size_t size) {
  MemoryInput in{stream.data(), stream.size()};
  Bytes out;
  uint8_t buffer[DECODE_BUFFER_SIZE];
  std::unique_ptr<Decoder, void (*)(Decoder*)> d(new_decoder(), free_decoder);
  decode_start(*d, memory_source(in), static_cast<uint32_t>(stream.size()), nullptr);
  for (size_t left = size; left > 0;) {
    // With pieces of 8192, a size of 20000 is asked for as 8192, 8192 and 3616.
    const unsigned n = static_cast<unsigned>(std::min<size_t>(left, DECODE_BUFFER_SIZE));
    const int got = decode(*d, n, buffer);
    // Tested before the insert, since this result is a signal and not a byte count.
    if (got == DECODE_DAMAGED) {
      ADD_FAILURE() << "the decoder gave up";
      break;
    }
    out.insert(out.end(), buffer, buffer + got);
    // The bytes of a short piece are already in the result, so the caller can still compare what
    // did come out.
    if (static_cast<unsigned>(got) < n) {
      ADD_FAILURE() << "the stream's data ran out";
      break;
    }
    left -= n;
  }
  return out;
}

}  // namespace testing_support
