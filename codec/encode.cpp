// The "-lh5-" encoder's main loop: reading the input, the one-step lazy
// choice between literals and matches, and the progress marks.
//
// Parsing.  The match found at a position is used unless the next position
// has a longer one; matches shorter than 3 are never used, and every match
// is clamped to the input left.  After a match the loop moves over the
// positions it covers.
//
// Reading ahead.  The input is read in chunks of up to 32768 positions,
// each held with the 8191 bytes before it and the 256 after it (copied from
// the chunk before), and the match finder searches the chunks, on other
// threads when the machine has more than one processor, while this loop
// goes through the results in order.  A slot is refilled as soon as the
// loop has left it.  With one processor the chunks (of 8192 positions) are
// searched here, one after the other, and the finder goes straight on from one to the next,
// searching only the positions this loop reads (find_decisions): the loop
// must read no other result.
//
// The window's pace.  What the rest of the encoder sees advances as if the
// input were read 8448 bytes at first and 8192 more whenever the position
// reaches a multiple of 8192: `origsize` (the bit writer's ceiling), the
// CRC and the "." after each read.  So the bytes written, the point where
// a member turns out unpackable, and what is printed, are those of reading
// 8192 bytes at a time; the chunks only decide when the work is done.
#include "codec/encode.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "codec/huf.h"
#include "codec/match_finder.h"
#include "codec/scheduler_internal.h"

namespace {

using namespace scheduler_internal;

constexpr uint64_t WINDOW = WINDOW_SIZE;              // 8192
constexpr uint64_t FIRST_READ = WINDOW + MATCH_MAX;   // 8448
constexpr int THRESHOLD = MATCH_MIN;
constexpr int MATCH_BIAS = 256 - MATCH_MIN;           // c symbol = length + 253
// Each context holds two slots of its own (OWN_SLOTS); a member cut for
// other threads borrows more from the scheduler's pool, as many as the
// machine has processors and the pool has free, so that the member awaited
// has its chunks searched on every processor.
constexpr size_t CHUNK_MIN = 16384;  // smaller files are not cut
// With few processors a cut file's chunks hold at most half of CHUNK_MAX
// positions, which keeps the slots' memory within its bounds; with more,
// the full CHUNK_MAX, so that less of the work is the history each chunk
// searches again (on 15 processors the corpus takes 0.95 of the time and
// of the processor time it took with 16384).
constexpr int FULL_CHUNK_PROCESSORS = 8;
// A member searched on this thread alone goes on straight from one chunk
// to the next, so its chunks are the smallest a chunk may be: they cost no
// more time than larger ones, and less of the slots' memory is touched.
constexpr size_t SOLO_CHUNK = 8192;
// A chunk's history lies in the chunk before it, and the window's
// read-ahead in the chunks held, because every chunk but the last has at
// least 8192 positions and at least two slots are held.
static_assert(MATCH_BIAS + MATCH_MAX == C_SYMBOLS - 1);

// The lazy rule: the match found at the position before is taken unless
// it is shorter than 3 or the match at this position is longer.
inline bool takes_match(int lastlen, int len) { return lastlen >= THRESHOLD && len <= lastlen; }

// The first chunk of a file expected next (encode_expect), searched while
// the files before it are coded.
struct ExpectedFile {
  MatchChunk c;
  bool queued = false;  // handed to the threads; not yet used or taken back
};
constexpr int HELD_MAX = OWN_SLOTS + BORROWED_MAX;

}  // namespace

struct Encoder {
  HufEncoder huf;
  uint16_t crc = 0;   // of the input read so far
  // The finder, the slots and the threads.
  Scheduler* scheduler = nullptr;  // the caller's
  MatchContext* own = nullptr;  // this thread's finder
  MatchChunk slots[OWN_SLOTS];
  int workers = 0;  // threads that may help with this context's chunks
  int processors = 1;
  ExpectedFile expected[EXPECTED_FILES];
  int expected_next = 0;
  bool hints = false;  // the scheduler's threads search files ahead
  // Test seams.
  size_t split_chunk = 0;     // a fixed chunk size
  bool split_threads = true;  // false keeps the work on this thread
  TokenObserver token_observer = nullptr;
  void* observer_user = nullptr;
};

