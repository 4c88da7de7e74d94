// The ordered member pipeline (see pipeline.h).
//
// Encoding.  With more than one processor, the files to be added are
// opened in list order as they are announced and compressed by worker
// threads, each with an encoder of its own, into pages of a pool shared by
// the members.  The commands' thread writes the members in list order: at
// a member's turn it writes the header, then the member's bytes and prints
// its marks as they arrive, so a member larger than the pool streams
// through while its worker goes on.  A worker that waits for pages or
// marks to be taken, or has no file to take, meanwhile searches the chunks
// that the encoders at work have queued (a large file's), the earliest
// member's first: the run's scheduler has no threads of its own, and the
// workers are the ones that search.  A file the encoder finds unpackable
// is stored by its worker, which read it already: the worker reads it
// again from its start and hands its bytes on in place of the void
// compressed output, which it drops when the writer has not yet looked at
// the job; otherwise the writer, which may have written some of the void
// output meanwhile, writes the stored bytes over it (PipelineJob::
// stored_from).
//
// Decoding.  A finder thread reads the headers ahead of the commands and
// announces the members to expand; it gives up quietly at anything
// unusual, and the commands then meet that member as they always would.
// The finder and the workers read the archive through one stream of the
// pipeline's own, at offsets (read_at).  The workers expand the members
// announced into the pages (or into the member's file ahead, below), and
// hand on with each block
// the result decode() gave and the member's CRC up to it, so that the
// commands show a damaged table, data that runs out or a short read at the
// very block they would have.  Without bytes (a test) only those verdicts
// go, so a member is expanded whole ahead without holding its bytes.  A
// member the finder gave a file of its own (MemberData::file) has its
// bytes written there by its worker and hands on its verdicts only, each
// with the bytes the file took; the file is the job's until the commands
// take it, and a job whose turn ends without that closes it, only once
// its worker is done with it (end_turn, end_pipeline).  Once the files
// ahead end (end_files_ahead: the disk was full), the files of the jobs
// in hand are closed the same way, their work dropped, and a job taken
// later has its file closed before anything is written there.  A worker
// that waits for room sleeps on its own condition variable.
//
// Both kinds: a worker that finds no page free waits until pages are
// written; only the member whose turn it is drains, so the pool bounds the
// memory, and one page is kept for that member alone, so that it always
// goes on.  Workers take the jobs in order, so the job whose turn it is is
// always in a worker's hands or done; but a test's large members, which
// never wait, are taken ahead of their turn by at most half the workers,
// so that a job whose turn came untaken is the next for the other half.
//
// The threads block every signal, so that an ending signal is taken by the
// commands' thread.  They are ended by end_pipeline: it cancels the work
// (each worker stops at its next output), wakes every wait, and waits
// until each thread has counted itself out.  Decoding, the finder stops
// on its own at the archive's end, and then every worker once no member
// is left to take, so that the end of the run waits for none of them.
//
// Threads: the commands' thread (the writer: announce, job_for, job_result,
// write_job, job_for_data, take_blocks, file_ahead, take_file_ahead,
// file_taken, end_files_ahead, finish_job, finish_expanded, end_pipeline),
// the workers (work, put_output, put_mark, put_block), and for decoding
// one finder (find, which starts the second worker; each worker from the
// second on starts two more: start_worker).
//
// Lock order, outermost first; this is the whole pipeline's:
//   1. MemberPipeline::lock
//   2. the scheduler's queue lock (end_waits, search_while_waiting and
//      the encoders' submit, wait and withdraw take it) or its slots lock,
//      never both: the scheduler calls nothing of ours, so never the other
//      way round.  Decoding takes no lock of the scheduler.
//   3. a test seam's own lock: a PipelineSeam's writer_sleeps is called
//      under 1, a SchedulerSeam's may_take and took under the queue lock
//      of 2; neither may take 1 or 2
// Every condition variable of the pipeline is waited on under 1 (the
// finder signals its waiters with 1 let go).  A thread holds no lock
// while it codes, reads, copies bytes or waits in the scheduler; the
// writer holds none while it writes or prints; the finder holds none
// while it starts threads.  Three atomics of a decoding job pass its
// blocks without the lock.  PipelineJob::blocks_made lets the writer
// read the blocks made (the worker stores it, release, after the block's
// mark, bytes, page links and the member's last bytes; the writer loads
// it, acquire); the writer takes 1 to give blocks back, now and then and
// before it sleeps, so that a worker waits for room only on room made
// under 1.  A block that leaves room in its page, or whose bytes do not
// go (a test's, or one written to the member's file), is handed on
// without 1 at all, but a member's last; the writer about to sleep for a
// block says so in PipelineJob::writer_asleep first, and the worker that
// stored blocks_made loads it next (both seq_cst), taking 1 to wake the
// writer when it is set.  PipelineJob::halt tells such a worker, before
// each block, that the job was dropped or the run cancelled, which it
// then meets under 1.  The writer's last hold of 1 for a member is the
// one that finds its job (job_for_data): the member's turn, once its last
// block was taken, ends at the writer's next hold (MemberPipeline::
// turn_over), the worker having ended the job in the hold of 1 in which
// it handed that block on.
#include "archiver/pipeline.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "archiver/archive.h"
#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/scheduler.h"
#include "host/host.h"

