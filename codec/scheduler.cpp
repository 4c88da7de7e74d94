// The search scheduler: its threads, its queue of chunks and its pool of
// chunk slots.
//
// The threads live as long as the scheduler, asleep on the queue when it
// is empty; free_scheduler() ends their waits and joins them.  They read
// only the chunks they are given and write only those chunks' results and
// their own finders; the queue's lock hands each chunk over in both
// directions.
//
// Shared state, and who touches it:
// - Scheduler::lock (the queue's) guards the queue, every chunk's `state`,
//   the list of waiters and every SearchWait's `ended` and `asleep`.  Any
//   encoder's thread, search thread or waiter takes it; nothing is called
//   out of this file under it.
// - Scheduler::slots_lock guards the free slots and the borrowers, taken
//   by the encoders' threads; never together with `lock`.
// - A chunk's bytes and positions are written by its encoder before it is
//   submitted, its results by the one thread that took it off the queue
//   (state RUNNING) and read by the encoder after it saw state DONE: both
//   under `lock`, so no other ordering is needed.
// - Everything else is set by new_scheduler() before the first thread
//   starts and only read after.
#include "codec/scheduler.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "codec/scheduler_internal.h"

namespace {

using namespace scheduler_internal;

enum : int { IDLE = 0, QUEUED, RUNNING, DONE };

constexpr int QUEUE_SIZE = CHUNKS_PER_ENCODER * ENCODERS_MAX;  // more than the encoders ever queue
constexpr int WAITERS_MAX = 2 * ENCODERS_MAX;                  // a search thread or an encoder's thread each
constexpr int THREADS_MAX = 4;  // search threads: beyond these the encoders' own threads search
constexpr size_t STACK_SIZE = 256 * 1024;
constexpr size_t CHUNK_BYTES = MATCH_HISTORY + CHUNK_MAX + MATCH_LOOKAHEAD;
constexpr int POOL_MAX = 64;
constexpr int BORROWERS_MAX = 128;

}  // namespace

struct Scheduler;

namespace {
// A search thread: its finder and its wait, which only free_scheduler ends.
struct SearchThread {
  Scheduler* s = nullptr;
  MatchContext* own = nullptr;
  SearchWait wait;
  pthread_t thread{};
};
}  // namespace

struct Scheduler {
  // Set before the threads start, then only read.
  int processors = 1;
  bool callers_search = false;
  int nthreads = 0;
  SearchThread threads[THREADS_MAX];
  SchedulerSeam seam;  // set by set_scheduler_seam before any work, then only read
  // Written and read by any encoder's thread (new_member_id); a counter
  // that needs no order with anything else.
  std::atomic<uint64_t> last_member{0};

  // ---- Under `lock`.
  std::mutex lock;
  std::condition_variable done;  // a chunk was searched (waited on by wait() and withdraw())
  SearchWait* waiters[WAITERS_MAX] = {};  // the threads in help(), each while it is there
  int nwaiters = 0;
  // The queue: the urgent chunks first, each kind in the order queued.
  MatchChunk* queue[QUEUE_SIZE];  // the first `count`; the rest is left untouched
  int count = 0;
  int urgent = 0;  // how many of the first are urgent

  // ---- Under `slots_lock`: the slots to borrow, made as they are first
  // wanted, freed with the scheduler.
  std::mutex slots_lock;
  MatchChunk* made_slots[POOL_MAX] = {};
  MatchChunk* free_slots[POOL_MAX] = {};
  int nfree = 0;
  int made = 0;
  int limit = 0;  // the most ever made (set before the threads start)
  int most = 0;   // the most one member holds (likewise)
  uint64_t borrowers[BORROWERS_MAX] = {};  // the members that may borrow
  int nborrowers = 0;

  int allowed(uint64_t member) const {  // under slots_lock
    int rank = 0;
    bool known = false;
    for (int i = 0; i < nborrowers; i++) {
      if (borrowers[i] < member) rank++;
      known = known || borrowers[i] == member;
    }
    return known && rank < 8 ? most >> rank : 0;
  }

