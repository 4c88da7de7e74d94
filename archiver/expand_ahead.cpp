// Expansion ahead: the members after the one the commands work on,
// expanded on the run's pipeline, for extraction, print and test.
//
// The pipeline's finder reads the headers ahead from the archive's bytes,
// with the reader here, which gives up quietly at anything unusual (a
// damaged header, extended headers, a method we do not expand); the
// commands then meet that member as they always would, expanding it
// themselves if need be.  The thread that runs the commands still does
// everything that shows: the messages, the dialogue, the writing, the
// verdicts and the dots.  Where it comes to a member's data it takes the
// blocks a worker made instead of expanding them itself, block by block,
// with the result each decode call gave and the CRC up to it, so a
// damaged table, data that runs out and a short read of a stored member
// show at the very block they would have; nothing of a member is put out
// before the commands come to its data.  A member the commands do not
// expand after all (a question answered no, an unsafe path) has its work
// dropped.
//
// Extraction into files goes further where a member goes to the current
// directory, which the run holds open as a matter of course: the finder
// makes a file without a name there for it, and its worker writes the
// bytes into that file rather than handing them on.  At the member's
// turn, after its dialogue, the commands take that file and put it in
// place as they would one of their own, or, when the member is not
// extracted after all, leave it to the pipeline, which closes it: no name
// is ever made before the turn, so nothing is left behind at a signal or
// a fatal error.  A member that must be expanded here after all has its
// file cut back to the bytes shown so far; so has one whose write failed
// ahead, which then meets the failure (or not) where it would have
// without the workers.  A write that failed for a full disk (or quota)
// ends the files ahead for the rest of the run, before it is made again:
// the files of the later members would hold room that one processor
// never holds.  So does such a write of the commands' own, of a member
// that had no file ahead (in a subdirectory, say).  Each such file is one
// open file: the members found ahead are bounded, and the files are made
// only while the limit of open files leaves room for one each.
//
// A test needs no bytes, only each block's verdict: its scratch space
// reserves the room the bytes would take.  Only a block for which no room
// can be reserved must be written; the commands then expand that member
// themselves.

#include "archiver/expand_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archiver/archive.h"
#include "archiver/expand.h"
#include "archiver/pipeline.h"
#include "archiver/scratch_space.h"
#include "codec/common.h"
#include "codec/decode.h"
#include "files/wcmatch.h"
#include "host/host.h"

namespace {

constexpr int MAX_GATHERED = 64;         // blocks written in one go
constexpr int FILES_SPARE = 32;          // open files left for the rest of the run, besides one a member ahead

// Whether a member named `name` goes to the current directory.
bool goes_here(const Run& run, const char* name) {
  return !run.option_include_subdir || std::strpbrk(name, "/\\") == nullptr;
}

// Reads the header at `at` without a word, for the pipeline's finder (see
// MemberFinder).  Runs on the finder's thread: the run is only read, and
// a file made ahead is the member's job's.
template <bool ALL>
int find_member(void* user, long at, const uint8_t* bytes, size_t n, MemberData* found, long* after) {
  const Run& run = *static_cast<const Run*>(user);
  Member m;
  if (!peek_header(m, bytes, n)) return -1;
  const long offset = at + 2 + m.headersize;
  const unsigned ext = get_from_a_header(m.header, m.headersize - HDR_EXTSIZE_FROM_END, 2);
  *after = offset + static_cast<long>(m.compsize);
  int method = 0;
  if (ext != 0 || !take_method(m, &method)) return 0;
  if (!ALL && !a_path_search(run.argc, run.argv, member_name(m))) return 0;
  *found = MemberData{offset, m.compsize, m.origsize, method};
  if (!ALL && run.files_ahead && m.origsize > 0 && goes_here(run, member_name(m))) found->file = host::make_unnamed_here();
  return 1;
}

// Writes the `count` blocks to `out` at once, with a dot for each when
// `dots`.  A failed write ends the run where writing the blocks one by one
// would have: after the dots of the blocks written whole.
void write_blocks(Member& m, const ExpandedBlock* blocks, int count, FILE* out, bool dots) {
  host::Piece pieces[MAX_GATHERED];
  for (int k = 0; k < count; k++) pieces[k] = {blocks[k].bytes, static_cast<size_t>(blocks[k].result)};
  const size_t written = host::write_pieces(out, pieces, count);
  size_t through = 0;  // the end of piece k
  for (int k = 0; k < count; k++) {
    through += pieces[k].size;
    if (written < through) error("Unable to write");
    if (dots) host::progress('.');
  }
  m.origsize -= static_cast<uint32_t>(written);
}

// For a disk found full: the files written ahead for the members to come
// end, with the rest of the run's (they hold room that one processor
// never holds).  True when they ended now, so that a write that found the
// disk full is worth making again; false when there is no pipeline or
// they had ended before.  On the
// commands' thread, at a member's turn or while it writes a member itself.
bool end_files_ahead_for_room(void* user) {
  Run& run = *static_cast<Run*>(user);
  if (run.pipeline == nullptr || !run.files_ahead) return false;
  run.files_ahead = false;  // the finder makes no more
  end_files_ahead(*run.pipeline);
  return true;
}

// The pipeline's job for the member whose data the archive stands at,
// once found ahead; null when it has none.
PipelineJob* job_here(MemberPipeline& p, Run& run, const Member& m, int method) {
  const long here = std::ftell(run.arcfile);
  return here < 0 ? nullptr : job_for_data(p, MemberData{here, m.compsize, m.origsize, method});
}

}  // namespace