namespace {

// Output bytes the pool holds for each job: for the first two workers'
// jobs, and more for the others', so that with many processors the members
// behind a large one go on while it is coded (with 15, the whole corpus
// takes about 0.86 of the time it took with 16 KiB for every job, for
// 3 MiB more at its peak).
constexpr size_t POOL_PER_JOB = 16 * 1024;
constexpr size_t POOL_PER_LATER_JOB = 64 * 1024;
constexpr int MARKS_HELD = 512;               // marks (or blocks) a member holds before it waits
constexpr int MARKS_INLINE = 4;               // decoding: a job's first marks, held in the job (block_mark)
constexpr int WORKERS_MAX = 64;
constexpr int JOBS_PER_WORKER = 8;   // files held open ahead, for each worker
constexpr int JOBS_MAX = 256;        // and for the run
constexpr int FILES_KEPT = 24;       // open files left for the rest of the run
constexpr size_t WORKER_STACK = 256 * 1024;
constexpr uint64_t SHARED_SEARCH = 256 * 1024;  // files that large are searched by several threads
constexpr uint64_t FILES_PER_WAKE = 4;
// Expansion: members found ahead, for each worker and at least; blocks of
// pages held, for each member and for each worker (at most BLOCKS_MAX), so
// that members of a MiB or so are still expanded whole ahead, several at
// once, instead of holding up the commands when they come to them.
constexpr int MEMBERS_PER_WORKER = 4;
constexpr int VERDICT_MEMBERS_PER_WORKER = 80;  // a test's
constexpr int MEMBERS_MIN = 16;
constexpr int BLOCKS_PER_MEMBER = 4;
constexpr int BLOCKS_PER_WORKER = 128;
constexpr int BLOCKS_MAX = 2048;
// A test's large members are taken ahead of their turn by up to half the
// workers, as soon as they are found, so that the longest expansions start
// first rather than end the run: from LARGE_MEMBER bytes on, and only
// those whose verdicts all fit in a job's marks, which therefore never
// wait for the commands.  LARGE_HELD of them are noted at a time.
constexpr uint32_t LARGE_MEMBER = 256 * 1024;
constexpr int LARGE_HELD = 64;
constexpr int BATCH_MAX = 64;  // members announced at a time
// A block's place in the pages is kept in 32 bits.
static_assert((static_cast<uint64_t>(WORKERS_MAX) * MEMBERS_PER_WORKER * BLOCKS_PER_MEMBER + BLOCKS_MAX) * TRANSFER_BUFFER_SIZE <
              UINT32_MAX);
constexpr int SCAN_BUFFER_SIZE = 65536;  // the finder reads through many small members at a time
constexpr int SPINS = 2000;              // pauses before the writer sleeps on a block
constexpr int LOCK_SPINS = 100;          // pauses before a thread sleeps for the lock
constexpr uint64_t GIVE_BACK_BLOCKS = 8; // blocks the writer reads before it gives them back

// The files held open ahead for `workers` workers: as many as the limit of
// open files leaves room for, so that no file is refused for want of one.
int jobs_ahead(int workers) {
  return std::min({workers * JOBS_PER_WORKER, JOBS_MAX, (host::open_files_limit() - FILES_KEPT) / 2});
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The pipeline's lock where the threads of expansion take it for every
// block: it is held only for moments, so it is tried a while before the
// thread sleeps for it, which costs far more than the wait.
void take_lock(std::unique_lock<std::mutex>& hold) {
  for (int k = 0; k < LOCK_SPINS; k++) {
    if (hold.try_lock()) return;
    pause();
  }
  hold.lock();
}

struct Cancelled {};  // thrown through the coder when the run ends or the job is dropped

constexpr uint64_t NOT_STORED = UINT64_MAX;  // PipelineJob::stored_from of a job not stored

// A note handed on with the output: a progress mark of an encoding job,
// or a decoded block's verdict.
struct BlockNote {
  int16_t result;  // decode()'s, or BLOCK_SHORT_READ, BLOCK_HISTORY_USED
  uint16_t crc;    // the member's CRC up to the block's end
  // Where its bytes (when they go) start, in bytes from the pipeline's
  // first page; for a member written to its file ahead, how many of its
  // bytes the file took.
  uint32_t from;
};
// Left uninitialized, so that a job's marks cost memory only once its
// member has made them.
struct Mark {
  uint64_t at;  // the member's output bytes before a mark, or up to a block's end
  union {
    char text[4];
    BlockNote block;
  };
};
static_assert(sizeof(Mark) == 16);
static_assert(TRANSFER_BUFFER_SIZE <= INT16_MAX);

// Two whole blocks a page, so that no block of a decoding job straddles
// two pages: each block but a member's last is whole.
struct Page {
  static constexpr size_t BYTES = 2 * TRANSFER_BUFFER_SIZE;
  Page* next;
  uint8_t bytes[BYTES];
};
constexpr int PAGES_KEPT = 1;  // for the member whose turn it is

// A worker thread: its coder, and its waits.  `p`, `e` and `d` are set
// before the thread starts and only read after (`d` is the worker's own,
// freed by end_pipeline once it counted itself out).
// `wait`'s fields are the scheduler's, under its queue's lock; `room` is
// waited on by a decoding worker for room, under MemberPipeline::lock,
// and signalled by whoever ends that wait.
struct Worker {
  MemberPipeline* p = nullptr;
  Encoder* e = nullptr;  // encoding
  Decoder* d = nullptr;  // decoding
  SearchWait wait;
  std::condition_variable room;
};

}  // namespace

// A member ahead: a file announced, opened, and compressed by a worker
// unless it is too large to become a member; or a member found in the
// archive and expanded by a worker.
struct PipelineJob {
  // Written by the announcer (the writer when encoding, the finder when
  // decoding) before tail passes the job (under the lock), and read by the
  // worker after it saw tail past it, and by the writer; cleared by the
  // writer in finish_job.
  char on_disk[NAME_BUFFER_SIZE] = {};
  OpenedFile file;
  MemberData data;
  MemberPipeline* pipeline = nullptr;  // set by start_pipeline, then only read
  uint64_t number = 0;  // its place in the announcement order
  // Decoding: the member's last bytes (up to TRANSFER_BUFFER_SIZE, no more
  // than the member has) as each block left them at its front, of which
  // the first `history` stand (all of them once a whole block came):
  // written by the worker before it sets `done`, read by the writer after
  // it saw `done`.  Where they lie in the pipeline's ring of last bytes,
  // and the ring's count past them (MemberPipeline::history_at), are set
  // by the finder with the rest of the job.
  uint8_t* last_bytes = nullptr;
  uint64_t last_bytes_end = 0;
  unsigned history = 0;
  // Decoding: the job's first MARKS_INLINE marks (block_mark), left
  // uninitialized like the others.
  Mark first_marks[MARKS_INLINE];
  // Decoding, a member written to its file ahead: the errno of the write
  // that failed, written by the worker before it hands on that block, read
  // by the writer once it took the block; reset by the writer in end_turn.
  int file_error = 0;
  // ---- Under MemberPipeline::lock; the job's worker writes, the writer reads.
  // The output not yet written, in pages: all but the last are full, and
  // first->bytes[0] is output byte `base`, last->bytes[0] byte `last_base`.
  // The bytes of a page before `end` are written by the worker before it
  // raises `end` (under the lock) and read by the writer after it saw
  // `end` (under the lock) or, decoding, the block's blocks_made: no byte
  // is touched by both at once.
  Page* first = nullptr;
  Page* last = nullptr;
  uint64_t base = 0;
  uint64_t last_base = 0;
  uint64_t end = 0;    // output bytes so far (the worker; decoding, its alone: see below)
  uint64_t taken = 0;  // output bytes written to the archive (the writer)
  // Marks [marks_taken, marks_made): written by the worker, raised under
  // the lock; a mark is read by the writer, unlocked, until it raises
  // marks_taken past it, and not reused by the worker before.  The marks
  // themselves (MARKS_HELD at `marks`, set by the start, see Mark) lie
  // apart from the jobs, so that starting the jobs touches little memory.
  // Decoding: the worker raises marks_made and `end` without the lock
  // for a block that leaves room in its page (put_block), and the writer
  // reads neither: it reads blocks_made.  Both are reset by the writer in
  // end_turn, after `done`.
  uint64_t marks_made = 0;   // the worker
  // Decoding: marks_made again, for the writer: stored by the worker
  // (release, or seq_cst without the lock) as it raises marks_made, after
  // the block's mark, bytes and page were written, loaded by the writer
  // (acquire) to read them; reset by the writer in end_turn.  The worker
  // reuses a mark or page only once marks_taken / taken pass it.
  std::atomic<uint64_t> blocks_made = 0;
  // Decoding: set (seq_cst) by the writer, under the lock, before it
  // loads blocks_made (seq_cst) a last time and sleeps on `output` for
  // this job's next block; cleared by it once awake.  A worker that
  // stored blocks_made (seq_cst) without the lock loads it next: set, it
  // takes the lock to signal `output`.  So either the writer sees the
  // block or the worker sees the writer asleep.
  std::atomic<bool> writer_asleep = false;
  // Decoding: set (relaxed) by the writer, under the lock, with `dropped`
  // or the pipeline's `cancel`; loaded (relaxed) by the job's worker before
  // each block it would hand on without the lock, which it then hands on
  // under the lock, where it meets them.  Reset by the writer in end_turn.
  std::atomic<bool> halt = false;
  uint64_t marks_taken = 0;  // the writer
  // ---- Decoding: the writer's own, touched by no other thread.  The
  // writer reads the blocks made (blocks_made, acquire) without the lock
  // and gives them back under it only now and then (publish): `given`
  // blocks were given back, of which marks_taken are published, and
  // `handed` were handed to the commands.
  uint64_t given = 0;
  uint64_t handed = 0;
  bool file_taken = false;  // the commands took data.file (take_file_ahead)
  // done: set by the job's worker once its work ended (a decoding one's
  //   with its last block, under the same hold of the lock) or it was
  //   cancelled or dropped, read by the writer; cleared by the writer in
  //   finish_job.  The worker touches the job no more after it set it.
  bool done = false;
  // watched: set by the writer while it waits for this job's output, read
  //   by the worker to know whether to signal `output`, and whether the
  //   output of a file it stores may be dropped (the writer has not read
  //   any of it).
  bool watched = false;
  // worker: set by the worker that took the job, read by the writer (to
  //   end that worker's wait for room); cleared by the writer in finish_job.
  Worker* worker = nullptr;
  // waiting: set by the worker before it waits for the writer to take
  //   bytes or marks; cleared by whoever ends that wait (the writer, or
  //   cancel_pipeline).
  bool waiting = false;
  // dropped: set by the writer when nobody will take the job's output
  //   (decoding); read by its worker, which then stops.
  bool dropped = false;
  // r, stored: written by the worker before it sets `done`, read by the
  //   writer after it saw `done`; reset by the writer in finish_job.
  EncodeResult r;
  bool stored = false;
  // stored_from: the output byte where the file's stored bytes begin, once
  //   the encoder found it unpackable (NOT_STORED before): set by the
  //   worker under the lock before it puts the first of them, read by the
  //   writer under the lock; reset by the writer in finish_job.
  uint64_t stored_from = NOT_STORED;
  Mark* marks = nullptr;

  bool encoded() const { return !file.large; }  // handed to a worker
};

struct MemberPipeline {
  // Set by start_pipeline or start_expansion before the first thread
  // starts, then only read.
  Scheduler* scheduler = nullptr;  // the run's, when encoding
  bool decoding = false;
  bool bytes = true;  // decoding: the blocks' bytes are handed on
  PipelineShape shape;
  PipelineJob* jobs = nullptr;  // a ring of njobs
  int njobs = 0;
  Mark* marks = nullptr;        // MARKS_HELD for each job
  Page* block = nullptr;  // `pages` pages; a page's memory is touched only when first used
  int pages = 0;
  // Decoding: the ring of the jobs' last bytes, last_bytes_slots(njobs)
  // slots of TRANSFER_BUFFER_SIZE bytes, each job taking only what its
  // member needs, in announcement order (a page's memory is touched only
  // when first used).  history_at counts the bytes taken (the finder's
  // own), history_free those given back (written by the writer in
  // end_turn, under the lock; read by the finder under it).
  uint8_t* last_bytes = nullptr;
  uint64_t history_at = 0;
  uint64_t history_free = 0;
  MemberFinder finder;            // decoding
  // Decoding: the pipeline's stream of the archive, which the finder and
  // the workers read at the offsets they need (host::read_at), never
  // moving it; and the finder's own window of it.
  FILE* scan = nullptr;
  uint8_t* window = nullptr;  // SCAN_BUFFER_SIZE bytes
  PipelineSeam seam;  // set before any job is announced
  // Each worker's own: written before its thread starts, by the thread
  // that starts it, which counts it in `started` under the lock.  An
  // encoding pipeline's are the first `started`; a decoding one's first
  // is started by start_expansion and the others by the finder and the
  // workers (start_worker), in no set order.
  Worker worker[WORKERS_MAX];

