// Expansion ahead: the members after the one the commands work on,
// expanded on worker threads, for extraction, print and test.
//
// While the commands work on one member, worker threads expand the members
// after it, each into a ring of blocks of its own, and count each block
// into the member's CRC.  The thread that runs the commands still does
// everything that shows: the messages, the dialogue, the writing, the
// verdicts and the dots.  Where it comes to a member's data it takes the
// blocks a worker made instead of expanding them itself, block by block,
// with the result each decode call gave and the CRC up to it, so
// a damaged table, data that runs out and a short read of a stored member
// show at the very block they would have.  A ring holds a few blocks: a
// worker that fills it waits, so a member larger than its ring streams in
// order, and nothing of a member is written before the commands come to
// its data.
//
// Members are found ahead by a header reader of its own on a second
// stream of the archive, which gives up quietly at anything unusual (a
// damaged header, extended headers, a method we do not expand); the
// commands then meet that member as they always would, expanding it
// themselves if need be.  A member the commands do not expand after all
// (a question answered no, an unsafe path) has its work dropped.
//
// Workers take members in archive order, so the oldest member is always
// in a worker's hands or done: no ring waits on one behind it.  The
// threads start with every signal blocked, so that an ending signal is
// taken by the thread that runs the commands, and they read only their
// own streams.  At every end of the run, a fatal error included, they are
// stopped before the streams are closed.

#include "archiver/expand_ahead.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "archiver/archive.h"
#include "archiver/expand.h"
#include "archiver/scratch_space.h"
#include "codec/common.h"
#include "codec/decode.h"
#include "host/host.h"
#include "host/printable.h"

// Threads.  The commands' thread (the one that runs the commands), one
// finder and up to MAX_WORKERS workers; they start in start_expanding_ahead
// and are stopped and joined (counted out) in stop_expanding_ahead, which
// the run calls at its end and at a fatal error.
//
// Lock order: ExpandAhead::lock, then Slot::room_lock (a slot dropped
// under the lock wakes its worker); ExpandAhead::spares_lock is taken
// alone.  No lock is held across a read, a write or a codec call.

namespace {

// A member in flight has a ring of at least RING_BLOCKS blocks of its
// own.  While its worker has not yet come round the ring, the ring may
// grow, to at most MAX_RING_BLOCKS, from blocks lent out of the run's
// budget (SPARE_BLOCKS_PER_WORKER for each worker, MAX_SPARE_BLOCKS in
// all); they go back when the slot takes its next member.  So the memory
// in flight stays bounded, while members of a MiB or so are still
// expanded whole ahead, several at once, instead of holding up the
// commands when they come to them.
constexpr int RING_BLOCKS = 4;
constexpr int MAX_RING_BLOCKS = 256;
constexpr int SPARE_BLOCKS_PER_WORKER = 128;
constexpr int MAX_SPARE_BLOCKS = 2048;
constexpr int MEMBERS_PER_WORKER = 4;    // members found ahead, per worker
constexpr int MIN_MEMBERS = 16;         // members found ahead, at least
constexpr int MAX_WORKERS = 64;
constexpr int SHORT_READ = -2;           // a stored member's data ran out
// The member reached back into the history before its first byte, which
// for the commands is what the run's buffer held: they expand it themselves.
constexpr int HISTORY_USED = -3;
constexpr int SCAN_BUFFER_SIZE = 65536;  // header readers read through many small members at a time
constexpr int SPINS = 2000;              // pauses before the commands sleep on a block
constexpr int MAX_GATHERED = 64;         // blocks written in one go

// Left uninitialised when made: a block's pages are touched only once it is used.
// Written by the slot's worker before it raises `made` past it, read by
// the commands after they saw `made` past it (release/acquire on `made`).
struct Block {
  int result;      // what decode() gave, or SHORT_READ
  uint16_t crc;    // the member's CRC up to the end of this block
  uint8_t bytes[TRANSFER_BUFFER_SIZE];
};

// One member in flight.
struct Slot {
  // Written by the finder while the slot is neither queued nor being filled
  // (nobody else looks at it then), read by the worker and the commands
  // after the queue under ExpandAhead::lock handed it over.
  long offset = 0;  // of its data in the archive
  uint32_t compsize = 0;
  uint32_t origsize = 0;
  int method = 0;
  // Under ExpandAhead::lock; the finder, the workers and the commands.
  bool queued = false;     // between submission and its release by the commands
  bool taken = false;      // a worker has started on it
  bool working = false;    // the worker still fills its ring
  // The ring, passed block by block without a lock.
  // made: raised by the slot's worker (release) once block made-1 is in
  //   place, read by the commands (acquire); block k is ring[k], or
  //   ring[k % size] once the worker came round.
  std::atomic<int> made = 0;
  // used: raised by the commands once they are done with blocks, read by
  //   the worker to see whether the ring has room.
  std::atomic<int> used = 0;
  // dropped: set by the commands (or the end of the run) when nobody will
  //   read the ring: the worker stops at its next block.
  std::atomic<bool> dropped = false;
  // stalled: set and cleared by the worker, under room_lock, around its
  //   sleep on `room`; the commands read it after raising `used` and then
  //   wake it under room_lock, so one of the two sees the other's store.
  std::atomic<bool> stalled = false;
  std::mutex room_lock;
  std::condition_variable room;
  // size: blocks of the ring; written by the worker only while made ==
  //   size, and by the finder while the slot is free (giving spares back);
  //   stored before `made` is raised past the block that needs it.
  std::atomic<int> size = 0;
  Block* ring[MAX_RING_BLOCKS] = {};  // ring[size..] likewise
};

}  // namespace

