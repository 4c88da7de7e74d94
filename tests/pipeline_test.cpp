// The member pipeline, encoding and decoding, under interleavings forced
// through its test seam: each test holds a worker or the writer at a
// chosen point, so that the order in which the threads meet is the one
// that once lost a wake-up, whatever the number of processors.  A lost
// wake-up shows as a writer that does not finish within a generous limit;
// the test then fails, cancels the pipeline (which wakes everyone) and
// goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "archiver/archive.h"
#include "archiver/pipeline.h"
#include "codec/common.h"
#include "codec/encode.h"
#include "codec/scheduler.h"
#include "tests/support/bits.h"
#include "tests/support/codec.h"
#include "tests/support/fixture.h"

namespace {

using namespace testing_support;
using std::chrono::seconds;

constexpr auto STALL_LIMIT = seconds(20);  // far beyond any wait the threads need
constexpr auto HOLD_LIMIT = seconds(10);   // how long a seam holds a thread at most

// What the seam saw, and the points where it holds the threads.
struct Interleaving {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t writer_sleeps = 0;  // times the writer went to sleep for output
  uint64_t writer_took = 0;    // times it took output and made room
  uint64_t sleeps_seen = 0;    // writer_sleeps when a held worker was last let go
  uint64_t worker_waits = 0;   // times the worker waited for room
  uint64_t worker_handed = 0;  // blocks a decoding worker handed on
  uint64_t worker_took = 0;    // jobs a worker took
  bool held_in_time = true;    // every hold ended by the event it waited for