  // ---- Under `lock`.  "writer" is the commands' thread.
  std::mutex lock;
  // Waited on by the writer (in write_job, take_blocks, job_for_data,
  // finish_job and cancel_pipeline); signalled by a worker when the
  // watched job has output or a worker finished, and by the finder when
  // it went on while the writer waits for it.
  std::condition_variable output;
  // Decoding: waited on by the workers with no member to take, signalled
  // by the finder (members announced) and cancel_pipeline.
  std::condition_variable work;
  // Decoding: waited on by the finder for free jobs, signalled by
  // finish_job and cancel_pipeline.
  std::condition_variable room;
  // Written by the starts (start_pipeline; start_expansion and, decoding,
  // start_worker); read by the writer and by the decoding workers
  // (next_member).
  int started = 0;
  // Threads not yet stopped (the finder too): written by the starts and
  // cancel_pipeline, and lowered by a decoding thread that stops on its
  // own (the finder at its end, a worker once the finder stopped and no
  // member is left to take).
  int workers = 0;
  // Workers inside a job, and, once cancelled, those not yet counted out:
  // raised and lowered by the workers, raised by cancel_pipeline, which
  // waits for it to reach 0.
  int busy = 0;
  // The waits of the encoding workers with no file to take, searching:
  // each worker adds and removes its own; the writer ends them (call_idle).
  SearchWait* idle[WORKERS_MAX] = {};
  int nidle = 0;
  int sleeping = 0;       // decoding workers waiting on `work`: each raises and lowers it; the finder reads it
  bool cancel = false;    // set by the writer (cancel_pipeline), read by all: every thread stops
  uint64_t head = 0;      // the job whose turn comes next: written by the writer, read by all
  uint64_t tail = 0;      // one past the last announced: written by the announcer, read by all
  uint64_t next_work = 0; // the next job a worker looks at: written and read by the workers
  // Decoding, a test's: the numbers of the large members found (see
  // LARGE_MEMBER), in order, [large_from, large_to) of the ring `large`;
  // noted by the finder, taken by the workers.  `early`: the workers at
  // work on a job taken ahead of its turn (raised and lowered by them).
  uint64_t large[LARGE_HELD] = {};
  int large_from = 0;
  int large_to = 0;
  int early = 0;
  // Decoding: the finder's progress.  Written by the finder, read by the writer.
  long scanned = 0;           // headers before this offset were read
  bool finder_done = false;   // the finder has stopped
  bool finder_sleeps = false; // it waits on `room`
  bool writer_waits = false;  // the writer waits on `output` for the finder: written by the writer, read by the finder
  // Decoding: no member is written to a file ahead any more
  // (end_files_ahead): set by the writer, read by the workers as they
  // take a job and by the writer.
  bool files_ended = false;
  // The pages, taken by the workers and given back by the writer: the
  // first `pages_used` were handed out at least once; those given back are
  // on the free list.
  int pages_used = 0;
  Page* free_pages = nullptr;
  int pages_free = 0;

  // ---- Decoding: the writer's own, touched by no other thread.
  // at_turn: the job job_for_data returned last, whose turn it is, until
  //   that turn ends: asked again for the same member, it is returned
  //   without the lock.
  // turn_over: a job whose last block was taken and its history copied
  //   (finish_expanded), whose turn ends (end_turn) at the writer's next
  //   hold of the lock (settle), so that a member costs the writer one.
  //   Every call of the writer's that takes the lock settles first; until
  //   then only the writer's own work goes on, which waits for no thread.
  PipelineJob* at_turn = nullptr;
  PipelineJob* turn_over = nullptr;
};

namespace {

PipelineJob& job_at(MemberPipeline& p, uint64_t i) { return p.jobs[i % static_cast<uint64_t>(p.njobs)]; }

// A decoding job's mark k: its first MARKS_INLINE slots lie in the job
// itself, so that a member of a few blocks touches no page of marks.
Mark& block_mark(PipelineJob& j, uint64_t k) {
  const auto slot = static_cast<size_t>(k % MARKS_HELD);
  return slot < MARKS_INLINE ? j.first_marks[slot] : j.marks[slot];
}

// The ring of last bytes holds two slots more than the jobs: the jobs in
// hand take at most one slot each, the bytes passed over where the ring
// wraps less than one more, so the next job always finds a whole slot.
constexpr size_t last_bytes_slots(int njobs) { return static_cast<size_t>(njobs) + 2; }

// The job at place `i` of the ring is made (see make_jobs): by
// make_jobs, or by the finder before it first announces it, which no
// other thread looks at before (tail passes it under the lock).  Jobs
// need no undoing: end_pipeline only frees their memory.
static_assert(std::is_trivially_destructible_v<PipelineJob>);
void make_job(MemberPipeline& p, int i) {
  PipelineJob& j = *new (&p.jobs[i]) PipelineJob;
  j.pipeline = &p;
  j.marks = p.marks + static_cast<size_t>(i) * MARKS_HELD;
}

void settle(MemberPipeline& p);

void seam(void (*point)(void*, uint64_t), const MemberPipeline& p, const PipelineJob& j) {
  if (point != nullptr) point(p.seam.user, j.number);
}

// Until the writer has taken the job's output: an encoding worker
// searches meanwhile, a decoding one sleeps.  Either returns at once when
// the wait was ended before it began.
void wait_for_room(PipelineJob& j, std::unique_lock<std::mutex>& hold) {
  MemberPipeline& p = *j.pipeline;
  j.waiting = true;
  hold.unlock();
  seam(p.seam.worker_waits, p, j);
  if (p.decoding) {
    hold.lock();
    while (j.waiting) j.worker->room.wait(hold);
    return;
  }
  search_while_waiting(*j.worker->e, j.worker->wait);
  hold.lock();
}

// Under the lock: the job's worker no longer waits for room.
void end_wait(MemberPipeline& p, PipelineJob& j) {
  j.waiting = false;
  if (p.decoding) {
    j.worker->room.notify_one();
    return;
  }
  SearchWait* w = &j.worker->wait;
  end_waits(*p.scheduler, &w, 1, 1);
}

// Called by the writer, under the lock, once it took the job's output.
void room_made(MemberPipeline& p, PipelineJob& j) {
  if (j.waiting) end_wait(p, j);
}

// Under the lock: the workers with no file to take go and look, once the
// search at hand is done; `rouse` of those asleep go at once, and one at
// least when every one of them is asleep (none would look otherwise).
void call_idle(MemberPipeline& p, int rouse) { end_waits(*p.scheduler, p.idle, p.nidle, rouse, true); }

// Under the lock: a page for the job, or nullptr when it must wait.  The
// last page left goes only to the member whose turn it is.
Page* take_page(MemberPipeline& p, const PipelineJob& j) {
  const int left = p.pages_free + (p.pages - p.pages_used);
  if (left == 0 || (left <= PAGES_KEPT && &j != &job_at(p, p.head))) return nullptr;
  if (p.free_pages == nullptr) return &p.block[p.pages_used++];  // its memory is touched only now
  Page* page = p.free_pages;
  p.free_pages = page->next;
  p.pages_free--;
  return page;
}

void give_page(MemberPipeline& p, Page* page) {  // under the lock
  page->next = p.free_pages;
  p.free_pages = page;
  p.pages_free++;
}

// Under the lock: `page` becomes the job's last, its output going on there.
void append_page(PipelineJob& j, Page* page) {
  page->next = nullptr;
  if (j.last != nullptr)
    j.last->next = page;
  else
    j.first = page, j.base = j.end;
  j.last = page;
  j.last_base = j.end;
}

// Under the lock: the room at the end of the job's output, in its last
// page, with a page taken when that one is full, waiting while none is
// free.  Its size is what the page has left from there.
uint8_t* room_at_end(MemberPipeline& p, PipelineJob& j, std::unique_lock<std::mutex>& hold) {
  for (;;) {
    if (p.cancel || j.dropped) throw Cancelled{};
    if (j.last != nullptr && j.end - j.last_base < Page::BYTES) return j.last->bytes + (j.end - j.last_base);
    if (j.last != nullptr && j.first == j.last && j.taken == j.end) {
      j.base = j.last_base = j.end;  // its one page is written: it starts over
    } else if (Page* page = take_page(p, j)) {
      append_page(j, page);
    } else {
      // The writer must hear of the bytes already put before the worker
      // waits for it to take them.
      if (j.watched) p.output.notify_one();
      wait_for_room(j, hold);
    }
  }
}

// The bytes at `bytes` into the member's pages, from the end of its
// output on; the caller holds the lock, which is let go while they are
// copied.  Returns where the first of them went (null for none).
uint8_t* copy_output(MemberPipeline& p, PipelineJob& j, const uint8_t* bytes, size_t n, std::unique_lock<std::mutex>& hold) {
  uint8_t* first = nullptr;
  while (n > 0) {
    uint8_t* to = room_at_end(p, j, hold);
    if (first == nullptr) first = to;
    const size_t k = std::min(n, static_cast<size_t>(Page::BYTES - (j.end - j.last_base)));
    hold.unlock();
    std::memcpy(to, bytes, k);  // the writer reads only bytes before end
    seam(p.seam.worker_hands, p, j);
    take_lock(hold);
    j.end += k;
    bytes += k;
    n -= k;
  }
  return first;
}

// The encoder's output: into the member's pages, waiting while none is free.
void put_output(void* user, const uint8_t* bytes, size_t n) {
  PipelineJob& j = *static_cast<PipelineJob*>(user);
  MemberPipeline& p = *j.pipeline;
  std::unique_lock<std::mutex> hold(p.lock);
  copy_output(p, j, bytes, n, hold);
  if (j.watched) p.output.notify_one();
  hold.unlock();
  seam(p.seam.worker_handed, p, j);
}

void put_mark(void* user, const char* text) {
  PipelineJob& j = *static_cast<PipelineJob*>(user);
  MemberPipeline& p = *j.pipeline;
  std::unique_lock<std::mutex> hold(p.lock);
  while (!p.cancel && j.marks_made - j.marks_taken == MARKS_HELD) wait_for_room(j, hold);
  if (p.cancel) throw Cancelled{};
  Mark& m = j.marks[j.marks_made % MARKS_HELD];
  m.at = j.end;
  std::snprintf(m.text, sizeof m.text, "%s", text);
  j.marks_made++;
  if (j.watched) p.output.notify_one();
}

void wake_for_pages(MemberPipeline& p, int freed);

// Under the lock: every page of the job goes back to the pool, and its
// output starts over at 0; returns how many went.
int give_pages(MemberPipeline& p, PipelineJob& j) {
  int freed = 0;
  for (Page* page = j.first; page != nullptr; freed++) {
    Page* const next = page->next;
    give_page(p, page);
    page = next;
  }
  j.first = j.last = nullptr;
  j.base = j.last_base = j.end = 0;
  return freed;
}

// Under the lock: output the writer has not begun to look at (it has not
// watched the job) is given back whole, and the job's output starts over;
// its marks stand before it.
void drop_output(MemberPipeline& p, PipelineJob& j) {
  const int freed = give_pages(p, j);
  for (uint64_t k = j.marks_taken; k < j.marks_made; k++) j.marks[k % MARKS_HELD].at = 0;
  wake_for_pages(p, freed);
}

// A file the encoder found unpackable is stored as it is, read again from
// its start, its bytes handed on as the job's output after the void
// output, which is dropped when the writer has not looked at it yet.
EncodeResult store_file(PipelineJob& j) {
  MemberPipeline& p = *j.pipeline;
  {
    std::lock_guard<std::mutex> hold(p.lock);
    if (!j.watched) drop_output(p, j);
    j.stored_from = j.end;
  }
  EncodeResult r;
  r.unpackable = true;
  std::rewind(j.file.in);
  uint8_t bytes[TRANSFER_BUFFER_SIZE];
  size_t n = 0;
  while ((n = std::fread(bytes, 1, sizeof bytes, j.file.in)) > 0) {
    r.origsize += static_cast<uint32_t>(n);
    r.crc = update_crc(r.crc, bytes, n);
    put_output(&j, bytes, n);
  }
  r.compsize = r.origsize;
  return r;
}

// Under the lock: the job's file written ahead, which no worker writes
// now, is closed, and the member is expanded without one.
void drop_file_ahead(PipelineJob& j) {
  host::drop_unnamed(j.data.file);
  j.data.file = -1;
}

// Under the lock: the job's worker is done with it, and touches it no more.
void job_done(MemberPipeline& p, PipelineJob& j) {
  j.done = true;
  p.busy--;
  if (j.watched || p.cancel) p.output.notify_all();  // the writer waits for this job, or for every worker
}

// Under the lock: a decoding job whose last page is full (or which has
// none yet) takes the next, when one is free, so that its worker finds
// the room for its next block without the lock.
void next_page(MemberPipeline& p, PipelineJob& j) {
  if (j.last != nullptr && j.end - j.last_base < Page::BYTES) return;
  if (Page* page = take_page(p, j)) append_page(j, page);
}

// Without the lock: room for the job's next `n` bytes in its last page,
// or null.  Only the job's worker moves `last`, `last_base` and `end`, and
// the writer never gives back a job's last page.
uint8_t* room_in_page(const PipelineJob& j, size_t n) {
  if (j.last == nullptr || j.end - j.last_base + n > Page::BYTES) return nullptr;
  return j.last->bytes + (j.end - j.last_base);
}

// A whole block handed on without the lock: its bytes, when they go, are
// in place and leave room in their page, so nothing of the pool changes,
// and the worker knows a mark free (put_block's `marks_free`: marks_taken,
// as seen under the lock last, only grows).  `from` is the block's
// BlockNote::from.  The writer is signalled only when it sleeps for the
// block (see writer_asleep).  A cancel or drop is seen before the block
// (PipelineJob::halt), and met under the lock.
void hand_on_unlocked(PipelineJob& j, size_t n, int result, uint16_t crc, uint32_t from) {
  MemberPipeline& p = *j.pipeline;
  seam(p.seam.worker_hands, p, j);
  j.end += n;
  Mark& m = block_mark(j, j.marks_made);
  m.at = j.end;
  m.block = BlockNote{static_cast<int16_t>(result), crc, from};
  j.marks_made++;
  j.blocks_made.store(j.marks_made, std::memory_order_seq_cst);
  if (j.writer_asleep.load(std::memory_order_seq_cst)) {
    std::unique_lock<std::mutex> hold(p.lock, std::defer_lock);
    take_lock(hold);
    p.output.notify_one();
  }
  seam(p.seam.worker_handed, p, j);
}

// A decoded block handed on: its bytes (when they go), then its verdict,
// which wakes the writer.  The bytes are already in the room at the end
// of the job's output when `placed` (see room_in_page), or are copied
// there from `bytes`; `bytes` is null for a block that went to the
// member's file instead, of which the file took `filed`.  A whole block
// in place that leaves room in its page goes without the lock
// (hand_on_unlocked) while `marks_free`, the marks known free, allows,
// and so does every whole block of a member whose bytes do not go (a
// test's, or one written to its file ahead): such a member takes the lock
// only at its end, and after each MARKS_HELD blocks.  Any other block
// takes the lock, which has `marks_free` counted again.  A page
// a block fills is followed at once by the next one, when one is free.
// The member's `last` block ends the job, and the worker keeps the lock
// (`hold`, not held on entry) to take its next job.
void put_block(PipelineJob& j, uint8_t* bytes, bool placed, int result, uint16_t crc, unsigned filed, bool last,
               unsigned& marks_free, std::unique_lock<std::mutex>& hold) {
  MemberPipeline& p = *j.pipeline;
  const size_t n = p.bytes && bytes != nullptr && result > 0 ? static_cast<size_t>(result) : 0;
  const bool in_page = n > 0 && placed && j.end - j.last_base + n < Page::BYTES;
  if ((n == 0 || in_page) && !last && marks_free > 0 && !j.halt.load(std::memory_order_relaxed)) {
    const auto* const pages = reinterpret_cast<uint8_t*>(p.block);
    hand_on_unlocked(j, n, result, crc, n > 0 ? static_cast<uint32_t>(bytes - pages) : filed);
    marks_free--;
    return;
  }
  uint8_t* to = nullptr;  // where the block's bytes are: in one page, since it never straddles two
  if (n > 0 && placed) {
    to = bytes;  // past end: the writer does not read it
    seam(p.seam.worker_hands, p, j);
    take_lock(hold);
    j.end += n;
  } else {
    if (n == 0) seam(p.seam.worker_hands, p, j);
    take_lock(hold);
    to = copy_output(p, j, bytes, n, hold);
  }
  if (n > 0) next_page(p, j);
  while (!p.cancel && !j.dropped && j.marks_made - j.marks_taken == MARKS_HELD) wait_for_room(j, hold);
  if (p.cancel || j.dropped) throw Cancelled{};
  Mark& m = block_mark(j, j.marks_made);
  m.at = j.end;
  const auto from = to == nullptr ? filed : static_cast<uint32_t>(to - reinterpret_cast<uint8_t*>(p.block));
  m.block = BlockNote{static_cast<int16_t>(result), crc, from};
  j.marks_made++;
  j.blocks_made.store(j.marks_made, std::memory_order_release);
  marks_free = static_cast<unsigned>(MARKS_HELD - (j.marks_made - j.marks_taken));
  if (!last) {
    if (j.watched) p.output.notify_one();
    hold.unlock();
    seam(p.seam.worker_handed, p, j);
    return;
  }
  const uint64_t number = j.number;  // the job may be another member's once it is done
  job_done(p, j);
  if (p.seam.worker_handed != nullptr) {
    hold.unlock();
    p.seam.worker_handed(p.seam.user, number);
    take_lock(hold);
  }
}

// A worker's reading of a member's data: the pipeline's stream, from `at` on.
struct ArchiveAt {
  FILE* stream;
  uint64_t at;
};
size_t read_archive_at(void* user, uint8_t* bytes, size_t n) {
  ArchiveAt& in = *static_cast<ArchiveAt*>(user);
  const size_t got = host::read_at(in.stream, in.at, bytes, n);
  in.at += got;
  return got;
}

// What a member's blocks leave in the job's last bytes: what they would
// hold had each block been expanded to their front, as the commands do,
// for as far as a next member's history reaches (`history` bytes).  A
// block expanded there leaves it so itself; of one expanded into a page
// only what outlasts the member's later blocks is copied: the block before
// the last one by size leaves its tail, the last one its bytes.
struct LastBytes {
  uint8_t* bytes;
  unsigned history = 0;
  unsigned known_from = 0;  // bytes[known_from, TRANSFER_BUFFER_SIZE) stand as they would

