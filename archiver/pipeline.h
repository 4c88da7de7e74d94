// The ordered member pipeline: the members ahead of the one the commands
// work on get their codec work done by worker threads, while the thread
// that runs the commands takes each member's results in archive order.
//
// Its jobs are of one of two kinds, one kind a pipeline:
// - encoding (add, replace, freshen): the files announced ahead are
//   compressed, each worker with an encoder of its own;
// - decoding (extract, print, test): the members a finder thread reads
//   ahead are expanded, each worker with a decoder of its own; the finder
//   and the workers read the archive where they need it, through one
//   stream of the pipeline's own.
//
// The run makes it when it starts its members (start_pipeline,
// start_expansion) and ends it when they end (end_pipeline): at the end of
// the command, and at a fatal error through the run's one exit handler.
// The pipeline owns its threads, their coders, their streams and its
// memory; the search scheduler the encoders search through is the run's,
// handed in.
//
// Only the commands' thread calls in; it alone writes the archive and the
// files, prints, asks and decides, in archive order.  The workers hand it
// each member's bytes and notes (progress marks, or each decoded block's
// verdict) in order through one bounded pool of pages; a member larger
// than the pool streams through while its worker goes on.  A member being
// extracted may instead have its bytes written by its worker to a file of
// its own, which the commands take at its turn (MemberData::file).
#pragma once

#include <cstdint>
#include <cstdio>

#include "codec/common.h"
#include "codec/encode.h"

struct MemberPipeline;
struct Scheduler;
struct Run;

// A file opened for its turn, with the time and size of the very file
// opened.  `in` is null when it could not be opened.
struct OpenedFile {
  FILE* in = nullptr;
  uint32_t ftime = 0;
  uint64_t size = 0;
  bool large = false;  // too large for the header's size fields: never compressed
};

// One announced file: the commands take it at its turn.
struct PipelineJob;

// What a job's worker made of its file: the encoder's result, or, for a
// file the encoder found unpackable, the file stored as it is instead.
// Then `stored` is set, `r` measures the stored bytes (origsize and
// compsize alike, their CRC; r.unpackable stays set), and the job's output
// is those bytes.  `void_written` counts the bytes of the void compressed
// output that write_job wrote before it knew (the stored bytes are then
// written over them from where they began): when the stored bytes are
// fewer, the rest of those must be cut off.
// `write_failed` tells that a write of write_job's to its stream failed.
struct JobResult {
  EncodeResult r;
  bool stored = false;
  uint64_t void_written = 0;
  bool write_failed = false;
};

// How many threads and how much memory: `workers` threads (each with a
// coder of its own), `jobs` members ahead at most, `pages` pages of output
// held at most (one kept for the member whose turn it is).
struct PipelineShape {
  int workers = 0;
  int jobs = 0;
  int pages = 0;
};

// The shape for `processors`, within the run's limit of open files; no
// workers when the files are better added one after the other.
PipelineShape pipeline_shape(int processors);
// Starts the workers; null when no thread could be started (the run then
// adds its files on its own thread).  Memory too short for even one
// encoder, or for a page for each job, is fatal ("Out of memory."), unless
// `memory_short` is given: then it is set, and null returned with nothing
// left made.
MemberPipeline* start_pipeline(const PipelineShape& shape, Scheduler& scheduler, bool* memory_short = nullptr);
// Cancels the work in hand (a worker stops at its next output, and its job
// counts as done) and drains: returns once every worker has counted itself
// out.  A second call does nothing more.
void cancel_pipeline(MemberPipeline& p);
// Cancels and drains, closes the files announced and not taken, and frees
// everything.  Null does nothing.
void end_pipeline(MemberPipeline* p);

// Announces the file `on_disk`, opened as `file`, to the workers; false
// (and the file is the caller's) when every job is announced already.
bool pipeline_has_room(const MemberPipeline& p);
void announce(MemberPipeline& p, const char* on_disk, const OpenedFile& file);
// The job of the file whose turn it is, when it is `on_disk`; null otherwise.
PipelineJob* job_for(MemberPipeline& p, const char* on_disk);
const OpenedFile& job_file(const PipelineJob& j);
// True, with the job's result in `r`, when its worker has finished it
// (its output may still wait to be written); false while it is at work or
// waiting for a worker.
bool job_result(MemberPipeline& p, const PipelineJob& j, JobResult* r);
// Writes the job's output to `out` (dropped when `out` is null), from the
// stream's position on, and shows its marks through `progress` as the
// worker makes them, until it is done.  Output found void once the worker
// stores the file is not written, and what was written of it is written
// over by the stored bytes (see JobResult).
JobResult write_job(MemberPipeline& p, PipelineJob& j, FILE* out, const Progress& progress);
// The job's turn is over: its slot takes a later member.  An encoding
// job's file is the caller's to close; a decoding job's work still in hand
// is dropped (its worker stops at its next block).
void finish_job(MemberPipeline& p, PipelineJob& j);

