// The search scheduler: waits that search, and encoders that share one.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "codec/encode.h"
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
  const Bytes inputs[] = {mixed(300000, 1), mixed(200000, 2), mixed(70000, 3)};
  Bytes alone[3];
  {
    std::unique_ptr<Scheduler, SchedulerFree> s(new_scheduler(1, 0, false));
    std::unique_ptr<Encoder, EncoderFree> e(new_encoder(*s));
    ASSERT_NE(e, nullptr);
    for (int k = 0; k < 3; k++) alone[k] = encode_with(*e, inputs[k]);
  }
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
  for (int k = 0; k < 3; k++) EXPECT_EQ(shared[k], alone[k]) << "input " << k;
}

}  // namespace
