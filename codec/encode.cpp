// The "-lh5-" match finder: a sliding dictionary kept as a trie, and the
// lazy choice between literals and matches.
//
// Window.  `text` holds two 8192-byte halves and 256 bytes of look-ahead.
// Input goes in at index 8192 and the current position `pos` runs through
// the upper half; when it reaches 16384 the upper half and the look-ahead
// move down by 8192 and the next 8192 bytes are read behind them.  So every
// position has its 256 following bytes in the buffer, and the last 8192
// positions are always present, half of them perhaps in the lower half.
// After every read the bytes past the input are zeroed, so whatever the
// comparisons run into past the end is the same for a given file, whatever
// was compressed before it.
//
// Trie.  Each of the last 8192 positions is a leaf holding the (up to)
// 256-byte string that starts there; a path from a root (one per first
// byte) spells a string, and internal nodes sit where strings part, with
// `level` the length of their common prefix.  Edges are not stored: an
// internal node remembers the most recent position below it, and the edge
// into a node is compared directly in `text` from there.  The children of
// a node under a byte hang in a chain hashed by (node, byte); chains may be
// shared, and the `parent` link tells whose child a member is.
//
// Node numbers share one space: 1-8191 internal nodes (a free list),
// 8192 + c the root of byte c, 8192-16383 the leaves (position p has leaf
// p, or p + 8192 in the lower half), 16384 and up the chain heads.  Roots
// and leaves overlap in number but never in the arrays they use.
//
// Inserting a position walks down from its root, comparing whole edges,
// and stamps every node it passes with the new position, so a node's
// `position` is always the nearest candidate: of all earlier strings that
// share the longest prefix, the closest one is reported.  Where the walk
// leaves an edge a node is split; where the full 256 bytes match, the new
// leaf takes the old one's place and leaves a forwarding link behind.
// After a match of length L the next position shares at least L - 1 bytes
// with the string after the match, so insertion there starts just above
// that depth instead of at the root (the head start); together with whole
// edge comparisons this keeps the cost of a match in proportion to its
// length.  Before a position is reused, the leaf 8192 positions back is
// removed, and an internal node left with one child is spliced out.
//
// Parsing is one-step lazy: the match found at a position is used unless
// the next position has a longer one; matches shorter than 3 are never
// used, and every match is clamped to the input left.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "codec/encode.h"
#include "codec/encode_internal.h"
#include "codec/io.h"
#include "host/host.h"

void (*encode_token_observer)(unsigned c, unsigned p) = nullptr;

