#include "tests/support/codec.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/maketree.h"

namespace testing_support {

namespace {
// The encoders of the tests plan for at least four processors, so that the
// search threads and the cutting of members for them are tested on any
// machine (the output is the same on any number).
const bool planned_processors = [] {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  set_encode_processors(std::max(4, usable));
  return true;
}();
}  // namespace

File file_with(const Bytes& bytes) {
  File f(std::tmpfile());
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f.get());
  std::rewind(f.get());
  return f;
}

Encoded encode_in_process(const Bytes& input) {
  File in = file_with(input);
  return encode_from(in.get());
}

Bytes file_contents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  Bytes out;
  for (int ch; (ch = std::getc(f)) != EOF;) out.push_back(static_cast<uint8_t>(ch));
  return out;
}

Encoder& test_encoder() {
  static Encoder* e = new_encoder();
  if (e == nullptr) std::abort();
  return *e;
}

namespace {
void capture_mark(void* printed, const char* text) { *static_cast<std::string*>(printed) += text; }
}  // namespace

void expect_file(const char* path) {
  std::error_code ec;
  const bool regular = std::filesystem::is_regular_file(path, ec);
  const uint64_t size = regular ? std::filesystem::file_size(path, ec) : 0;
  FILE* f = regular && !ec && size > 0 ? std::fopen(path, "rb") : nullptr;
  if (f == nullptr) {
    encode_expect(test_encoder(), 0, nullptr, nullptr);
    return;
  }
  auto read = [](void* source, uint8_t* p, size_t n) { return std::fread(p, 1, n, static_cast<FILE*>(source)); };
  encode_expect(test_encoder(), size, read, f);
  std::fclose(f);
}

Encoded encode_from(FILE* in) {
  File out(std::tmpfile());
  Encoded e;
  // What is left of the input, as the add command tells the encoder.
  const long at = std::ftell(in);
  std::fseek(in, 0, SEEK_END);
  const long end = std::ftell(in);
  std::fseek(in, at, SEEK_SET);
  const uint64_t left = at >= 0 && end > at ? static_cast<uint64_t>(end - at) : 0;
  const EncodeResult r = encode(test_encoder(), in, left, out.get(), Progress{capture_mark, &e.printed});
  e.unpackable = r.unpackable;
  e.crc = r.crc;
  e.origsize = r.origsize;
  e.compsize = r.compsize;
  std::fflush(out.get());
  std::rewind(out.get());
  char chunk[65536];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, out.get())) > 0;)
    e.stream.insert(e.stream.end(), chunk, chunk + got);
  return e;
}

int make_tree_shown(int n, uint16_t* freq, uint8_t* len, uint16_t* code, std::string* printed) {
  auto tb = std::make_unique<TreeBuilder>();
  tb->progress = Progress{capture_mark, printed};
  return make_tree(*tb, n, freq, len, code);
}

Bytes decode_in_process(const Bytes& stream, size_t size) {
  File f = file_with(stream);
  Bytes out;
  uint8_t buffer[DECODE_BUFFER_SIZE];
  std::unique_ptr<Decoder, void (*)(Decoder*)> d(new_decoder(), free_decoder);
  decode_start(*d, f.get(), static_cast<uint32_t>(stream.size()));
  for (size_t left = size; left > 0;) {
    const unsigned n = static_cast<unsigned>(std::min<size_t>(left, DECODE_BUFFER_SIZE));
    const int got = decode(*d, n, buffer);
    if (got == DECODE_DAMAGED) {
      ADD_FAILURE() << "the decoder gave up";
      break;
    }
    out.insert(out.end(), buffer, buffer + got);
    if (static_cast<unsigned>(got) < n) {
      ADD_FAILURE() << "the stream's data ran out";
      break;
    }
    left -= n;
  }
  return out;
}

}  // namespace testing_support