void start_expanding_ahead(Run& run, bool verdicts_only, bool files) {
  const PipelineShape shape = expansion_shape(host::processors(), !verdicts_only);
  if (shape.workers == 0) return;
  run.files_ahead = files && !verdicts_only && host::open_files_limit() >= shape.jobs + shape.workers + FILES_SPARE &&
                    host::unnamed_files_usable();
  const MemberFinder finder{verdicts_only ? find_member<true> : find_member<false>, &run};
  run.pipeline = start_expansion(shape, run.arcfile, finder, !verdicts_only);
  // A member written here that finds the disk full is written again once
  // the files ahead are gone.
  if (run.pipeline != nullptr && run.files_ahead) host::on_disk_full(end_files_ahead_for_room, &run);
}

FILE* open_written_ahead(Run& run, Member& m, int method, const char* name) {
  PipelineJob* const j = run.pipeline == nullptr ? nullptr : job_here(*run.pipeline, run, m, method);
  if (j == nullptr || file_ahead(*j) < 0) return nullptr;
  FILE* out = host::open_write_held_made(name, run.arcfile, file_ahead(*j));
  if (out != nullptr) take_file_ahead(*j);
  return out;
}

// Into a file of its own (unbuffered), whole blocks that stand ready in a
// row go out in one write; into a file written ahead, nothing goes.
int transfer_expanded_ahead(MemberPipeline& p, Run& run, Member& m, int method, FILE* out, ScratchSpace* sp, bool dots) {
  PipelineJob* const found = job_here(p, run, m, method);
  if (found == nullptr) return -1;
  PipelineJob& j = *found;
  const uint32_t size = m.origsize;
  const bool filed = file_ahead(j) >= 0;
  // The member is expanded here after all: a file written ahead keeps the
  // bytes shown so far, and the rest follows them.
  auto made_here = [&](bool disk_full = false) {
    finish_job(p, j);
    if (disk_full) end_files_ahead_for_room(&run);
    if (filed && host::cut_stream(out, size - m.origsize) != 0) error("Unable to write");
    return -1;
  };
  if (filed && !file_taken(j)) {  // its bytes went to a file that was not taken
    finish_job(p, j);
    return -1;
  }
  const bool gather = !filed && !sp && out != stdout;
  bool whole = true;
  uint16_t crc = 0;
  ExpandedBlock blocks[MAX_GATHERED];
  int ready = 0, used = 0;
  while (m.origsize != 0) {
    if (used == ready) {
      ready = take_blocks(p, j, used, blocks, MAX_GATHERED);
      used = 0;
      if (ready == 0) return made_here();  // the worker handed on no more
    }
    const unsigned n = std::min<uint32_t>(m.origsize, TRANSFER_BUFFER_SIZE);
    const ExpandedBlock& b = blocks[used];
    if (gather && b.result == static_cast<int>(n)) {
      int count = 0;
      for (uint32_t left = m.origsize; used + count < ready && left != 0; count++) {
        const unsigned want = std::min<uint32_t>(left, TRANSFER_BUFFER_SIZE);
        if (blocks[used + count].result != static_cast<int>(want)) break;
        left -= want;
      }
      write_blocks(m, blocks + used, count, out, dots);
      crc = blocks[used + count - 1].crc;
      used += count;
      continue;
    }
    if (b.result == BLOCK_HISTORY_USED) return made_here();
    if (b.result == DECODE_DAMAGED) error("Bad table");
    if (b.result == BLOCK_SHORT_READ) cannot_read(run);
    const auto got = static_cast<unsigned>(b.result);
    if (b.bytes != nullptr) {
      put_block(out, sp, b.bytes, got);
    } else if (filed) {
      // A write that failed ahead is made again here, at the member's
      // turn, where it fails or not as it would have without the workers.
      // Where the disk was full, the files written ahead for the members
      // after it held room that one processor would not: they go first,
      // and the rest of the run writes no file ahead.
      if (b.filed < got) return made_here(b.error == ENOSPC || b.error == EDQUOT);
    } else if (got > 0 && !place_block(*sp, got)) {
      return made_here();  // this block must be written: its bytes are made here
    }
    crc = b.crc;
    used++;
    if (got < n) {
      whole = false;
      break;
    }
    if (dots) host::progress('.');
    m.origsize -= n;
  }
  m.crc = crc;
  // The run's buffer as expanding the member there would have left it:
  // each block went to its front.  The next member's history is there.
  finish_expanded(p, j, run.buffer);
  return whole && m.crc == m.file_crc ? 1 : 0;
}
