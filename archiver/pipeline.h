// The ordered member pipeline of adding: the files announced ahead are
// compressed by worker threads, each with an encoder of its own, while the
// thread that runs the commands writes the members in list order.
//
// The run makes it when it starts adding its members (start_pipeline) and
// ends it when they end (end_pipeline): at the end of the command, and at a
// fatal error through the run's one exit handler.  The pipeline owns its
// threads, their encoders and its memory; the search scheduler the workers
// search through is the run's, handed in.
//
// Only the commands' thread calls in; it alone writes the archive, prints,
// asks and decides, in archive order.  The workers hand it each member's
// bytes and progress marks in order through one bounded pool of pages; a
// member larger than the pool streams through while its worker goes on.
#pragma once

#include <cstdint>
#include <cstdio>

#include "codec/common.h"
#include "codec/encode.h"

struct MemberPipeline;
struct Scheduler;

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

// How many threads and how much memory: `workers` threads (each an
// encoder of `scheduler`), `jobs` files announced ahead at most, `pages`
// pages of output held at most (one kept for the member whose turn it is).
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
// encoder, or for a page for each job, is fatal ("Out of memory.").
MemberPipeline* start_pipeline(const PipelineShape& shape, Scheduler& scheduler);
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
// Writes the job's output to `out` (dropped when `out` is null) and shows
// its marks through `progress` as the worker makes them, until it is done.
EncodeResult write_job(MemberPipeline& p, PipelineJob& j, FILE* out, const Progress& progress);
// The job's turn is over: its slot takes a later file.  Its file is the
// caller's to close.
void finish_job(MemberPipeline& p, PipelineJob& j);

// ---- Test seam --------------------------------------------------------------
// Points at which a test may hold a thread to force an interleaving.  Each
// is called with no lock of the pipeline held, with the job's place in the
// announcement order, except `writer_sleeps`, which is called under the
// pipeline's lock just before the writer sleeps for output (so a thread
// that takes the lock next knows the writer asleep); it must not block.
struct PipelineSeam {
  void* user = nullptr;
  void (*worker_took)(void* user, uint64_t job) = nullptr;        // before it starts the job's work
  void (*worker_hands)(void* user, uint64_t job) = nullptr;       // bytes copied into a page, not yet handed on
  void (*worker_handed)(void* user, uint64_t job) = nullptr;      // after bytes were handed on
  void (*worker_waits)(void* user, uint64_t job) = nullptr;       // before it waits for room
  void (*writer_sleeps)(void* user, uint64_t job) = nullptr;      // under the lock, see above
  void (*writer_took)(void* user, uint64_t job) = nullptr;        // after it took output and made room
};
void set_pipeline_seam(MemberPipeline& p, const PipelineSeam& seam);