struct ExpandAhead {
  // ---- Under `lock`.  "The commands" is the commands' thread.
  std::mutex lock;
  std::condition_variable work;   // waited on by the workers; signalled by the finder (a member was queued) and at the end
  std::condition_variable ready;  // waited on by the commands; signalled by the finder (it went on) and by each thread that stops
  std::condition_variable freed;  // waited on by the finder; signalled by whoever frees a slot, and at the end
  std::vector<Slot*> slots;       // set before the threads start, then only read
  std::deque<Slot*> queue;        // in archive order; pushed by the finder, popped by the commands
  bool ending = false;            // set by the commands (stop_expanding_ahead), read by every thread
  int running = 0;                // threads not yet stopped: set before they start, each lowers it as it stops; the commands wait for 0
  int sleeping = 0;               // workers waiting on `work`: each worker raises and lowers it, the finder reads it
  int free_slots = 0;             // neither queued nor being filled: lowered by the finder, raised by the commands and the workers
  bool finder_sleeps = false;     // the finder waits on `freed`: written by the finder, read by whoever frees a slot
  bool finder_done = false;       // the finder has stopped: written by the finder, read by the commands
  long scanned = 0;               // headers before this offset were read: written by the finder, read by the commands
  bool commands_wait = false;     // the commands sleep on `ready` for the finder: written by the commands, read by the finder
  // ---- The finder's own (set before it starts).
  FILE* scan = nullptr;
  bool (*wanted)(const Run&, char* name) = nullptr;
  const Run* run = nullptr;       // read by the finder only through `wanted`
  // ---- Under `spares_lock`: the blocks that rings may take beyond their
  // own, made once for the run and passed between the rings (the workers
  // take them, the finder gives them back).  Allocating them as they are
  // needed would have the threads' heaps grow and shrink all the time,
  // which costs every thread of the process a pause.
  std::mutex spares_lock;
  std::vector<Block*> spares;
  // ---- The commands' own: every block of the run, in one allocation.
  Block* blocks = nullptr;
};

