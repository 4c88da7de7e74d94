#include "tests/support/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/io.h"
#include "host/host.h"

namespace testing_support {

namespace {
FILE* file_holding(const Bytes& bytes) {
  FILE* f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}
}  // namespace

Encoded encode_in_process(const Bytes& input) {
  make_crctable();
  FILE* in = file_holding(input);
  FILE* out = std::tmpfile();
  infile = in;
  outfile = out;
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
  std::fflush(out);
  std::rewind(out);
  for (int ch; (ch = std::getc(out)) != EOF;) e.stream.push_back(static_cast<uint8_t>(ch));
  std::fclose(in);
  std::fclose(out);
  infile = outfile = nullptr;
  return e;
}

Bytes decode_in_process(const Bytes& stream, size_t size) {
  make_crctable();
  FILE* f = file_holding(stream);
  arcfile = f;
  compsize = static_cast<uint32_t>(stream.size());
  crc = 0;
  Bytes out;
  uint8_t buffer[DECODE_BUFFER_SIZE];
  host::set_fatal_throws(true);
  try {
    decode_start();
    for (size_t left = size; left > 0;) {
      const unsigned n = static_cast<unsigned>(std::min<size_t>(left, DECODE_BUFFER_SIZE));
      decode(n, buffer);
      out.insert(out.end(), buffer, buffer + n);
      left -= n;
    }
  } catch (const host::Fatal&) {
    ADD_FAILURE() << "the decoder gave up";
  }
  host::set_fatal_throws(false);
  std::fclose(f);
  arcfile = nullptr;
  return out;
}

}  // namespace testing_support