namespace {

constexpr int DICSIZ = WINDOW_SIZE;                       // 8192
constexpr int TEXT_SIZE = 2 * DICSIZ + MATCH_MAX;         // 16640
constexpr int ROOT_BASE = DICSIZ;                         // root of byte c: ROOT_BASE + c
constexpr int LEAF_END = 2 * DICSIZ;                      // leaves 8192 .. 16383
constexpr int HASH_BASE = 2 * DICSIZ;                     // chain heads from 16384
constexpr int HASH_STRIDE = 16;                           // chain of (q, c): q + 16c + 16384
constexpr int NODE_BYTES = DICSIZ + 256;                  // level, childcount: internal nodes and roots
constexpr int NEXT_SIZE = HASH_BASE + (ROOT_BASE + 255) + HASH_STRIDE * 255 + 1;  // 28912
constexpr int READ_FIRST = DICSIZ + MATCH_MAX;            // first read: 8448 bytes
constexpr int MOVE_SIZE = DICSIZ + MATCH_MAX;             // bytes kept at a refill
constexpr int THRESHOLD = MATCH_MIN;
constexpr int MATCH_BIAS = 256 - MATCH_MIN;               // c symbol = length + 253
constexpr size_t ARRAY_BYTES = TEXT_SIZE + 2 * NODE_BYTES + sizeof(int16_t) * (DICSIZ + 2 * LEAF_END + NEXT_SIZE);
static_assert(NEXT_SIZE == 28912);
static_assert(ARRAY_BYTES == 173280, "the dictionary takes 173,280 bytes");
static_assert(NEXT_SIZE - 1 <= INT16_MAX, "chain heads fit the 16-bit links");
static_assert(MATCH_BIAS + MATCH_MAX == C_SYMBOLS - 1);

struct MatchFinder {
  uint8_t* text = nullptr;
  uint8_t* level = nullptr;
  uint8_t* childcount = nullptr;
  int16_t* position = nullptr;
  int16_t* parent = nullptr;
  int16_t* prev = nullptr;
  int16_t* next = nullptr;
  int pos = 0;
  int avail = 0;
  int remainder = 0;
  int matchlen = 0;
  int matchpos = 0;
};
MatchFinder mf;

template <typename T>
T* allocate(size_t count) {
  void* p = std::calloc(count, sizeof(T));
  if (p == nullptr) error("Out of memory.");
  return static_cast<T*>(p);
}

void allocate_memory() {
  if (mf.next != nullptr) return;
  mf.text = allocate<uint8_t>(TEXT_SIZE);
  mf.level = allocate<uint8_t>(NODE_BYTES);
  mf.childcount = allocate<uint8_t>(NODE_BYTES);
  mf.position = allocate<int16_t>(DICSIZ);
  mf.parent = allocate<int16_t>(LEAF_END);
  mf.prev = allocate<int16_t>(LEAF_END);
  mf.next = allocate<int16_t>(NEXT_SIZE);
}

void init_slide() {
  for (int i = ROOT_BASE; i < NODE_BYTES; i++) mf.level[i] = 1;
  for (int i = DICSIZ; i < LEAF_END; i++) mf.parent[i] = 0;
  mf.avail = 1;
  for (int i = 1; i < DICSIZ - 1; i++) mf.next[i] = static_cast<int16_t>(i + 1);
  mf.next[DICSIZ - 1] = 0;
  for (int i = HASH_BASE; i < NEXT_SIZE; i++) mf.next[i] = 0;
}

inline int hash(int q, int c) { return q + HASH_STRIDE * c + HASH_BASE; }

// The child of q whose edge begins with c, or 0.
inline int child(int q, int c) {
  int16_t* const parent = mf.parent;
  const int16_t* const next = mf.next;
  int r = next[hash(q, c)];
  parent[0] = static_cast<int16_t>(q);  // stops the walk at the chain's end
  while (parent[r] != q) r = next[r];
  return r;
}

inline void makechild(int q, int c, int r) {
  int16_t* const next = mf.next;
  int16_t* const prev = mf.prev;
  const int h = hash(q, c);
  const int t = next[h];
  next[h] = static_cast<int16_t>(r);
  next[r] = static_cast<int16_t>(t);
  prev[t] = static_cast<int16_t>(r);
  prev[r] = static_cast<int16_t>(h);
  mf.parent[r] = static_cast<int16_t>(q);
  mf.childcount[q]++;
}

// The walk left the edge into `old` after matchlen bytes.
void split(int old) {
  int16_t* const next = mf.next;
  int16_t* const prev = mf.prev;
  const int nw = mf.avail;
  mf.avail = next[nw];
  mf.childcount[nw] = 0;
  int t = prev[old];
  prev[nw] = static_cast<int16_t>(t);
  next[t] = static_cast<int16_t>(nw);
  t = next[old];
  next[nw] = static_cast<int16_t>(t);
  prev[t] = static_cast<int16_t>(nw);
  mf.parent[nw] = mf.parent[old];
  mf.level[nw] = static_cast<uint8_t>(mf.matchlen);
  mf.position[nw] = static_cast<int16_t>(mf.pos);
  makechild(nw, mf.text[mf.matchpos + mf.matchlen], old);
  makechild(nw, mf.text[mf.pos + mf.matchlen], mf.pos);
}

// Index of the first byte where a and b differ, from `from` up to `limit`.
inline int common_length(const uint8_t* a, const uint8_t* b, int from, int limit) {
  int m = from;
  if constexpr (std::endian::native == std::endian::little) {
    while (m + 8 <= limit) {
      uint64_t x, y;
      std::memcpy(&x, a + m, 8);
      std::memcpy(&y, b + m, 8);
      if (x != y) return m + (std::countr_zero(x ^ y) >> 3);
      m += 8;
    }
  }
  while (m < limit && a[m] == b[m]) m++;
  return m;
}

void insert_node() {
  const uint8_t* const text = mf.text;
  int16_t* const parent = mf.parent;
  int16_t* const position = mf.position;
  const int pos = mf.pos;
  int q, r;
  if (mf.matchlen >= 4) {
    // Head start: the string here shares matchlen - 1 bytes with the one
    // after the previous match, so enter the trie just above that depth.
    const int known = --mf.matchlen;
    r = (mf.matchpos + 1) | DICSIZ;
    while ((q = parent[r]) == 0) r = mf.next[r];  // follow replaced leaves
    while (mf.level[q] >= known) {
      r = q;
      q = parent[q];
    }
    for (int t = q; t < DICSIZ; t = parent[t]) position[t] = static_cast<int16_t>(pos);
  } else {
    q = text[pos] + ROOT_BASE;
    const int c = text[pos + 1];
    if ((r = child(q, c)) == 0) {
      makechild(q, c, pos);
      mf.matchlen = 1;
      return;
    }
    mf.matchlen = 2;
  }
  for (;;) {
    int limit, matchpos;
    if (r >= DICSIZ) {
      limit = MATCH_MAX;
      matchpos = r;
    } else {
      limit = mf.level[r];
      matchpos = position[r];
    }
    if (matchpos >= pos) matchpos -= DICSIZ;
    mf.matchpos = matchpos;
    const int m = common_length(text + pos, text + matchpos, mf.matchlen, limit);
    mf.matchlen = m;
    if (m < limit) {
      split(r);
      return;
    }
    if (m >= MATCH_MAX) break;
    position[r] = static_cast<int16_t>(pos);
    q = r;
    const int c = text[pos + m];
    if ((r = child(q, c)) == 0) {
      makechild(q, c, pos);
      return;
    }
    mf.matchlen = m + 1;
  }
  // All 256 bytes match: the new leaf replaces leaf r and forwards from it.
  int16_t* const next = mf.next;
  int16_t* const prev = mf.prev;
  int t = prev[r];
  prev[pos] = static_cast<int16_t>(t);
  next[t] = static_cast<int16_t>(pos);
  t = next[r];
  next[pos] = static_cast<int16_t>(t);
  prev[t] = static_cast<int16_t>(pos);
  parent[pos] = static_cast<int16_t>(q);
  parent[r] = 0;
  next[r] = static_cast<int16_t>(pos);
}

// Removes the leaf of the position 8192 back, which `pos` is about to reuse.
void delete_node() {
  int16_t* const parent = mf.parent;
  int16_t* const next = mf.next;
  int16_t* const prev = mf.prev;
  const int pos = mf.pos;
  if (parent[pos] == 0) return;
  int r = prev[pos];
  int s = next[pos];
  next[r] = static_cast<int16_t>(s);
  prev[s] = static_cast<int16_t>(r);
  r = parent[pos];
  parent[pos] = 0;
  if (r >= DICSIZ || --mf.childcount[r] > 1) return;
  int t = mf.position[r];
  if (t >= pos) t -= DICSIZ;
  s = child(r, mf.text[t + mf.level[r]]);
  t = prev[s];
  int u = next[s];
  next[t] = static_cast<int16_t>(u);
  prev[u] = static_cast<int16_t>(t);
  t = prev[r];
  next[t] = static_cast<int16_t>(s);
  prev[s] = static_cast<int16_t>(t);
  t = next[r];
  prev[t] = static_cast<int16_t>(s);
  next[s] = static_cast<int16_t>(t);
  parent[s] = parent[r];
  parent[r] = 0;
  next[r] = static_cast<int16_t>(mf.avail);
  mf.avail = r;
}

// Reads into text[at ..] and zeroes what the read left of the buffer.
int fill_text(int at, int n) {
  const int got = fread_crc(mf.text + at, n, infile);
  std::memset(mf.text + at + got, 0, static_cast<size_t>(TEXT_SIZE - at - got));
  return got;
}

void get_next_match() {
  mf.remainder--;
  if (++mf.pos == 2 * DICSIZ) {
    std::memmove(mf.text, mf.text + DICSIZ, MOVE_SIZE);
    mf.remainder += fill_text(MOVE_SIZE, DICSIZ);
    mf.pos = DICSIZ;
    host::progress('.');
  }
  delete_node();
  insert_node();
}

inline void clamp_match() {
  if (mf.matchlen > mf.remainder) mf.matchlen = mf.remainder;
}

inline void emit(unsigned c, unsigned p) {
  if (encode_token_observer != nullptr) encode_token_observer(c, p);
  output(c, p);
}

}  // namespace

void encode() {
  allocate_memory();
  init_slide();
  huf_encode_start();
  mf.remainder = fill_text(DICSIZ, READ_FIRST);
  host::progress('.');
  mf.matchlen = 0;
  mf.pos = DICSIZ;
  insert_node();
  clamp_match();
  while (mf.remainder > 0 && !unpackable) {
    int lastmatchlen = mf.matchlen;
    const int lastmatchpos = mf.matchpos;
    get_next_match();
    clamp_match();
    if (mf.matchlen > lastmatchlen || lastmatchlen < THRESHOLD) {
      emit(mf.text[mf.pos - 1], 0);
    } else {
      emit(static_cast<unsigned>(lastmatchlen + MATCH_BIAS),
           static_cast<unsigned>(mf.pos - lastmatchpos - 2) & (DICSIZ - 1));
      while (--lastmatchlen > 0) get_next_match();
      clamp_match();
    }
  }
  huf_encode_end();
}
