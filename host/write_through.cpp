// The new archive written through to the disk while it grows.
//
// The new archive must be on the disk before it replaces the old one, and
// the final sync waits for every byte the system still holds, which on a
// large archive takes as long as writing it.  So while the archive grows, a
// thread of the host's syncs what was handed to the system so far each
// time another MiB or so came, and the final sync finds little left; the
// thread that writes never waits for the disk.  On one processor there is
// no such thread (it would cost more memory than the run may take): the
// system is only asked to start writing.  The thread is started with
// the first MiB and ended before the archive's stream is closed
// (end_write_behind), so that it never syncs a descriptor reused for
// another file.
//
// Threads: the writer (the commands' thread: write_behind,
// end_write_behind) and the syncer.  Every field of WriteThrough is under
// its `lock` (a leaf lock: nothing else is taken under it), except the
// descriptor's sync itself, which the syncer runs without the lock while
// `syncing` is set: the writer does not close the descriptor before the
// syncer has let it go.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>

#include "host/host.h"

namespace host {
namespace {

// Bytes handed to the system between two syncs.
constexpr uint64_t STRETCH = 1024 * 1024;

struct WriteThrough {
  std::mutex lock;
  // Waited on by the syncer for bytes to sync or for its end (the writer
  // signals it); by the writer, in end_write_behind, for the sync in hand
  // to end (the syncer signals it).
  std::condition_variable wake;
  std::condition_variable synced;
  int fd = -1;            // the stream's descriptor; -1 once the writer ended the thread
  uint64_t handed = 0;    // the stream's bytes handed to the system: the writer raises it
  uint64_t through = 0;   // of those, the ones asked to be synced last: the syncer
  bool syncing = false;   // the syncer is in a sync of `fd`
  bool running = false;   // the syncer has not yet stopped: the writer sets it, the syncer clears it
};

// Made once, never freed: a syncer may still be letting go of the lock
// when the run ends.
WriteThrough& write_through = *new WriteThrough;

void* sync_archive(void*) {
  WriteThrough& w = write_through;
  std::unique_lock<std::mutex> hold(w.lock);
  for (;;) {
    while (w.fd >= 0 && w.handed < w.through + STRETCH) w.wake.wait(hold);
    if (w.fd < 0) break;
    const int fd = w.fd;
    w.through = w.handed;
    w.syncing = true;
    hold.unlock();
    // Only a head start: an error shows again in the final sync.
    (void)::fdatasync(fd);
    hold.lock();
    w.syncing = false;
    w.synced.notify_all();
  }
  w.running = false;
  w.synced.notify_all();
  return nullptr;
}

// Under the lock: the syncer for descriptor `fd`, started with every
// signal blocked so that an ending signal is taken by the commands'
// thread.  False when no thread can be started: the final sync then does
// it all.
bool start_syncer(int fd) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, 64 * 1024);
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_t t;
  const bool started = ::pthread_create(&t, &attr, sync_archive, nullptr) == 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attr);
  if (started) {
    write_through.fd = fd;
    write_through.running = true;
    write_through.through = 0;
  }
  return started;
}

}  // namespace

void write_behind(FILE* stream, uint64_t* from) {
  const long at = std::ftell(stream);
  if (at < 0 || static_cast<uint64_t>(at) < *from + STRETCH) return;
  const int fd = fileno(stream);
  if (processors() == 1) {
    // A thread would cost the run more memory than one processor allows:
    // the system is only asked to start writing, which the final sync
    // then waits for.
    (void)::sync_file_range(fd, static_cast<off_t>(*from), static_cast<off_t>(at - *from), SYNC_FILE_RANGE_WRITE);
    *from = static_cast<uint64_t>(at);
    return;
  }
  WriteThrough& w = write_through;
  std::lock_guard<std::mutex> hold(w.lock);
  if (w.fd != fd && (w.running || !start_syncer(fd))) return;
  w.handed = static_cast<uint64_t>(at);
  *from = w.handed;
  w.wake.notify_one();
}

void end_write_behind(FILE* stream) {
  WriteThrough& w = write_through;
  std::unique_lock<std::mutex> hold(w.lock);
  if (!w.running || w.fd != fileno(stream)) return;
  w.fd = -1;
  w.wake.notify_one();
  while (w.running) w.synced.wait(hold);
}

}  // namespace host
