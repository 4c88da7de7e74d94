#include "tests/support/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/io.h"
#include "host/host.h"

namespace testing_support {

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

Encoded encode_from(FILE* in) {
  make_crctable();
  File out(std::tmpfile());
  infile = in;
  outfile = out.get();
  origsize = compsize = 0;
  unpackable = crc = 0;
  testing::internal::CaptureStdout();
  encode();
  Encoded e;
  e.printed = testing::internal::GetCapturedStdout();
  e.unpackable = unpackable;
  e.crc = crc;
  e.origsize = origsize;
  e.compsize = compsize;
  std::fflush(out.get());
  std::rewind(out.get());
  char chunk[65536];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, out.get())) > 0;)
    e.stream.insert(e.stream.end(), chunk, chunk + got);
  infile = outfile = nullptr;
  return e;
}

Bytes decode_in_process(const Bytes& stream, size_t size) {
  make_crctable();
  File f = file_with(stream);
  arcfile = f.get();
  compsize = static_cast<uint32_t>(stream.size());
  crc = 0;
  Bytes out;
  uint8_t buffer[DECODE_BUFFER_SIZE];
  host::set_fatal_throws(true);
  try {
    decode_start();
    for (size_t left = size; left > 0;) {
      const unsigned n = static_cast<unsigned>(std::min<size_t>(left, DECODE_BUFFER_SIZE));
      const unsigned got = decode(n, buffer);
      out.insert(out.end(), buffer, buffer + got);
      if (got < n) {
        ADD_FAILURE() << "the stream's data ran out";
        break;
      }
      left -= n;
    }
  } catch (const host::Fatal&) {
    ADD_FAILURE() << "the decoder gave up";
  }
  host::set_fatal_throws(false);
  arcfile = nullptr;
  return out;
}

}  // namespace testing_support
