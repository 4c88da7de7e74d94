// The ordered member pipeline of adding (see pipeline.h).
//
// With more than one processor, the files to be added are opened in list
// order as they are announced and compressed by worker threads, each with
// an encoder of its own, into pages of a pool shared by the members.  The
// commands' thread writes the members in list order: at a member's turn it
// writes the header, then the member's bytes and prints its marks as they
// arrive, so a member larger than the pool streams through while its
// worker goes on.  A worker that finds no page free waits until pages are
// written; only the member whose turn it is drains, so the pool bounds the
// memory, and one page is kept for that member alone, so that it always
// goes on.  A worker that waits for pages or marks to be taken, or has no
// file to take, meanwhile searches the chunks that the encoders at work
// have queued (a large file's), the earliest member's first: the run's
// scheduler has no threads of its own, and the workers are the ones that
// search.
//
// The threads block every signal, so that an ending signal is taken by the
// commands' thread.  They are ended by end_pipeline only: it cancels the
// work (each worker's output call throws at its next piece), wakes every
// wait, and waits until each worker has counted itself out.
//
// Threads: the commands' thread (the writer: announce, job_for, write_job,
// finish_job, end_pipeline) and the workers (work, put_output, put_mark).
//
// Lock order, outermost first:
//   1. MemberPipeline::lock
//   2. the scheduler's queue lock (end_waits, search_while_waiting and
//      the encoders' submit, wait and withdraw take it) or its slots lock,
//      never both: the scheduler calls nothing of ours, so never the other
//      way round
//   3. a test seam's own lock: a PipelineSeam's writer_sleeps is called
//      under 1, a SchedulerSeam's may_take and took under the queue lock
//      of 2; neither may take 1 or 2
// A worker holds no lock while it encodes, copies bytes or waits in the
// scheduler; the writer holds none while it writes or prints.  The
// expand-ahead engine's locks (expand_ahead.cpp) belong to other commands
// and are never held with these.
#include "archiver/pipeline.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "archiver/archive.h"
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
constexpr int MARKS_HELD = 512;               // marks a member holds before it waits
constexpr int WORKERS_MAX = 64;
constexpr int JOBS_PER_WORKER = 8;   // files held open ahead, for each worker
constexpr int JOBS_MAX = 256;        // and for the run
constexpr int FILES_KEPT = 24;       // open files left for the rest of the run
constexpr size_t WORKER_STACK = 256 * 1024;
constexpr uint64_t SHARED_SEARCH = 256 * 1024;  // files that large are searched by several threads
constexpr uint64_t FILES_PER_WAKE = 4;

// The files held open ahead for `workers` workers: as many as the limit of
// open files leaves room for, so that no file is refused for want of one.
int jobs_ahead(int workers) {
  return std::min({workers * JOBS_PER_WORKER, JOBS_MAX, (host::open_files_limit() - FILES_KEPT) / 2});
}

struct Cancelled {};  // thrown through the encoder when the run ends

// Left uninitialized, so that a job's marks cost memory only once its
// member has made them.
struct Mark {
  uint64_t at;  // the member's output bytes before it
  char text[4];
};

struct Page {
  static constexpr size_t BYTES = 16 * 1024 - sizeof(Page*);
  Page* next;
  uint8_t bytes[BYTES];
};
constexpr int PAGES_KEPT = 1;  // for the member whose turn it is

// A worker thread: its encoder and its waits in the scheduler (for room or
// for a file).  `e` and `p` are set before the thread starts and only read
// after; `wait`'s fields are the scheduler's, under its queue's lock.
struct Worker {
  MemberPipeline* p = nullptr;
  Encoder* e = nullptr;
  SearchWait wait;
};

}  // namespace