namespace {

// The finder, the slots and the threads.
bool set_up(Encoder& e) {
  if (!huf_allocate(e.huf)) return false;
  if ((e.own = new_match_context()) == nullptr) return false;
  e.processors = processors(*e.scheduler);
  e.workers = helpers(*e.scheduler);
  e.hints = has_threads(*e.scheduler);
  for (MatchChunk& c : e.slots)
    if (!allocate_chunk(c)) return false;
  if (e.hints) {  // files are searched ahead only on other threads
    for (ExpectedFile& h : e.expected)
      if (!allocate_chunk(h.c)) return false;  // its len1 and dist are traded with a slot's
  }
  return true;
}

// With other threads to help, a file is cut so that every thread has a
// share, as its size suggests.  A chunk after the first also searches the
// 8191 positions before it, so the first is larger by as much.  Alone,
// this thread takes the largest chunks and goes straight on from one to
// the next.
struct Plan {
  size_t first = CHUNK_MAX;  // positions in the first chunk
  size_t chunk = CHUNK_MAX;  // and in each later one
};
Plan plan_for(const Encoder& e, uint64_t size) {
  Plan plan;
  if (size <= CHUNK_MIN) return plan;
  const auto threads = static_cast<uint64_t>(e.processors);
  const uint64_t share = ((size - WINDOW) / threads + 4095) & ~uint64_t{4095};
  const size_t most = e.processors >= FULL_CHUNK_PROCESSORS ? CHUNK_MAX : CHUNK_MAX / 2;
  plan.chunk = static_cast<size_t>(std::clamp<uint64_t>(share, WINDOW, most));
  plan.first = std::min(plan.chunk + static_cast<size_t>(WINDOW), most);
  return plan;
}

inline void emit(Encoder& e, unsigned c, unsigned p) {
  if (e.token_observer != nullptr) e.token_observer(e.observer_user, c, p);
  output_symbol(e.huf, c, p);  // the loop stops once the member is void
}

class Member {
 public:
  Member(Encoder& e, const ByteSource& in, uint64_t in_size)
      : e_(e), s_(*e.scheduler), in_(in), member_(new_member_id(*e.scheduler)) {
    parallel_ = e.workers > 0 && e.split_threads;
    if (parallel_) join_borrowers(s_, member_);
    if (e.split_chunk != 0)
      first_ = chunk_ = std::clamp(e.split_chunk, static_cast<size_t>(WINDOW), CHUNK_MAX);
    else if (parallel_ && in_size > 0)
      plan_chunks(in_size);
  }
  ~Member() {  // no thread may still work on a slot
    for (int i = 0; i < n_; i++) {
      if (held_[i].submitted) withdraw(s_, held_[i].c);
      if (held_[i].borrowed) give_back(s_, held_[i].c);
    }
    if (parallel_) leave_borrowers(s_, member_);
  }
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  void run() {
    // The first chunk is searched here at once; the threads take the others.
    for (MatchChunk& c : e_.slots) held_[n_++] = Held{&c, false, false};
    bool any = false;
    for (int i = 0; i < n_ && fill(*held_[i].c); i++) {
      any = true;
      if (parallel_ && i > 0) submit(i);
    }
    if (any) grow();
    if (any && !adopt(current())) ready();
    if (any) settle();
    set_stop();
    read_to(std::min(total_, FIRST_READ));
    show(e_.huf.tree.progress, ".");
    fetch();
    while (left() && !e_.huf.unpackable) {
      if (e_.token_observer == nullptr && stop_ - at_ > 1) {
        run_between();
        if (e_.huf.unpackable) break;
      }
      int lastlen = len_;
      const unsigned lastdist = dist_;
      advance();
      fetch();
      if (!takes_match(lastlen, len_)) {
        emit(e_, byte_before(), 0);
      } else {
        emit(e_, static_cast<unsigned>(lastlen + MATCH_BIAS), lastdist - 1);
        while (--lastlen > 0) advance();
        fetch();
      }
    }
  }

