// The new archive written through to the disk while it grows.
//
// The new archive must be on the disk before it replaces the old one, and
// the final sync waits for every byte the system still holds, which on a
// large archive takes as long as writing it.  So while the archive grows, a
// thread syncs what was handed to the system so far each time another MiB
// or so came, and the final sync finds little left; the thread that writes
// never waits for the disk.  On one processor there is no such thread (it
// would cost more memory than the run may take): the system is only asked
// to start writing.  The thread belongs to the WriteBehind of the run that
// writes the archive: it is started with the first MiB and joined by
// end_write_behind, before the archive's stream is closed, so that it
// never syncs a descriptor reused for another file, and no thread of it
// outlives the run's use of it.
//
// Threads: the owner (the commands' thread: write_behind,
// end_write_behind) and the syncer; see WriteBehind for who touches which
// field.  The lock is a leaf: nothing else is taken under it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "host/host.h"

namespace host {
namespace {

// Bytes handed to the system between two syncs.
constexpr uint64_t STRETCH = 1024 * 1024;

void* sync_archive(void* arg) {
  WriteBehind& w = *static_cast<WriteBehind*>(arg);
  std::unique_lock<std::mutex> hold(w.lock);
  for (;;) {
    while (!w.ending && w.handed < w.through + STRETCH) w.wake.wait(hold);
    if (w.ending) break;
    w.through = w.handed;
    hold.unlock();
    // Only a head start: an error shows again in the final sync.  The
    // owner closes the descriptor only after it joined this thread.
    (void)::fdatasync(w.fd);
    hold.lock();
  }
  return nullptr;
}

// The syncer for the descriptor `fd`, started with every signal blocked so
// that an ending signal is taken by the commands' thread.  False when no
// thread can be started: the final sync then does it all.
bool start_syncer(WriteBehind& w, int fd) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, 64 * 1024);
  w.fd = fd;  // before the thread starts, which then only reads it
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  w.started = ::pthread_create(&w.thread, &attr, sync_archive, &w) == 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attr);
  if (!w.started) w.fd = -1;
  return w.started;
}

}  // namespace

void write_behind(WriteBehind& w, FILE* stream) {
  const long at = std::ftell(stream);
  if (at < 0 || static_cast<uint64_t>(at) < w.from + STRETCH) return;
  const int fd = fileno(stream);
  if (processors() == 1) {
    // A thread would cost the run more memory than one processor allows:
    // the system is only asked to start writing, which the final sync
    // then waits for.
    (void)::sync_file_range(fd, static_cast<off_t>(w.from), static_cast<off_t>(static_cast<uint64_t>(at) - w.from),
                            SYNC_FILE_RANGE_WRITE);
    w.from = static_cast<uint64_t>(at);
    return;
  }
  if (w.started ? w.fd != fd : !start_syncer(w, fd)) return;
  {
    std::lock_guard<std::mutex> hold(w.lock);
    w.handed = static_cast<uint64_t>(at);
  }
  w.from = static_cast<uint64_t>(at);
  w.wake.notify_one();
}

void end_write_behind(WriteBehind& w) {
  if (w.started) {
    {
      std::lock_guard<std::mutex> hold(w.lock);
      w.ending = true;
    }
    w.wake.notify_one();
    ::pthread_join(w.thread, nullptr);  // after the sync in hand
  }
  w.started = w.ending = false;
  w.fd = -1;
  w.from = w.handed = w.through = 0;
}

}  // namespace host