  // ---- The queue's steps, all under `lock`.
  void put(MatchChunk* c, bool is_urgent) {
    const int at = is_urgent ? urgent++ : count;
    for (int i = count; i > at; i--) queue[i] = queue[i - 1];
    queue[at] = c;
    count++;
    c->state = QUEUED;
  }
  void remove(int at) {
    for (int i = at; i + 1 < count; i++) queue[i] = queue[i + 1];
    count--;
    if (at < urgent) urgent--;
  }
  // The chunk to take next: of the urgent ones (else of all), the one of
  // the earliest member, that member's first.  With count > 0.
  int best() const {
    const int among = urgent > 0 ? urgent : count;
    int at = 0;
    for (int i = 1; i < among; i++)
      if (queue[i]->member < queue[at]->member) at = i;
    return at;
  }
  // The chunk the calling thread takes next, or -1 when it takes none now:
  // `mine`, the chunk it waits for, while that is still queued; else as
  // best() says.
  int pick(const MatchChunk* mine = nullptr) const {
    if (count == 0) return -1;
    if (mine != nullptr && mine->state == QUEUED && (seam.may_take == nullptr || seam.may_take(seam.user, *mine)))
      for (int i = 0; i < count; i++)
        if (queue[i] == mine) return i;
    if (seam.may_take == nullptr) return best();
    int at = -1;
    for (int i = 0; i < count; i++) {
      if (!seam.may_take(seam.user, *queue[i])) continue;
      if (at < 0 || (i < urgent) > (at < urgent) ||
          ((i < urgent) == (at < urgent) && queue[i]->member < queue[at]->member))
        at = i;
    }
    return at;
  }
  MatchChunk* take(int at) {
    MatchChunk* c = queue[at];
    remove(at);
    c->state = RUNNING;
    if (seam.took != nullptr) seam.took(seam.user, *c);
    return c;
  }
  // Searches the chunk at `at` (as pick gave it), outside the lock.
  MatchChunk* search_next(std::unique_lock<std::mutex>& hold, MatchContext* own, int at) {
    MatchChunk* c = take(at);
    hold.unlock();
    find_decisions(own, *c);
    hold.lock();
    c->state = DONE;
    return c;
  }
  void wake_one() {
    for (int i = 0; i < nwaiters; i++) {
      if (waiters[i]->asleep) {
        waiters[i]->asleep = false;
        waiters[i]->wake.notify_one();
        return;
      }
    }
  }
};

namespace {

void* search_thread(void* arg) {
  auto* t = static_cast<SearchThread*>(arg);
  help(*t->s, t->own, t->wait);
  return nullptr;
}

}  // namespace

Scheduler* new_scheduler(int processors, int threads, bool callers_search) {
  auto* s = new (std::nothrow) Scheduler;
  if (s == nullptr) return nullptr;
  s->processors = std::max(1, processors);
  s->callers_search = callers_search;
  s->limit = std::min(POOL_MAX, s->processors);
  s->most = std::min(BORROWED_MAX, s->processors);
  threads = std::clamp(threads, 0, THREADS_MAX);
  pthread_attr_t attr;
  if (threads == 0 || pthread_attr_init(&attr) != 0) return s;
  pthread_attr_setstacksize(&attr, STACK_SIZE);
  // The threads start with every signal blocked, so that a signal that
  // ends the run is always taken by the caller's thread: the clean-up at
  // its end must not race with that thread's own work.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  for (int i = 0; i < threads; i++) {
    SearchThread& t = s->threads[s->nthreads];
    t.s = s;
    if ((t.own = new_match_context()) == nullptr) break;
    if (pthread_create(&t.thread, &attr, search_thread, &t) != 0) {
      free_match_context(t.own);
      t.own = nullptr;
      break;
    }
    pthread_setname_np(t.thread, "bruzo-search");
    s->nthreads++;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return s;
}

void free_scheduler(Scheduler* s) {
  if (s == nullptr) return;
  SearchWait* waits[THREADS_MAX];
  for (int i = 0; i < s->nthreads; i++) waits[i] = &s->threads[i].wait;
  end_waits(*s, waits, s->nthreads, s->nthreads);
  for (int i = 0; i < s->nthreads; i++) {
    pthread_join(s->threads[i].thread, nullptr);
    free_match_context(s->threads[i].own);
  }
  for (int i = 0; i < s->made; i++) {
    release_chunk(*s->made_slots[i]);
    delete s->made_slots[i];
  }
  delete s;
}

void end_waits(Scheduler& s, SearchWait* const* waits, int n, int rouse, bool one_awake) {
  std::lock_guard<std::mutex> hold(s.lock);
  if (one_awake && rouse == 0 && std::all_of(waits, waits + n, [](const SearchWait* w) { return w->asleep; })) rouse = 1;
  for (int i = 0; i < n; i++) {
    SearchWait& w = *waits[i];
    w.ended = true;
    if (rouse > 0 && w.asleep) {
      w.asleep = false;
      w.wake.notify_one();
      rouse--;
    }
  }
}

void set_scheduler_seam(Scheduler& s, const SchedulerSeam& seam) { s.seam = seam; }

namespace scheduler_internal {

int processors(const Scheduler& s) { return s.processors; }

int helpers(const Scheduler& s) { return s.nthreads + (s.callers_search ? s.processors - 1 : 0); }

bool has_threads(const Scheduler& s) { return s.nthreads > 0; }

uint64_t new_member_id(Scheduler& s) { return s.last_member.fetch_add(1, std::memory_order_relaxed) + 1; }

void submit(Scheduler& s, MatchChunk* chunk, bool urgent) {
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.count == QUEUE_SIZE) std::abort();  // the encoders queue fewer
  s.put(chunk, urgent);
  s.wake_one();
}

