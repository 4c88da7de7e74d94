// Running the program's own encoder and decoder in process, as the add and
// extract commands run them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "codec/encode.h"
#include "tests/support/fixture.h"

namespace testing_support {

struct Encoded {
  Bytes stream;         // what encode() wrote
  bool unpackable;      // the fall-back signal
  uint16_t crc;         // CRC of the input read
  uint32_t origsize;    // input bytes read
  uint32_t compsize;    // bytes written
  std::string printed;  // progress dots and anything else on standard output
};

// The processors this process may run on (at least 1).
int usable_processors();
// The scheduler of the test run, as the add command makes one without
// workers: search threads for the other processors.  Made on first use.
Scheduler& test_scheduler();
// The encoder of the test run, made on first use.
Encoder& test_encoder();

// A stream, closed when it goes.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
// A scratch stream holding `bytes`, positioned at its start.
File file_with(const Bytes& bytes);
// Everything written to the stream `f` so far (it is flushed and rewound).
Bytes file_contents(FILE* f);

// A coder's sink that appends to `out`.
ByteSink memory_sink(Bytes& out);

// Hints the test encoder that the file at `path` comes next, as the add
// command does: a regular file that is not empty gives its first bytes,
// anything else (a FIFO is never opened) hints nothing.
void expect_file(const char* path);

// Compresses `input` with encode() from a fresh start.
Encoded encode_in_process(const Bytes& input);
// The same for an open stream, from its current position, as the add
// command reads a file.
Encoded encode_from(FILE* in);

// make_tree with a tree builder of its own; what it shows goes to `printed`.
int make_tree_shown(int n, uint16_t* freq, uint8_t* len, uint16_t* code, std::string* printed);

// Expands `stream` to `size` bytes with the decoder, in pieces of 8192 as
// the extract command asks for them.  A damaged stream fails the test.
Bytes decode_in_process(const Bytes& stream, size_t size);

}  // namespace testing_support