// ---- Test seam --------------------------------------------------------------
// Points at which a test may hold a thread to force an interleaving.  Each
// is called with no lock of the pipeline held, with the job's place in the
// announcement order, except `writer_sleeps`, which is called under the
// pipeline's lock just before the writer sleeps for output (so a thread
// that takes the lock next knows the writer asleep); it must not block.
// The points are the same for both kinds of job: a decoding worker has
// each block's bytes in place (worker_hands; also for a block whose bytes
// do not go), then hands on its verdict (worker_handed).
struct PipelineSeam {
  void* user = nullptr;
  void (*worker_took)(void* user, uint64_t job) = nullptr;        // before it starts the job's work
  void (*worker_hands)(void* user, uint64_t job) = nullptr;       // bytes in place (or none go), not yet handed on
  void (*worker_handed)(void* user, uint64_t job) = nullptr;      // after bytes were handed on
  void (*worker_waits)(void* user, uint64_t job) = nullptr;       // before it waits for room
  void (*writer_sleeps)(void* user, uint64_t job) = nullptr;      // under the lock, see above
  void (*writer_took)(void* user, uint64_t job) = nullptr;        // after it took output and made room
};
// ---- Decoding ---------------------------------------------------------------
// A member's data in the archive, as the finder found it.
struct MemberData {
  long offset = 0;  // of its first data byte
  uint32_t compsize = 0;
  uint32_t origsize = 0;
  int method = 0;  // the method's digit: '0' (stored), '4' or '5'
  // A file without a name (host::make_unnamed_here) that the member's
  // bytes are written to ahead, instead of being handed on; -1 for none.
  // The job holds it until the commands take it (take_file_ahead), and
  // drops it when its turn ends without that.
  int file = -1;
};
// The bytes the finder shows of the archive from a header on, unless the
// archive ends first: its size and sum bytes and the longest body.
inline constexpr size_t FINDER_BYTES_LEAST = 2 + 255;
// How the finder finds the members to expand: next(user, at, bytes, n,
// &found, &after) reads the header at offset `at`, whose bytes, and those
// after it, are the `n` at `bytes`, and sets `after` to the offset past
// the member's data (the next header's); 1 with `found` set for a member
// to expand, 0 for one to pass over, -1 where finding stops (the end, or
// anything unusual).  It runs on the finder's thread, and must only read,
// but for the file it may make for a member found (MemberData::file).
struct MemberFinder {
  int (*next)(void* user, long at, const uint8_t* bytes, size_t n, MemberData* found, long* after) = nullptr;
  void* user = nullptr;
};
// What a decoding worker hands on for each block of up to
// TRANSFER_BUFFER_SIZE bytes besides decode()'s result: a stored member's
// data that ran out, and a member that reached back before its first byte
// (the commands expand that one themselves, with the history they hold),
// or whose data ran out past its first block where the worker did not
// keep the history it leaves (the commands expand it to leave that).
inline constexpr int BLOCK_SHORT_READ = -2;
inline constexpr int BLOCK_HISTORY_USED = -3;
// One block handed on: `result` as above (the bytes it holds when
// positive), `crc` the member's CRC up to its end, and `bytes` the bytes
// themselves; null when the pipeline hands on verdicts only.
// For a member written to its file ahead, `bytes` is null and `filed`
// tells how many of the block's bytes the file took (fewer than `result`
// when the write failed, `error` then telling why: the write's errno).
struct ExpandedBlock {
  const uint8_t* bytes = nullptr;
  int result = 0;
  uint16_t crc = 0;
  unsigned filed = 0;
  int error = 0;
};

// The shape for expanding on `processors`, the blocks' bytes handed on or
// not (see start_expansion); no workers when the members are better
// expanded one after the other, or when the limit of open files leaves
// the commands little room beside the pipeline's stream.
PipelineShape expansion_shape(int processors, bool bytes);
// Starts the workers and the finder, which reads on from `archive`'s
// position (a header), on the pipeline's stream; null when the finder
// or no worker could be started (the run then expands every member on the
// commands' thread).  With `bytes` false the workers hand on each block's
// verdict and CRC only, not its bytes: a member is then expanded whole
// ahead, whatever its size, without holding its bytes.
// `seam` is a test's (see below), set before any thread starts, since the
// finder announces at once.
MemberPipeline* start_expansion(const PipelineShape& shape, FILE* archive, const MemberFinder& finder, bool bytes,
                                const PipelineSeam& seam = PipelineSeam{});
// The job of the member `data` (its offset, sizes and method all alike),
// once the finder has come that far; null when it did not queue it.  The
// jobs of members before it are dropped.
PipelineJob* job_for_data(MemberPipeline& p, const MemberData& data);
// Gives back the `taken` blocks returned last, then waits for the job's
// next blocks and returns up to `most` of them, in order; 0 once the job
// handed on all it will.  The bytes stay put until the next call.  Blocks
// that stand ready are returned without the pipeline's lock; the room of
// those given back is made a few blocks at a time, and always before the
// call waits.
int take_blocks(MemberPipeline& p, PipelineJob& j, int taken, ExpandedBlock* blocks, int most);
// The file the job's member is written to ahead (MemberData::file), or
// -1.  take_file_ahead tells that the commands took it, for good: the job
// no longer drops it.  Only the commands' thread calls these.
int file_ahead(const PipelineJob& j);
void take_file_ahead(PipelineJob& j);
bool file_taken(const PipelineJob& j);
// No member is written to a file ahead from now on: the files of the
// members after the last one finished are closed, each once its worker
// stopped with it, and their members, and those found later, hand on
// their bytes, or are left to the commands.  The commands' thread calls
// it between two turns, or within one while it writes a member whose job
// has no file ahead (or has taken it), which it leaves alone.
void end_files_ahead(MemberPipeline& p);
// Once its last block was taken: `history` (TRANSFER_BUFFER_SIZE bytes)
// becomes what it would hold had each of the job's blocks been expanded to
// its front, and the job is finished.
void finish_expanded(MemberPipeline& p, PipelineJob& j, uint8_t* history);

// An encoding pipeline's seam, set before any job is announced.
void set_pipeline_seam(MemberPipeline& p, const PipelineSeam& seam);