 private:
  MatchChunk& current() { return *held_[cur_].c; }

  void plan_chunks(uint64_t size) {
    const Plan plan = plan_for(e_, size);
    first_ = plan.first;
    chunk_ = plan.chunk;
  }

  // The steps of the loop in run() that stay short of stop_, where
  // advance() has nothing more to do than count: they go through the
  // current chunk with everything at hand.  Returns before a step that
  // would reach stop_, and after the step that made the member void.
  // This copy of the loop is worth its keep: with run() alone, adding
  // takes 7.7% longer on one processor (the whole of a mixed 39 MB
  // corpus, median of five).
  void run_between() {
    const MatchChunk& c = current();
    const uint8_t* const len1 = c.len1;
    const uint16_t* const dist = c.dist;
    const uint8_t* const bytes = c.bytes + (c.begin - c.in_begin);  // the byte at begin first
    const auto stop = static_cast<size_t>(stop_ - c.begin);
    // Matches are clamped to the input left once its end is known.
    const uint64_t room = eof_ ? total_ - c.begin : UINT64_MAX;
    auto i = static_cast<size_t>(at_ - c.begin);
    int len = len_;
    unsigned d = dist_;
    SymbolRun out(e_.huf);
    while (i + 1 < stop) {
      const int lastlen = len;
      const unsigned lastdist = d;
      i++;
      len = static_cast<int>(std::min<uint64_t>(len1[i] + 1u, room - i));
      d = dist[i];
      if (!takes_match(lastlen, len)) {
        if (!out.put(bytes[i - 1], 0)) break;
      } else {
        if (i + lastlen - 1 >= stop) {  // the match reaches stop_: run() takes the step
          i--;
          len = lastlen;
          d = lastdist;
          break;
        }
        const bool packable = out.put(static_cast<unsigned>(lastlen + MATCH_BIAS), lastdist - 1);
        i += lastlen - 1;
        len = static_cast<int>(std::min<uint64_t>(len1[i] + 1u, room - i));
        d = dist[i];
        if (!packable) break;
      }
    }
    out.release();
    at_ = c.begin + i;
    len_ = len;
    dist_ = d;
  }

  // Fills a slot with the chunk after the last one held; false when the
  // input has no positions left.
  bool fill(MatchChunk& c) {
    if (eof_ && next_ >= total_) return false;
    c.member = member_;
    c.may_guess = parallel_;
    c.begin = next_;
    c.in_begin = c.begin - std::min(c.begin, MATCH_HISTORY);
    if (last_ != nullptr)  // the history and the look-ahead are the last chunk's
      std::memcpy(c.bytes, last_->bytes + (c.in_begin - last_->in_begin), static_cast<size_t>(total_ - c.in_begin));
    const size_t positions = c.begin == 0 ? first_ : chunk_;
    const uint64_t want = c.begin + positions + MATCH_LOOKAHEAD;
    if (!eof_ && total_ < want) {
      const auto n = static_cast<size_t>(want - total_);
      const size_t got = in_.read(in_.user, c.bytes + (total_ - c.in_begin), n);
      total_ += got;
      if (got < n) eof_ = true;
    }
    c.in_end = total_;
    c.end = eof_ ? std::min(c.begin + positions, total_) : c.begin + positions;
    if (c.end <= c.begin) return false;
    next_ = c.end;
    last_ = &c;
    return true;
  }

  void submit(int slot) {
    held_[slot].submitted = true;
    scheduler_internal::submit(s_, held_[slot].c, true);
  }

  // Borrows slots while the member may hold more, and fills each with the
  // chunk after the last one held, for the threads.  Each goes after the
  // newest chunk, which is the one before the current.
  void grow() {
    while (parallel_ && !(eof_ && next_ >= total_)) {
      MatchChunk* c = borrow_slot(s_, member_, n_ - OWN_SLOTS);
      if (c == nullptr) return;
      if (!fill(*c)) {
        give_back(s_, c);
        return;
      }
      for (int i = n_; i > cur_; i--) held_[i] = held_[i - 1];
      held_[cur_] = Held{c, false, true};
      n_++;
      submit(cur_++);
    }
  }

