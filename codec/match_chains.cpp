// The search of a member's decision positions: hash chains and the parse.
//
// The encoder's parse reads the finder's result only at some positions.
// With the length L at a position P known, it reads P + 1: when L is at
// least 3 and P + 1 has no longer match, the match at P is taken and the
// next read is at P + L (what lies between is never read); otherwise P is
// a literal and P + 1 the next P.  Lengths are clamped to the input left
// before that rule.  On typical files about two positions in five are read
// at all, and at P + 1 after a match only a longer one matters, so its
// search starts from L.  The trie cannot profit from either (inserting a
// position there is the same walk as searching it); hash chains can, for
// inserting is cheap and searching is where the time goes.  So this search
// runs the parse itself, fills the results of the positions it reads, and
// leaves the others as they are (at P + 1 after a match that stands, it
// writes a length of 1).  It goes on from chunk to chunk of one member with
// the parse's state.  A chunk in the middle of a member, searched before the
// parse has reached it, runs the parse from a guess (as after a literal,
// 1024 positions back in its history) and records how it read each of its
// first 4096 positions; the parse is a function of where it stands and of
// the match it may displace, so once the real parse reads a position as the
// guess did, the two read the same from there on.  Where the real one
// meets no such position, the encoder searches from its real state until
// it does.  The trie serves any chunk.
//
// Chains.  Every position is inserted into one chain per level, hashed by
// exactly its first L bytes for L = 3, 4, 6, 8 and 16: every earlier string
// that shares at least L bytes is in its chain, newest first (with strings
// whose hash merely collides).  A search walks the level-3 chain from its
// head; once the best length reaches the next level's L - 1, only strings
// sharing one byte more can do better, so it moves to the highest level
// whose L is at most best + 1: from the best string's own link in that
// chain when that string shares L bytes (everything newer has been seen),
// else from the chain's head.  It stops at 256 bytes or at the window's
// end (8191 back).  The first string found of each length is the nearest,
// so the result is exactly the trie's.  A step is one 8-byte compare for
// lengths below 8 and conditional moves; only a longer compare or a change
// of level branches, and a string that differs from the searched one at
// the best length's byte is passed without the longer compare.  The tables
// take 384 KiB, no more than the trie, whose memory they share.
//
// Shifts.  Where many strings share a start of L bytes or more with the
// searched one and part from it soon after (lines of one start, say), the
// chain of level L holds them all, and a walk through it passes every one
// of them.  But a string that shares more than `best` bytes shares the L
// up to byte `best` as well: it lies `best` + 1 - L bytes before an entry
// of the chain of those L bytes, which holds only strings that go on with
// s that far.  So the walk goes on in that chain, at that shift, from its
// head past the entries of the strings already seen (those from the best
// one on, all newer than the rest: the entries it needs lie before the
// best string's shifted, so no further than g - 1).  Where that shift
// reaches past g from the best string (the positions from g on are not in
// the tables yet), it goes on in the chain of the L bytes just before, from
// the best string's own entry, which holds fewer all the same.  A walk moves so every
// SHIFT_AFTER steps, where the best length grew meanwhile: on most files
// the walks are short, and where the best length grows at nearly every
// step (walking back through a run) a move at each would cost a hash and
// a walk past the strings seen every time.  After a match at least as
// long as the level's L (where the parse asks only for a longer one), but
// short of L + SHIFT_NEAR, the walk starts in the level's chain at the
// shift of that length, and compares directly the strings fewer bytes back
// than the shift: after a match of 9 bytes in runs of 8 between 2-byte
// counters, say, the chain of 8 bytes that take in the whole counter, not
// that of the run's 8, which holds every run.  A
// shifted chain holds fewer strings only where its bytes are rarer than
// those it replaces; where they lie in a long stretch of a short period
// it holds as many, so the walk still asks the search of periods below.
//
// Periods.  Where a string starts with a long stretch of a short period
// (a run of one byte, a word repeated), every position of every earlier
// such stretch shares a long start with it, and the chains hold them all:
// a walk through them is as long as the stretches in the window are
// together.  So a walk that takes more than WALK_LIMIT steps asks whether
// the string at P has a period k of at most 16 going on at least 8 bytes
// past its first period (the shortest such k); the stretch is then m bytes
// long (at most 256), and the result follows from the stretches' ends and
// starts instead of from all their positions:
// - A string sharing more than m bytes lies exactly m - k bytes before
//   the end of a stretch of the same word, and the bytes after both ends
//   agree.  Its string L - 1 bytes before that end (L the highest level of
//   at most m + 1 bytes) shares L bytes with P's string as far: the chain
//   of that string, walked newest first, gives each such one once.  None
//   of them starts less than L bytes back from P (it would give P's
//   stretch a period that divides both it and k, shorter than k: the two
//   periods fit in the stretch since L is at least k).
// - Else, where the stretch goes back a period from P, the nearest
//   string sharing m bytes is the one k back (one nearer would again give
//   a shorter period).
// - Else (P is at a stretch's start) each earlier stretch of the word
//   gives its earliest position of P's phase, whose stretch is the
//   longest; the level-16 chain meets the stretches newest first, and each
//   is measured forward from where the chain meets it and backward only
//   as far as it takes to reach m bytes, so it costs steps in proportion
//   to the shorter of it and m.  The first to reach m is the result, else
//   the longest, nearest first.
// Cost: the ends' chain holds one string for each earlier stretch at
// least m - k + L bytes long, so at most about 8192 / (m - k) of them, and
// the starts cost about a step for each 8 bytes of the window they measure
// and one for each stretch; the result, m bytes or more in the first two
// cases and at least 16 in the third, then covers that many bytes of the
// parse (a match the next position displaces is longer still).  So the steps per input byte stay bounded however long the
// stretches and however many.  Where no period applies (no stretch of 8 bytes
// past its first period), the walk goes on as before.
//
// Numbering.  Positions are numbered across members, each member starting
// more than a window after the last position of the one before, so the
// old entries lie outside every new window and nothing is cleared between
// members.  Heads and links hold the numbers (0: none, which lies outside
// every window); links of 16 bits holding the distance back were slower.
// When the numbers grow large they are all moved down by a multiple of
// 8192.  Where the trie searched the chunks before, the tables start empty
// and the chunk's history goes in first.
//
// Bytes.  The search reads the chunk's own bytes: its 8191 bytes of history
// reach back as far as the window.  Where the input ends within the chunk,
// the room after it is zeroed first, since every comparison must read zeros
// past the end.
#include "codec/match_chains.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace {

constexpr int LEVEL[] = {3, 4, 6, 8, 16};
constexpr int LEVELS = sizeof LEVEL / sizeof LEVEL[0];
// The heads of each level's chains, by hash bits: the short strings are
// the most varied, and their chains are walked the most.
constexpr int HASH_BITS[] = {14, 14, 13, 13, 13};
constexpr int heads_before(int level) { return level == 0 ? 0 : heads_before(level - 1) + (1 << HASH_BITS[level - 1]); }
constexpr int HEADS = heads_before(LEVELS);  // in all
constexpr int WINDOW = WINDOW_SIZE;  // 8192
constexpr int WINDOW_MASK = WINDOW - 1;
constexpr uint64_t FIRST = 2 * WINDOW;
constexpr uint64_t RENUMBER_AT = uint64_t{1} << 31;
// The steps a chunk's search may take before it counts as slow, beyond
// those allowed per position.
constexpr uint64_t SLOW_ALLOWANCE = 2048;
static_assert(LEVEL[LEVELS - 1] <= 16, "the hashes read 16 bytes at most");
// A walk longer than this goes on in shifted chains (see Shifts above).
constexpr uint64_t SHIFT_AFTER = 24;
// After a match of a level's L bytes to less than L + this, a walk starts
// in that level's chain at the shift of that length.
constexpr int SHIFT_NEAR = 32;
// The most entries of strings already seen that a shifted walk passes at
// the head of its chain; beyond, it goes on from the best string's entry.
constexpr int SKIP_MAX = 8;
// A walk longer than this tries the search of periodic stretches.
constexpr uint64_t WALK_LIMIT = 48;
// The periods that search knows, and how far past its first period a
// stretch must go on for it (see Periods above for why these two).
constexpr int PERIOD_MAX = 16;
constexpr int PERIODIC_MIN = 8;
static_assert(PERIODIC_MIN >= 8 && PERIOD_MAX <= LEVEL[LEVELS - 1],
              "what the search of periodic stretches rests on (see Periods above)");