  // The block of `result` bytes at `at`, `after` bytes of the member
  // still to come after it.  False when the member's last block left
  // bytes before it that are not known here: only the commands' own
  // expansion then leaves the right history.
  bool keep(const uint8_t* at, int result, bool last, uint32_t after) {
    if (result < 0) return true;  // the member fails: its history matters no more
    const auto r = static_cast<unsigned>(result);
    const unsigned before = history;
    history = r == TRANSFER_BUFFER_SIZE ? TRANSFER_BUFFER_SIZE : std::max(history, r);
    if (!last) {  // a whole block
      if (at == bytes) {
        known_from = 0;
      } else if (after < TRANSFER_BUFFER_SIZE) {
        std::memcpy(bytes + after, at + after, TRANSFER_BUFFER_SIZE - after);
        known_from = after;
      } else {
        known_from = TRANSFER_BUFFER_SIZE;
      }
      return true;
    }
    if (r < before && known_from > r) return false;
    if (at != bytes) std::memcpy(bytes, at, r);
    return true;
  }
};

// A member's data expanded, block by block, each into the room at the
// end of the job's output when it has room (the decoder keeps the
// member's window itself), else into the job's last bytes, and counted
// into its CRC.  Matches that reach back before the member's first byte
// read whatever the job held before: such a member is handed on as
// BLOCK_HISTORY_USED, and the commands expand it themselves; so is one
// whose data ran out past its first block where the history it leaves is
// not known (see LastBytes).  A member with a file of its own
// (MemberData::file) has each block written there in place of handing its
// bytes on; after a write that failed, nothing more is written.  True
// when its last block ended the job; the worker then holds the lock
// (`hold`, not held on entry).
bool expand_member(Worker& w, PipelineJob& j, std::unique_lock<std::mutex>& hold) {
  const MemberPipeline& p = *j.pipeline;
  const MemberData& m = j.data;
  LastBytes kept{j.last_bytes};
  uint64_t filed_so_far = 0;
  bool filing = m.file >= 0;
  const bool fine = m.offset >= 0;
  ArchiveAt in{j.pipeline->scan, static_cast<uint64_t>(m.offset)};
  // What the history holds is never used: a member that reaches into it
  // is the commands'.
  if (fine && m.method != '0') decode_start(*w.d, ByteSource{read_archive_at, &in}, m.compsize, nullptr);
  uint32_t left = m.origsize;
  uint16_t crc = 0;
  unsigned marks_free = MARKS_HELD;  // the job starts with none made
  while (left != 0) {
    const unsigned n = std::min<uint32_t>(left, TRANSFER_BUFFER_SIZE);
    uint8_t* const room = p.bytes && m.file < 0 ? room_in_page(j, n) : nullptr;
    uint8_t* const to = room != nullptr ? room : kept.bytes;
    int result = BLOCK_SHORT_READ;
    if (m.method == '0') {
      if (fine && host::read_at(in.stream, in.at, to, n) == n) result = static_cast<int>(n);
      in.at += n;
    } else if (fine) {
      result = decode(*w.d, n, to);
      if (decode_used_history(*w.d)) result = BLOCK_HISTORY_USED;
    }
    if (result > 0) crc = update_crc(crc, to, static_cast<size_t>(result));
    const bool last = result != static_cast<int>(n) || left == n;
    if (!kept.keep(to, result, last, left - n)) result = BLOCK_HISTORY_USED;
    j.history = kept.history;  // read by the writer only after `done`
    unsigned filed = 0;
    if (filing && result > 0) {
      filed = static_cast<unsigned>(host::write_unnamed(m.file, to, static_cast<size_t>(result), filed_so_far));
      filed_so_far += filed;
      filing = filed == static_cast<unsigned>(result);
      if (!filing) j.file_error = errno;
    }
    put_block(j, m.file >= 0 ? nullptr : to, room != nullptr, result, crc, filed, last, marks_free, hold);
    if (last) return true;
    left -= n;
  }
  return false;
}

void start_later_workers(MemberPipeline& p, int i);

// Under the lock: the member a decoding worker takes next, or null when
// none is found and free; `early` tells that it is taken ahead of its
// turn.  The jobs before next_work are over or taken; a job taken ahead
// has its worker set, and is passed over when its turn in order comes.
PipelineJob* next_member(MemberPipeline& p, bool* early) {
  p.next_work = std::max(p.next_work, p.head);  // the jobs before head are over
  while (p.next_work < p.tail && job_at(p, p.next_work).worker != nullptr) p.next_work++;
  // Up to half the workers take the large members found ahead of their
  // turn, the largest first.
  auto stands = [&](uint64_t number) { return number >= p.next_work && job_at(p, number).worker == nullptr; };
  while (p.large_from != p.large_to && !stands(p.large[p.large_from]))
    p.large_from = (p.large_from + 1) % LARGE_HELD;  // taken, or its turn is over
  if (p.large_from != p.large_to && 2 * (p.early + 1) <= p.started) {
    PipelineJob* largest = nullptr;
    for (int k = p.large_from; k != p.large_to; k = (k + 1) % LARGE_HELD) {
      PipelineJob& j = job_at(p, p.large[k]);
      if (stands(p.large[k]) && p.large[k] != p.next_work && (largest == nullptr || j.data.origsize > largest->data.origsize))
        largest = &j;
    }
    if (largest != nullptr) {
      p.early++;
      *early = true;
      return largest;
    }
  }
  if (p.next_work >= p.tail) return nullptr;
  return &job_at(p, p.next_work++);
}

void* work(void* arg) {
  pthread_setname_np(pthread_self(), "bruzo-member");
  Worker& w = *static_cast<Worker*>(arg);
  Encoder* const e = w.e;
  MemberPipeline& p = *w.p;
  if (p.decoding && &w != &p.worker[0]) start_later_workers(p, static_cast<int>(&w - p.worker));
  std::unique_lock<std::mutex> hold(p.lock);
  for (;;) {
    bool early = false;
    PipelineJob* const member = p.decoding && !p.cancel ? next_member(p, &early) : nullptr;
    if (p.decoding && !p.cancel && member == nullptr) {  // sleep until a member comes
      // Once the finder stopped, none comes: the worker stops on its own,
      // while the commands go on, rather than at the pipeline's end.
      if (p.finder_done) break;
      p.sleeping++;
      p.work.wait(hold);
      p.sleeping--;
      continue;
    }
    if (!p.decoding && !p.cancel && std::max(p.next_work, p.head) >= p.tail) {  // search until a file comes
      p.idle[p.nidle++] = &w.wait;
      hold.unlock();
      search_while_waiting(*e, w.wait);
      hold.lock();
      int at = 0;
      while (p.idle[at] != &w.wait) at++;
      p.idle[at] = p.idle[--p.nidle];
      continue;
    }
    if (p.cancel) break;
    if (!p.decoding) p.next_work = std::max(p.next_work, p.head);  // the jobs before head are over
    PipelineJob& j = p.decoding ? *member : job_at(p, p.next_work++);
    if (!p.decoding && !j.encoded()) continue;
    p.busy++;
    j.worker = &w;
    if (p.decoding) {
      if (p.files_ended) drop_file_ahead(j);  // found before the files ahead ended
      if (p.bytes && j.data.file < 0 && j.data.origsize != 0) next_page(p, j);  // its first block goes straight there
      hold.unlock();
      bool ended = false;
      try {
        seam(p.seam.worker_took, p, j);
        ended = expand_member(w, j, hold);
      } catch (const Cancelled&) {  // thrown under the lock
      }
      if (!hold.owns_lock()) take_lock(hold);
      if (early) p.early--;
      if (ended) continue;  // its last block ended the job
    } else {
      // The search threads help with a large file, which would otherwise
      // hold up the members after it; a smaller one is searched here alone,
      // which saves searching each chunk's history twice.
      set_encode_split(*e, 0, j.file.size >= SHARED_SEARCH);
      hold.unlock();
      try {
        seam(p.seam.worker_took, p, j);
        EncodeResult r = encode(*e, stream_source(j.file.in), j.file.size, ByteSink{put_output, &j}, Progress{put_mark, &j});
        const bool stored = r.unpackable;
        if (stored) r = store_file(j);
        hold.lock();
        j.r = r;
        j.stored = stored;
      } catch (const Cancelled&) {
        hold.lock();
      }
    }
    job_done(p, j);
  }
  if (p.cancel)
    p.busy--;  // counted out for end_pipeline
  else
    p.workers--;  // a decoding worker stopped on its own
  p.output.notify_all();
  // Nothing of the pipeline is touched after this.
  return nullptr;
}

// Decoding: members are announced a batch at a time, so that a woken
// worker finds several: waking a thread costs more than a small member's
// expansion.
// At most BATCH_MAX at a time, so that the finder goes on while few jobs
// are free, however many the ring holds.
int batch(const MemberPipeline& p) { return std::clamp(p.njobs / 4, 1, BATCH_MAX); }

// Under the lock: the jobs free for the finder to announce.
int free_jobs(const MemberPipeline& p) { return p.njobs - static_cast<int>(p.tail - p.head); }

// The finder's: whether the ring of last bytes has room for a job's, the
// bytes up to `given_back` given back, and the slot of the job's member
// taken: as much as it needs of TRANSFER_BUFFER_SIZE, in whole cache
// lines (workers write the slots side by side), past the ring's end
// passed over when it does not fit there.
size_t last_bytes_ring(const MemberPipeline& p) { return last_bytes_slots(p.njobs) * TRANSFER_BUFFER_SIZE; }
bool room_for_last_bytes(const MemberPipeline& p, uint64_t given_back) {
  return p.history_at - given_back + 2 * TRANSFER_BUFFER_SIZE <= last_bytes_ring(p);
}
void take_last_bytes(MemberPipeline& p, PipelineJob& j) {
  constexpr size_t LINE = 64;
  const size_t need = (std::min<size_t>(j.data.origsize, TRANSFER_BUFFER_SIZE) + LINE - 1) / LINE * LINE;
  size_t at = static_cast<size_t>(p.history_at % last_bytes_ring(p));
  if (at + need > last_bytes_ring(p)) {
    p.history_at += last_bytes_ring(p) - at;
    at = 0;
  }
  j.last_bytes = p.last_bytes + at;
  p.history_at += need;
  j.last_bytes_end = p.history_at;
}

// The finder's window of the archive: the `n` bytes from offset `at` on,
// in the pipeline's window; `ended` once a read came short (the archive
// ends within the window, or cannot be read on).  The finder's own.
struct ScanWindow {
  long at = 0;
  size_t n = 0;
  bool ended = false;
};

// The bytes of the archive from offset `at` on, at least
// FINDER_BYTES_LEAST of them unless the archive ends first, into `*n`:
// from the window when it holds them, else from one read of a window's
// worth at `at`, so that a read shows the headers of many small members.
const uint8_t* scan_at(MemberPipeline& p, ScanWindow& w, long at, size_t* n) {
  if (at >= w.at && static_cast<uint64_t>(at - w.at) <= w.n) {
    const size_t left = w.n - static_cast<size_t>(at - w.at);
    if (left >= FINDER_BYTES_LEAST || w.ended) {
      *n = left;
      return p.window + (at - w.at);
    }
  }
  w.at = at;
  w.n = at < 0 ? 0 : host::read_at(p.scan, static_cast<uint64_t>(at), p.window, SCAN_BUFFER_SIZE);
  w.ended = w.n < static_cast<size_t>(SCAN_BUFFER_SIZE);
  *n = w.n;
  return p.window;
}

void start_more_workers(MemberPipeline& p);

// The finder's thread: reads the headers ahead of the commands and
// announces the members to expand, while jobs are free; once it announced
// the first batch after the first member, it starts the second worker,
// which starts the others (start_worker).
void* find(void* arg) {
  MemberPipeline& p = *static_cast<MemberPipeline*>(arg);
  pthread_setname_np(pthread_self(), "bruzo-finder");
  std::unique_lock<std::mutex> hold(p.lock);
  ScanWindow window;
  uint64_t made = 0;    // the jobs made so far (make_job)
  bool starting = true;  // the workers after the first are still to start
  long at = p.scanned;  // the next header's offset
  bool more = true;
  // The first member found goes out alone: the commands come to it at once,
  // and a large one is on the way while the batch after it is read.
  bool first = true;
  while (more && !p.cancel) {
    const int free = free_jobs(p);
    if (free == 0 || (free < batch(p) && p.tail != p.head)) {
      p.finder_sleeps = true;
      p.room.wait(hold);
      p.finder_sleeps = false;
      continue;
    }
    // Jobs from tail on are free: nobody else looks at them before tail passes them.
    const uint64_t from = p.tail;
    const bool alone = first;
    const int wanted = first ? 1 : std::min(free, batch(p));
    first = false;
    const uint64_t given_back = p.history_free;  // only grows: what is free now stays free
    hold.unlock();
    int found = 0;
    uint64_t large[LARGE_HELD];
    int nlarge = 0;
    while (found < wanted) {
      if (!room_for_last_bytes(p, given_back)) {  // never, with a job free (see last_bytes_slots)
        more = false;
        break;
      }
      const uint64_t number = from + static_cast<uint64_t>(found);
      if (number == made && made < static_cast<uint64_t>(p.njobs)) make_job(p, static_cast<int>(made++));
      PipelineJob& j = job_at(p, number);
      size_t n = 0;
      const uint8_t* const bytes = scan_at(p, window, at, &n);
      long after = 0;
      const int got = p.finder.next(p.finder.user, at, bytes, n, &j.data, &after);
      if (got < 0 || after <= at) {
        more = false;
        break;
      }
      at = after;
      if (got <= 0) continue;
      j.number = from + static_cast<uint64_t>(found++);
      take_last_bytes(p, j);
      if (!p.bytes && nlarge < LARGE_HELD && j.data.origsize >= LARGE_MEMBER &&
          j.data.origsize <= static_cast<uint64_t>(MARKS_HELD) * TRANSFER_BUFFER_SIZE)
        large[nlarge++] = j.number;
    }
    hold.lock();
    p.tail += static_cast<uint64_t>(found);
    for (int k = 0; k < nlarge && (p.large_to + 1) % LARGE_HELD != p.large_from; k++) {
      p.large[p.large_to] = large[k];
      p.large_to = (p.large_to + 1) % LARGE_HELD;
    }
    p.scanned = at;
    // The waiters are woken with the lock let go, which each takes first
    // thing: waking threads takes long, and everyone waits for the lock
    // meanwhile.  Every wait rechecks what it waits for once woken, so a
    // wake-up meant for an earlier wait does no harm.
    const bool writer = p.writer_waits;
    const int sleeping = p.sleeping;
    hold.unlock();
    if (writer) p.output.notify_all();
    if (sleeping > found)
      for (int k = 0; k < found; k++) p.work.notify_one();
    else if (sleeping > 0)
      p.work.notify_all();
    // The other workers start once the first batch after the first member
    // is announced too, so that each finds members as it starts; one
    // worker is enough for a lone member.
    if (starting && (!alone || !more)) {
      starting = false;
      if (p.tail > 1) start_more_workers(p);
    }
    hold.lock();
  }
  p.finder_done = true;
  if (p.cancel)
    p.busy--;  // counted out for end_pipeline
  else
    p.workers--;  // stopped on its own
  p.output.notify_all();
  p.work.notify_all();  // the workers with no member left stop
  // Nothing of the pipeline is touched after this.
  return nullptr;
}

// Writes a member's output bytes [at, to) from its pages, the cursor's page
// holding byte `page_base` on; the cursor moves on to the page of `to`.
// False when a write failed.
struct PageCursor {
  const Page* page;
  uint64_t page_base;
};
bool write_pages(FILE* out, PageCursor& c, uint64_t at, uint64_t to) {
  bool written = true;
  while (at < to) {
    if (at - c.page_base == Page::BYTES) {
      c.page = c.page->next;  // set before the bytes after it were counted
      c.page_base += Page::BYTES;
    }
    const auto k = static_cast<size_t>(std::min<uint64_t>(to - at, Page::BYTES - (at - c.page_base)));
    if (out != nullptr && std::fwrite(c.page->bytes + (at - c.page_base), 1, k, out) < k) written = false;
    at += k;
  }
  return written;
}

// Under the lock: the workers that wait for pages, the earliest first, are
// woken for the `freed` pages given back.
void wake_for_pages(MemberPipeline& p, int freed) {
  for (uint64_t i = p.head; i < p.tail && freed > 0; i++) {
    PipelineJob& j = job_at(p, i);
    if (j.waiting) {
      room_made(p, j);
      freed--;
    }
  }
}

// Under the lock: the pages written out go back to the pool.
void free_written(MemberPipeline& p, PipelineJob& j) {
  int freed = 0;
  while (j.first != nullptr && j.first != j.last && j.taken >= j.base + Page::BYTES) {
    Page* const page = j.first;
    j.first = page->next;
    j.base += Page::BYTES;
    give_page(p, page);
    freed++;
  }
  room_made(p, j);  // its marks, or its one page, may be all it waits for
  wake_for_pages(p, freed);
}

}  // namespace

namespace {

// The threads' start: detached, with a small stack, and every signal
// blocked while they start (they keep the mask), so that an ending signal
// is taken by the commands' thread.  `ready` is false when no thread can
// be started.
struct ThreadStart {
  pthread_attr_t attr;
  sigset_t old;
  bool ready = false;
  ThreadStart() {
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, WORKER_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    ready = true;
  }
  ~ThreadStart() {
    if (!ready) return;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
  }
  ThreadStart(const ThreadStart&) = delete;
  ThreadStart& operator=(const ThreadStart&) = delete;
  // The thread names itself: that costs the commands' thread nothing.
  bool thread(void* (*run)(void*), void* arg) {
    pthread_t t;
    return pthread_create(&t, &attr, run, arg) == 0;
  }
};

}  // namespace

PipelineShape pipeline_shape(int processors) {
  PipelineShape s;
  const int wanted = std::min(processors, WORKERS_MAX);
  const int njobs = wanted < 2 ? 0 : jobs_ahead(wanted);
  if (njobs < 2) return s;
  s.workers = wanted;
  s.jobs = njobs;
  const int first_jobs = std::min(njobs, 2 * JOBS_PER_WORKER);
  const size_t pool = static_cast<size_t>(first_jobs) * POOL_PER_JOB +
                      static_cast<size_t>(njobs - first_jobs) * POOL_PER_LATER_JOB;
  s.pages = static_cast<int>(pool / Page::BYTES);
  return s;
}

namespace {

// The shape's jobs and their marks; false, with none made, when memory
// is short.  The jobs of an encoding pipeline are made here; a decoding
// one's only as the finder first comes to each (make_job), on its own
// thread, so that starting the pipeline touches little memory.
bool make_jobs(MemberPipeline& p) {
  const auto n = static_cast<size_t>(p.shape.jobs);
  p.jobs = static_cast<PipelineJob*>(::operator new(n * sizeof(PipelineJob), std::nothrow));
  p.marks = new (std::nothrow) Mark[n * MARKS_HELD];  // touched only when made
  if (p.jobs == nullptr || p.marks == nullptr) {
    ::operator delete(p.jobs);
    delete[] p.marks;
    p.jobs = nullptr;
    p.marks = nullptr;
    return false;
  }
  p.njobs = p.shape.jobs;
  if (!p.decoding)
    for (int i = 0; i < p.njobs; i++) make_job(p, i);
  return true;
}

}  // namespace

namespace {

// Memory too short to start: what was made is freed, and the run ends,
// unless the caller asked to be told (`memory_short`).
MemberPipeline* short_of_memory(MemberPipeline* p, bool* memory_short) {
  end_pipeline(p);
  if (memory_short == nullptr) error("Out of memory.");
  *memory_short = true;
  return nullptr;
}

}  // namespace

MemberPipeline* start_pipeline(const PipelineShape& shape, Scheduler& scheduler, bool* memory_short) {
  if (shape.workers < 1 || shape.jobs < 1) return nullptr;
  auto* p = new (std::nothrow) MemberPipeline;
  if (p == nullptr) return short_of_memory(nullptr, memory_short);
  p->scheduler = &scheduler;
  p->shape = shape;
  if (!make_jobs(*p)) return short_of_memory(p, memory_short);
  // The pages' memory is taken as they are first used; less of it when
  // memory is short, down to a page for each job and the one kept.
  const int least = std::min(shape.pages, p->njobs + PAGES_KEPT);
  p->pages = shape.pages;
  while ((p->block = new (std::nothrow) Page[static_cast<size_t>(p->pages)]) == nullptr) {
    p->pages /= 2;
    if (p->pages < least) return short_of_memory(p, memory_short);
  }
  bool encoder_short = false;
  {
    ThreadStart start;
    for (int i = 0; start.ready && i < std::min(shape.workers, WORKERS_MAX); i++) {
      Encoder* e = new_encoder(scheduler);
      if (e == nullptr) {
        encoder_short = true;
        break;
      }
      Worker& w = p->worker[p->started];
      w.p = p;
      w.e = e;
      if (!start.thread(work, &w)) {
        free_encoder(e);
        w.e = nullptr;
        break;
      }
      std::lock_guard<std::mutex> hold(p->lock);
      p->started++;
      p->workers++;
    }
  }
  if (p->workers == 0) {
    if (encoder_short) return short_of_memory(p, memory_short);
    end_pipeline(p);
    return nullptr;  // no thread could be made: the files are added on the commands' thread
  }
  return p;
}

void cancel_pipeline(MemberPipeline& p) {
  std::unique_lock<std::mutex> hold(p.lock);
  if (p.decoding) settle(p);
  p.cancel = true;
  p.busy += p.workers;  // each thread counts itself out as it stops
  p.workers = 0;
  // A decoding pipeline's jobs past tail may not be made yet, and have no worker.
  const uint64_t jobs = p.decoding ? p.tail - p.head : static_cast<uint64_t>(p.njobs);
  for (uint64_t i = 0; i < jobs; i++) {
    PipelineJob& j = job_at(p, p.head + i);
    j.waiting = false;
    j.halt.store(true, std::memory_order_relaxed);
  }
  if (p.decoding) {
    for (Worker& w : p.worker) w.room.notify_all();  // the workers start out of order
    p.work.notify_all();
    p.room.notify_all();
  } else {
    SearchWait* waits[WORKERS_MAX];
    for (int i = 0; i < p.started; i++) waits[i] = &p.worker[i].wait;
    end_waits(*p.scheduler, waits, p.started, p.started);
  }
  p.output.wait(hold, [&] { return p.busy == 0; });
}

void end_pipeline(MemberPipeline* pp) {
  if (pp == nullptr) return;
  MemberPipeline& p = *pp;
  cancel_pipeline(p);
  if (!p.decoding)
    for (uint64_t i = p.head; i < p.tail; i++)
      if (FILE* in = job_at(p, i).file.in) std::fclose(in);
  if (p.decoding)
    for (uint64_t i = p.head; i < p.tail; i++)
      if (!job_at(p, i).file_taken) host::drop_unnamed(job_at(p, i).data.file);
  for (Worker& w : p.worker) {  // a decoding pipeline's start out of order
    free_encoder(w.e);
    free_decoder(w.d);
  }
  if (p.scan != nullptr) std::fclose(p.scan);
  delete[] p.window;
  delete[] p.last_bytes;
  delete[] p.marks;
  delete[] p.block;
  ::operator delete(p.jobs);
  delete pp;
}

void set_pipeline_seam(MemberPipeline& p, const PipelineSeam& s) { p.seam = s; }

bool pipeline_has_room(const MemberPipeline& p) {
  std::lock_guard<std::mutex> hold(const_cast<std::mutex&>(p.lock));
  return p.tail - p.head < static_cast<uint64_t>(p.njobs);
}

void announce(MemberPipeline& p, const char* on_disk, const OpenedFile& file) {
  PipelineJob& j = job_at(p, p.tail);  // no worker looks at it before tail passes it
  std::snprintf(j.on_disk, sizeof j.on_disk, "%s", on_disk);
  j.file = file;
  std::lock_guard<std::mutex> hold(p.lock);
  j.number = p.tail;
  p.tail++;
  // The workers with no file go and look once their search at hand is
  // done; one asleep is woken for a few files at a time, or at once when
  // no idle worker is awake to look: a file announced last, with the
  // workers asleep, would otherwise wait for its turn and be coded then.
  if (p.nidle > 0) call_idle(p, p.tail - std::max(p.next_work, p.head) >= FILES_PER_WAKE ? 1 : 0);
}

PipelineJob* job_for(MemberPipeline& p, const char* on_disk) {
  std::lock_guard<std::mutex> hold(p.lock);
  if (p.head == p.tail) return nullptr;
  PipelineJob& j = job_at(p, p.head);
  return std::strcmp(j.on_disk, on_disk) == 0 ? &j : nullptr;
}

const OpenedFile& job_file(const PipelineJob& j) { return j.file; }

bool job_result(MemberPipeline& p, const PipelineJob& j, JobResult* r) {
  std::lock_guard<std::mutex> hold(p.lock);
  if (!j.done) return false;
  *r = JobResult{j.r, j.stored};  // written before `done`, and not again before finish_job
  return true;
}

JobResult write_job(MemberPipeline& p, PipelineJob& j, FILE* out, const Progress& progress) {
  JobResult result;
  bool over = false;  // the stored bytes have begun
  std::unique_lock<std::mutex> hold(p.lock);
  j.watched = true;
  if (p.next_work <= p.head && p.nidle > 0) call_idle(p, 1);  // no worker took it yet
  for (;;) {
    auto has_output = [&] { return j.done || j.end > j.taken || j.marks_made > j.marks_taken; };
    while (!has_output()) {
      seam(p.seam.writer_sleeps, p, j);
      p.output.wait(hold);
    }
    const bool done = j.done;
    uint64_t at = j.taken;
    const uint64_t end = j.end;
    PageCursor c{j.first, j.base};
    const uint64_t first_mark = j.marks_taken, marks_end = j.marks_made;
    const uint64_t stored_from = j.stored_from;
    hold.unlock();
    // Output bytes [from, to): the void output is written only while the
    // file is not known to be stored, and passed over once it is.
    auto put = [&](uint64_t from, uint64_t to) {
      if (from < stored_from) {
        const uint64_t k = std::min(to, stored_from);
        const bool known = stored_from != NOT_STORED;
        if (!write_pages(known ? nullptr : out, c, from, k)) result.write_failed = true;
        if (!known && out != nullptr) result.void_written += k - from;
        from = k;
      }
      if (from < to) {
        // They go where the member's data began: over the void output
        // written before, which is all that was written here.
        if (!over && result.void_written > 0) std::fseek(out, -static_cast<long>(result.void_written), SEEK_CUR);
        over = true;
        if (!write_pages(out, c, from, to)) result.write_failed = true;
      }
    };
    for (uint64_t k = first_mark; k < marks_end; k++) {
      const Mark& m = j.marks[k % MARKS_HELD];  // the worker does not reuse it before marks_taken passes it
      put(at, m.at);
      at = m.at;
      show(progress, m.text);
    }
    put(at, end);
    hold.lock();
    j.taken = end;
    j.marks_taken = marks_end;
    free_written(p, j);
    if (done) {
      result.r = j.r;
      result.stored = j.stored;
      return result;
    }
    hold.unlock();
    seam(p.seam.writer_took, p, j);
    hold.lock();
  }
}

namespace {

// Under the lock: the job's turn is over, its work done or dropped.
void end_turn(MemberPipeline& p, PipelineJob& j) {
  if (!j.file_taken) host::drop_unnamed(j.data.file);  // nothing of it is left
  j.file_taken = false;
  j.file = OpenedFile{};
  j.data = MemberData{};
  j.done = j.watched = j.dropped = false;
  j.halt.store(false, std::memory_order_relaxed);
  j.worker = nullptr;
  j.history = 0;
  j.file_error = 0;
  j.r = EncodeResult{};
  j.stored = false;
  j.stored_from = NOT_STORED;
  const int freed = give_pages(p, j);
  j.taken = 0;
  j.marks_made = j.marks_taken = 0;
  j.blocks_made.store(0, std::memory_order_relaxed);
  j.given = j.handed = 0;
  if (p.decoding) p.history_free = j.last_bytes_end;  // the jobs' turns end in order
  if (p.at_turn == &j) p.at_turn = nullptr;
  p.head++;
  if (p.head < p.tail) room_made(p, job_at(p, p.head));  // it may wait for the page kept, or for its marks
  wake_for_pages(p, freed);
  if (p.finder_sleeps && (free_jobs(p) >= batch(p) || p.head == p.tail)) p.room.notify_one();
}

// Under the lock: a decoding job's worker, if one took it, stops at its
// next block, and is waited for.
void stop_worker(MemberPipeline& p, PipelineJob& j, std::unique_lock<std::mutex>& hold) {
  if (!p.decoding || j.worker == nullptr || j.done) return;
  j.dropped = true;
  j.halt.store(true, std::memory_order_relaxed);
  if (j.waiting) end_wait(p, j);
  j.watched = true;
  while (!j.done) {
    seam(p.seam.writer_sleeps, p, j);
    p.output.wait(hold);
  }
}

// Under the lock: the job's file written ahead, if the commands did not
// take it, is closed once its worker stopped with it.  What that worker
// made is not handed on: the commands expand the member themselves.  A
// job no worker took yet is expanded into pages when one takes it.
void close_file_ahead(MemberPipeline& p, PipelineJob& j, std::unique_lock<std::mutex>& hold) {
  if (j.data.file < 0 || j.file_taken) return;
  if (j.worker != nullptr) {
    stop_worker(p, j, hold);
    j.marks_made = j.marks_taken = 0;  // a member written to its file holds no page
    j.blocks_made.store(0, std::memory_order_relaxed);  // its worker is done with it
    j.given = j.handed = 0;
  }
  drop_file_ahead(j);
}

// Under the lock: the turn that finish_expanded left ends.
void settle(MemberPipeline& p) {
  if (p.turn_over == nullptr) return;
  PipelineJob& j = *p.turn_over;
  p.turn_over = nullptr;
  end_turn(p, j);
}

}  // namespace

void finish_job(MemberPipeline& p, PipelineJob& j) {
  std::unique_lock<std::mutex> hold(p.lock);
  if (p.decoding) settle(p);
  stop_worker(p, j, hold);
  end_turn(p, j);
}

void end_files_ahead(MemberPipeline& p) {
  std::unique_lock<std::mutex> hold(p.lock);
  settle(p);
  p.files_ended = true;
  for (uint64_t i = p.head; i < p.tail; i++) close_file_ahead(p, job_at(p, i), hold);
}

namespace {

// The next block of a member being expanded usually follows within
// microseconds, less than sleeping and waking would take: the writer
// spins for it a while, without the lock, before it sleeps.
void spin_for_blocks(PipelineJob& j, std::unique_lock<std::mutex>& hold) {
  hold.unlock();
  for (int k = 0; k < SPINS && j.blocks_made.load(std::memory_order_acquire) == j.handed; k++) pause();
  take_lock(hold);
}

}  // namespace

PipelineShape expansion_shape(int processors, bool bytes) {
  // One processor stays with the commands, which write and check the bytes.
  // With a single worker, handing the members over costs more than it
  // saves (measured): two processors work as one.
  // The pipeline reads through one stream of its own, and starts only when
  // the limit of open files leaves the commands room beside it.
  PipelineShape s;
  const int workers = std::min(processors - 1, WORKERS_MAX);
  if (workers < 2 || host::open_files_limit() - FILES_KEPT < 1) return s;
  s.workers = workers;
  // Without bytes a member costs only its verdicts: many more are found
  // ahead, so that the workers go on past a large one the commands wait for.
  s.jobs = std::max(workers * (bytes ? MEMBERS_PER_WORKER : VERDICT_MEMBERS_PER_WORKER), MEMBERS_MIN);
  const int members = std::max(workers * MEMBERS_PER_WORKER, MEMBERS_MIN);
  s.pages = (members * BLOCKS_PER_MEMBER + std::min(workers * BLOCKS_PER_WORKER, BLOCKS_MAX)) * TRANSFER_BUFFER_SIZE /
            static_cast<int>(Page::BYTES);
  return s;
}

namespace {

// The start of a decoding worker after the first, at place `i`: it is
// counted in (started, workers) under the lock before its thread starts,
// unless the pipeline is cancelled, and counted out again when its thread
// cannot start, as a thread that stopped (once cancelled, through busy).
// Its decoder is made before its thread starts, and freed by
// end_pipeline whether or not the thread started.  The finder starts the
// second worker, and each worker from the second on starts two more
// (start_later_workers): the workers start side by side, and the finder
// soon goes on finding.
void start_worker(MemberPipeline& p, int i) {
  Worker& w = p.worker[i];
  w.p = &p;
  w.d = new_decoder();
  if (w.d == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.cancel) return;  // its decoder is freed with the pipeline
    p.started++;
    p.workers++;
  }
  ThreadStart start;
  if (start.ready && start.thread(work, &w)) return;
  std::lock_guard<std::mutex> hold(p.lock);
  p.started--;
  if (p.cancel)
    p.busy--;  // counted in by cancel_pipeline
  else
    p.workers--;
  p.output.notify_all();
}

void start_more_workers(MemberPipeline& p) {
  if (std::min(p.shape.workers, WORKERS_MAX) > 1) start_worker(p, 1);
}

void start_later_workers(MemberPipeline& p, int i) {
  for (int k = 2 * i; k <= 2 * i + 1 && k < std::min(p.shape.workers, WORKERS_MAX); k++) start_worker(p, k);
}

}  // namespace

