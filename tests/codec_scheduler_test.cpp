// The search scheduler: waits that search, and encoders that share one.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/encode.h"
#include "codec/match_chunk.h"
#include "codec/scheduler.h"
#include "tests/support/codec.h"
#include "tests/support/fixture.h"

namespace {

using testing_support::Bytes;

struct SchedulerFree {
  void operator()(Scheduler* s) const { free_scheduler(s); }
};
struct EncoderFree {
  void operator()(Encoder* e) const { free_encoder(e); }
};

Bytes mixed(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(i % 97 < 40 ? (x >> 16) % 7 + 'a' : (x >> 16));
  }
  return b;
}

Bytes encode_with(Encoder& e, const Bytes& input) {
  MemoryInput in{input.data(), input.size()};
  Bytes out;
  encode(e, memory_source(in), input.size(), testing_support::memory_sink(out), Progress{});
  return out;
}

// What one encoder of a scheduler with no threads gives for each input, one
// after the other: the archive every sharing must give.
std::vector<Bytes> alone(const std::vector<Bytes>& inputs) {
  std::unique_ptr<Scheduler, SchedulerFree> s(new_scheduler(1, 0, false));
  std::unique_ptr<Encoder, EncoderFree> e(s ? new_encoder(*s) : nullptr);
  std::vector<Bytes> out;
  if (e == nullptr) return out;  // empty: the comparisons fail
  for (const Bytes& input : inputs) out.push_back(encode_with(*e, input));
  return out;
}

// A wait ended before it began returns at once, and it ends only once:
// the next wait lasts until it is ended again, from another thread.
TEST(Scheduler, AWaitEndedBeforeItBeganReturnsAtOnceAndEndsOnce) {
  std::unique_ptr<Scheduler, SchedulerFree> s(new_scheduler(2, 0, true));
  ASSERT_NE(s, nullptr);
  std::unique_ptr<Encoder, EncoderFree> e(new_encoder(*s));
  ASSERT_NE(e, nullptr);
  SearchWait w;
  SearchWait* waits[] = {&w};
  end_waits(*s, waits, 1, 1);
  search_while_waiting(*e, w);
  EXPECT_FALSE(w.ended);

  std::thread ender([&] { end_waits(*s, waits, 1, 1); });
  search_while_waiting(*e, w);  // ends when the other thread ends it
  ender.join();
  EXPECT_FALSE(w.ended);
  EXPECT_FALSE(w.asleep);
}

// Encoders of one scheduler, at work at once on threads of their own
// while their members are cut for the scheduler's threads, each give what
// an encoder of a scheduler with no threads gives alone; the scheduler
// then stops its threads when freed.
TEST(Scheduler, EncodersSharingOneGiveWhatEachGivesAlone) {
  const std::vector<Bytes> inputs = {mixed(300000, 1), mixed(200000, 2), mixed(70000, 3)};
  const std::vector<Bytes> each = alone(inputs);
  ASSERT_EQ(each.size(), 3u);
  std::unique_ptr<Scheduler, SchedulerFree> s(new_scheduler(4, 3, false));
  ASSERT_NE(s, nullptr);
  Bytes shared[3];
  std::thread threads[3];
  for (int k = 0; k < 3; k++) {
    threads[k] = std::thread([&, k] {
      std::unique_ptr<Encoder, EncoderFree> e(new_encoder(*s));
      if (e == nullptr) return;
      set_encode_split(*e, 8192, true);
      for (int round = 0; round < 2; round++) shared[k] = encode_with(*e, inputs[k]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < 3; k++) EXPECT_EQ(shared[k], each[k]) << "input " << k;
}

// The chunks a thread searching while it waits takes, in a chosen order:
// `first` (a chunk of one member), then `second` (a chunk of another
// encoder's member that begins where `first` ends); the encoders' own
// threads search every other chunk.  Each chunk is known by its start and
// its bytes, never by its member's number.
struct Handover {
  struct Wanted {
    const Bytes* input;
    uint64_t begin;
    bool matches(const MatchChunk& c) const {
      return c.begin == begin && c.in_end - c.in_begin >= 256 &&
             std::memcmp(c.bytes, input->data() + c.in_begin, 256) == 0;
    }
  };
  Wanted first, second;
  std::thread::id helper;
  int taken = 0;  // of the two, by the helper (under the scheduler's lock)

  static bool may_take(void* user, const MatchChunk& c) {
    auto* h = static_cast<Handover*>(user);
    if (std::this_thread::get_id() != h->helper) return !h->first.matches(c) && !h->second.matches(c);
    return h->taken < 2 && (h->taken == 0 ? h->first : h->second).matches(c);
  }
  static void took(void* user, const MatchChunk&) {
    auto* h = static_cast<Handover*>(user);
    if (std::this_thread::get_id() == h->helper) h->taken++;
  }
};

// Fault: a thread that searched a chunk of one member and then took
// another encoder's chunk that begins where the first ended went straight
// on from the first member's position, as if the two were one member: the
// second member's matches came from the first one's bytes, a different
// archive.  Here a thread searching while it waits takes exactly those two
// chunks, one after the other; each member still comes out as it does
// alone.
TEST(Scheduler, AChunkTakenAfterAnotherEncodersChunkIsSearchedAfresh) {
  constexpr size_t CHUNK = 8192;
  const std::vector<Bytes> inputs = {mixed(120000, 11), mixed(120000, 12)};
  const std::vector<Bytes> each = alone(inputs);
  ASSERT_EQ(each.size(), 2u);
  std::unique_ptr<Scheduler, SchedulerFree> s(new_scheduler(4, 0, true));
  ASSERT_NE(s, nullptr);
  std::unique_ptr<Encoder, EncoderFree> helper_encoder(new_encoder(*s));
  std::unique_ptr<Encoder, EncoderFree> encoders[2] = {std::unique_ptr<Encoder, EncoderFree>(new_encoder(*s)),
                                                       std::unique_ptr<Encoder, EncoderFree>(new_encoder(*s))};
  ASSERT_NE(helper_encoder, nullptr);
  for (auto& e : encoders) {
    ASSERT_NE(e, nullptr);
    set_encode_split(*e, CHUNK, true);
  }
  Handover h{{&inputs[0], CHUNK}, {&inputs[1], 2 * CHUNK}, {}, 0};
  std::mutex started;  // held until the helper's id is known
  started.lock();
  SearchWait w;
  std::thread helper([&] {
    std::lock_guard<std::mutex> hold(started);
    search_while_waiting(*helper_encoder, w);
  });
  h.helper = helper.get_id();
  set_scheduler_seam(*s, SchedulerSeam{&h, Handover::may_take, Handover::took});
  started.unlock();

  Bytes shared[2];
  std::thread threads[2];
  for (int k = 0; k < 2; k++) threads[k] = std::thread([&, k] { shared[k] = encode_with(*encoders[k], inputs[k]); });
  for (std::thread& t : threads) t.join();
  SearchWait* waits[] = {&w};
  end_waits(*s, waits, 1, 1);
  helper.join();

  EXPECT_EQ(h.taken, 2);  // both chunks went to the helper, in that order
  for (int k = 0; k < 2; k++) EXPECT_EQ(shared[k], each[k]) << "input " << k;
}

}  // namespace