  // Gives the slot back when the member holds more than it may now; false
  // when it keeps it.  The slot's chunk has been used: the ring goes on.
  bool shed(int slot) {
    if (!held_[slot].borrowed || !holds_too_many(s_, member_, n_ - OWN_SLOTS)) return false;
    give_back(s_, held_[slot].c);
    for (int i = slot; i + 1 < n_; i++) held_[i] = held_[i + 1];
    n_--;
    if (cur_ > slot) cur_--;
    return true;
  }

  // A file searched ahead gives its first chunk's results when the bytes
  // are the same.
  bool adopt(MatchChunk& c) {
    for (ExpectedFile& h : e_.expected) {
      if (!h.queued || h.c.end != c.end || h.c.in_end != c.in_end ||
          std::memcmp(h.c.bytes, c.bytes, static_cast<size_t>(c.in_end)) != 0)
        continue;
      scheduler_internal::wait(s_, &h.c, e_.own);
      h.queued = false;
      std::swap(h.c.len1, c.len1);
      std::swap(h.c.dist, c.dist);
      c.searched = h.c.searched;
      c.parsed = h.c.parsed;
      return true;
    }
    return false;
  }

  // The current chunk, searched.
  void ready() {
    Held& h = held_[cur_];
    if (h.submitted)
      scheduler_internal::wait(s_, h.c, e_.own);
    else
      find_decisions(e_.own, *h.c);
    h.submitted = false;
  }

  // A chunk searched on another thread from a guessed parse state is
  // checked against the parse's real state, and searched again here where
  // the two differ; so the chunks are taken in order, each once searched.
  void settle() {
    if (parallel_) settle_decisions(e_.own, current(), parse_);
  }

  // The window's read up to `end`: the bytes go through the CRC and count
  // in origsize.  They lie in the chunks held, from the current one on.
  void read_to(uint64_t end) {
    for (int i = 0; i < n_ && shown_ < end; i++) {
      const MatchChunk& c = *held_[(cur_ + i) % n_].c;
      if (c.member != member_ || shown_ < c.in_begin || shown_ >= c.in_end) continue;
      const uint64_t to = std::min(end, c.in_end);
      e_.crc = update_crc(e_.crc, c.bytes + (shown_ - c.in_begin), static_cast<size_t>(to - shown_));
      shown_ = to;
    }
    e_.huf.origsize = static_cast<uint32_t>(shown_);
  }

  // The next position.  At each multiple of 8192 the window reads and
  // prints a "."; at the end of a chunk the next one takes over.
  void advance() {
    if (++at_ == stop_) at_stop();
  }

  [[gnu::noinline]] void at_stop() {
    if (at_ % WINDOW == 0) {
      read_to(std::min(total_, at_ + FIRST_READ));
      show(e_.huf.tree.progress, ".");
    }
    if (at_ == current().end && left()) {
      const int used = cur_;
      cur_ = (cur_ + 1) % n_;
      if (!shed(used) && fill(*held_[used].c) && parallel_) submit(used);
      grow();
      ready();
      settle();
    }
    set_stop();
  }

  // The next position where advance() has more to do.
  void set_stop() {
    stop_ = (at_ / WINDOW + 1) * WINDOW;
    if (current().end > at_) stop_ = std::min(stop_, current().end);
  }

  // The match at the current position, clamped to the input left.
  void fetch() {
    if (!left()) {
      len_ = 0;
      return;
    }
    const MatchChunk& c = current();
    const auto i = static_cast<size_t>(at_ - c.begin);
    len_ = c.len1[i] + 1;
    dist_ = c.dist[i];
    if (eof_ && static_cast<uint64_t>(len_) > total_ - at_) len_ = static_cast<int>(total_ - at_);
  }

  bool left() const { return !eof_ || at_ < total_; }

  unsigned byte_before() {
    const MatchChunk& c = current();
    return c.bytes[at_ - 1 - c.in_begin];
  }