MemberPipeline* start_expansion(const PipelineShape& shape, FILE* archive, const MemberFinder& finder, bool bytes,
                                const PipelineSeam& seam) {
  if (shape.workers < 1 || shape.jobs < 1) return nullptr;
  const long here = std::ftell(archive);
  FILE* scan = here < 0 ? nullptr : host::reopen_read(archive);
  if (scan == nullptr) return nullptr;
  auto* p = new (std::nothrow) MemberPipeline;
  if (p == nullptr) error("Out of memory.");
  p->scan = scan;
  p->decoding = true;
  p->bytes = bytes;
  p->seam = seam;
  p->finder = finder;
  p->shape = shape;
  p->scanned = here;
  p->last_bytes = new (std::nothrow) uint8_t[last_bytes_slots(shape.jobs) * TRANSFER_BUFFER_SIZE];
  const bool jobs = make_jobs(*p);
  p->window = new (std::nothrow) uint8_t[SCAN_BUFFER_SIZE];
  p->pages = bytes ? shape.pages : 0;
  if (bytes) p->block = new (std::nothrow) Page[static_cast<size_t>(p->pages)];
  if (!jobs || p->window == nullptr || p->last_bytes == nullptr || (bytes && p->block == nullptr)) {
    end_pipeline(p);  // the commands expand every member themselves
    return nullptr;
  }
  // The finder starts right after the first worker, so that the first
  // members are under way while the other workers are still being started.
  // The first worker and the finder start here, and the finder starts the
  // other workers once it announced the first member: the commands come
  // to that member meanwhile, and no thread waits for the others' start.
  bool finding = false;
  {
    ThreadStart start;
    Worker& w = p->worker[0];
    w.p = p;
    w.d = start.ready ? new_decoder() : nullptr;
    if (w.d != nullptr && start.thread(work, &w)) {
      {
        std::lock_guard<std::mutex> hold(p->lock);
        p->started++;
        p->workers++;
      }
      if (start.thread(find, p)) {
        finding = true;
        std::lock_guard<std::mutex> hold(p->lock);
        p->workers++;
      }
    } else {
      free_decoder(w.d);
      w.d = nullptr;
    }
  }
  if (!finding) {
    end_pipeline(p);  // nothing is announced: the commands expand on their own
    return nullptr;
  }
  return p;
}