  // Holds the calling thread until `ready` holds, at most HOLD_LIMIT.
  template <class Ready>
  void hold_until(std::unique_lock<std::mutex>& l, Ready ready) {
    if (!changed.wait_for(l, HOLD_LIMIT, ready)) held_in_time = false;
  }
  void note(uint64_t& count) {
    std::lock_guard<std::mutex> l(lock);
    count++;
    changed.notify_all();
  }
};

Interleaving& of(void* user) { return *static_cast<Interleaving*>(user); }

// The seam that has the writer end a decoding worker's wait for room
// after the worker decided to wait but before its wait began: the worker,
// about to wait, is held until the writer took more or slept.
PipelineSeam wait_ended_before_it_began(Interleaving& seen) {
  PipelineSeam seam;
  seam.user = &seen;
  seam.writer_took = [](void* u, uint64_t) { of(u).note(of(u).writer_took); };
  seam.writer_sleeps = [](void* u, uint64_t) { of(u).note(of(u).writer_sleeps); };
  seam.worker_waits = [](void* u, uint64_t) {
    Interleaving& i = of(u);
    std::unique_lock<std::mutex> l(i.lock);
    i.worker_waits++;
    i.changed.notify_all();
    // The writer takes what stands ready, making room, and then, if it
    // had taken it already, sleeps: either says the wait was ended.
    const uint64_t took = i.writer_took, slept = i.writer_sleeps;
    i.hold_until(l, [&] { return i.writer_took > took || i.writer_sleeps > slept; });
  };
  return seam;
}

// The seam that counts the worker's waits for room, and the wait of the
// test until the worker waits (its pages are full).
PipelineSeam noting_waits(Interleaving& seen) {
  PipelineSeam seam;
  seam.user = &seen;
  seam.worker_waits = [](void* u, uint64_t) { of(u).note(of(u).worker_waits); };
  return seam;
}
// The seam that holds a worker at each handing-on of its bytes (a
// decoding worker's: each block), until the writer went to sleep (past
// its spin) once more.
PipelineSeam each_block_held_until_the_writer_sleeps(Interleaving& seen) {
  PipelineSeam seam;
  seam.user = &seen;
  seam.writer_sleeps = [](void* u, uint64_t) { of(u).note(of(u).writer_sleeps); };
  seam.worker_hands = [](void* u, uint64_t) {
    Interleaving& i = of(u);
    std::unique_lock<std::mutex> l(i.lock);
    i.hold_until(l, [&] { return i.writer_sleeps > i.sleeps_seen; });
    i.sleeps_seen = i.writer_sleeps;
  };
  return seam;
}
void until_the_worker_waits(Interleaving& seen) {
  std::unique_lock<std::mutex> l(seen.lock);
  seen.hold_until(l, [&] { return seen.worker_waits > 0; });
}

// The file `bytes` opened as the add command opens a file for its turn.
OpenedFile opened(FILE* f, size_t size) {
  OpenedFile o;
  o.in = f;
  o.size = size;
  return o;
}

// `input`, opened into `in`, announced as the member MEMBER, whose turn it
// is: its job.
PipelineJob* announce_member(MemberPipeline& p, const Bytes& input, File& in) {
  in = file_with(input);
  announce(p, "MEMBER", opened(in.get(), input.size()));
  return job_for(p, "MEMBER");
}

// The writer's work on one thread, bounded by STALL_LIMIT: false when it
// did not end in time (the pipeline is then cancelled, which ends it).
template <class Work>
bool within_limit(MemberPipeline& p, Work work) {
  std::mutex done_lock;
  std::condition_variable done_changed;
  bool done = false;
  std::thread writer([&] {
    work();
    std::lock_guard<std::mutex> l(done_lock);
    done = true;
    done_changed.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock<std::mutex> l(done_lock);
    finished = done_changed.wait_for(l, STALL_LIMIT, [&] { return done; });
  }
  if (!finished) cancel_pipeline(p);  // wakes every wait: the writer returns
  writer.join();
  return finished;
}

// Runs one member through a pipeline of one worker and one page (so that
// the worker fills its page and waits for room over and over) with the
// seam given, and compares its output with the encoder's on this thread.
void run_one_member(PipelineSeam seam, Interleaving& seen) {
  // Below the size whose chunks other threads search: the worker alone
  // does this member's codec work.
  const Bytes input = prose(200 * 1024, 7);
  const Encoded expected = encode_in_process(input);
  Scheduler* s = new_scheduler(1, 0, true);
  ASSERT_NE(s, nullptr);
  MemberPipeline* p = start_pipeline(PipelineShape{1, 1, 1}, *s);
  ASSERT_NE(p, nullptr) << "no worker thread could be started";
  set_pipeline_seam(*p, seam);
  File in;
  PipelineJob* job = announce_member(*p, input, in);
  ASSERT_NE(job, nullptr);

  File out(std::tmpfile());
  ASSERT_TRUE(out);
  EncodeResult r;
  const bool finished = within_limit(*p, [&] { r = write_job(*p, *job, out.get(), Progress{}).r; });
  EXPECT_TRUE(finished) << "the writer was never woken for the output";
  if (finished) {
    EXPECT_EQ(file_contents(out.get()), expected.stream);
    EXPECT_EQ(r.crc, expected.crc);
    EXPECT_EQ(r.compsize, expected.compsize);
  }
  finish_job(*p, *job);
  end_pipeline(p);
  free_scheduler(s);
  std::lock_guard<std::mutex> l(seen.lock);
  EXPECT_GT(seen.worker_waits, 0u) << "the worker never waited for room: nothing was forced";
  EXPECT_TRUE(seen.held_in_time) << "a seam let a thread go before the interleaving it waits for";
}

// A worker that fills its page and waits for room must first tell the
// writer of the bytes it put; otherwise both wait for each other.  The
// seam holds each handing-on of bytes until the writer sleeps, having
// taken everything before: so the writer is asleep whenever the worker
// fills its page.
TEST(MemberPipeline, AWorkerThatFillsItsPageWakesTheSleepingWriterBeforeItWaits) {
  Interleaving seen;
  PipelineSeam seam = each_block_held_until_the_writer_sleeps(seen);
  seam.worker_waits = [](void* u, uint64_t) { of(u).note(of(u).worker_waits); };
  run_one_member(seam, seen);
}

// The writer may take the output and end the worker's wait for room after
// the worker decided to wait but before its wait began: that wait must
// then return at once instead of sleeping with nobody left to wake it.
TEST(MemberPipeline, AWaitForRoomEndedBeforeItBeganIsNotSleptThrough) {
  Interleaving seen;
  static uint64_t took_seen;  // the writer's takings when the worker last waited
  took_seen = 0;
  PipelineSeam seam;
  seam.user = &seen;
  seam.writer_took = [](void* u, uint64_t) { of(u).note(of(u).writer_took); };
  seam.worker_waits = [](void* u, uint64_t) {
    Interleaving& i = of(u);
    std::unique_lock<std::mutex> l(i.lock);
    i.worker_waits++;
    i.hold_until(l, [&] { return i.writer_took > took_seen; });
    took_seen = i.writer_took;
  };
  run_one_member(seam, seen);
}

// The writer may ask for a job's result before its turn, to write the
// member's header once: it must get it only once the worker finished the
// job, and then the very result the output ends with.  The seam holds the
// worker before it starts, so that the writer asks while the job is in
// its hands, and again once the job is done and its output waits.
TEST(MemberPipeline, AJobsResultIsGivenOnlyOnceItsWorkerFinishedIt) {
  struct Start {
    std::mutex lock;
    std::condition_variable changed;
    bool took = false;  // the worker holds the job
    bool go = false;    // and may start it
  } start;
  const Bytes input = prose(200 * 1024, 11);
  const Encoded expected = encode_in_process(input);
  Scheduler* s = new_scheduler(1, 0, true);
  ASSERT_NE(s, nullptr);
  // Pages enough for the whole output: the worker finishes without the writer.
  MemberPipeline* p = start_pipeline(PipelineShape{1, 4, 64}, *s);
  ASSERT_NE(p, nullptr) << "no worker thread could be started";
  PipelineSeam seam;
  seam.user = &start;
  seam.worker_took = [](void* u, uint64_t) {
    Start& st = *static_cast<Start*>(u);
    std::unique_lock<std::mutex> l(st.lock);
    st.took = true;
    st.changed.notify_all();
    st.changed.wait_for(l, HOLD_LIMIT, [&] { return st.go; });
  };
  set_pipeline_seam(*p, seam);
  // A worker asleep for want of files is woken for a few at a time: four
  // members are announced, and the first is looked at.
  const char* const names[] = {"M0", "M1", "M2", "M3"};
  std::vector<File> in;
  for (const char* name : names) {
    in.push_back(file_with(input));
    announce(*p, name, opened(in.back().get(), input.size()));
  }
  PipelineJob* job = job_for(*p, names[0]);
  ASSERT_NE(job, nullptr);
  {
    std::unique_lock<std::mutex> l(start.lock);
    EXPECT_TRUE(start.changed.wait_for(l, STALL_LIMIT, [&] { return start.took; })) << "no worker took the job";
  }
  JobResult early;
  EXPECT_FALSE(job_result(*p, *job, &early)) << "a result was given while the worker had not started";
  {
    std::lock_guard<std::mutex> l(start.lock);
    start.go = true;
    start.changed.notify_all();
  }
  bool finished = false;
  const auto until = std::chrono::steady_clock::now() + STALL_LIMIT;
  while (!(finished = job_result(*p, *job, &early)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(finished) << "the job never finished without the writer";
  EXPECT_EQ(early.r.crc, expected.crc);
  EXPECT_EQ(early.r.compsize, expected.compsize);
  EXPECT_EQ(early.r.origsize, input.size());

  File out(std::tmpfile());
  ASSERT_TRUE(out);
  EncodeResult r;
  EXPECT_TRUE(within_limit(*p, [&] { r = write_job(*p, *job, out.get(), Progress{}).r; }));
  EXPECT_EQ(file_contents(out.get()), expected.stream);
  EXPECT_EQ(r.crc, early.r.crc);
  EXPECT_EQ(r.compsize, early.r.compsize);
  finish_job(*p, *job);
  for (const char* name : {names[1], names[2], names[3]}) {
    PipelineJob* later = job_for(*p, name);
    ASSERT_NE(later, nullptr);
    EXPECT_TRUE(within_limit(*p, [&] { r = write_job(*p, *later, nullptr, Progress{}).r; }));
    finish_job(*p, *later);
  }
  end_pipeline(p);
  free_scheduler(s);
}

// A little text, then noise: the encoder finds the file unpackable after
// some output.
Bytes packs_then_not() {
  Bytes input = prose(512, 5);
  const Bytes rest = noise(128 * 1024, 6);
  input.insert(input.end(), rest.begin(), rest.end());
  return input;
}

// The marks a job shows, one after the other.
void note_mark(void* user, const char* text) { *static_cast<std::string*>(user) += text; }

// A file the encoder finds unpackable is stored by its worker: its bytes
// as they are follow in place of the void compressed output.  The writer
// that was writing the void output as it came (the seam holds the worker
// after its first output until the writer took it) must write the stored
// bytes from the member's start, over what it wrote, and the result must
// measure them.
TEST(MemberPipeline, AFileFoundUnpackableIsStoredByItsWorkerOverTheVoidOutputWritten) {
  const Bytes input = packs_then_not();
  const Encoded expected = encode_in_process(input);
  ASSERT_TRUE(expected.unpackable);
  Scheduler* s = new_scheduler(1, 0, true);
  ASSERT_NE(s, nullptr);
  MemberPipeline* p = start_pipeline(PipelineShape{1, 1, 1}, *s);
  ASSERT_NE(p, nullptr) << "no worker thread could be started";
  Interleaving seen;
  static bool first;
  first = true;
  PipelineSeam seam;
  seam.user = &seen;
  seam.writer_took = [](void* u, uint64_t) { of(u).note(of(u).writer_took); };
  seam.worker_handed = [](void* u, uint64_t) {
    Interleaving& i = of(u);
    std::unique_lock<std::mutex> l(i.lock);
    if (!first) return;
    first = false;
    i.hold_until(l, [&] { return i.writer_took > 0; });
  };
  set_pipeline_seam(*p, seam);
  File in;
  PipelineJob* job = announce_member(*p, input, in);
  ASSERT_NE(job, nullptr);
  File out(std::tmpfile());
  ASSERT_TRUE(out);
  std::fputs("HEAD", out.get());  // the member's data starts after its header
  std::string marks;
  JobResult r;
  EXPECT_TRUE(within_limit(*p, [&] { r = write_job(*p, *job, out.get(), Progress{note_mark, &marks}); }));
  finish_job(*p, *job);
  end_pipeline(p);
  free_scheduler(s);
  EXPECT_GT(r.void_written, 0u) << "the writer wrote none of the void output: nothing was forced";
  EXPECT_TRUE(seen.held_in_time) << "the seam let the worker go before the writer took its output";
  EXPECT_TRUE(r.stored);
  EXPECT_FALSE(r.write_failed);
  EXPECT_EQ(r.r.origsize, input.size());
  EXPECT_EQ(r.r.compsize, input.size());
  EXPECT_EQ(r.r.crc, update_crc(0, input.data(), input.size()));
  EXPECT_EQ(std::ftell(out.get()), static_cast<long>(4 + input.size()));
  Bytes written = input;
  written.insert(written.begin(), {'H', 'E', 'A', 'D'});
  EXPECT_EQ(file_contents(out.get()), written);
  EXPECT_EQ(marks, expected.printed) << "the marks made before the file was found unpackable are shown as they are";
}

// A file found unpackable and stored before its turn gives the stored
// result at once, so that its header is written once, and the writer
// then writes nothing but the stored bytes.
TEST(MemberPipeline, AFileStoredBeforeItsTurnGivesItsStoredResultAtOnce) {
  const Bytes input = packs_then_not();
  Scheduler* s = new_scheduler(1, 0, true);
  ASSERT_NE(s, nullptr);
  // Pages enough for the whole output: the worker finishes without the writer.
  MemberPipeline* p = start_pipeline(PipelineShape{1, 4, 64}, *s);
  ASSERT_NE(p, nullptr) << "no worker thread could be started";
  File in;
  PipelineJob* job = announce_member(*p, input, in);
  ASSERT_NE(job, nullptr);
  JobResult early;
  bool finished = false;
  const auto until = std::chrono::steady_clock::now() + STALL_LIMIT;
  while (!(finished = job_result(*p, *job, &early)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(finished) << "the job never finished without the writer";
  EXPECT_TRUE(early.stored);
  EXPECT_EQ(early.r.compsize, input.size());
  EXPECT_EQ(early.r.crc, update_crc(0, input.data(), input.size()));
  File out(std::tmpfile());
  ASSERT_TRUE(out);
  JobResult r;
  EXPECT_TRUE(within_limit(*p, [&] { r = write_job(*p, *job, out.get(), Progress{}); }));
  EXPECT_EQ(r.void_written, 0u);
  EXPECT_EQ(file_contents(out.get()), input);
  finish_job(*p, *job);
  end_pipeline(p);
  free_scheduler(s);
}

// A file announced while every worker sleeps for want of work wakes one of
// them, though fewer files wait than a sleeping worker is woken for at a
// time: otherwise it waits, untouched, for its turn.  The scheduler's seam
// tells when both workers are asleep.
TEST(MemberPipeline, AFileAnnouncedWhileEveryIdleWorkerSleepsIsTakenBeforeItsTurn) {
  struct Asleep {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::thread::id> threads;
  } asleep;
  Scheduler* s = new_scheduler(2, 0, true);
  ASSERT_NE(s, nullptr);
  SchedulerSeam sleeps;
  sleeps.user = &asleep;
  sleeps.sleeps = [](void* u) {  // under the queue's lock: no blocking
    Asleep& a = *static_cast<Asleep*>(u);
    std::lock_guard<std::mutex> l(a.lock);
    a.threads.insert(std::this_thread::get_id());
    a.changed.notify_all();
  };
  set_scheduler_seam(*s, sleeps);
  MemberPipeline* p = start_pipeline(PipelineShape{2, 4, 64}, *s);
  ASSERT_NE(p, nullptr) << "no worker thread could be started";
  Interleaving seen;
  PipelineSeam seam;
  seam.user = &seen;
  seam.worker_took = [](void* u, uint64_t) { of(u).note(of(u).worker_took); };
  set_pipeline_seam(*p, seam);
  {
    std::unique_lock<std::mutex> l(asleep.lock);
    ASSERT_TRUE(asleep.changed.wait_for(l, STALL_LIMIT, [&] { return asleep.threads.size() == 2; }))
        << "the workers never went to sleep";
  }
  const Bytes input = prose(3000, 3);
  File in = file_with(input);
  announce(*p, "ONE", opened(in.get(), input.size()));
  bool took = false;
  {
    std::unique_lock<std::mutex> l(seen.lock);
    took = seen.changed.wait_for(l, STALL_LIMIT, [&] { return seen.worker_took > 0; });
  }
  EXPECT_TRUE(took) << "no worker took the file before its turn";
  PipelineJob* job = job_for(*p, "ONE");
  ASSERT_NE(job, nullptr);
  EXPECT_TRUE(within_limit(*p, [&] { write_job(*p, *job, nullptr, Progress{}); }));
  finish_job(*p, *job);
  end_pipeline(p);
  free_scheduler(s);
}

// ---- Decoding -----------------------------------------------------------------

// The finder of a test: the one member `data`, then the end.
struct OneMember {
  MemberData data;
  bool found = false;
};
int find_one(void* user, long at, const uint8_t*, size_t, MemberData* found, long* after) {
  OneMember& one = *static_cast<OneMember*>(user);
  if (one.found) return -1;
  one.found = true;
  *found = one.data;
  *after = at + 1;
  return 1;
}

// What the writer took of a member expanded ahead.
struct Taken {
  Bytes bytes;
  std::vector<int> results;
  std::vector<unsigned> filed;  // of a member written to its file ahead
  uint16_t crc = 0;
};

// Takes every block of the job, as the commands do, then finishes it;
// `stop_after` blocks at most (then the job's work is dropped).
Taken take_member(MemberPipeline& p, PipelineJob& j, size_t stop_after = SIZE_MAX) {
  Taken t;
  ExpandedBlock blocks[8];
  int n = 0;
  while (t.results.size() < stop_after && (n = take_blocks(p, j, n, blocks, 8)) > 0) {
    for (int k = 0; k < n; k++) {
      t.results.push_back(blocks[k].result);
      t.filed.push_back(blocks[k].filed);
      t.crc = blocks[k].crc;
      if (blocks[k].bytes != nullptr) t.bytes.insert(t.bytes.end(), blocks[k].bytes, blocks[k].bytes + blocks[k].result);
    }
    if (blocks[n - 1].result != TRANSFER_BUFFER_SIZE) break;
  }
  if (t.results.size() >= stop_after) {
    finish_job(p, j);
  } else {
    uint8_t history[TRANSFER_BUFFER_SIZE];
    finish_expanded(p, j, history);
  }
  return t;
}

// A member of the archive `archive` (its compressed stream at 0) expanded
// ahead by a pipeline of one worker and `pages` pages, with the seam given;
// written to the descriptor `file` ahead when one is given.
struct Expansion {
  File archive;
  OneMember one;
  MemberPipeline* p = nullptr;
  PipelineJob* job = nullptr;

  Expansion(const Bytes& stream, uint32_t origsize, bool bytes, const PipelineSeam& seam, int pages = 1, int file = -1)
      : archive(file_with(stream)) {
    one.data = MemberData{0, static_cast<uint32_t>(stream.size()), origsize, '5'};
    one.data.file = file;
    p = start_expansion(PipelineShape{1, 2, pages}, archive.get(), MemberFinder{find_one, &one}, bytes, seam);
    if (p == nullptr) return;
    job = job_for_data(*p, one.data);
  }
  ~Expansion() { end_pipeline(p); }
};

// Expands a member of `size` bytes through `pages` pages (one, so that the
// worker fills it and waits for room over and over) with the seam given,
// and compares what the writer took with the member.  With `late` the
// writer comes only once the worker filled the pages and waits (the seam
// must count its waits).
void expand_one_member(PipelineSeam seam, Interleaving& seen, size_t size = 200 * 1024, int pages = 1,
                       bool late = false) {
  const Bytes input = prose(size, 11);
  const Encoded encoded = encode_in_process(input);
  Expansion e(encoded.stream, static_cast<uint32_t>(input.size()), true, seam, pages);
  ASSERT_NE(e.p, nullptr) << "no worker thread could be started";
  ASSERT_NE(e.job, nullptr) << "the finder did not announce the member";
  if (late) until_the_worker_waits(seen);
  Taken t;
  const bool finished = within_limit(*e.p, [&] { t = take_member(*e.p, *e.job); });
  EXPECT_TRUE(finished) << "the writer was never woken for the blocks";
  if (finished) {
    EXPECT_EQ(t.bytes, input);
    EXPECT_EQ(t.crc, encoded.crc);
  }
  std::lock_guard<std::mutex> l(seen.lock);
  if (pages == 1 || late) {
    EXPECT_GT(seen.worker_waits, 0u) << "the worker never waited for room: nothing was forced";
  }
  EXPECT_TRUE(seen.held_in_time) << "a seam let a thread go before the interleaving it waits for";
}

// Each block's verdict handed on wakes the writer asleep for it, though
// the pages have room for more: otherwise the writer sleeps until the
// pages are full or the member is done, and a member larger than the
// pages stalls at every turn.  The seam holds each block, its bytes in
// place, until the writer sleeps (past its spin) for it.  The first block,
// which leaves room in its page, is handed on without the pipeline's
// lock: its worker must see the writer asleep and wake it.
TEST(MemberPipelineDecoding, EachBlockHandedOnWakesTheWriterAsleepForIt) {
  Interleaving seen;
  const PipelineSeam seam = each_block_held_until_the_writer_sleeps(seen);
  // Two whole blocks, and room for both.
  expand_one_member(seam, seen, 2 * TRANSFER_BUFFER_SIZE, 2);
}

// A decoding worker sleeps for room on a condition variable of its own:
// the writer may make room after the worker decided to wait but before it
// sleeps, and that wait must then end at once.
TEST(MemberPipelineDecoding, AWaitForRoomEndedBeforeItBeganIsNotSleptThrough) {
  Interleaving seen;
  // The writer comes once the worker decided to wait, so that a slow
  // worker (as under ThreadSanitizer) still meets the interleaving.
  expand_one_member(wait_ended_before_it_began(seen), seen, 200 * 1024, 1, true);
}

// The writer reads the blocks that stand ready without the pipeline's
// lock and gives them back only now and then: before it sleeps for more,
// it must give back what it read, or the worker, which waits for that
// room, and the writer wait for each other.  The writer comes only once
// the worker filled its pages (fewer blocks than the writer gives back at
// once) and waits, so that it reads them all without the lock.
TEST(MemberPipelineDecoding, BlocksReadWithoutTheLockAreGivenBackBeforeTheWriterSleeps) {
  Interleaving seen;
  expand_one_member(noting_waits(seen), seen, 200 * 1024, 2, true);
}

// A block that leaves room in its page is handed on without the lock,
// but not past the marks the member holds: a member far larger than the
// marks, with pages enough for all of it, still has its worker wait for
// the writer, which comes only then, instead of handing on blocks over
// marks the writer has not read.
TEST(MemberPipelineDecoding, BlocksHandedOnWithoutTheLockStayWithinTheMarksHeld) {
  Interleaving seen;
  constexpr size_t size = 5 * 1024 * 1024;
  expand_one_member(noting_waits(seen), seen, size, static_cast<int>(size / (2 * TRANSFER_BUFFER_SIZE)) + 1, true);
}

// A test's member hands on its verdicts without the pipeline's lock, every
// block but its last: the worker that stores a block must see the writer
// asleep for it and wake it, or the writer sleeps until the member's end.
// The seam holds each block, before it is handed on, until the writer
// sleeps (past its spin) for it.
TEST(MemberPipelineDecoding, EachVerdictHandedOnWithoutTheLockWakesTheWriterAsleepForIt) {
  Interleaving seen;
  const PipelineSeam seam = each_block_held_until_the_writer_sleeps(seen);
  const Bytes input = prose(4 * TRANSFER_BUFFER_SIZE, 14);
  const Encoded encoded = encode_in_process(input);
  Expansion e(encoded.stream, static_cast<uint32_t>(input.size()), false, seam);
  ASSERT_NE(e.p, nullptr) << "no worker thread could be started";
  ASSERT_NE(e.job, nullptr) << "the finder did not announce the member";
  Taken t;
  EXPECT_TRUE(within_limit(*e.p, [&] { t = take_member(*e.p, *e.job); })) << "the writer was never woken for the blocks";
  EXPECT_EQ(t.results, std::vector<int>(4, TRANSFER_BUFFER_SIZE));
  EXPECT_EQ(t.crc, encoded.crc);
  std::lock_guard<std::mutex> l(seen.lock);
  EXPECT_TRUE(seen.held_in_time) << "a block was handed on while the writer was awake: nothing was forced";
}

// A member the commands do not take after all (a question answered no)
// has its work dropped while its worker waits for room: the worker must be
// let go, or the writer waits for it for ever.
TEST(MemberPipelineDecoding, AMemberDroppedWhileItsWorkerWaitsForRoomLetsTheWorkerGo) {
  Interleaving seen;
  const Bytes input = prose(200 * 1024, 12);
  const Encoded encoded = encode_in_process(input);
  Expansion e(encoded.stream, static_cast<uint32_t>(input.size()), true, noting_waits(seen));
  ASSERT_NE(e.p, nullptr) << "no worker thread could be started";
  ASSERT_NE(e.job, nullptr) << "the finder did not announce the member";
  until_the_worker_waits(seen);  // its one page is full
  EXPECT_TRUE(within_limit(*e.p, [&] { finish_job(*e.p, *e.job); })) << "the dropped member's worker was never let go";
  EXPECT_TRUE(seen.held_in_time) << "the worker never waited for room: nothing was forced";
}

// Without bytes (a test), a member is expanded whole ahead before the
// writer takes a block: its worker waits for nobody.
TEST(MemberPipelineDecoding, WithoutBytesAMemberIsExpandedWholeBeforeTheWriterComes) {
  Interleaving seen;
  PipelineSeam seam;
  seam.user = &seen;
  seam.worker_handed = [](void* u, uint64_t) { of(u).note(of(u).worker_handed); };
  seam.worker_waits = [](void* u, uint64_t) { of(u).note(of(u).worker_waits); };
  const Bytes input = prose(1024 * 1024, 13);  // far more than a page
  const Encoded encoded = encode_in_process(input);
  const uint64_t blocks = (input.size() + TRANSFER_BUFFER_SIZE - 1) / TRANSFER_BUFFER_SIZE;
  Expansion e(encoded.stream, static_cast<uint32_t>(input.size()), false, seam);
  ASSERT_NE(e.p, nullptr) << "no worker thread could be started";
  ASSERT_NE(e.job, nullptr) << "the finder did not announce the member";
  {
    std::unique_lock<std::mutex> l(seen.lock);
    seen.hold_until(l, [&] { return seen.worker_handed == blocks; });
    EXPECT_EQ(seen.worker_handed, blocks) << "the worker stopped before the member's end";
    EXPECT_EQ(seen.worker_waits, 0u);
  }
  Taken t;
  ASSERT_TRUE(within_limit(*e.p, [&] { t = take_member(*e.p, *e.job); }));
  EXPECT_TRUE(t.bytes.empty());
  EXPECT_EQ(t.results.size(), blocks);
  EXPECT_EQ(t.crc, encoded.crc);
}

// A member whose first match reaches back before its first byte is handed
// on as such at its first block, for the commands to expand it with the
// history they hold; a worker's own last bytes are not that history.
TEST(MemberPipelineDecoding, AMemberThatReachesBackBeforeItsStartIsLeftToTheCommands) {
  for (bool bytes : {true, false}) {
    SCOPED_TRACE(bytes ? "with bytes" : "verdicts only");
    Expansion e(history_stream(3000), 9000, bytes, PipelineSeam{});
    ASSERT_NE(e.p, nullptr) << "no worker thread could be started";
    ASSERT_NE(e.job, nullptr) << "the finder did not announce the member";
    Taken t;
    ASSERT_TRUE(within_limit(*e.p, [&] { t = take_member(*e.p, *e.job, 1); }));
    ASSERT_EQ(t.results.size(), 1u);
    EXPECT_EQ(t.results[0], BLOCK_HISTORY_USED);
  }
}

// The finder of a test: the members `data`, in order, each one's data
// right after the one before (the test's archive has no headers), then
// the end.
struct Listed {
  std::vector<MemberData> data;
  size_t next = 0;
};
int find_listed(void* user, long at, const uint8_t*, size_t, MemberData* found, long* after) {
  Listed& l = *static_cast<Listed*>(user);
  if (l.next == l.data.size()) return -1;
  *found = l.data[l.next++];
  *after = at + static_cast<long>(found->compsize);
  return 1;
}

// Members of the given sizes, each compressed on its own, one after the
// other in one archive, found in turn.
struct Members {
  std::vector<Bytes> inputs;
  std::vector<Encoded> encoded;
  Bytes archive;
  Listed listed;
  explicit Members(const std::vector<size_t>& sizes) {
    for (size_t k = 0; k < sizes.size(); k++) {
      inputs.push_back(prose(sizes[k], static_cast<uint32_t>(30 + k)));
      encoded.push_back(encode_in_process(inputs.back()));
      const Bytes& stream = encoded.back().stream;
      listed.data.push_back(MemberData{static_cast<long>(archive.size()), static_cast<uint32_t>(stream.size()),
                                       static_cast<uint32_t>(sizes[k]), '5'});
      archive.insert(archive.end(), stream.begin(), stream.end());
    }
  }
};

// A test's large member is taken ahead of its turn, as soon as it is
// found, by a worker that has no member in hand: otherwise it starts only
// once the members before it are taken, and a large member near the end
// of the archive ends the run long after the others.  The worker that
// takes a member first is held until another took one, so that the two
// take their first members with all four found; the writer then takes
// every member in order with its right verdicts.
TEST(MemberPipelineDecoding, ATestsLargeMemberIsTakenAheadOfItsTurn) {
  Members m({300 * 1024, 9000, 12000, 300 * 1024});
  struct Took {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint64_t> order;
    bool held_in_time = true;
  } took;
  PipelineSeam seam;
  seam.user = &took;
  seam.worker_took = [](void* u, uint64_t job) {
    Took& t = *static_cast<Took*>(u);
    std::unique_lock<std::mutex> l(t.lock);
    t.order.push_back(job);
    t.changed.notify_all();
    if (t.order.size() == 1 && !t.changed.wait_for(l, HOLD_LIMIT, [&] { return t.order.size() > 1; }))
      t.held_in_time = false;
  };
  File archive = file_with(m.archive);
  MemberPipeline* p = start_expansion(PipelineShape{2, 16, 0}, archive.get(), MemberFinder{find_listed, &m.listed},
                                      false, seam);
  ASSERT_NE(p, nullptr) << "no worker thread could be started";
  std::vector<Taken> taken;
  const bool finished = within_limit(*p, [&] {
    for (const MemberData& data : m.listed.data) {
      PipelineJob* const j = job_for_data(*p, data);
      if (j == nullptr) return;
      taken.push_back(take_member(*p, *j));
    }
  });
  end_pipeline(p);
  EXPECT_TRUE(finished) << "the writer did not come through the members";
  ASSERT_EQ(taken.size(), m.inputs.size());
  for (size_t k = 0; k < taken.size(); k++) EXPECT_EQ(taken[k].crc, m.encoded[k].crc) << "member " << k;
  std::lock_guard<std::mutex> l(took.lock);
  EXPECT_TRUE(took.held_in_time) << "no second worker took a member";
  ASSERT_EQ(took.order.size(), 4u);
  std::vector<uint64_t> first_two(took.order.begin(), took.order.begin() + 2);
  std::sort(first_two.begin(), first_two.end());
  EXPECT_EQ(first_two, (std::vector<uint64_t>{0, 3})) << "the large member waited for its turn";
}

// The writer ends a member's turn at its next hold of the pipeline's lock,
// so that a member costs it one: the job of that member must still go
// back to the finder then, or with more members than jobs the finder
// waits for room for ever and the writer for the finder.  Each member is
// asked for twice, as extraction asks, and is the same job both times.
TEST(MemberPipelineDecoding, TurnsEndedLateStillFreeTheirJobsForTheFinder) {
  Members m(std::vector<size_t>(12, 3 * TRANSFER_BUFFER_SIZE + 700));
  File archive = file_with(m.archive);
  MemberPipeline* p = start_expansion(PipelineShape{1, 3, 0}, archive.get(), MemberFinder{find_listed, &m.listed}, false);
  ASSERT_NE(p, nullptr) << "no worker thread could be started";
  std::vector<Taken> taken;
  bool same_job = true;
  const bool finished = within_limit(*p, [&] {
    for (const MemberData& data : m.listed.data) {
      PipelineJob* const j = job_for_data(*p, data);
      if (j == nullptr) return;
      if (job_for_data(*p, data) != j) same_job = false;
      taken.push_back(take_member(*p, *j));
    }
  });
  end_pipeline(p);
  EXPECT_TRUE(finished) << "the writer waited for a member the finder never found";
  EXPECT_TRUE(same_job);
  ASSERT_EQ(taken.size(), m.inputs.size());
  for (size_t k = 0; k < taken.size(); k++) {
    EXPECT_EQ(taken[k].results.size(), 4u) << "member " << k;
    EXPECT_EQ(taken[k].crc, m.encoded[k].crc) << "member " << k;
  }
}

// The finder of a test that passes over `steps` bytes at a time (cycling),
// checking that each call shows it the archive's very bytes from the
// header on, as many as a header may take unless the archive ends first.
struct Stepper {
  const Bytes* archive = nullptr;
  std::vector<long> steps;
  std::vector<long> seen;  // the offset of each call
  bool shown_right = true;
};
int step_over(void* user, long at, const uint8_t* bytes, size_t n, MemberData*, long* after) {
  Stepper& s = *static_cast<Stepper*>(user);
  const auto size = static_cast<long>(s.archive->size());
  s.seen.push_back(at);
  const size_t least = std::min<size_t>(FINDER_BYTES_LEAST, static_cast<size_t>(size - std::min(at, size)));
  if (n < least || n > static_cast<size_t>(size - std::min(at, size)) ||
      (n > 0 && std::memcmp(bytes, s.archive->data() + at, n) != 0))
    s.shown_right = false;
  if (at >= size) return -1;
  *after = at + s.steps[(s.seen.size() - 1) % s.steps.size()];
  return 0;
}

// The finder reads the archive a window at a time: a header that runs
// past the window's end, one just at it, and one far past it after a large
// member are each shown whole, and the archive's end is shown as such.
TEST(MemberPipelineDecoding, TheFinderIsShownTheArchiveFromEveryHeaderOn) {
  const Bytes archive = noise(300 * 1024 + 77, 5);
  Stepper s;
  s.archive = &archive;
  s.steps = {1, 300, 65000, 256, 40, 70000, 65536, 255, 3};
  std::vector<long> expected;
  for (long at = 0, k = 0;; k++) {
    expected.push_back(at);
    if (at >= static_cast<long>(archive.size())) break;
    at += s.steps[static_cast<size_t>(k) % s.steps.size()];
  }
  File file = file_with(archive);
  MemberPipeline* p = start_expansion(PipelineShape{1, 2, 1}, file.get(), MemberFinder{step_over, &s}, false);
  ASSERT_NE(p, nullptr) << "no worker thread could be started";
  // Asking for a member past the end waits until the finder stopped.
  EXPECT_EQ(job_for_data(*p, MemberData{static_cast<long>(archive.size()) + 1, 0, 0, '5'}), nullptr);
  end_pipeline(p);
  EXPECT_EQ(s.seen, expected);
  EXPECT_TRUE(s.shown_right);
}

// ---- Members written to their files ahead ---------------------------------------

// A descriptor of its own for the file open on `f`, for a job to hold.
int own_descriptor(FILE* f) { return ::fcntl(fileno(f), F_DUPFD_CLOEXEC, 0); }
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A member with a file of its own hands on its verdicts, not its bytes,
// each block telling that the file took all of it; the file the writer
// took holds the member, and stays open for the writer to put in place.
TEST(MemberPipelineFiles, AMemberWrittenAheadHandsOnVerdictsAndItsFileHoldsTheBytes) {
  const Bytes input = prose(5 * TRANSFER_BUFFER_SIZE + 100, 21);
  const Encoded encoded = encode_in_process(input);
  File out(std::tmpfile());
  ASSERT_TRUE(out);
  const int fd = own_descriptor(out.get());
  ASSERT_GE(fd, 0);
  {
    Expansion e(encoded.stream, static_cast<uint32_t>(input.size()), true, PipelineSeam{}, 1, fd);
    ASSERT_NE(e.p, nullptr) << "no worker thread could be started";
    ASSERT_NE(e.job, nullptr) << "the finder did not announce the member";
    ASSERT_EQ(file_ahead(*e.job), fd);
    take_file_ahead(*e.job);
    Taken t;
    ASSERT_TRUE(within_limit(*e.p, [&] { t = take_member(*e.p, *e.job); }));
    EXPECT_TRUE(t.bytes.empty()) << "the bytes went through the pages as well";
    ASSERT_EQ(t.results.size(), 6u);
    for (size_t k = 0; k < t.results.size(); k++) EXPECT_EQ(t.filed[k], static_cast<unsigned>(t.results[k]));
    EXPECT_EQ(t.crc, encoded.crc);
  }
  EXPECT_TRUE(is_open(fd)) << "the pipeline closed a file the writer took";
  EXPECT_EQ(file_contents(out.get()), input);
  ::close(fd);
}

// A member written ahead that the commands do not take after all is
// dropped while its worker writes: its file is closed only once the worker
// stopped writing to it (the worker, let go once the writer waits, writes
// its next block before it sees the drop), and then by the pipeline.
TEST(MemberPipelineFiles, AFileDroppedWhileItsWorkerWritesIsClosedOnceTheWorkerStopped) {
  Interleaving seen;
  PipelineSeam seam;
  seam.user = &seen;
  seam.writer_sleeps = [](void* u, uint64_t) { of(u).note(of(u).writer_sleeps); };
  seam.worker_handed = [](void* u, uint64_t) {
    Interleaving& i = of(u);
    std::unique_lock<std::mutex> l(i.lock);
    i.changed.notify_all();
    if (i.worker_handed++ == 0) i.hold_until(l, [&] { return i.writer_sleeps > 0; });
  };
  const Bytes input = prose(5 * TRANSFER_BUFFER_SIZE, 22);
  const Encoded encoded = encode_in_process(input);
  File out(std::tmpfile());
  ASSERT_TRUE(out);
  const int fd = own_descriptor(out.get());
  ASSERT_GE(fd, 0);
  Expansion e(encoded.stream, static_cast<uint32_t>(input.size()), true, seam, 1, fd);
  ASSERT_NE(e.p, nullptr) << "no worker thread could be started";
  ASSERT_NE(e.job, nullptr) << "the finder did not announce the member";
  {
    std::unique_lock<std::mutex> l(seen.lock);  // the worker is held at its first block
    seen.hold_until(l, [&] { return seen.worker_handed > 0; });
  }
  EXPECT_TRUE(within_limit(*e.p, [&] { finish_job(*e.p, *e.job); })) << "the dropped member's worker was never let go";
  EXPECT_FALSE(is_open(fd)) << "the file of a member dropped was left open";
  EXPECT_EQ(file_contents(out.get()), Bytes(input.begin(), input.begin() + 2 * TRANSFER_BUFFER_SIZE))
      << "the file was closed before its worker stopped writing";
  std::lock_guard<std::mutex> l(seen.lock);
  EXPECT_TRUE(seen.held_in_time) << "a seam let a thread go before the interleaving it waits for";
}

}  // namespace
