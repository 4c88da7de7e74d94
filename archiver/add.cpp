// Add: one file on disk becomes one member of the archive being written.
//
// The member's header goes out first as a placeholder of its final size,
// so the data can follow it directly in one pass; once the data is written
// and measured the header is rewritten in place with the sizes, CRC and
// time stamp.  The file is first run through the "-lh5-" encoder; when the
// encoder reports that its output would not be smaller than the input, the
// compressed bytes are void and the file is stored unchanged ("-lh0-") over
// them.  Stored data is never shorter than the void output it replaces, so
// nothing stale is left behind the member.
//
// Everything that can refuse a file (it cannot be opened, its name does not
// fit the header, it is too large for the 32-bit size fields) is decided
// before a byte is written or the old archive is moved: a replace or
// freshen whose add returns 0 copies the old member unchanged, and that
// needs the old archive still at the member's data.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "archiver/archive.h"
#include "archiver/commands.h"
#include "archiver/display.h"
#include "codec/encode.h"
#include "host/host.h"

namespace {

// The size fields of a header are 32 bits wide.
constexpr uint64_t SIZE_LIMIT = uint64_t{1} << 32;
constexpr uint8_t ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint8_t HEADER_LEVEL = 1;
constexpr uint8_t OS_ID_MSDOS = 'M';
constexpr int METHOD_STORED_DIGIT = 3;  // the "5" of "-lh5-"

struct AddState {
  long headerpos = 0;  // the new member's header in outfile
  long arcpos = 0;     // its first data byte
  uint32_t ftimedate = 0;
};
AddState state;

// The run's scheduler, made on first use: without workers of the run, with
// search threads of its own for the other processors.
Scheduler& scheduler(Run& run) {
  if (run.scheduler == nullptr &&
      (run.scheduler = new_scheduler(host::processors(), host::processors() - 1, false)) == nullptr)
    error("Out of memory.");
  return *run.scheduler;
}

Encoder& encoder(Run& run) {
  if (run.encoder == nullptr && (run.encoder = new_encoder(scheduler(run))) == nullptr) error("Out of memory.");
  return *run.encoder;
}

// The encoder's marks go to standard output as they come.
void show_mark(void*, const char* text) {
  if (text[0] == '.' && text[1] == 0)
    host::progress('.');
  else
    std::fputs(text, stdout);
}

// A file opened for its turn, with the time and size of the very file
// opened: one look at it serves the header, the size check and the
// encoder.  `in` is null when it cannot be opened.
struct Opened {
  FILE* in = nullptr;
  uint32_t ftime = 0;
  uint64_t size = 0;
  bool large = false;  // too large for the header's size fields
};
// A file's modification time in the unsigned seconds the header's time
// stamp is made from: a time before 1970 is taken as 1970, one past the
// 32-bit range as its last second, where the cast wrapped them into
// another century (the packing then keeps 1980 as its first year).
uint32_t seconds_of(int64_t mtime) {
  return static_cast<uint32_t>(std::clamp<int64_t>(mtime, 0, UINT32_MAX));
}

Opened open_member_file(const char* on_disk) {
  Opened o;
  host::FileInfo info;
  if (on_disk == nullptr || (o.in = host::open_read(on_disk, &info)) == nullptr) return o;
  o.ftime = seconds_of(info.mtime);
  o.size = info.size;
  o.large = info.size >= SIZE_LIMIT;
  return o;
}

// True when the file can become a member; otherwise the refusal is printed
// (and a file too large counts as one that could not be read).
bool admissible(Member& m, const char* fname, bool large) {
  size_t namelen = strnlen(member_name(m), HEADER_BUFFER_SIZE - HDR_NAME);
  if (namelen > static_cast<size_t>(NAME_MAX_IN_HEADER)) {
    // The header size byte would wrap and the archive would be corrupt.
    std::printf("Name too long: %s\n", printable(fname).c_str());
    return false;
  }
  if (large) {
    std::printf("File too large: %s\n", printable(fname).c_str());
    m.member_failed = true;
    return false;
  }
  return true;
}

// ---- Members compressed ahead -------------------------------------------------
//
// With more than one processor, the files to be added are opened here in
// list order as they are announced (expect) and compressed by worker
// threads, each with an encoder of its own, into pages of a pool shared by
// the members.  The calling thread writes the members in list order: at a
// member's turn it writes the header, then the member's bytes and prints
// its marks as they arrive, so a member larger than the pool streams
// through while its worker goes on.  A worker that finds no page free
// waits until pages are written; only the member whose turn it is drains,
// so the pool bounds the memory, and one page is kept for that member
// alone, so that it always goes on.  A worker that waits for pages or marks
// to be taken, or has no file to take, meanwhile searches the chunks that
// the encoders at work have queued (a large file's), the earliest member's
// first: the run's scheduler has no threads of its own, and the workers
// are the ones that search.  Every other step of an add (the refusals, the fall-back to
// storing, the header) is the same as without workers, at the member's turn.
//
// A file's open, time and size are taken when it is announced, so the
// bytes of the archive and the output are those of adding the files one
// after the other.  The threads block every signal, so that an ending
// signal is taken by the calling thread; at a fatal error the exit
// handler stops the workers before the run-time closes the streams.
//
// Locks: the pipeline's lock may be held while the scheduler's are taken
// (ending a worker's wait); never the other way round, since the scheduler
// calls nothing of ours.

constexpr size_t POOL_PER_JOB = 24 * 1024;  // output bytes the pool holds, for each job
constexpr int MARKS_HELD = 512;               // marks a member holds before it waits
constexpr int WORKERS_MAX = 64;
constexpr int JOBS_PER_WORKER = 16;  // files held open ahead, for each worker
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

struct Mark {
  uint64_t at = 0;  // the member's output bytes before it
  char text[4] = {};
};

struct Page {
  static constexpr size_t BYTES = 16 * 1024 - sizeof(Page*);
  Page* next;
  uint8_t bytes[BYTES];
};
constexpr int PAGES_KEPT = 1;  // for the member whose turn it is

// A worker thread: its encoder, and its waits in the scheduler (for room
// or for a file), whose fields are the scheduler's.
struct Worker {
  Encoder* e = nullptr;  // set before the thread starts
  SearchWait wait;
};

// A file announced: opened, and compressed by a worker unless it is too
// large to become a member.
struct Job {
  // Set when the file is announced, before a worker sees the job.
  char on_disk[NAME_BUFFER_SIZE] = {};
  Opened file;
  // Under the pipeline's lock.
  // The output not yet written, in pages: all but the last are full, and
  // first->bytes[0] is output byte `base`, last->bytes[0] byte `last_base`.
  Page* first = nullptr;
  Page* last = nullptr;
  uint64_t base = 0;
  uint64_t last_base = 0;
  uint64_t end = 0;    // output bytes so far
  uint64_t taken = 0;  // output bytes written to the archive
  Mark marks[MARKS_HELD];
  uint64_t marks_made = 0;
  uint64_t marks_taken = 0;
  bool done = false;
  bool watched = false;  // the writer waits for its output
  Worker* worker = nullptr;  // the one that took it
  bool waiting = false;  // its worker waits for the writer to take bytes or marks
  EncodeResult r;

