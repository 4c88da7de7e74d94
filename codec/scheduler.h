// The search scheduler: the threads that search the chunks of members for
// the encoders, and the chunk slots the encoders borrow.
//
// A caller makes one for its run and hands it to every encoder it makes
// (new_encoder); it owns it, and frees it once no encoder of it is at work
// and no thread waits in it.  Of the chunks queued, those of the earliest
// member are searched first: that member's output is the one awaited.
//
// Searching while waiting.  A thread of the caller that has to wait for
// another thread of the caller (for room to put its output, for a file to
// take) can wait here instead: it searches the queued chunks meanwhile,
// with the finder of an encoder of its own, and sleeps only while none is
// queued.  The other thread ends the wait with end_waits().
//
// Lock order.  The scheduler's locks are the innermost: a caller may hold
// locks of its own when it calls in, and nothing in
// here calls out while it holds one (end_waits included).  Its two locks, the queue's and the
// slots', are never held together.
#pragma once

#include <condition_variable>

struct Scheduler;
struct Encoder;
struct MatchChunk;

// A scheduler for work on `processors` processors (at least 1), with up to
// `threads` search threads of its own (fewer when memory or threads are
// short).  `callers_search` says that the caller's threads search while
// they wait (search_while_waiting), one for each processor: the encoders
// then cut their members for those threads.  nullptr when memory is short.
Scheduler* new_scheduler(int processors, int threads, bool callers_search);
// Stops and joins its threads.  No encoder of it may be at work, and
// nobody may wait in it.
void free_scheduler(Scheduler* s);

// One thread's wait.  Its fields are the scheduler's, under its queue's
// lock; the waiter's thread owns the object and keeps it for as long as
// it waits.
struct SearchWait {
  std::condition_variable wake;  // signalled by whoever rouses the waiter
  bool ended = false;   // set by end_waits(), cleared when the wait returns
  bool asleep = false;  // set by the waiter while it sleeps for want of
                        // chunks; cleared by whoever rouses it
};

// Waits until the wait is ended, searching queued chunks with the finder of `e`
// (an encoder of the scheduler, not at work meanwhile).  A wait ended
// before it began returns at once.
void search_while_waiting(Encoder& e, SearchWait& w);
// Ends the n waits: each waiter returns once the search at hand is done.
// Of those asleep for want of chunks, the first `rouse` return at once;
// the others sleep on until they are roused (by a chunk queued, or by a
// later call).  With `one_awake`, one is roused even when `rouse` is 0 if
// every one of them is asleep, so that one of them always looks.
void end_waits(Scheduler& s, SearchWait* const* waits, int n, int rouse, bool one_awake = false);

// ---- Test seam --------------------------------------------------------------
// Lets a test choose which thread searches which chunk.  A thread about to
// take a chunk off the queue (an encoder's thread waiting for its own, or a
// thread searching while it waits) takes, of the chunks `may_take` lets it
// take, the one it would have taken of all; when it lets it take none, the
// thread waits as it would on an empty queue.  `took` then tells which
// one it took.  Both are called under the queue's lock on the thread that
// takes: they must not block or call in here.  `sleeps` is called the
// same way by a thread searching while it waits just before it sleeps for
// want of chunks (it sleeps with the lock let go, as one step).  Set
// before any encoder of the scheduler is at work.
struct SchedulerSeam {
  void* user = nullptr;
  bool (*may_take)(void* user, const MatchChunk& chunk) = nullptr;
  void (*took)(void* user, const MatchChunk& chunk) = nullptr;
  void (*sleeps)(void* user) = nullptr;
};
void set_scheduler_seam(Scheduler& s, const SchedulerSeam& seam);