// A file announced: opened, and compressed by a worker unless it is too
// large to become a member.
struct PipelineJob {
  // Written by the writer when the file is announced, before tail passes
  // the job (under the lock), and read by the worker after it saw tail
  // past it, and by the writer; cleared by the writer in finish_job.
  char on_disk[NAME_BUFFER_SIZE] = {};
  OpenedFile file;
  MemberPipeline* pipeline = nullptr;  // set by start_pipeline, then only read
  uint64_t number = 0;  // its place in the announcement order
  // ---- Under MemberPipeline::lock; the job's worker writes, the writer reads.
  // The output not yet written, in pages: all but the last are full, and
  // first->bytes[0] is output byte `base`, last->bytes[0] byte `last_base`.
  // The bytes of a page before `end` are written by the worker before it
  // raises `end` (under the lock) and read by the writer after it saw
  // `end` (under the lock): no byte is touched by both at once.
  Page* first = nullptr;
  Page* last = nullptr;
  uint64_t base = 0;
  uint64_t last_base = 0;
  uint64_t end = 0;    // output bytes so far (the worker)
  uint64_t taken = 0;  // output bytes written to the archive (the writer)
  // Marks [marks_taken, marks_made): written by the worker, raised under
  // the lock; a mark is read by the writer, unlocked, until it raises
  // marks_taken past it, and not reused by the worker before.  The marks
  // themselves are the last field (see Mark).
  uint64_t marks_made = 0;   // the worker
  uint64_t marks_taken = 0;  // the writer
  // done: set by the job's worker once its work ended (or it was
  //   cancelled), read by the writer; cleared by the writer in finish_job.
  bool done = false;
  // watched: set by the writer while it waits for this job's output, read
  //   by the worker to know whether to signal `output`.
  bool watched = false;
  // worker: set by the worker that took the job, read by the writer (to
  //   end that worker's wait for room).
  Worker* worker = nullptr;
  // waiting: set by the worker before it waits for the writer to take
  //   bytes or marks; cleared by whoever ends that wait (the writer, or
  //   cancel_pipeline).
  bool waiting = false;
  // r: written by the worker before it sets `done`, read by the writer
  //   after it saw `done`; reset by the writer in finish_job.
  EncodeResult r;
  Mark marks[MARKS_HELD];

  bool encoded() const { return !file.large; }  // handed to a worker
};

struct MemberPipeline {
  // Set by start_pipeline before the first worker starts, then only read.
  Scheduler* scheduler = nullptr;  // the run's
  PipelineShape shape;
  PipelineJob* jobs = nullptr;  // a ring of njobs
  int njobs = 0;
  Page* block = nullptr;  // `pages` pages; a page's memory is touched only when first used
  int pages = 0;
  PipelineSeam seam;  // set before any job is announced
  // Each worker's own, the first `started` (written before the thread
  // starts, under the lock).
  Worker worker[WORKERS_MAX];

  // ---- Under `lock`.  "writer" is the commands' thread.
  std::mutex lock;
  // Waited on by the writer (in write_job and cancel_pipeline); signalled
  // by a worker when the watched job has output or a worker finished.
  std::condition_variable output;
  int started = 0;  // written by start_pipeline only; read by the writer
  int workers = 0;  // those not yet stopped: written by start_pipeline and cancel_pipeline
  // Workers inside a job, and, once cancelled, those not yet counted out:
  // raised and lowered by the workers, raised by cancel_pipeline, which
  // waits for it to reach 0.
  int busy = 0;
  // The waits of the workers with no file to take, searching: each worker
  // adds and removes its own; the writer ends them (call_idle).
  SearchWait* idle[WORKERS_MAX] = {};
  int nidle = 0;
  bool cancel = false;    // set by the writer (cancel_pipeline), read by the workers: every worker stops
  uint64_t head = 0;      // the job whose turn comes next: written by the writer, read by all
  uint64_t tail = 0;      // one past the last announced: written by the writer, read by all
  uint64_t next_work = 0; // the next job a worker looks at: written and read by the workers
  // The pages, taken by the workers and given back by the writer: the
  // first `pages_used` were handed out at least once; those given back are
  // on the free list.
  int pages_used = 0;
  Page* free_pages = nullptr;
  int pages_free = 0;
};