  bool encoded() const { return !file.large; }  // handed to a worker
};

struct Pipeline {
  Scheduler* scheduler = nullptr;  // the run's; set before the workers start
  std::mutex lock;
  std::condition_variable output;   // the watched job has output, or a worker finished
  Worker worker[WORKERS_MAX];  // each thread's own, the first `started`
  int started = 0;
  int workers = 0;  // those not yet stopped
  int busy = 0;  // workers inside a job
  SearchWait* idle[WORKERS_MAX] = {};  // the waits of the workers with no file to take, searching
  int nidle = 0;
  bool cancel = false;
  Job* jobs = nullptr;  // a ring of njobs: the announced files from `head` on
  int njobs = 0;
  uint64_t head = 0;      // the job whose turn comes next
  uint64_t tail = 0;      // one past the last announced
  uint64_t next_work = 0; // the next job a worker looks at
  // The pages: `block` holds `pages` of them, the first `pages_used` handed
  // out at least once; those given back are on the free list.
  Page* block = nullptr;
  int pages = 0;
  int pages_used = 0;
  Page* free_pages = nullptr;
  int pages_free = 0;
};

Pipeline* pipeline = nullptr;  // never destroyed: the threads live to the end
bool pipeline_tried = false;

Job& job_at(Pipeline& p, uint64_t i) { return p.jobs[i % static_cast<uint64_t>(p.njobs)]; }

// Until the writer has taken the job's output: the worker searches meanwhile.
void wait_for_room(Job& j, std::unique_lock<std::mutex>& hold) {
  j.waiting = true;
  hold.unlock();
  search_while_waiting(*j.worker->e, j.worker->wait);
  hold.lock();
}

// Called by the writer, under the lock, once it took the job's output.
void room_made(Pipeline& p, Job& j) {
  if (!j.waiting) return;
  j.waiting = false;
  SearchWait* w = &j.worker->wait;
  end_waits(*p.scheduler, &w, 1, 1);
}

// Under the lock: the workers with no file to take go and look, once the
// search at hand is done; `rouse` of those asleep go at once.
void call_idle(Pipeline& p, int rouse) { end_waits(*p.scheduler, p.idle, p.nidle, rouse); }

// Under the lock: a page for the job, or nullptr when it must wait.  The
// last page left goes only to the member whose turn it is.
Page* take_page(Pipeline& p, const Job& j) {
  const int left = p.pages_free + (p.pages - p.pages_used);
  if (left == 0 || (left <= PAGES_KEPT && &j != &job_at(p, p.head))) return nullptr;
  if (p.free_pages == nullptr) return &p.block[p.pages_used++];  // its memory is touched only now
  Page* page = p.free_pages;
  p.free_pages = page->next;
  p.pages_free--;
  return page;
}

void give_page(Pipeline& p, Page* page) {  // under the lock
  page->next = p.free_pages;
  p.free_pages = page;
  p.pages_free++;
}

// The worker's output: into the member's pages, waiting while none is free.
void put_output(void* user, const uint8_t* bytes, size_t n) {
  Pipeline& p = *pipeline;
  Job& j = *static_cast<Job*>(user);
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
    hold.lock();
    j.end += k;
    bytes += k;
    n -= k;
  }
  if (j.watched) p.output.notify_one();
}