namespace {

bool same_member(const MemberData& a, const MemberData& b) {
  return a.compsize == b.compsize && a.origsize == b.origsize && a.method == b.method;
}

}  // namespace

PipelineJob* job_for_data(MemberPipeline& p, const MemberData& data) {
  if (p.at_turn != nullptr && p.at_turn->data.offset == data.offset && same_member(p.at_turn->data, data)) return p.at_turn;
  std::unique_lock<std::mutex> hold(p.lock);
  settle(p);
  for (;;) {
    while (p.head < p.tail && job_at(p, p.head).data.offset < data.offset) {
      PipelineJob& older = job_at(p, p.head);
      hold.unlock();
      finish_job(p, older);
      hold.lock();
    }
    // Once the finder stopped (or the pipeline is cancelled), nothing
    // more comes: the commands expand the member themselves.
    if (p.finder_done || p.cancel || p.scanned > data.offset || p.head < p.tail) break;
    p.writer_waits = true;
    p.output.wait(hold);
    p.writer_waits = false;
  }
  if (p.head == p.tail) return nullptr;
  PipelineJob& j = job_at(p, p.head);
  if (j.data.offset != data.offset) return nullptr;
  const bool alike = same_member(j.data, data);
  if (alike && p.files_ended) close_file_ahead(p, j, hold);  // found before the files ahead ended
  hold.unlock();
  if (alike) return p.at_turn = &j;
  finish_job(p, j);
  return nullptr;
}