namespace {

Block* take_spare_block(ExpandAhead& a) {
  std::lock_guard<std::mutex> hold(a.spares_lock);
  if (a.spares.empty()) return nullptr;
  Block* b = a.spares.back();
  a.spares.pop_back();
  return b;
}

// The ring of a slot that is neither queued nor being filled.
void give_back_spare_blocks(ExpandAhead& a, Slot& s) {
  int size = s.size.load(std::memory_order_relaxed);
  if (size <= RING_BLOCKS) return;
  std::lock_guard<std::mutex> hold(a.spares_lock);
  for (; size > RING_BLOCKS; size--) {
    a.spares.push_back(s.ring[size - 1]);
    s.ring[size - 1] = nullptr;
  }
  s.size.store(size, std::memory_order_relaxed);
}

// Members are queued a batch at a time, so that a woken worker finds
// several: waking a thread costs more than a small member's expansion.
int batch(const ExpandAhead& a) { return std::max<int>(1, static_cast<int>(a.slots.size()) / 4); }

// A slot is neither queued nor being filled any more.  Under the lock.
void slot_freed(ExpandAhead& a) {
  a.free_slots++;
  if (a.finder_sleeps && (a.free_slots >= batch(a) || a.queue.empty())) a.freed.notify_one();
}

// Wakes the worker of a slot that sleeps for room, or is to stop.
void wake(Slot& s) {
  std::lock_guard<std::mutex> hold(s.room_lock);
  s.room.notify_one();
}

void drop(Slot& s) {
  s.dropped = true;
  wake(s);
}

void expand_member(ExpandAhead& a, Slot& s, Decoder* d, FILE* in, uint8_t* window) {
  bool fine = std::fseek(in, s.offset, SEEK_SET) == 0;
  if (fine && s.method != '0') decode_start(*d, stream_source(in), s.compsize, window);
  uint32_t left = s.origsize;
  uint16_t crc = 0;
  while (left != 0) {
    const unsigned n = std::min<uint32_t>(left, TRANSFER_BUFFER_SIZE);
    int result = SHORT_READ;
    if (s.method == '0') {
      if (fine && std::fread(window, 1, n, in) == n) result = static_cast<int>(n);
    } else if (fine) {
      result = decode(*d, n, window);
      if (decode_used_history(*d)) result = HISTORY_USED;
    }
    const int k = s.made.load(std::memory_order_relaxed);  // only this worker raises it
    int size = s.size.load(std::memory_order_relaxed);     // and the size
    if (k == size && size < MAX_RING_BLOCKS && (s.ring[size] = take_spare_block(a)) != nullptr)
      s.size.store(++size, std::memory_order_relaxed);
    if (k - s.used >= size) {
      std::unique_lock<std::mutex> hold(s.room_lock);
      s.stalled = true;  // then `used` is read again: the commands see one or the other
      while (!s.dropped && k - s.used >= size) s.room.wait(hold);
      s.stalled = false;
    }
    if (s.dropped) return;
    Block& b = *s.ring[k % size];
    b.result = result;
    if (result > 0) {
      std::memcpy(b.bytes, window, static_cast<size_t>(result));
      crc = update_crc(crc, b.bytes, static_cast<size_t>(result));
    }
    b.crc = crc;
    s.made.store(k + 1, std::memory_order_release);
    s.made.notify_one();
    if (result != static_cast<int>(n)) return;
    left -= n;
  }
}

void worker(ExpandAhead& a, Decoder* d, FILE* in) {
  std::vector<uint8_t> window(TRANSFER_BUFFER_SIZE);
  std::unique_lock<std::mutex> hold(a.lock);
  for (;;) {
    Slot* s = nullptr;
    auto next = [&] {
      if (a.ending) return true;
      for (Slot* q : a.queue)
        if (!q->taken) return (s = q), true;
      return false;
    };
    if (!next()) {
      a.sleeping++;
      a.work.wait(hold, next);
      a.sleeping--;
    }
    if (a.ending) break;
    s->taken = s->working = true;
    hold.unlock();
    expand_member(a, *s, d, in, window.data());
    hold.lock();
    s->working = false;
    if (!s->queued) slot_freed(a);
  }
  hold.unlock();
  free_decoder(d);
  std::fclose(in);
  hold.lock();
  a.running--;
  a.ready.notify_one();
  // Nothing shared is touched after this.
}

// Releases the oldest member in flight.  Under the lock.
void release_oldest(ExpandAhead& a) {
  Slot* s = a.queue.front();
  a.queue.pop_front();
  s->queued = false;
  drop(*s);
  if (!s->working) slot_freed(a);
}

// The end of the run: every thread stops, and is counted out, before the
// streams close.
void stop_threads(ExpandAhead& a) {
  std::unique_lock<std::mutex> hold(a.lock);
  a.ending = true;
  for (Slot* s : a.slots) drop(*s);
  while (!a.queue.empty()) release_oldest(a);
  a.work.notify_all();
  a.freed.notify_all();
  a.ready.wait(hold, [&] { return a.running == 0; });
}

// Reads the header at the scan's position without a word: false at the end
// marker and at anything unusual, where finding stops.  Sets the slot for
// the member, when it is one to expand ahead; `queue` then says so.
bool find_member(ExpandAhead& a, Slot& s, bool* queue) {
  Member m;
  *queue = false;
  if (!peek_header(m, a.scan)) return false;
  const long offset = std::ftell(a.scan);
  const unsigned ext = get_from_a_header(m.header, m.headersize - HDR_EXTSIZE_FROM_END, 2);
  if (offset < 0 || std::fseek(a.scan, static_cast<long>(m.compsize), SEEK_CUR) != 0) return false;
  int method = 0;
  if (ext != 0 || !take_method(m, &method) || !a.wanted(*a.run, member_name(m))) return true;
  // Nobody else looks at a slot that is neither queued nor being filled.
  s.offset = offset;
  s.compsize = m.compsize;
  s.origsize = m.origsize;
  s.method = method;
  s.taken = false;
  s.dropped = false;
  s.made = 0;
  s.used = 0;
  give_back_spare_blocks(a, s);
  *queue = true;
  return true;
}

// The finder's thread: reads headers ahead of the commands and queues the
// members to expand, as long as slots are free.
void finder(ExpandAhead& a) {
  std::unique_lock<std::mutex> hold(a.lock);
  bool more = true;
  // The first member found goes out alone: the commands come to it at once,
  // and a large one is on the way while the batch after it is read.
  bool first = true;
  while (more && !a.ending) {
    if (a.free_slots == 0 || (a.free_slots < batch(a) && !a.queue.empty())) {
      a.finder_sleeps = true;
      a.freed.wait(hold);
      a.finder_sleeps = false;
      continue;
    }
    std::vector<Slot*> free_slots;
    for (Slot* s : a.slots)
      if (!s->queued && !s->working) free_slots.push_back(s);
    hold.unlock();
    size_t found = 0;
    bool queue = false;
    const size_t wanted = first ? 1 : free_slots.size();
    first = false;
    while (found < wanted && (more = find_member(a, *free_slots[found], &queue)))
      if (queue) found++;
    hold.lock();
    for (size_t k = 0; k < found; k++) {
      free_slots[k]->queued = true;
      a.queue.push_back(free_slots[k]);
    }
    a.free_slots -= static_cast<int>(found);
    a.scanned = std::ftell(a.scan);
    if (a.scanned < 0) more = false;
    if (a.commands_wait) a.ready.notify_one();
    if (a.sleeping > static_cast<int>(found))
      for (size_t k = 0; k < found; k++) a.work.notify_one();
    else if (a.sleeping > 0)
      a.work.notify_all();
  }
  a.finder_done = true;
  hold.unlock();
  std::fclose(a.scan);
  hold.lock();
  a.running--;
  a.ready.notify_one();
}

// The member in flight whose data is the one at arcfile's position, with
// older ones released; null when the finder did not queue it.
Slot* member_in_flight(ExpandAhead& a, Run& run, const Member& m, int method) {
  const long here = std::ftell(run.arcfile);
  Slot* found = nullptr;
  {
    std::unique_lock<std::mutex> hold(a.lock);
    for (;;) {
      while (!a.queue.empty() && a.queue.front()->offset < here) release_oldest(a);
      // Once the workers are stopped (or the finder never started, for
      // want of a thread or a descriptor), nothing more comes: the
      // commands expand the member themselves.
      if (a.finder_done || a.ending || a.scanned >= here) break;
      a.commands_wait = true;
      a.ready.wait(hold);
      a.commands_wait = false;
    }
    Slot* s = a.queue.empty() ? nullptr : a.queue.front();
    if (s && s->offset == here) {
      if (s->compsize == m.compsize && s->origsize == m.origsize && s->method == method)
        found = s;
      else
        release_oldest(a);
    }
  }
  return found;
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits until the member has a block beyond `taken`, the blocks the
// commands are done with, hands those back and returns how many blocks
// stand ready.  The next block of a large member usually follows within
// microseconds, less than sleeping and waking would take: spin first.
int wait_for_blocks(Slot& s, int taken) {
  s.used = std::max(taken - 1, 0);  // the last block taken is kept for the run's buffer
  if (s.stalled) wake(s);
  int made = s.made.load(std::memory_order_acquire);
  for (int k = 0; k < SPINS && made <= taken; k++) {
    pause();
    made = s.made.load(std::memory_order_acquire);
  }
  while (made <= taken) {
    s.made.wait(made, std::memory_order_acquire);
    made = s.made.load(std::memory_order_acquire);
  }
  return made - taken;
}

// Writes the next `count` blocks of the member to `out` at once, with a
// dot for each when `dots`.  A failed write ends the run where writing the
// blocks one by one would have: after the dots of the blocks written whole.
void write_blocks(Member& m, const Block* const* blocks, int count, FILE* out, bool dots) {
  host::Piece pieces[MAX_GATHERED];
  for (int k = 0; k < count; k++) pieces[k] = {blocks[k]->bytes, static_cast<size_t>(blocks[k]->result)};
  const size_t written = host::write_pieces(out, pieces, count);
  size_t through = 0;  // the end of piece k
  for (int k = 0; k < count; k++) {
    through += pieces[k].size;
    if (written < through) error("Unable to write");
    if (dots) host::progress('.');
  }
  m.origsize -= static_cast<uint32_t>(written);
}

// transfer_data on the blocks a worker made: 1 or 0 for its result, or -1
// when the commands are to expand the member themselves after all.  The
// worker counted the CRC.  Into a file of its own (unbuffered), whole
// blocks that stand ready in a row go out in one write.
int transfer_made(ExpandAhead& a, Run& run, Member& m, Slot& s, FILE* out, ScratchSpace* sp, bool dots) {
  const bool gather = !sp && out != stdout;
  bool whole = true;
  int taken = 0, ready = 0;
  const Block* last = nullptr;      // the last block taken
  const Block* last_full = nullptr;  // the one before it, when it was whole
  auto took = [&](const Block* b) {
    last_full = last && last->result == TRANSFER_BUFFER_SIZE ? last : nullptr;
    last = b;
    taken++;
    ready--;
  };
  while (m.origsize != 0) {
    const unsigned n = std::min<uint32_t>(m.origsize, TRANSFER_BUFFER_SIZE);
    if (ready == 0) ready = wait_for_blocks(s, taken);
    const int size = s.size.load(std::memory_order_relaxed);
    const Block* b = s.ring[taken % size];
    if (gather && b->result == static_cast<int>(n)) {
      const Block* run_of[MAX_GATHERED];
      int count = 0;
      for (uint32_t left = m.origsize; count < std::min(ready, MAX_GATHERED) && left != 0; count++) {
        const Block* c = s.ring[(taken + count) % size];
        const unsigned want = std::min<uint32_t>(left, TRANSFER_BUFFER_SIZE);
        if (c->result != static_cast<int>(want)) break;
        run_of[count] = c;
        left -= want;
      }
      write_blocks(m, run_of, count, out, dots);
      for (int k = 0; k < count; k++) took(run_of[k]);
      continue;
    }
    if (b->result == HISTORY_USED) {
      std::lock_guard<std::mutex> hold(a.lock);
      release_oldest(a);
      return -1;
    }
    if (b->result == DECODE_DAMAGED) error("Bad table");
    if (b->result == SHORT_READ) cannot_read(run);
    const unsigned got = static_cast<unsigned>(b->result);
    put_block(out, sp, b->bytes, got);
    took(b);
    if (got < n) {
      whole = false;
      break;
    }
    if (dots) host::progress('.');
    m.origsize -= n;
  }
  m.crc = last ? last->crc : 0;
  // The run's buffer as expanding the member there would have left it:
  // each block went to its front.  The next member's history is there.
  if (last) {
    if (last->result < TRANSFER_BUFFER_SIZE && last_full) std::memcpy(run.buffer, last_full->bytes, TRANSFER_BUFFER_SIZE);
    if (last->result > 0) std::memcpy(run.buffer, last->bytes, static_cast<size_t>(last->result));
  }
  // The slot goes back when the commands look for a later member in
  // flight, or at the end: one taking of the lock per member.
  return whole && m.crc == m.file_crc ? 1 : 0;
}

}  // namespace

ExpandAhead* start_expanding_ahead(Run& run, bool (*wanted)(const Run&, char* name)) {
  // One processor stays with the commands, which write and check the bytes.
  // With a single worker, handing the members over costs more than it
  // saves (measured): two processors work as one.
  const int workers = std::min(host::processors() - 1, MAX_WORKERS);
  if (workers < 2) return nullptr;
  FILE* scan = host::reopen_read(run.arcfile);
  if (!scan || std::fseek(scan, std::ftell(run.arcfile), SEEK_SET) != 0) {
    if (scan) std::fclose(scan);
    return nullptr;
  }
  // The commands now pass over the data of most members: read through.
  std::setvbuf(run.arcfile, nullptr, _IOFBF, SCAN_BUFFER_SIZE);
  auto* a = new ExpandAhead;
  a->scan = scan;
  std::setvbuf(scan, nullptr, _IOFBF, SCAN_BUFFER_SIZE);
  a->wanted = wanted;
  a->run = &run;
  // Every block of the run in one allocation, whose pages the workers
  // touch as they fill them.
  const int slot_count = std::max(workers * MEMBERS_PER_WORKER, MIN_MEMBERS);
  const int spare_count = std::min(workers * SPARE_BLOCKS_PER_WORKER, MAX_SPARE_BLOCKS);
  a->blocks = new Block[static_cast<size_t>(slot_count * RING_BLOCKS + spare_count)];
  Block* blocks = a->blocks;
  for (int k = 0; k < slot_count; k++) {
    Slot* s = new Slot;
    for (; s->size < RING_BLOCKS; s->size++) s->ring[s->size] = blocks++;
    a->slots.push_back(s);
  }
  a->free_slots = static_cast<int>(a->slots.size());
  a->scanned = std::ftell(run.arcfile);
  a->spares.reserve(static_cast<size_t>(spare_count));
  for (int k = 0; k < spare_count; k++) a->spares.push_back(blocks + k);
  // Every signal blocked while the threads start: they inherit the mask.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  auto start_worker = [&] {
    FILE* in = host::reopen_read(run.arcfile);
    Decoder* d = in ? new_decoder() : nullptr;
    if (!d) {
      if (in) std::fclose(in);
      return false;
    }
    std::lock_guard<std::mutex> hold(a->lock);
    try {
      std::thread(worker, std::ref(*a), d, in).detach();
      a->running++;
      return true;
    } catch (const std::system_error&) {
      free_decoder(d);
      std::fclose(in);
      return false;
    }
  };
  // The finder starts right after the first worker, so that the first
  // members are under way while the other workers are still being started.
  bool finding = false;
  if (start_worker()) {
    std::lock_guard<std::mutex> hold(a->lock);
    try {
      std::thread(finder, std::ref(*a)).detach();
      a->running++;
      finding = true;
    } catch (const std::system_error&) {
    }
  }
  for (int k = 1; finding && k < workers && start_worker(); k++) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!finding) {
    std::fclose(scan);
    stop_expanding_ahead(a);  // nothing is queued: the commands expand on their own
    return nullptr;
  }
  return a;
}

void stop_expanding_ahead(ExpandAhead* a) {
  if (a == nullptr) return;
  stop_threads(*a);
  for (Slot* s : a->slots) delete s;
  delete[] a->blocks;
  delete a;
}

int transfer_expanded_ahead(ExpandAhead& a, Run& run, Member& m, int method, FILE* out, ScratchSpace* sp, bool dots) {
  Slot* s = member_in_flight(a, run, m, method);
  return s != nullptr ? transfer_made(a, run, m, *s, out, sp, dots) : -1;
}

