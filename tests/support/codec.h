// Running the program's own encoder and decoder in process, as the add and
// extract commands run them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/fixture.h"

namespace testing_support {

struct Encoded {
  Bytes stream;         // what encode() wrote
  uint16_t unpackable;  // the fall-back signal
  uint16_t crc;         // CRC of the input read
  uint32_t origsize;    // input bytes read
  uint32_t compsize;    // bytes written
  std::string printed;  // progress dots and anything else on standard output
};

// A scratch stream, closed when it goes.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
// A scratch stream holding `bytes`, positioned at its start.
File file_with(const Bytes& bytes);

// Compresses `input` with encode() from a fresh start.
Encoded encode_in_process(const Bytes& input);
// The same for an open stream, from its current position.
Encoded encode_from(FILE* in);

// Expands `stream` to `size` bytes with the decoder, in pieces of 8192 as
// the extract command asks for them.  A fatal error fails the test.
Bytes decode_in_process(const Bytes& stream, size_t size);

}  // namespace testing_support