namespace {

// Under the lock: the blocks given back are published, their pages go
// back to the pool and a worker waiting for room is let go.
void publish(MemberPipeline& p, PipelineJob& j) {
  if (j.given == j.marks_taken) return;
  j.marks_taken = j.given;
  j.taken = block_mark(j, j.marks_taken - 1).at;
  free_written(p, j);
}

// Without the lock: up to `most` of the blocks made, from the first not
// handed yet on.  The worker stored blocks_made (release) after it wrote
// their marks and bytes, so all of that is seen here; it does not touch
// them again before they are published as given back.
int read_blocks(const MemberPipeline& p, PipelineJob& j, uint64_t made, ExpandedBlock* blocks, int most) {
  const uint64_t to = std::min(made, j.handed + static_cast<uint64_t>(most));
  const auto* const pages = reinterpret_cast<const uint8_t*>(p.block);
  const bool filed = j.data.file >= 0;
  int n = 0;
  for (uint64_t k = j.handed; k < to; k++, n++) {
    const BlockNote& note = block_mark(j, k).block;
    ExpandedBlock& b = blocks[n];
    b.result = note.result;
    b.crc = note.crc;
    b.bytes = p.bytes && !filed && note.result > 0 ? pages + note.from : nullptr;
    b.filed = filed ? note.from : 0;
    b.error = filed && b.filed < static_cast<unsigned>(std::max(0, b.result)) ? j.file_error : 0;
  }
  j.handed = to;
  return n;
}

}  // namespace