void put_mark(void* user, const char* text) {
  Pipeline& p = *pipeline;
  Job& j = *static_cast<Job*>(user);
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
  Pipeline& p = *pipeline;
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
    Job& j = job_at(p, p.next_work++);
    if (!j.encoded()) continue;
    p.busy++;
    // The search threads help with a large file, which would otherwise
    // hold up the members after it; a smaller one is searched here alone,
    // which saves searching each chunk's history twice.
    set_encode_split(*e, 0, j.file.size >= SHARED_SEARCH);
    j.worker = &w;
    hold.unlock();
    try {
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
  p.busy--;  // counted out for the exit handler
  p.output.notify_all();
  return nullptr;
}

// At the end of the run: no worker may still read a file or wait.
void stop_pipeline() {
  Pipeline& p = *pipeline;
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

// Starts the workers on the first announced file; null when there are
// none (one processor, or no thread could be made), and the files are
// added one after the other.  With not even one encoder, memory is short.
Pipeline* start_pipeline(Run& run) {
  if (pipeline_tried) return pipeline;
  pipeline_tried = true;
  const int wanted = std::min(host::processors(), WORKERS_MAX);
  const int njobs = wanted < 2 ? 0 : jobs_ahead(wanted);
  if (njobs < 2) return nullptr;
  auto* p = new (std::nothrow) Pipeline;
  if (p == nullptr) error("Out of memory.");
  p->njobs = njobs;
  p->jobs = new (std::nothrow) Job[static_cast<size_t>(p->njobs)];
  if (p->jobs == nullptr) error("Out of memory.");
  // The pages' memory is taken as they are first used; less of it when
  // memory is short, down to a page for each job and the one kept.
  p->pages = static_cast<int>(p->njobs * POOL_PER_JOB / sizeof(Page));
  while ((p->block = new (std::nothrow) Page[static_cast<size_t>(p->pages)]) == nullptr) {
    p->pages /= 2;
    if (p->pages < p->njobs + PAGES_KEPT) error("Out of memory.");
  }
  // The workers are the ones that search, one for each processor.
  if (run.scheduler == nullptr && (run.scheduler = new_scheduler(host::processors(), 0, true)) == nullptr)
    error("Out of memory.");
  p->scheduler = run.scheduler;
  pipeline = p;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    pipeline = nullptr;
    return nullptr;
  }
  pthread_attr_setstacksize(&attr, WORKER_STACK);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  bool memory_short = false;
  for (int i = 0; i < wanted; i++) {
    Encoder* e = new_encoder(*p->scheduler);
    if (e == nullptr) {
      memory_short = true;
      break;
    }
    Worker& w = p->worker[p->started];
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
    if (memory_short) error("Out of memory.");
    pipeline = nullptr;  // no thread could be made: the files are added here
    return nullptr;
  }
  host::set_exit_handler(stop_pipeline);
  return p;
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
void wake_for_pages(Pipeline& p, int freed) {
  for (uint64_t i = p.head; i < p.tail && freed > 0; i++) {
    Job& j = job_at(p, i);
    if (j.waiting) {
      room_made(p, j);
      freed--;
    }
  }
}

// Under the lock: the pages written out go back to the pool.
void free_written(Pipeline& p, Job& j) {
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

// Writes the member's bytes to `out` and prints its marks, as the worker
// produces them, until it is done; with no `out` they are dropped.
EncodeResult write_from(FILE* out, Job& j, const Progress& progress) {
  Pipeline& p = *pipeline;
  std::unique_lock<std::mutex> hold(p.lock);
  j.watched = true;
  if (p.next_work <= p.head && p.nidle > 0) call_idle(p, 1);  // no worker took it yet
  for (;;) {
    p.output.wait(hold, [&] { return j.done || j.end > j.taken || j.marks_made > j.marks_taken; });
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
  }
}

// The job of the file whose turn it is, when it was announced.
Job* job_for(const char* on_disk) {
  if (pipeline == nullptr || on_disk == nullptr) return nullptr;
  Pipeline& p = *pipeline;
  std::lock_guard<std::mutex> hold(p.lock);
  if (p.head == p.tail) return nullptr;
  Job& j = job_at(p, p.head);
  return std::strcmp(j.on_disk, on_disk) == 0 ? &j : nullptr;
}

// The job's turn is over; its slot takes a later file.
void finish_job(Job& j) {
  Pipeline& p = *pipeline;
  std::lock_guard<std::mutex> hold(p.lock);
  j.file = Opened{};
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

// Announces a file to the workers; false when no slot is free or the file
// cannot be opened.
bool announce(Pipeline& p, const char* on_disk) {
  {
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.tail - p.head == static_cast<uint64_t>(p.njobs)) return false;
  }
  Job& j = job_at(p, p.tail);  // no worker looks at it before tail passes it
  std::snprintf(j.on_disk, sizeof j.on_disk, "%s", on_disk);
  j.file = open_member_file(on_disk);
  // A file that cannot be opened now (perhaps only for want of a free
  // descriptor) is tried again at its turn, one after the other.
  if (j.file.in == nullptr) return false;
  std::lock_guard<std::mutex> hold(p.lock);
  p.tail++;
  // The workers with no file go and look once their search at hand is
  // done; one asleep is woken for a few files at a time: the files are
  // announced well ahead, and the writer wakes one for a file whose turn
  // came before any worker took it.
  if (p.nidle > 0) call_idle(p, p.tail - std::max(p.next_work, p.head) >= FILES_PER_WAKE ? 1 : 0);
  return true;
}

}  // namespace

int expect_ahead() {
  const int workers = std::min(host::processors(), WORKERS_MAX);
  const int jobs = workers < 2 ? 0 : jobs_ahead(workers);
  return jobs < 2 ? 1 : jobs;  // one processor takes no hints
}

void expect(Run& run, const char* on_disk) {
  if (Pipeline* p = start_pipeline(run)) {
    announce(*p, on_disk);  // a file not announced is added without workers
    return;
  }
  Encoder& e = encoder(run);
  if (!encode_takes_hints(e)) return;
  host::Peek peek;
  if (!host::open_peek(on_disk, &peek)) {
    encode_expect(e, 0, ByteSource{});
    return;
  }
  encode_expect(e, peek.size, ByteSource{host::read_peek, &peek});
  host::close_peek(&peek);
}

uint32_t get_ftime(const char* fname) {
  host::FileInfo info;
  if (host::stat(fname, &info) != 0) return 0;
  return seconds_of(info.mtime);
}

bool add(Run& run, Member& m, const char* fname, bool replace_flag, const char* on_disk) {
  Job* const job = job_for(on_disk);
  // The open refuses directories and special files (a FIFO would hang the
  // run, and a directory must not replace a member with an empty one).
  const Opened o = job != nullptr ? job->file : open_member_file(on_disk);
  state.ftimedate = o.ftime;
  run.infile = o.in;
  m.member_failed = false;
  if (!run.infile) {  // a job's file is open
    std::printf("Can't open %s\n", printable(fname).c_str());
    m.member_failed = true;
    return false;
  }
  if (!admissible(m, fname, o.large)) {
    if (job != nullptr && job->encoded()) write_from(nullptr, *job, Progress{});  // a worker may be at it
    if (job != nullptr) finish_job(*job);
    std::fclose(run.infile);
    run.infile = nullptr;
    return false;
  }

  if (replace_flag) {
    std::printf("Replacing %s ", printable(fname).c_str());
    skip(run, m);
  } else {
    std::printf("Adding %s ", printable(fname).c_str());
  }

  state.headerpos = std::ftell(run.outfile);
  auto namelen = static_cast<uint8_t>(std::strlen(member_name(m)));
  m.header[HDR_NAMELEN] = namelen;
  m.headersize = static_cast<uint8_t>(namelen + HDR_FIXED);
  std::memcpy(m.header + HDR_METHOD, "-lh5-", 5);
  write_header(run, m);
  state.arcpos = std::ftell(run.outfile);

  const EncodeResult r = job != nullptr ? write_from(run.outfile, *job, Progress{show_mark, nullptr})
                                        : encode(encoder(run), stream_source(run.infile), o.size, stream_sink(run.outfile),
                                                 Progress{show_mark, nullptr});
  if (job != nullptr) finish_job(*job);
  m.origsize = r.origsize;
  m.compsize = r.compsize;
  m.crc = r.crc;
  if (r.unpackable) {
    m.header[HDR_METHOD + METHOD_STORED_DIGIT] = '0';
    std::rewind(run.infile);
    std::fseek(run.outfile, state.arcpos, SEEK_SET);
    store(run, m);
    // A file that shrank since it was compressed is stored in fewer bytes
    // than the compressed ones written before it was found unpackable; the
    // rest of those would stand where the next header goes.
    if (m.compsize < r.compsize && host::cut_stream(run.outfile, static_cast<uint64_t>(state.arcpos) + m.compsize) != 0)
      error("Unable to write");
  }
  m.file_crc = m.crc;
  std::fclose(run.infile);
  run.infile = nullptr;

  put_to_header(m, HDR_COMPSIZE, 4, m.compsize);
  put_to_header(m, HDR_ORIGSIZE, 4, m.origsize);
  uint16_t time = 0, date = 0;
  seconds_to_time_date(&time, &date, state.ftimedate);
  put_to_header(m, HDR_TIME, 2, time);
  put_to_header(m, HDR_DATE, 2, date);
  m.header[HDR_ATTRIBUTE] = ATTRIBUTE_ARCHIVE;
  m.header[HDR_LEVEL] = HEADER_LEVEL;
  m.header[m.headersize - HDR_OS_FROM_END] = OS_ID_MSDOS;
  m.header[m.headersize - HDR_EXTSIZE_FROM_END] = 0;
  m.header[m.headersize - HDR_EXTSIZE_FROM_END + 1] = 0;

  std::fseek(run.outfile, state.headerpos, SEEK_SET);
  write_header(run, m);
  std::fseek(run.outfile, 0, SEEK_END);

  // The saving in tenths of a percent; 16-bit like the listing's figure.
  const uint16_t saved = m.origsize == 0 ? 0 : static_cast<uint16_t>(1000 - ratio(m.compsize, m.origsize));
  std::printf(" %d.%d%%\n", saved / 10, saved % 10);
  return true;
}
