// The member pipeline of adding under interleavings forced through its
// test seam: each test holds a worker or the writer at a chosen point, so
// that the order in which the threads meet is the one that once lost a
// wake-up, whatever the number of processors.  A lost wake-up shows as a
// writer that does not finish within a generous limit; the test then
// fails, cancels the pipeline (which wakes everyone) and goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "archiver/pipeline.h"
#include "codec/encode.h"
#include "codec/scheduler.h"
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
  uint64_t worker_waits = 0;   // times the worker waited for room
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

// The file `bytes` opened as the add command opens a file for its turn.
OpenedFile opened(FILE* f, size_t size) {
  OpenedFile o;
  o.in = f;
  o.size = size;
  return o;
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
  File in = file_with(input);
  announce(*p, "MEMBER", opened(in.get(), input.size()));
  PipelineJob* job = job_for(*p, "MEMBER");
  ASSERT_NE(job, nullptr);

  File out(std::tmpfile());
  ASSERT_TRUE(out);
  EncodeResult r;
  std::mutex done_lock;
  std::condition_variable done_changed;
  bool done = false;
  std::thread writer([&] {
    r = write_job(*p, *job, out.get(), Progress{});
    std::lock_guard<std::mutex> l(done_lock);
    done = true;
    done_changed.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock<std::mutex> l(done_lock);
    finished = done_changed.wait_for(l, STALL_LIMIT, [&] { return done; });
  }
  if (!finished) cancel_pipeline(*p);  // wakes every wait: the writer returns
  writer.join();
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
  static uint64_t sleeps_seen;  // the writer's sleeps when the worker last handed bytes on
  sleeps_seen = 0;
  PipelineSeam seam;
  seam.user = &seen;
  seam.writer_sleeps = [](void* u, uint64_t) {  // under the pipeline's lock: no blocking
    of(u).note(of(u).writer_sleeps);
  };
  seam.worker_hands = [](void* u, uint64_t) {
    Interleaving& i = of(u);
    std::unique_lock<std::mutex> l(i.lock);
    i.hold_until(l, [&] { return i.writer_sleeps > sleeps_seen; });
    sleeps_seen = i.writer_sleeps;
  };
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

}  // namespace
