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

struct Pool {
  std::mutex lock;
  std::condition_variable work;  // a chunk was queued
  std::condition_variable done;  // a chunk was searched
  // The queue in the order chunks are taken: the urgent ones first, each
  // kind oldest first.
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
  MatchChunk* take(int at = 0) {  // under the lock, with at < count
    MatchChunk* c = queue[at];
    remove(at);
    c->state = RUNNING;
    return c;
  }
  void finish(MatchChunk* c) { c->state = DONE; }  // under the lock
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed, see above
  return *p;
}

void* worker(void* arg) {
  auto* own = static_cast<MatchContext*>(arg);
  Pool& p = pool();
  std::unique_lock<std::mutex> hold(p.lock);
  for (;;) {
    p.work.wait(hold, [&] { return p.count > 0; });
    MatchChunk* c = p.take();
    hold.unlock();
    find_matches(own, *c);
    hold.lock();
    p.finish(c);
    p.done.notify_all();
  }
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
  {
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.count == QUEUE_SIZE) std::abort();  // the encoders queue fewer
    p.put(chunk, urgent);
  }
  if (p.threads > 0) p.work.notify_one();
}

void wait(MatchChunk* chunk, MatchContext* own) {
  Pool& p = pool();
  std::unique_lock<std::mutex> hold(p.lock);
  if (chunk->state == IDLE) {  // never queued, or taken back: search it here
    hold.unlock();
    find_matches(own, *chunk);
    return;
  }
  // Rather than sleep, search: the awaited chunk when no thread has taken
  // it yet, else whatever is queued.
  while (chunk->state != DONE) {
    if (p.count == 0) {
      p.done.wait(hold);
      continue;
    }
    int at = 0;
    while (at < p.count && p.queue[at] != chunk) at++;
    MatchChunk* c = p.take(at < p.count ? at : 0);
    hold.unlock();
    find_matches(own, *c);
    hold.lock();
    p.finish(c);
    if (c != chunk) p.done.notify_all();  // another encoder may wait for it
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