static_assert(LEVELS == CHAIN_LEVELS && HEADS == CHAIN_HEADS, "the tables as the header lays them out");

// Eight bytes, the first in the lowest.
inline uint64_t load(const uint8_t* s) {
  uint64_t v;
  std::memcpy(&v, s, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The hash of the first L bytes, BITS wide.  The low 8 * L bits of a
// product depend on the low 8 * L bits of the factors alone, so one
// product of the first eight bytes gives the hashes of 3, 4, 6 and 8 bytes
// (the top bits of its low 24, 32, 48 and 64), and the 16 bytes take one
// more.
inline uint64_t mix(const uint8_t* s) { return load(s) * 0x9E3779B97F4A7C15u; }

template <int L, int BITS>
inline uint32_t hash(const uint8_t* s) {
  if constexpr (L < 8)
    return static_cast<uint32_t>((mix(s) & ((uint64_t{1} << (8 * L)) - 1)) >> (8 * L - BITS));
  else if constexpr (L == 8)
    return static_cast<uint32_t>(mix(s) >> (64 - BITS));
  else
    return static_cast<uint32_t>((mix(s) ^ (load(s + L - 8) * 0xC2B2AE3D27D4EB4Fu)) >> (64 - BITS));
}

// The head index of `s` at level J.
template <int J>
inline uint32_t slot(const uint8_t* s) {
  return hash<LEVEL[J], HASH_BITS[J]>(s) + static_cast<uint32_t>(heads_before(J));
}

template <size_t... I>
inline void hashes(const uint8_t* s, uint32_t* h, std::index_sequence<I...>) {
  ((h[I] = slot<I>(s)), ...);
}
// The head index of `s` at each level.
inline void hashes(const uint8_t* s, uint32_t* h) { hashes(s, h, std::make_index_sequence<LEVELS>{}); }

// The length of the common start of a and b, at most `limit` bytes.
inline int common(const uint8_t* a, const uint8_t* b, int limit) {
  int m = 0;
  for (; m + 8 <= limit; m += 8) {
    const uint64_t x = load(a + m) ^ load(b + m);
    if (x != 0) return m + (std::countr_zero(x) >> 3);
  }
  while (m < limit && a[m] == b[m]) m++;
  return m;
}

// Bytes [0, 256) of a and b alike, given that the first 8 are.
inline int long_common(const uint8_t* a, const uint8_t* b) {
  for (int m = 8; m < MATCH_MAX; m += 8) {
    const uint64_t x = load(a + m) ^ load(b + m);
    if (x != 0) return m + (std::countr_zero(x) >> 3);
  }
  return MATCH_MAX;
}

constexpr int TOP = LEVELS - 1;
// The length from which a string is searched in the next level's chain,
// by level.
constexpr int level_end(int j) { return j < TOP ? LEVEL[j + 1] - 1 : MATCH_MAX; }
constexpr int LEVEL_END[] = {level_end(0), level_end(1), level_end(2), level_end(3), level_end(4)};
static_assert(LEVELS == 5, "LEVEL_END holds one entry a level");

struct Hit {
  int len;   // 0: none longer than asked for
  int dist;
};

// Walks the chains of a table set, the bytes b[i] numbered off + i.
struct Walk {
  const uint32_t* head;
  const uint32_t* prev;
  const uint8_t* b;
  uint64_t off;

  // In whole-number arithmetic, so that b - off is worked out once.
  const uint8_t* at(uint64_t number) const {
    return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(b) - off + number);
  }
  uint64_t link(int level, uint64_t c) const {
    return prev[level * WINDOW + static_cast<int>(c & WINDOW_MASK)];
  }

  // The head of the level-j chain of the string at p.
  uint64_t head_of(int j, const uint8_t* p) const {
    switch (j) {
      case 0: return head[slot<0>(p)];
      case 1: return head[slot<1>(p)];
      case 2: return head[slot<2>(p)];
      case 3: return head[slot<3>(p)];
      default: return head[slot<4>(p)];
    }
  }

  // The string at bp, the nearest of those sharing the most with
  // the one at g, shares `best` bytes with it (at least level j's): level
  // j's chain to go on with, by its shift (see Shifts above), and where in
  // it.
  // `steps` counts the entries passed.
  uint64_t shifted(int j, uint64_t g, uint64_t bp, int best, uint64_t& shift, uint64_t& steps) const {
    const auto ahead = static_cast<uint64_t>(best + 1 - LEVEL[j]);
    if (ahead <= g - bp) {
      // The bytes up to the best length's: its strings from bp on have
      // been seen, and are passed unless they are many.
      uint64_t c = head_of(j, at(g + ahead));
      for (int i = 0; i < SKIP_MAX; i++) {
        if (c < bp + ahead) {
          steps += static_cast<uint64_t>(i);
          shift = ahead;
          return c;
        }
        c = link(j, c);
      }
      steps += SKIP_MAX;
    }
    // The bytes before it, from bp's own entry (which lies before g).
    shift = std::min(ahead - 1, g - bp - 1);
    return link(j, bp + shift);
  }

  // The longest string longer than `atleast` at position number g, the
  // nearest of equally long ones.
  // `h`: the hashes of the string at g.
  // After WALK_LIMIT steps it asks `stuck` for the result, and goes on
  // where that gives {-1, 0}.
  template <typename Stuck>
  Hit search(uint64_t g, const uint32_t* h, int atleast, uint64_t& steps, Stuck stuck) const {
    const uint8_t* const s = at(g);
    const uint64_t s8 = load(s);
    int best = atleast;
    uint64_t bp = 0;
    int j = 0;
    while (j + 1 < LEVELS && LEVEL[j + 1] <= best + 1) j++;
    int lim = LEVEL_END[j];  // from here on, a higher level's chain
    const uint64_t lo = std::max(g - (WINDOW - 1), off);
    uint64_t c = head[h[j]];
    const uint32_t* chain = prev + j * WINDOW;  // level j's links
    // The chain walked holds the strings whose bytes from `shift` on are
    // those of s there (see Shifts above): c is such a string's number
    // plus `shift`.
    uint64_t shift = 0;
    uint64_t n = 0;
    if (best >= LEVEL[j] && best < LEVEL[j] + SHIFT_NEAR) {
      // After a match of the level's length or more: the chain of the L
      // bytes up to the first byte that must agree, but for the strings
      // fewer bytes back than its shift (not in its tables yet), compared
      // here.  (After a longer match, the plain walk: its string lies far
      // fewer steps back than it takes to compare so many.)
      shift = static_cast<uint64_t>(best + 1 - LEVEL[j]);
      for (uint64_t q = g - 1; q >= lo && q + shift >= g; q--) {
        n++;
        const uint8_t* const t = at(q);
        // (A longer string shares its first 8 bytes only past a best of 8.)
        if (t[best] != s[best] || (best >= 8 ? load(t) != s8 : t[0] != s[0])) continue;
        const int m = common(t, s, MATCH_MAX);
        if (m > best) {
          best = m;
          bp = q;
        }
      }
      if (best >= MATCH_MAX) {
        steps += n;
        return {best, static_cast<int>(g - bp)};
      }
      c = bp != 0 ? shifted(j, g, bp, best, shift, n) : head_of(j, at(g + shift));
    }
    // The walk moves to the chain of the shift of its best length every
    // SHIFT_AFTER steps, where that length grew meanwhile.
    // (Both by the steps taken, which a move to another chain adds to
    // several at a time.)
    uint64_t shift_at = n + SHIFT_AFTER;
    uint64_t stuck_at = WALK_LIMIT;
    int shifted_for = best;
    while (c >= lo + shift) {
      if (++n >= shift_at) [[unlikely]] {
        shift_at = n + SHIFT_AFTER;
        if (best > shifted_for && LEVEL[j] <= best) {
          shifted_for = best;
          c = shifted(j, g, bp, best, shift, n);
          if (c < lo + shift) break;
        }
      }
      if (n >= stuck_at) [[unlikely]] {
        stuck_at = UINT64_MAX;
        const Hit hit = stuck();
        if (hit.len >= 0) {
          steps += n;
          return hit;
        }
      }
      const uint8_t* const q = at(c - shift);
      const uint64_t x = load(q) ^ s8;
      // A string that differs from s at the best length's byte cannot do
      // better: the long compare is left out.
      int m;
      if (x != 0)
        m = std::countr_zero(x) >> 3;
      else
        m = best >= 8 && q[best] != s[best] ? best : long_common(q, s);
      const bool better = m > best;
      bp = better ? c - shift : bp;
      best = better ? m : best;
      if (best >= lim) [[unlikely]] {
        if (best >= MATCH_MAX) break;
        int k = j;
        while (k + 1 < LEVELS && LEVEL[k + 1] <= best + 1) k++;
        lim = LEVEL_END[k];
        if (k != j) {
          j = k;
          chain = prev + j * WINDOW;
          shift = 0;
          c = LEVEL[j] <= best ? chain[bp & WINDOW_MASK] : head[h[j]];
          continue;
        }
      }
      c = chain[c & WINDOW_MASK];
    }
    steps += n;
    if (bp == 0) return {0, 0};
    return {best, static_cast<int>(g - bp)};
  }

  // The nearest longest string for the string at g, which starts with a
  // stretch of m bytes of period k, where no string shares more than m
  // bytes and the stretch does not reach back a period: the earlier
  // stretches of that period, newest first, each in a number of steps
  // that grows with the shorter of it and m.  {-1, 0} when no string
  // shares 16 bytes.
  Hit stretches(uint64_t g, uint64_t lo, int k, int m, uint64_t& steps) const {
    const uint8_t* const s = at(g);
    const int top = LEVELS - 1;
    Hit hit{-1, 0};
    uint64_t c = head[slot<TOP>(s)];
    while (c >= lo) {
      steps++;
      const uint8_t* const t = at(c);
      if (load(t) != load(s) || load(t + 8) != load(s + 8)) {  // a hash collision
        c = link(top, c);
        continue;
      }
      // The stretch of c: r bytes from c on, and back from c as far as it
      // takes to reach m bytes.
      const int r = common(t, t + k, MATCH_MAX - k) + k;
      const uint64_t want = r >= m ? 0 : static_cast<uint64_t>(m - r);
      const uint64_t floor = c - std::min(want, c - lo);
      uint64_t x = c;  // bytes [x, c) go on with period k
      while (x > floor) {
        const uint64_t n = std::min<uint64_t>(8, x - floor);
        steps++;
        if (n == 8) {
          const uint64_t d = load(at(x - 8)) ^ load(at(x - 8 + static_cast<uint64_t>(k)));
          if (d != 0) {
            x -= static_cast<uint64_t>(std::countl_zero(d) >> 3);
            break;
          }
          x -= 8;
        } else if (*at(x - 1) == *at(x - 1 + static_cast<uint64_t>(k))) {
          x--;
        } else {
          break;
        }
      }
      const uint64_t q0 = c - (c - x) / static_cast<uint64_t>(k) * static_cast<uint64_t>(k);
      const uint64_t r0 = c - q0 + static_cast<uint64_t>(r);
      if (r0 >= static_cast<uint64_t>(m)) {
        // The newest position of the stretch with m bytes to go.
        const uint64_t q = c - (want + static_cast<uint64_t>(k) - 1) / static_cast<uint64_t>(k) * static_cast<uint64_t>(k);
        return {m, static_cast<int>(g - q)};
      }
      if (static_cast<int>(r0) > hit.len) hit = {static_cast<int>(r0), static_cast<int>(g - q0)};
      c = link(top, q0);  // past the stretch
    }
    return hit;
  }

  // The search of a string that starts with a stretch of a short period,
  // whose chains hold every position of every such stretch (see Periods
  // above).  `first`: the number of the first position whose bytes are
  // held.  {-1, 0} where it does not apply.
  Hit periodic(uint64_t g, uint64_t first, int atleast, uint64_t& steps) const {
    const uint8_t* const s = at(g);
    // The shortest period k whose stretch goes on PERIODIC_MIN bytes
    // past its first period; m = the stretch's length, at most 256.
    int k = 0, e = 0;
    for (int d = 1; d <= PERIOD_MAX; d++) {
      if (load(s) != load(s + d)) continue;
      e = common(s, s + d, MATCH_MAX - d);
      if (e >= PERIODIC_MIN) {
        k = d;
        break;
      }
    }
    steps += PERIOD_MAX;
    if (k == 0) return {-1, 0};
    const int m = e + k;
    const uint64_t lo = std::max(g - (WINDOW - 1), first);
    // The position one period back, if its stretch goes back that far:
    // the nearest string sharing m bytes.
    const bool back = g - lo >= static_cast<uint64_t>(k) && common(at(g - k), s, MATCH_MAX) == m;
    Hit hit{-1, 0};
    if (m < MATCH_MAX) {
      // A longer match needs the stretch to end where this one ends, with
      // the same bytes after it: its string L - 1 bytes before that end
      // shares L bytes with this one's (L the highest level that fits), so
      // it is in that chain.
      int j = LEVELS - 1;
      while (LEVEL[j] > m + 1) j--;
      if (LEVEL[j] < k) return {-1, 0};
      const int shift = m + 1 - LEVEL[j];
      int best = m;
      uint64_t bp = 0;
      uint64_t sh = static_cast<uint64_t>(shift);
      uint64_t c = head_of(j, s + shift);
      while (c >= lo + sh) {
        steps++;
        const uint64_t q = c - sh;
        const uint8_t* const t = at(q);
        // Only a string sharing more than `best` bytes counts.
        if (t[best] != s[best] || load(t) != load(s)) {
          c = link(j, c);
          continue;
        }
        const int len = common(t, s, MATCH_MAX);
        if (len > best) {
          best = len;
          bp = q;
          if (len >= MATCH_MAX) break;
          // The chain of a later shift holds fewer, while its bytes
          // still hold the stretch's end (further on they may lie in
          // another stretch, whose chain holds all of it).
          if (len < m + LEVEL[j]) {
            uint64_t later;
            const uint64_t next = shifted(j, g, q, len, later, steps);
            if (later > sh) {
              sh = later;
              c = next;
              continue;
            }
          }
        }
        c = link(j, c);
      }
      if (bp != 0) hit = {best, static_cast<int>(g - bp)};
    }
    if (hit.len < 0) hit = back ? Hit{m, k} : m >= LEVEL[LEVELS - 1] ? stretches(g, lo, k, m, steps) : Hit{-1, 0};
    if (hit.len < 0) return hit;
    return hit.len > atleast ? hit : Hit{0, 0};
  }
};

// The tables as a chunk's search inserts into them: the pointers and the
// count of `Chains`, held apart while the search stores its results (any
// byte stored could otherwise change them, as far as the compiler knows,
// and would have them read back).
struct Inserts {
  uint32_t* head;
  uint32_t* prev;
  uint64_t inserted;  // as Chains::inserted
};

// Inserts position g, with the hashes `h` of its string.
inline void insert(Inserts& t, uint64_t g, const uint32_t* h) {
  const int i = static_cast<int>(g & WINDOW_MASK);
  for (int j = 0; j < LEVELS; j++) {
    t.prev[j * WINDOW + i] = t.head[h[j]];
    t.head[h[j]] = static_cast<uint32_t>(g);
  }
}

inline void insert_to(Inserts& t, const Walk& w, uint64_t to) {
  for (uint64_t g = t.inserted; g < to; g++) {
    uint32_t h[LEVELS];
    hashes(w.at(g), h);
    insert(t, g, h);
  }
  t.inserted = std::max(t.inserted, to);
}

// Moves every number down by a multiple of 8192 (the links' slots stay),
// dropping the entries that have left the window.
void renumber(Chains& ch) {
  const uint64_t shift = (ch.inserted - FIRST) & ~static_cast<uint64_t>(WINDOW_MASK);
  for (int i = 0; i < HEADS; i++) ch.head[i] = ch.head[i] > shift ? static_cast<uint32_t>(ch.head[i] - shift) : 0;
  for (int i = 0; i < LEVELS * WINDOW; i++) ch.prev[i] = ch.prev[i] > shift ? static_cast<uint32_t>(ch.prev[i] - shift) : 0;
  ch.base -= shift;  // modulo 2^64: only base + position is ever used
  ch.inserted -= shift;
}

}  // namespace