void wait(Scheduler& s, MatchChunk* chunk, MatchContext* own) {
  std::unique_lock<std::mutex> hold(s.lock);
  if (chunk->state == IDLE) {  // never queued, or taken back: search it here
    hold.unlock();
    find_decisions(own, *chunk);
    return;
  }
  // The chunk waited for is searched here while nobody took it: its
  // member's encoder comes to a halt without it, and this thread's finder
  // goes straight on from the member's chunk before.  Else, rather than
  // sleep, search what is queued, the earliest member's first: a later
  // member's output waits for that member's anyway.
  while (chunk->state != DONE) {
    const int at = s.pick(chunk);
    if (at < 0) {
      s.done.wait(hold);
      continue;
    }
    if (s.search_next(hold, own, at) != chunk) s.done.notify_all();  // another encoder may wait for it
  }
}

void help(Scheduler& s, MatchContext* own, SearchWait& w) {
  std::unique_lock<std::mutex> hold(s.lock);
  if (s.nwaiters == WAITERS_MAX) std::abort();  // one for each search thread and encoder at most
  s.waiters[s.nwaiters++] = &w;
  while (!w.ended) {
    const int at = s.pick();
    if (at < 0) {
      w.asleep = true;
      if (s.seam.sleeps != nullptr) s.seam.sleeps(s.seam.user);
      w.wake.wait(hold);
      w.asleep = false;
      continue;
    }
    s.search_next(hold, own, at);
    s.done.notify_all();
  }
  w.ended = false;
  int at = 0;
  while (s.waiters[at] != &w) at++;
  s.waiters[at] = s.waiters[--s.nwaiters];
  if (s.count > 0) s.wake_one();  // the wake-up may have been meant for a chunk
}

void withdraw(Scheduler& s, MatchChunk* chunk) {
  std::unique_lock<std::mutex> hold(s.lock);
  for (int i = 0; i < s.count; i++) {
    if (s.queue[i] == chunk) {
      s.remove(i);
      chunk->state = IDLE;
      break;
    }
  }
  s.done.wait(hold, [&] { return chunk->state != RUNNING; });
}

bool allocate_chunk(MatchChunk& c) {
  c.bytes = new (std::nothrow) uint8_t[CHUNK_BYTES];
  c.len1 = new (std::nothrow) uint8_t[CHUNK_MAX];
  c.dist = new (std::nothrow) uint16_t[CHUNK_MAX];
  c.reads = new (std::nothrow) uint8_t[GUESS_MARKS];
  return c.bytes != nullptr && c.len1 != nullptr && c.dist != nullptr && c.reads != nullptr;
}

void release_chunk(MatchChunk& c) {
  delete[] c.bytes;
  delete[] c.len1;
  delete[] c.dist;
  delete[] c.reads;
  c.bytes = c.len1 = c.reads = nullptr;
  c.dist = nullptr;
}

void join_borrowers(Scheduler& s, uint64_t member) {
  std::lock_guard<std::mutex> hold(s.slots_lock);
  if (s.nborrowers < BORROWERS_MAX) s.borrowers[s.nborrowers++] = member;  // else it borrows none
}

void leave_borrowers(Scheduler& s, uint64_t member) {
  std::lock_guard<std::mutex> hold(s.slots_lock);
  for (int i = 0; i < s.nborrowers; i++) {
    if (s.borrowers[i] == member) {
      s.borrowers[i] = s.borrowers[--s.nborrowers];
      return;
    }
  }
}

bool holds_too_many(Scheduler& s, uint64_t member, int borrowed) {
  std::lock_guard<std::mutex> hold(s.slots_lock);
  return borrowed > s.allowed(member);
}

MatchChunk* borrow_slot(Scheduler& s, uint64_t member, int borrowed) {
  std::lock_guard<std::mutex> hold(s.slots_lock);
  if (borrowed >= s.allowed(member)) return nullptr;
  if (s.nfree > 0) return s.free_slots[--s.nfree];
  if (s.made == s.limit) return nullptr;
  auto* c = new (std::nothrow) MatchChunk;
  if (c == nullptr) return nullptr;
  if (!allocate_chunk(*c)) {
    release_chunk(*c);
    delete c;
    return nullptr;
  }
  s.made_slots[s.made++] = c;
  return c;
}

void give_back(Scheduler& s, MatchChunk* c) {
  std::lock_guard<std::mutex> hold(s.slots_lock);
  s.free_slots[s.nfree++] = c;
}

}  // namespace scheduler_internal