  Encoder& e_;
  Scheduler& s_;
  const ByteSource in_;
  const uint64_t member_;
  bool parallel_ = false;
  size_t first_ = SOLO_CHUNK;  // positions in the first chunk
  size_t chunk_ = SOLO_CHUNK;  // and in each later one (never fewer than 8192 but in the last)
  // Reading.
  uint64_t total_ = 0;  // bytes read from the input
  bool eof_ = false;
  uint64_t next_ = 0;   // first position of the next chunk to fill
  const MatchChunk* last_ = nullptr;
  // The slots held, in a ring from the current one on.
  struct Held {
    MatchChunk* c;
    bool submitted;  // handed to the threads, not yet waited for
    bool borrowed;   // from the pool, to go back at the end
  };
  Held held_[HELD_MAX] = {};
  int n_ = 0;
  // Parsing.
  int cur_ = 0;         // the slot of the current position
  uint64_t at_ = 0;     // the current position
  uint64_t stop_ = 0;   // the next multiple of 8192 or chunk end after it
  uint64_t shown_ = 0;  // the window's read so far
  int len_ = 0;
  unsigned dist_ = 0;
  ParseState parse_;    // where the parse stands after the chunks settled (with parallel_)
};

}  // namespace


Encoder* new_encoder(Scheduler& s) {
  auto* e = new (std::nothrow) Encoder;
  if (e != nullptr) e->scheduler = &s;
  if (e != nullptr && !set_up(*e)) {
    free_encoder(e);
    return nullptr;
  }
  return e;
}

void free_encoder(Encoder* e) {
  if (e == nullptr) return;
  for (ExpectedFile& h : e->expected) {  // no thread may still work on one
    if (h.queued) withdraw(*e->scheduler, &h.c);
    release_chunk(h.c);
  }
  for (MatchChunk& c : e->slots) release_chunk(c);
  free_match_context(e->own);
  huf_free(e->huf);
  delete e;
}

void set_encode_split(Encoder& e, size_t chunk, bool threads) {
  e.split_chunk = chunk;
  e.split_threads = threads;
}

void search_while_waiting(Encoder& e, SearchWait& w) { help(*e.scheduler, e.own, w); }

void set_encode_poison(Encoder& e, bool poison) { set_match_poison(e.own, poison); }

void set_encode_observer(Encoder& e, TokenObserver observer, void* user) {
  e.token_observer = observer;
  e.observer_user = user;
}

bool encode_takes_hints(const Encoder& e) { return e.hints && e.workers > 0 && e.split_threads && e.split_chunk == 0; }

void encode_expect(Encoder& e, uint64_t size, const ByteSource& first) {
  if (!encode_takes_hints(e)) return;
  ExpectedFile& h = e.expected[e.expected_next];
  if (h.queued) withdraw(*e.scheduler, &h.c);
  h.queued = false;
  if (size == 0) return;
  // The first chunk as encode() will cut it.
  const Plan plan = plan_for(e, size);
  const size_t want = plan.first + MATCH_LOOKAHEAD;
  const size_t got = first.read(first.user, h.c.bytes, want);
  if (got == 0) return;
  h.c.member = new_member_id(*e.scheduler);
  h.c.begin = h.c.in_begin = 0;
  h.c.end = got < want ? std::min(plan.first, got) : plan.first;
  h.c.in_end = got;
  h.queued = true;
  scheduler_internal::submit(*e.scheduler, &h.c, false);
  e.expected_next = (e.expected_next + 1) % EXPECTED_FILES;
}

EncodeResult encode(Encoder& e, const ByteSource& in, uint64_t in_size, const ByteSink& out, const Progress& progress) {
  e.crc = 0;
  e.huf.tree.progress = progress;
  huf_encode_start(e.huf, out);
  {
    Member m(e, in, in_size);
    m.run();
  }
  huf_encode_end(e.huf);
  EncodeResult r;
  r.origsize = e.huf.origsize;
  r.compsize = e.huf.compsize;
  r.crc = e.crc;
  r.unpackable = e.huf.unpackable;
  return r;
}
