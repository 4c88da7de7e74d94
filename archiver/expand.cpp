// Expanding a member's data, for extraction and test.
//
// The run keeps one decoder, made when the first compressed member comes,
// for the members it expands itself; the members expanded ahead on the
// run's pipeline come from expand_ahead.cpp.
#include "archiver/expand.h"

#include <algorithm>
#include <cstring>

#include "archiver/archive.h"
#include "archiver/expand_ahead.h"
#include "archiver/scratch_space.h"
#include "codec/common.h"
#include "codec/decode.h"

namespace {

Decoder& decoder(Run& run) {
  if (run.decoder == nullptr && (run.decoder = new_decoder()) == nullptr) error("Out of memory.");
  return *run.decoder;
}

}  // namespace

void leave_member_data(Run& run, long end) {
  const long here = std::ftell(run.arcfile);
  if (here >= 0 && end >= here)
    pass_over(run.arcfile, end - here);
  else
    std::fseek(run.arcfile, end, SEEK_SET);
}

bool take_method(Member& m, int* method) {
  *method = m.header[HDR_METHOD + 3];
  m.header[HDR_METHOD + 3] = ' ';
  return (*method == '0' || *method == '4' || *method == '5') && std::memcmp(m.header + HDR_METHOD, "-lh -", 5) == 0;
}

bool transfer_data(Run& run, Member& m, int method, FILE* out, bool dots, ScratchSpace* space) {
  if (space) start_scratch_member(*space, m.origsize);
  const uint32_t size = m.origsize;
  // While extraction, print or test run, the run's pipeline is theirs.
  if (run.pipeline != nullptr) {
    const int made = transfer_expanded_ahead(*run.pipeline, run, m, method, out, space, dots);
    if (made >= 0) return made == 1;
  }
  // The whole blocks already put out from the pipeline are expanded again,
  // quietly: the bytes after them follow from them.
  uint32_t passed = size - m.origsize;
  m.origsize = size;
  m.crc = 0;
  Decoder* d = method != '0' ? &decoder(run) : nullptr;
  if (d != nullptr) decode_start(*d, stream_source(run.arcfile), m.compsize, run.buffer);
  while (m.origsize != 0) {
    unsigned n = std::min<uint32_t>(m.origsize, TRANSFER_BUFFER_SIZE);
    unsigned got = n;
    if (d == nullptr) {
      if (std::fread(run.buffer, 1, n, run.arcfile) < n) cannot_read(run);
    } else {
      const int r = decode(*d, n, run.buffer);
      if (r == DECODE_DAMAGED) error("Bad table");
      got = static_cast<unsigned>(r);
    }
    m.crc = update_crc(m.crc, run.buffer, got);
    if (passed != 0) {
      passed -= n;
      m.origsize -= n;
      continue;
    }
    put_block(out, space, run.buffer, got);
    if (got < n) return false;
    if (dots) host::progress('.');
    m.origsize -= n;
  }
  return m.crc == m.file_crc;
}