void chains_clear(Chains& ch, ChainTables& t) {
  ch.head = t.head;
  ch.prev = t.prev;
  std::memset(t.head, 0, sizeof t.head);  // the links are read only where written
  ch.inserted = FIRST;
}

void chains_resume(Chains& ch, uint64_t from) {
  ch.base = ch.inserted + WINDOW - from;  // modulo 2^64, as after renumbering
  ch.inserted += WINDOW;
}

void chains_start_member(Chains& ch) {
  ch.base = ch.inserted + WINDOW;
  ch.inserted = ch.base;
  ch.at = ParseState{};
}

namespace {

// The parse through the chunk's positions from where `at` stands, with
// `find(p, atleast)` giving the result at p, and at p only a length longer
// than `atleast` if there is one (0 otherwise); `keep(p, how, len, dist)`
// records a result the parse will read, `how` saying how it reads it (as in
// MatchChunk::reads); it goes on while `more(p, how)`.
template <typename Find, typename Keep, typename More>
void parse(ParseState& at, const MatchChunk& c, Find find, Keep keep, More more) {
  // Lengths are clamped to the input left; where the input goes on past
  // the chunk's look-ahead no clamp matters.
  const uint64_t input_end = input_ends_in(c) ? c.in_end : UINT64_MAX;
  uint64_t p = at.next;
  int lastlen = at.lastlen;
  bool after = at.after;
  while (p < c.end) {
    const bool may_displace = after && lastlen >= MATCH_MIN;
    const auto how = static_cast<uint8_t>(may_displace ? lastlen - 1 : 1);
    if (!more(p, how)) break;
    const Hit hit = find(p, may_displace ? lastlen : MATCH_MIN - 1);
    int len = hit.len != 0 ? hit.len : 1;
    if (input_end - p < static_cast<uint64_t>(len)) len = static_cast<int>(input_end - p);
    if (may_displace && len <= lastlen) {  // the match at p - 1 stands
      keep(p, how, 0, 0);
      p += static_cast<uint64_t>(lastlen - 1);
      after = false;
      continue;
    }
    keep(p, how, hit.len, hit.dist);
    lastlen = len;
    after = true;
    p++;
  }
  at = ParseState{p, lastlen, after};
}

// chains_search, recording the guessed parse's reads in `record` (when not
// null), stopping where the parse meets the reads of `meet` (when not
// null), in `met`.
// PLAIN (chains_search, all a single processor runs): neither records
// nor meets, compiled apart so that its parse tests neither.
template <bool PLAIN>
bool search(Chains& ch, MatchChunk& c, bool poison, uint64_t slow, uint8_t* record, const MatchChunk* meet, bool& met) {
  met = false;
  const auto n = static_cast<size_t>(c.end - c.begin);
  if (poison) {
    std::memset(c.len1, MATCH_MAX - 1, n);
    for (size_t i = 0; i < n; i++) c.dist[i] = 1;
  }
  // Past the end of the input every byte reads as zero.
  if (input_ends_in(c))
    std::memset(c.bytes + (c.in_end - c.in_begin), 0, static_cast<size_t>(c.end + MATCH_LOOKAHEAD - c.in_end));
  if (ch.inserted >= RENUMBER_AT) renumber(ch);
  const Walk w{ch.head, ch.prev, c.bytes, ch.base + c.in_begin};
  uint64_t steps = 0;
  const uint64_t from = ch.at.next;
  // What the parse uses at every step, held here (see Inserts).
  Inserts t{ch.head, ch.prev, ch.inserted};
  const uint64_t base = ch.base;
  const uint64_t begin = c.begin;
  uint8_t* const len1 = c.len1;
  uint16_t* const dists = c.dist;
  parse(
      ch.at, c,
      [&](uint64_t p, int atleast) {
        const uint64_t g = base + p;
        insert_to(t, w, g);
        uint32_t h[LEVELS];
        hashes(w.at(g), h);
        const Hit hit = w.search(g, h, atleast, steps, [&] { return w.periodic(g, w.off, atleast, steps); });
        insert(t, g, h);  // the next search is further on
        t.inserted = g + 1;
        return hit;
      },
      [&](uint64_t p, uint8_t how, int len, int dist) {
        if (p < begin) return;  // a guess's run-up in the history
        const auto i = static_cast<size_t>(p - begin);
        len1[i] = static_cast<uint8_t>(len != 0 ? len - 1 : 0);
        dists[i] = static_cast<uint16_t>(dist);
        if (!PLAIN && record != nullptr && i < GUESS_MARKS) record[i] = how;
      },
      [&](uint64_t p, uint8_t how) {
        if (!PLAIN && meet != nullptr && p - meet->begin < GUESS_MARKS && meet->reads[p - meet->begin] == how) {
          met = true;
          return false;
        }
        return steps <= SLOW_ALLOWANCE + slow * (p - from);
      });
  ch.inserted = t.inserted;
  return !met && ch.at.next >= c.end;
}

}  // namespace

bool chains_search(Chains& ch, MatchChunk& c, bool poison, uint64_t slow) {
  bool met;
  return search<true>(ch, c, poison, slow, nullptr, nullptr, met);
}

bool chains_guess(Chains& ch, MatchChunk& c, bool poison, uint64_t slow) {
  std::memset(c.reads, 0, GUESS_MARKS);
  bool met;
  return search<false>(ch, c, poison, slow, c.reads, nullptr, met);
}

bool chains_meet(Chains& ch, MatchChunk& c, const MatchChunk& guessed, bool poison, uint64_t slow, bool& met) {
  return search<false>(ch, c, poison, slow, nullptr, &guessed, met);
}

void chains_follow(ParseState& at, const MatchChunk& c) {
  parse(
      at, c,
      [&](uint64_t p, int) {
        const auto i = static_cast<size_t>(p - c.begin);
        return Hit{c.len1[i] + 1, c.dist[i]};
      },
      [](uint64_t, uint8_t, int, int) {}, [](uint64_t, uint8_t) { return true; });
}