int take_blocks(MemberPipeline& p, PipelineJob& j, int taken, ExpandedBlock* blocks, int most) {
  j.given += static_cast<uint64_t>(taken);
  // Blocks made stand ready: they are read without the lock, which is
  // taken only now and then to give the ones read back.
  uint64_t made = j.blocks_made.load(std::memory_order_acquire);
  if (made > j.handed && j.given - j.marks_taken < GIVE_BACK_BLOCKS) return read_blocks(p, j, made, blocks, most);
  std::unique_lock<std::mutex> hold(p.lock, std::defer_lock);
  take_lock(hold);
  settle(p);
  const bool gave = j.given > j.marks_taken;
  publish(p, j);
  if (gave && p.seam.writer_took != nullptr) {
    hold.unlock();
    seam(p.seam.writer_took, p, j);
    hold.lock();
  }
  j.watched = true;
  if (!j.done && j.blocks_made.load(std::memory_order_acquire) == j.handed) spin_for_blocks(j, hold);
  if (!j.done && j.blocks_made.load(std::memory_order_acquire) == j.handed) {
    j.writer_asleep.store(true, std::memory_order_seq_cst);  // before the last look: see writer_asleep
    while (!j.done && j.blocks_made.load(std::memory_order_seq_cst) == j.handed) {
      seam(p.seam.writer_sleeps, p, j);
      p.output.wait(hold);
    }
    j.writer_asleep.store(false, std::memory_order_relaxed);
  }
  made = j.blocks_made.load(std::memory_order_acquire);
  hold.unlock();
  return read_blocks(p, j, made, blocks, most);
}

int file_ahead(const PipelineJob& j) { return j.data.file; }
void take_file_ahead(PipelineJob& j) { j.file_taken = true; }
bool file_taken(const PipelineJob& j) { return j.file_taken; }

void finish_expanded(MemberPipeline& p, PipelineJob& j, uint8_t* history) {
  if (j.handed > 0) {
    // Its last block was taken: its worker stored that block's
    // blocks_made (release, seen here through take_blocks' acquire) after
    // it wrote the history, and ended the job in the same hold of the
    // lock, so the turn can end at the writer's next hold.
    std::memcpy(history, j.last_bytes, j.history);
    p.turn_over = &j;
    return;
  }
  std::unique_lock<std::mutex> hold(p.lock, std::defer_lock);
  take_lock(hold);
  settle(p);
  j.watched = true;
  while (!j.done) {
    seam(p.seam.writer_sleeps, p, j);
    p.output.wait(hold);
  }
  std::memcpy(history, j.last_bytes, j.history);  // the worker wrote them before `done`
  end_turn(p, j);
}