namespace {

PipelineJob& job_at(MemberPipeline& p, uint64_t i) { return p.jobs[i % static_cast<uint64_t>(p.njobs)]; }

void seam(void (*point)(void*, uint64_t), const MemberPipeline& p, const PipelineJob& j) {
  if (point != nullptr) point(p.seam.user, j.number);
}

// Until the writer has taken the job's output: the worker searches meanwhile.
void wait_for_room(PipelineJob& j, std::unique_lock<std::mutex>& hold) {
  j.waiting = true;
  hold.unlock();
  seam(j.pipeline->seam.worker_waits, *j.pipeline, j);
  search_while_waiting(*j.worker->e, j.worker->wait);
  hold.lock();
}

// Called by the writer, under the lock, once it took the job's output.
void room_made(MemberPipeline& p, PipelineJob& j) {
  if (!j.waiting) return;
  j.waiting = false;
  SearchWait* w = &j.worker->wait;
  end_waits(*p.scheduler, &w, 1, 1);
}

// Under the lock: the workers with no file to take go and look, once the
// search at hand is done; `rouse` of those asleep go at once.
void call_idle(MemberPipeline& p, int rouse) { end_waits(*p.scheduler, p.idle, p.nidle, rouse); }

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

// The worker's output: into the member's pages, waiting while none is free.
void put_output(void* user, const uint8_t* bytes, size_t n) {
  PipelineJob& j = *static_cast<PipelineJob*>(user);
  MemberPipeline& p = *j.pipeline;
  std::unique_lock<std::mutex> hold(p.lock);
  while (n > 0) {
    if (p.cancel) throw Cancelled{};
    if (j.last == nullptr || j.end - j.last_base == Page::BYTES) {
      if (j.last != nullptr && j.first == j.last && j.taken == j.end) {
        j.base = j.last_base = j.end;  // its one page is written: it starts over
      } else if (Page* page = take_page(p, j)) {
        page->next = nullptr;
        if (j.last != nullptr)
          j.last->next = page;
        else
          j.first = page, j.base = j.end;
        j.last = page;
        j.last_base = j.end;
      } else {
        // The writer must hear of the bytes already put before the worker
        // waits for it to take them.
        if (j.watched) p.output.notify_one();
        wait_for_room(j, hold);
        continue;
      }
    }
    const size_t k = std::min(n, static_cast<size_t>(Page::BYTES - (j.end - j.last_base)));
    uint8_t* to = j.last->bytes + (j.end - j.last_base);
    hold.unlock();
    std::memcpy(to, bytes, k);  // the writer reads only bytes before end
    seam(p.seam.worker_hands, p, j);
    hold.lock();
    j.end += k;
    bytes += k;
    n -= k;
  }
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

void* work(void* arg) {
  Worker& w = *static_cast<Worker*>(arg);
  Encoder* const e = w.e;
  MemberPipeline& p = *w.p;
  std::unique_lock<std::mutex> hold(p.lock);
  for (;;) {
    if (!p.cancel && std::max(p.next_work, p.head) >= p.tail) {  // search until a file comes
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
    p.next_work = std::max(p.next_work, p.head);  // the jobs before head are over
    PipelineJob& j = job_at(p, p.next_work++);
    if (!j.encoded()) continue;
    p.busy++;
    // The search threads help with a large file, which would otherwise
    // hold up the members after it; a smaller one is searched here alone,
    // which saves searching each chunk's history twice.
    set_encode_split(*e, 0, j.file.size >= SHARED_SEARCH);
    j.worker = &w;
    hold.unlock();
    try {
      seam(p.seam.worker_took, p, j);
      const EncodeResult r = encode(*e, stream_source(j.file.in), j.file.size, ByteSink{put_output, &j}, Progress{put_mark, &j});
      hold.lock();
      j.r = r;
    } catch (const Cancelled&) {
      hold.lock();
    }
    j.done = true;
    p.busy--;
    p.output.notify_all();
  }
  p.busy--;  // counted out for end_pipeline
  p.output.notify_all();
  // Nothing of the pipeline is touched after this.
  return nullptr;
}

// Writes a member's output bytes [at, to) from its pages, the cursor's page
// holding byte `page_base` on; the cursor moves on to the page of `to`.
struct PageCursor {
  const Page* page;
  uint64_t page_base;
};
void write_pages(FILE* out, PageCursor& c, uint64_t at, uint64_t to) {
  while (at < to) {
    if (at - c.page_base == Page::BYTES) {
      c.page = c.page->next;  // set before the bytes after it were counted
      c.page_base += Page::BYTES;
    }
    const auto k = static_cast<size_t>(std::min<uint64_t>(to - at, Page::BYTES - (at - c.page_base)));
    if (out != nullptr) std::fwrite(c.page->bytes + (at - c.page_base), 1, k, out);
    at += k;
  }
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
  s.pages = static_cast<int>(pool / sizeof(Page));
  return s;
}

MemberPipeline* start_pipeline(const PipelineShape& shape, Scheduler& scheduler) {
  if (shape.workers < 1 || shape.jobs < 1) return nullptr;
  auto* p = new (std::nothrow) MemberPipeline;
  if (p == nullptr) error("Out of memory.");
  p->scheduler = &scheduler;
  p->shape = shape;
  p->njobs = shape.jobs;
  p->jobs = new (std::nothrow) PipelineJob[static_cast<size_t>(p->njobs)];
  if (p->jobs == nullptr) error("Out of memory.");
  for (int i = 0; i < p->njobs; i++) p->jobs[i].pipeline = p;
  // The pages' memory is taken as they are first used; less of it when
  // memory is short, down to a page for each job and the one kept.
  const int least = std::min(shape.pages, p->njobs + PAGES_KEPT);
  p->pages = shape.pages;
  while ((p->block = new (std::nothrow) Page[static_cast<size_t>(p->pages)]) == nullptr) {
    p->pages /= 2;
    if (p->pages < least) error("Out of memory.");
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    end_pipeline(p);
    return nullptr;
  }
  pthread_attr_setstacksize(&attr, WORKER_STACK);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  bool memory_short = false;
  for (int i = 0; i < std::min(shape.workers, WORKERS_MAX); i++) {
    Encoder* e = new_encoder(scheduler);
    if (e == nullptr) {
      memory_short = true;
      break;
    }
    Worker& w = p->worker[p->started];
    w.p = p;
    w.e = e;
    pthread_t thread;
    if (pthread_create(&thread, &attr, work, &w) != 0) {
      free_encoder(e);
      w.e = nullptr;
      break;
    }
    pthread_setname_np(thread, "bruzo-member");
    std::lock_guard<std::mutex> hold(p->lock);
    p->started++;
    p->workers++;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (p->workers == 0) {
    end_pipeline(p);
    if (memory_short) error("Out of memory.");
    return nullptr;  // no thread could be made: the files are added on the commands' thread
  }
  return p;
}

void cancel_pipeline(MemberPipeline& p) {
  std::unique_lock<std::mutex> hold(p.lock);
  p.cancel = true;
  p.busy += p.workers;  // each worker counts itself out as it stops
  p.workers = 0;
  for (int i = 0; i < p.njobs; i++) p.jobs[i].waiting = false;
  SearchWait* waits[WORKERS_MAX];
  for (int i = 0; i < p.started; i++) waits[i] = &p.worker[i].wait;
  end_waits(*p.scheduler, waits, p.started, p.started);
  p.output.wait(hold, [&] { return p.busy == 0; });
}

void end_pipeline(MemberPipeline* pp) {
  if (pp == nullptr) return;
  MemberPipeline& p = *pp;
  cancel_pipeline(p);
  for (uint64_t i = p.head; i < p.tail; i++)
    if (FILE* in = job_at(p, i).file.in) std::fclose(in);
  for (int i = 0; i < p.started; i++) free_encoder(p.worker[i].e);
  delete[] p.block;
  delete[] p.jobs;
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
  // done; one asleep is woken for a few files at a time: the files are
  // announced well ahead, and the writer wakes one for a file whose turn
  // came before any worker took it.
  if (p.nidle > 0) call_idle(p, p.tail - std::max(p.next_work, p.head) >= FILES_PER_WAKE ? 1 : 0);
}

PipelineJob* job_for(MemberPipeline& p, const char* on_disk) {
  std::lock_guard<std::mutex> hold(p.lock);
  if (p.head == p.tail) return nullptr;
  PipelineJob& j = job_at(p, p.head);
  return std::strcmp(j.on_disk, on_disk) == 0 ? &j : nullptr;
}

const OpenedFile& job_file(const PipelineJob& j) { return j.file; }

EncodeResult write_job(MemberPipeline& p, PipelineJob& j, FILE* out, const Progress& progress) {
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
    hold.unlock();
    for (uint64_t k = first_mark; k < marks_end; k++) {
      const Mark& m = j.marks[k % MARKS_HELD];  // the worker does not reuse it before marks_taken passes it
      write_pages(out, c, at, m.at);
      at = m.at;
      show(progress, m.text);
    }
    write_pages(out, c, at, end);
    hold.lock();
    j.taken = end;
    j.marks_taken = marks_end;
    free_written(p, j);
    if (done) return j.r;
    hold.unlock();
    seam(p.seam.writer_took, p, j);
    hold.lock();
  }
}

void finish_job(MemberPipeline& p, PipelineJob& j) {
  std::lock_guard<std::mutex> hold(p.lock);
  j.file = OpenedFile{};
  j.done = j.watched = false;
  j.r = EncodeResult{};
  int freed = 0;
  for (Page* page = j.first; page != nullptr; freed++) {
    Page* const next = page->next;
    give_page(p, page);
    page = next;
  }
  j.first = j.last = nullptr;
  j.base = j.last_base = j.end = j.taken = 0;
  j.marks_made = j.marks_taken = 0;
  p.head++;
  if (p.head < p.tail) room_made(p, job_at(p, p.head));  // it may wait for the page kept, or for its marks
  wake_for_pages(p, freed);
}
