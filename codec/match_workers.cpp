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

#include <condition_variable>
#include <mutex>
#include <new>

namespace match_workers {
namespace {

enum : int { IDLE = 0, QUEUED, RUNNING, DONE };

constexpr int QUEUE_SIZE = 16;  // more than the encoder ever queues
constexpr size_t STACK_SIZE = 256 * 1024;

struct Pool {
  std::mutex lock;
  std::condition_variable work;  // a chunk was queued
  std::condition_variable done;  // a chunk was searched
  MatchChunk* queue[QUEUE_SIZE] = {};
  int first = 0;  // the oldest queued chunk
  int count = 0;
  int running = 0;
  int threads = 0;
  bool started = false;

  MatchChunk* take() {  // under the lock, with count > 0
    MatchChunk* c = queue[first];
    first = (first + 1) % QUEUE_SIZE;
    count--;
    c->state = RUNNING;
    running++;
    return c;
  }
  void finish(MatchChunk* c) {  // under the lock
    c->state = DONE;
    running--;
  }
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
  if (p.started) return p.threads;
  p.started = true;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  pthread_attr_setstacksize(&attr, STACK_SIZE);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (int i = 0; i < wanted; i++) {
    MatchContext* own = new_match_context();
    if (own == nullptr) break;
    pthread_t thread;
    if (pthread_create(&thread, &attr, worker, own) != 0) break;  // the context stays unused
    p.threads++;
  }
  pthread_attr_destroy(&attr);
  return p.threads;
}

void submit(MatchChunk* chunk) {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> hold(p.lock);
    chunk->state = QUEUED;
    p.queue[(p.first + p.count) % QUEUE_SIZE] = chunk;
    p.count++;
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
  while (chunk->state != DONE) {
    if (p.count > 0) {
      MatchChunk* c = p.take();
      hold.unlock();
      find_matches(own, *c);
      hold.lock();
      p.finish(c);
    } else {
      p.done.wait(hold);
    }
  }
}

void withdraw(MatchChunk* chunk) {
  Pool& p = pool();
  std::unique_lock<std::mutex> hold(p.lock);
  if (chunk->state == QUEUED) {
    int kept = 0;
    for (int i = 0; i < p.count; i++) {
      MatchChunk* c = p.queue[(p.first + i) % QUEUE_SIZE];
      if (c != chunk) p.queue[(p.first + kept++) % QUEUE_SIZE] = c;
    }
    p.count = kept;
    chunk->state = IDLE;
  }
  p.done.wait(hold, [&] { return chunk->state != RUNNING; });
}

}  // namespace match_workers
