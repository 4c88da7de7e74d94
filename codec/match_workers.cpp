// The search threads and their queue.
//
// The threads live for the rest of the run, asleep on the queue when it is
// empty.  Nothing here is ever destroyed: a fatal error ends the process
// through exit() while the threads sleep, and a lock or condition destroyed
// under them would be undefined.  The threads read only the chunks they are
// given and write only those chunks' results and their own contexts; the
// lock hands each chunk over in both directions.
#include "codec/match_workers.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

namespace match_workers {
namespace {

enum : int { IDLE = 0, QUEUED, RUNNING, DONE };

constexpr int QUEUE_SIZE = CHUNKS_PER_ENCODER * ENCODERS_MAX;  // more than the encoders ever queue
constexpr size_t STACK_SIZE = 256 * 1024;

// A thread that searches queued chunks: a search thread, or one in help().
// Each sleeps on a condition of its own, so that a chunk queued wakes one
// of them and a changed `stay` wakes only the thread that waits for it.
struct Helper {
  std::condition_variable wake;
  bool (*stay)(void*);
  void* user;
  bool asleep = false;  // cleared by whoever wakes it
};
constexpr int HELPERS_MAX = 2 * ENCODERS_MAX;

bool always(void*) { return true; }

struct Pool {
  std::mutex lock;
  std::condition_variable done;  // a chunk was searched
  Helper* helpers[HELPERS_MAX] = {};
  int nhelpers = 0;
  // The queue: the urgent chunks first, each kind in the order queued.
  MatchChunk* queue[QUEUE_SIZE] = {};
  int count = 0;
  int urgent = 0;  // how many of the first are urgent
  int threads = 0;
  bool started = false;

  void put(MatchChunk* c, bool is_urgent) {  // under the lock
    const int at = is_urgent ? urgent++ : count;
    for (int i = count; i > at; i--) queue[i] = queue[i - 1];
    queue[at] = c;
    count++;
    c->state = QUEUED;
  }
  void remove(int at) {  // under the lock
    for (int i = at; i + 1 < count; i++) queue[i] = queue[i + 1];
    count--;
    if (at < urgent) urgent--;
  }
  // The chunk to take next: of the urgent ones (else of all), the one of
  // the earliest member, that member's first.
  int best() const {  // under the lock, with count > 0
    const int among = urgent > 0 ? urgent : count;
    int at = 0;
    for (int i = 1; i < among; i++)
      if (queue[i]->member < queue[at]->member) at = i;
    return at;
  }
  MatchChunk* take(int at) {  // under the lock, with at < count
    MatchChunk* c = queue[at];
    remove(at);
    c->state = RUNNING;
    return c;
  }
  void finish(MatchChunk* c) { c->state = DONE; }  // under the lock
  // Searches the chunk to take next, outside the lock, with count > 0.
  MatchChunk* search_next(std::unique_lock<std::mutex>& hold, MatchContext* own) {
    MatchChunk* c = take(best());
    hold.unlock();
    find_decisions(own, *c);
    hold.lock();
    finish(c);
    return c;
  }
  void wake_one() {  // under the lock
    for (int i = 0; i < nhelpers; i++) {
      if (helpers[i]->asleep) {
        helpers[i]->asleep = false;
        helpers[i]->wake.notify_one();
        return;
      }
    }
  }
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed, see above
  return *p;
}

void* worker(void* arg) {
  help(static_cast<MatchContext*>(arg), always, nullptr);
  return nullptr;
}

}  // namespace

int start(int wanted) {
  Pool& p = pool();
  std::lock_guard<std::mutex> hold(p.lock);  // the threads wait for it to start
  if (p.started) return p.threads;
  p.started = true;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  pthread_attr_setstacksize(&attr, STACK_SIZE);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The threads start with every signal blocked, so that a signal that
  // ends the run is always taken by the thread that runs the commands:
  // the clean-up at its end must not race with that thread's own work.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  for (int i = 0; i < wanted; i++) {
    MatchContext* own = new_match_context();
    if (own == nullptr) break;
    pthread_t thread;
    if (pthread_create(&thread, &attr, worker, own) != 0) break;  // the context stays unused
    pthread_setname_np(thread, "bruzo-search");
    p.threads++;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return p.threads;
}

void submit(MatchChunk* chunk, bool urgent) {
  Pool& p = pool();
  std::lock_guard<std::mutex> hold(p.lock);
  if (p.count == QUEUE_SIZE) std::abort();  // the encoders queue fewer
  p.put(chunk, urgent);
  p.wake_one();
}

void wait(MatchChunk* chunk, MatchContext* own) {
  Pool& p = pool();
  std::unique_lock<std::mutex> hold(p.lock);
  if (chunk->state == IDLE) {  // never queued, or taken back: search it here
    hold.unlock();
    find_decisions(own, *chunk);
    return;
  }
  // Rather than sleep, search what is queued, the earliest member's first:
  // a later member's output waits for that member's anyway.
  while (chunk->state != DONE) {
    if (p.count == 0) {
      p.done.wait(hold);
      continue;
    }
    if (p.search_next(hold, own) != chunk) p.done.notify_all();  // another encoder may wait for it
  }
}

void help(MatchContext* own, bool (*stay)(void* user), void* user) {
  Pool& p = pool();
  Helper me;
  me.stay = stay;
  me.user = user;
  std::unique_lock<std::mutex> hold(p.lock);
  if (p.nhelpers == HELPERS_MAX) std::abort();  // one for each search thread and encoder at most
  p.helpers[p.nhelpers++] = &me;
  while (stay(user)) {
    if (p.count == 0) {
      me.asleep = true;
      me.wake.wait(hold);
      me.asleep = false;
      continue;
    }
    p.search_next(hold, own);
    p.done.notify_all();
  }
  int at = 0;
  while (p.helpers[at] != &me) at++;
  p.helpers[at] = p.helpers[--p.nhelpers];
  if (p.count > 0) p.wake_one();  // the wake-up may have been meant for a chunk
}

void wake_helpers(bool (*stay)(void* user), void* user, bool all) {
  Pool& p = pool();
  std::lock_guard<std::mutex> hold(p.lock);
  for (int i = 0; i < p.nhelpers; i++) {
    Helper& h = *p.helpers[i];
    if (!h.asleep || (stay != nullptr && h.stay != stay) || (user != nullptr && h.user != user)) continue;
    h.asleep = false;
    h.wake.notify_one();
    if (!all) return;
  }
}

void withdraw(MatchChunk* chunk) {
  Pool& p = pool();
  std::unique_lock<std::mutex> hold(p.lock);
  for (int i = 0; i < p.count; i++) {
    if (p.queue[i] == chunk) {
      p.remove(i);
      chunk->state = IDLE;
      break;
    }
  }
  p.done.wait(hold, [&] { return chunk->state != RUNNING; });
}

}  // namespace match_workers
