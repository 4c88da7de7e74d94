// The "-lh5-" match finder: a sliding dictionary kept as a trie, and the
// search of the decision positions by hash chains (match_chains.cpp).
//
// Two searches.  The trie gives the result of every position of a chunk,
// so it serves any chunk, including one that a thread searches afresh from
// its history in the middle of a member, where nobody knows yet which
// positions the encoder's parse will read.  The chains serve a member's own
// context searching its chunks in order from the first: that context runs
// the parse itself and searches only the positions it reads, about two in
// five, and after a match only for a longer one; there the chains take
// about half the trie's time on typical files.  So find_decisions takes the
// chains for the first chunk of a member, and for a chunk that goes
// straight on from the one the same context searched so; a chunk that the
// encoder settles (may_guess) is searched with the chains from a guessed
// parse (see match_chains.cpp), and any other chunk goes to the trie.  On one processor every chunk is of the first kind; on
// many, small files are (each is searched by its own thread), and of a
// large file the first chunk and those its own context takes in turn.
// Where the chains grow long (many strings sharing long prefixes, other than
// stretches of a short period, which they search by their ends) the trie
// takes over, from the position where the chains stopped (afresh from its
// history) and for the next chunks, or the next members when the chains
// were slow from a member's first positions on, and the parse is followed
// through its results; both are exact, so the results read are the same.
// The trie's cost has no such bound of its own: an insertion passes every
// node on its string's path (walking up to its head start and stamping),
// one for each length of prefix the string shares with earlier ones, so
// where strings share prefixes of many lengths (stretches of a period the
// chains do not know, prefixes of one text of every length) it passes up
// to 256 a position.  So the trie counts those nodes too, from its first
// insertion (over the history as well), and where they exceed DEEP_STEPS a
// position (after DEEP_ALLOWANCE) it stops, and the chains take the rest
// of the chunk from where the parse stands, to its end, and the next
// chunks; a chunk searched afresh with the trie for a guessed parse gives
// way to the chains from the guess in the same way.  Each search thus costs
// at most a small constant a position before it gives way: the chains 12
// strings (after 2048), the trie 16 nodes (after 8192), then the chains
// finish the chunk unbounded.  That last stretch is where both were slow,
// which takes strings that share long prefixes of many lengths (for the
// trie) with most of the window (for the chains); the long matches there
// leave the chains few positions to search.
// A context holds one of the two at a time, in the same block of memory:
// going on with a chunk needs the one that searched the chunk before, and
// the other starts afresh.
//
// Window.  `text` holds two 8192-byte halves and 256 bytes of look-ahead.
// Bytes go in at index 8192 and the current position `pos` runs through
// the upper half; when it reaches 16384 the upper half and the look-ahead
// move down by 8192 and the next 8192 bytes are copied in behind them.  So
// every position has its 256 following bytes in the buffer, and the last
// 8192 positions are always present, half of them perhaps in the lower
// half.  The bytes come from the chunk being searched; what the chunk does
// not hold reads as zero, which past the end of the input is what every
// comparison must see, and before it is never reached from the chunk's
// positions.  A context going on with the next chunk first copies in the
// real bytes where it had zeros.
//
// Trie.  Each of the last 8192 positions is a leaf holding the (up to)
// 256-byte string that starts there; a path from a root (one per first
// byte) spells a string, and internal nodes sit where strings part, with
// `level` the length of their common prefix.  Edges are not stored: an
// internal node remembers the most recent position below it, and the edge
// into a node is compared directly in `text` from there.  A root has at
// most one child under each second byte, so the children of the roots sit
// in a direct table indexed by a string's first two bytes (`roots`); they
// use no chain links, and the table slot of one is found again from the
// bytes of any string below it.  The children of an internal node under a
// byte hang in a chain hashed by (node, byte); chains may be shared, and
// the `parent` link tells whose child a member is.
//
// Node numbers share one space: 1-8191 internal nodes (a free list),
// 8192 + c the root of byte c, 8192-16383 the leaves (position p has leaf
// p, or p + 8192 in the lower half), and chain head h is named ~h (the
// negative numbers), so a prev link tells a head from a node.  Roots
// and leaves overlap in number but never in the arrays they use.
//
// Inserting a position walks down from its root, comparing whole edges,
// and stamps every node it passes with the new position, so a node's
// `position` is the nearest candidate whenever it is read: of all earlier
// strings that share the longest prefix, the closest one is reported.  (In
// a run of one byte value the upper nodes are stamped by the insertion
// that ends the run, not at every byte; none of them is read meanwhile.)  Where the walk
// leaves an edge a node is split; where the full 256 bytes match, the new
// leaf takes the old one's place and leaves a forwarding link behind.
// After a match of length L the next position shares at least L - 1 bytes
// with the string after the match, so insertion there starts just above
// that depth instead of at the root (the head start); together with whole
// edge comparisons this keeps the cost of a match in proportion to its
// length.  Before a position is reused, the leaf 8192 positions back is
// removed, and an internal node left with one child is spliced out.
//
// Layout, chosen for the cache: what a walk reads about a node lies in one
// 8-byte record (parent, chain links, position), and what only internal
// nodes and roots have in a 4-byte one (level, child count, and the XOR of
// the children's numbers; a root needs only its level).  That XOR names
// the last child directly when a node is left with one, so removing a node
// needs no search.  Records of 12 or 16 bytes holding both were slower (the
// walks are bound by the cache), and so were a separate array of parents
// and levels for the walks up and a leaf's record holding its parent's
// level.  The hot loop works on a local copy of the finder whose address
// is never taken (the window's slide is compiled into it), so the whole
// state stays in registers.
//
// A binary tree of the window's strings gives the same results and needs
// no stamping: each new position becomes the root of the tree of its first
// bytes and the old tree is split around it, so the tree is ordered by
// string and, from the root down, by position, and the split walk meets the
// nearest string of every length the new one shares, newest first (two
// 16-bit links a position, plus the roots).  It was slower all the same.
// On the mixed files it was measured on, the walk meets 5.4 nodes a
// position, and which way it turns at each the processor cannot foresee,
// while the trie's head start skips what the last match already told.
// With branches, adding took 1.56 times as long as with the trie; with the
// trees split by a hash of three bytes (a table of the newest position of
// each first two bytes answering for matches of two), a step without
// branches and the walks of two positions interleaved, still 1.14 times.
// Either is worst where many strings share long prefixes at every length,
// as in 200-byte runs of one value between 4-byte counters: there the trie
// stamps ancestors a run deep and searches at a sixth of its usual speed,
// and the trees meet as many nodes and are slower than that by two to four
// times.
#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/match_chains.h"
#include "codec/match_finder.h"

namespace {

constexpr int DICSIZ = WINDOW_SIZE;                       // 8192
constexpr int TEXT_SIZE = 2 * DICSIZ + MATCH_MAX;         // 16640
constexpr int ROOT_BASE = DICSIZ;                         // root of byte c: ROOT_BASE + c
constexpr int LEAF_END = 2 * DICSIZ;                      // leaves 8192 .. 16383
constexpr int NODE_BYTES = DICSIZ + 256;                  // internal nodes and roots
constexpr int HEADS = 32768;                              // about two per internal node: short chains
constexpr int PAIRS = 256 * 256;                          // the children of the roots, by their two bytes
constexpr int MOVE_SIZE = DICSIZ + MATCH_MAX;             // bytes kept at a slide
static_assert(-HEADS >= INT16_MIN, "chain heads fit the 16-bit links");
static_assert(MATCH_HISTORY < static_cast<uint64_t>(DICSIZ) && CHUNK_MAX >= static_cast<size_t>(DICSIZ),
              "a chunk's history lies within the chunk before it");

// Everything a walk touches about one node, in one place.
struct Node {
  int16_t parent;    // 0: not in the trie
  int16_t next;      // next in the chain; free list; forwarding link of a replaced leaf
  int16_t prev;      // link of the predecessor: a node, or ~head
  int16_t position;  // internal nodes: the most recent position below
};
struct Inner {       // internal nodes and roots
  uint8_t level;
  uint8_t childcount;
  uint16_t childxor; // XOR of the children's numbers: the last child when one is left
};
static_assert(sizeof(Node) == 8 && sizeof(Inner) == 4);

// The slot of the root child whose strings start with s[0], s[1].
inline int pair(const uint8_t* s) { return s[0] << 8 | s[1]; }

// The byte is spread over all the head bits, so that the children of
// nodes with nearby numbers fall into different chains.
inline int hash(int q, int c) { return (q ^ (c * 0x2D9)) & (HEADS - 1); }

struct Finder {
  uint8_t* text;
  Node* node;
  int16_t* head;
  int16_t* roots;  // the child of each root under each byte: PAIRS slots, 0 for none
  Inner* inner;
  int pos;
  int avail;       // the free list of internal nodes; 0 when it is empty
  int unused;      // internal nodes from here up were never used in this member
  int matchlen;
  int matchpos;
  uint64_t base;     // the member's byte at text[0] (text[i] is byte base + i)
  uint64_t valid_to; // the window holds the real bytes up to here, zeros after
  uint64_t steps;    // nodes the walks up have passed (to the head start, and stamping)

  // The trie starts empty.  Leaves are marked as not in the trie, so that
  // removing the leaf ahead needs no test for the first pass; internal
  // nodes are not cleared: they are handed out in order until the first
  // one is freed.
  void init_slide() {
    for (int i = ROOT_BASE; i < NODE_BYTES; i++) inner[i].level = 1;
    for (int i = DICSIZ; i < LEAF_END; i++) node[i].parent = 0;
    avail = 0;
    unused = 1;
    std::memset(head, 0, sizeof(int16_t) * HEADS);
    std::memset(roots, 0, sizeof(int16_t) * PAIRS);
  }

  // The next field a prev link names.
  int16_t& link(int l) {
    // Without a branch: chain heads and nodes are equally likely here.
    const uintptr_t in_heads = reinterpret_cast<uintptr_t>(head) + 2 * static_cast<uintptr_t>(~l);
    const uintptr_t in_nodes = reinterpret_cast<uintptr_t>(node) + sizeof(Node) * static_cast<uintptr_t>(l) + offsetof(Node, next);
    const uintptr_t mask = -static_cast<uintptr_t>(l < 0);
    return *reinterpret_cast<int16_t*>(in_nodes ^ ((in_heads ^ in_nodes) & mask));
  }

  int child(int q, int c) {
    int r = head[hash(q, c)];
    node[0].parent = static_cast<int16_t>(q);  // stops the walk at the chain's end
    while (node[r].parent != q) r = node[r].next;
    return r;
  }

  void makechild(int q, int c, int r) {
    const int h = hash(q, c);
    const int t = head[h];
    head[h] = static_cast<int16_t>(r);
    node[r].next = static_cast<int16_t>(t);
    node[t].prev = static_cast<int16_t>(r);
    node[r].prev = static_cast<int16_t>(~h);
    node[r].parent = static_cast<int16_t>(q);
    inner[q].childcount++;
    inner[q].childxor ^= static_cast<uint16_t>(r);
  }

  // `nw` takes the place of `old` under old's parent, whose strings start
  // at `s` when that parent is a root.
  void replace(int old, int nw, const uint8_t* s) {
    const int p = node[old].parent;
    node[nw].parent = static_cast<int16_t>(p);
    if (p >= DICSIZ) {
      roots[pair(s)] = static_cast<int16_t>(nw);
      return;
    }
    int t = node[old].prev;
    node[nw].prev = static_cast<int16_t>(t);
    link(t) = static_cast<int16_t>(nw);
    t = node[old].next;
    node[nw].next = static_cast<int16_t>(t);
    node[t].prev = static_cast<int16_t>(nw);
    inner[p].childxor ^= static_cast<uint16_t>(old ^ nw);
  }

  // The walk left the edge into `old` after matchlen bytes.
  void split(int old) {
    int nw;
    if (avail != 0) {
      nw = avail;
      avail = node[nw].next;
    } else {
      nw = unused++;
    }
    inner[nw].childcount = 0;
    inner[nw].childxor = 0;
    replace(old, nw, text + pos);
    inner[nw].level = static_cast<uint8_t>(matchlen);
    node[nw].position = static_cast<int16_t>(pos);
    makechild(nw, text[matchpos + matchlen], old);
    makechild(nw, text[pos + matchlen], pos);
  }

  static int common_length(const uint8_t* a, const uint8_t* b, int from, int limit) {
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

  // The insertion is done but for `above` and the nodes over it, which get
  // the new position.
  void stamp_from(int above) {
    for (int t = above; t < DICSIZ; t = node[t].parent) {
      node[t].position = static_cast<int16_t>(pos);
      steps++;
    }
  }

  [[gnu::always_inline]] void insert_node() {
    int q, r;
    int above = ROOT_BASE;  // where the stamping is left to do: none for a walk from the root
    if (matchlen >= 4) {
      const int known = --matchlen;
      r = (matchpos + 1) | DICSIZ;
      while ((q = node[r].parent) == 0) r = node[r].next;  // follow replaced leaves
      // One walk up to the root: nodes at least `known` deep are passed
      // over (the last of them is r), the others get the new position.
      while (inner[q].level >= known) {
        steps++;
        r = q;
        q = node[q].parent;
      }
      above = q;  // stamped at the end (or not: see there)
    } else {
      int16_t& slot = roots[pair(text + pos)];
      if ((r = slot) == 0) {
        slot = static_cast<int16_t>(pos);
        node[pos].parent = static_cast<int16_t>(text[pos] + ROOT_BASE);
        matchlen = 1;
        return;
      }
      matchlen = 2;
    }
    for (;;) {
      int limit, mp;
      if (r >= DICSIZ) {
        limit = MATCH_MAX;
        mp = r;
      } else {
        limit = inner[r].level;
        mp = node[r].position;
      }
      if (mp >= pos) mp -= DICSIZ;
      matchpos = mp;
      const int m = common_length(text + pos, text + mp, matchlen, limit);
      matchlen = m;
      if (m < limit) {
        split(r);
        stamp_from(above);
        return;
      }
      if (m >= MATCH_MAX) break;
      node[r].position = static_cast<int16_t>(pos);
      q = r;
      const int c = text[pos + m];
      if ((r = child(q, c)) == 0) {
        makechild(q, c, pos);
        stamp_from(above);
        return;
      }
      matchlen = m + 1;
    }
    // All 256 bytes match: the new leaf replaces leaf r and forwards from it.
    replace(r, pos, text + pos);
    node[r].parent = 0;
    node[r].next = static_cast<int16_t>(pos);
    // Where r is the leaf of the position before (in a run of one byte),
    // `above` and the nodes over it are left as they are.  The next
    // insertion starts from this leaf 255 deep (all 256 bytes matched), so
    // it reads none of them, and it walks up through exactly these nodes:
    // it stamps them itself unless it skips them again the same way.
    if (r != (((pos - 1) & (DICSIZ - 1)) | DICSIZ)) stamp_from(above);
  }

  [[gnu::always_inline]] void delete_node() {
    int r = node[pos].parent;
    if (r == 0) return;
    node[pos].parent = 0;
    const uint8_t* const old = text + pos - DICSIZ;  // the string of the leaf that goes
    if (r >= DICSIZ) {
      roots[pair(old)] = 0;
      return;
    }
    int s = node[pos].prev;
    const int n = node[pos].next;
    link(s) = static_cast<int16_t>(n);
    node[n].prev = static_cast<int16_t>(s);
    inner[r].childxor ^= static_cast<uint16_t>(pos);
    if (--inner[r].childcount > 1) return;
    s = inner[r].childxor;
    int t = node[s].prev;
    const int u = node[s].next;
    link(t) = static_cast<int16_t>(u);
    node[u].prev = static_cast<int16_t>(t);
    replace(r, s, old);
    node[r].parent = 0;
    node[r].next = static_cast<int16_t>(avail);
    avail = r;
  }

  // Copies in what the chunk holds of the bytes the window is short of,
  // and zeroes the rest of it.
  [[gnu::always_inline]] void top_up(const MatchChunk& c) {
    const uint64_t window_end = base + TEXT_SIZE;
    const uint64_t to = c.in_end < window_end ? c.in_end : window_end;
    if (to > valid_to) {
      std::memcpy(text + (valid_to - base), c.bytes + (valid_to - c.in_begin), static_cast<size_t>(to - valid_to));
      valid_to = to;
    }
    std::memset(text + (valid_to - base), 0, static_cast<size_t>(window_end - valid_to));
  }

  [[gnu::always_inline]] void slide(const MatchChunk& c) {
    std::memmove(text, text + DICSIZ, MOVE_SIZE);
    base += DICSIZ;
    top_up(c);
    pos = DICSIZ;
  }

  [[gnu::always_inline]] void get_next_match(const MatchChunk& c) {
    if (++pos == 2 * DICSIZ) slide(c);
    // Where the insertion starts is known now: have it fetched while the
    // old leaf is taken out.
    if (matchlen >= 4) {
      __builtin_prefetch(&node[(matchpos + 1) | DICSIZ]);
    } else {
      __builtin_prefetch(&roots[pair(text + pos)]);
    }
    delete_node();
    insert_node();
  }

};

// The trie's tables (see Layout above).
struct TrieTables {
  Node node[LEAF_END];
  Inner inner[NODE_BYTES];
  int16_t head[HEADS];
  int16_t roots[PAIRS];
  uint8_t text[TEXT_SIZE];
};

// A context searches with the trie or with the chains, one at a time, in
// the same memory: going on with the next chunk needs the one that
// searched the chunk before, and the other starts afresh.
union FinderTables {
  TrieTables trie;
  ChainTables chains;
};

// The chains' steps per position above which the trie is faster.
constexpr uint64_t SLOW_STEPS = 12;
// The trie's steps per position inserted (its walks' nodes) above which
// the chains are faster, and the steps allowed beyond those.
constexpr uint64_t DEEP_STEPS = 16;
constexpr uint64_t DEEP_ALLOWANCE = 8192;
// A bound the chains never reach: they go on to the chunk's end.
constexpr uint64_t UNBOUNDED = uint64_t{1} << 40;
// A member whose chains are slow before this position is slow throughout.
constexpr uint64_t EARLY = 2048;

}  // namespace

struct MatchContext {
  // Empty when made, with the usual bounds.  The trie's when f.text is
  // set, the chains' when chains.head is; never both.
  FinderTables* tables = nullptr;
  Finder f{};
  Chains chains;
  uint64_t member = 0;  // where the search stopped: the member,
  uint64_t next = 0;    // and the next position to insert (the trie) or the chunk's end (the chains)
  bool poison = false;
  // The steps a position above which each search counts as slow (the
  // thread that uses the context sets them, set_match_slowness).
  uint64_t slow_steps = SLOW_STEPS;
  uint64_t deep_steps = DEEP_STEPS;
  // find_decisions: the chunk before was searched by it, and the chains
  // hold the parse's state at its end; the trie takes the next chunks.
  bool deciding = false;
  // The chains hold a guessed parse's state at the end of the chunk before
  // (chains_guess); a member whose guessed search was slow is not guessed
  // again by this context.
  bool guessing = false;
  uint64_t slow_guess = 0;
  int trie_chunks = 0;
  int slow_runs = 0;
  int trie_members = 0;
  int slow_members = 0;
  uint64_t handovers = 0;  // the times the trie's walks grew long and the chains took over
};

MatchContext* new_match_context() {
  auto* x = new (std::nothrow) MatchContext;
  if (x == nullptr) return nullptr;
  // Its pages are taken as they are first used.
  x->tables = static_cast<FinderTables*>(std::calloc(1, sizeof(FinderTables)));
  if (x->tables == nullptr) {
    delete x;
    return nullptr;
  }
  return x;
}

void free_match_context(MatchContext* x) {
  if (x == nullptr) return;
  std::free(x->tables);
  delete x;
}

void set_match_poison(MatchContext* x, bool poison) { x->poison = poison; }

void set_match_slowness(MatchContext* x, uint64_t chain_steps, uint64_t trie_steps) {
  x->slow_steps = chain_steps != 0 ? chain_steps : SLOW_STEPS;
  x->deep_steps = trie_steps != 0 ? trie_steps : DEEP_STEPS;
}

namespace {

// find_matches, stopping short once the trie's walks have passed more than
// `deep` nodes for each position inserted (after DEEP_ALLOWANCE), or never
// when `deep` is 0.  The results are filled up to the position returned:
// the chunk's end, or where it stopped (perhaps within the history).
uint64_t trie_search(MatchContext* x, MatchChunk& c, uint64_t deep) {
  if (x->f.text == nullptr) {
    if (x->chains.head != nullptr) std::memset(&x->tables->trie, 0, sizeof(TrieTables));  // as new
    x->chains.head = x->chains.prev = nullptr;
    TrieTables& t = x->tables->trie;
    x->f = Finder{t.text, t.node, t.head, t.roots, t.inner, 0, 0, 0, 0, 0, 0, 0, 0};
    x->member = 0;
  }
  x->deciding = false;
  Finder f = x->f;  // a local copy: the loop keeps the state in registers
  f.steps = 0;
  uint64_t at;
  if (x->member == c.member && x->next == c.begin && c.begin != 0) {
    f.top_up(c);  // straight on from the chunk before
    at = c.begin;
  } else {
    f.init_slide();
    f.base = c.in_begin - DICSIZ;  // the first byte held goes to text[8192]
    f.valid_to = c.in_begin;
    f.top_up(c);
    f.pos = DICSIZ;
    f.matchlen = 0;
    f.insert_node();
    at = c.in_begin;
    if (at == c.begin) {
      c.len1[0] = static_cast<uint8_t>(f.matchlen - 1);
      c.dist[0] = static_cast<uint16_t>(f.pos - f.matchpos);
    }
    at++;
  }
  const uint64_t first = at;
  for (; at < c.end; at++) {
    if (deep != 0 && f.steps > DEEP_ALLOWANCE + deep * (at - first)) [[unlikely]]
      break;
    f.get_next_match(c);
    if (at >= c.begin) {
      const size_t i = static_cast<size_t>(at - c.begin);
      c.len1[i] = static_cast<uint8_t>(f.matchlen - 1);
      c.dist[i] = static_cast<uint16_t>(f.pos - f.matchpos);
    }
  }
  x->f = f;
  x->member = c.member;
  x->next = at;
  return at;
}

}  // namespace

void find_matches(MatchContext* x, MatchChunk& c) { trie_search(x, c, 0); }

namespace {

// The parse runs this far in a chunk's history before a guess's results
// are kept: by then it has most often met the real one.
constexpr uint64_t GUESS_RUN_UP = 1024;

// The positions of chunk c from `begin` on, with their own history.
MatchChunk from(const MatchChunk& c, uint64_t begin) {
  MatchChunk rest = c;
  rest.begin = begin;
  rest.in_begin = begin - std::min(begin, MATCH_HISTORY);
  rest.bytes = c.bytes + (rest.in_begin - c.in_begin);
  rest.len1 = c.len1 + (begin - c.begin);
  rest.dist = c.dist + (begin - c.begin);
  return rest;
}

// The chains from where the parse stands to the chunk's end, afresh from
// the history there, without a bound.
void chains_for_rest(MatchContext* x, MatchChunk& c, bool poison) {
  Chains& ch = x->chains;
  x->handovers++;
  x->member = c.member;
  x->next = c.end;
  if (ch.at.next >= c.end) return;
  MatchChunk rest = from(c, ch.at.next);
  x->f.text = nullptr;
  chains_clear(ch, x->tables->chains);
  chains_resume(ch, rest.in_begin);
  chains_search(ch, rest, poison, UNBOUNDED);
}

// The trie on `piece`, the positions of chunk c from where the parse
// stands on (afresh from its history, or straight on), and the parse
// followed through its results.  Where the trie's walks grow long, the
// chains take the rest of the chunk from where the parse stands then:
// false.
bool trie_for_rest(MatchContext* x, MatchChunk& piece, MatchChunk& c, bool poison) {
  Chains& ch = x->chains;
  const uint64_t done = trie_search(x, piece, x->deep_steps);
  MatchChunk found = piece;
  found.end = std::max(done, piece.begin);
  chains_follow(ch.at, found);
  if (done >= piece.end) return true;
  chains_for_rest(x, c, poison);
  return false;
}

// Both searches were slow: the chains take the next chunks and members.
void forget_slow(MatchContext* x) {
  x->trie_chunks = 0;
  x->slow_runs = 0;
  x->trie_members = 0;
  x->slow_members = 0;
}

// A chunk in the middle of a member, searched with the chains from a
// guessed parse state: nobody here knows where the parse will stand at
// the chunk's start, so the parse starts as after a literal, some way
// back in the history, and the encoder checks the guess (settle_decisions).
// Where the chains are slow, the trie gives every position, and takes the
// member's next chunks; where it is slow as well, the chains search the
// chunk after all, to its end.
void guess(MatchContext* x, MatchChunk& c) {
  Chains& ch = x->chains;
  uint64_t slow = x->slow_steps;
  if (x->slow_guess == c.member) {
    x->guessing = false;
    if (trie_search(x, c, x->deep_steps) >= c.end) {
      c.searched = Searched::EVERY;
      return;
    }
    x->handovers++;
    x->slow_guess = 0;
    slow = UNBOUNDED;
  }
  const auto start = [&] {
    if (ch.head == nullptr) {
      x->f.text = nullptr;
      chains_clear(ch, x->tables->chains);
    }
    chains_resume(ch, c.in_begin);
    ch.at = ParseState{c.begin - std::min(c.begin - c.in_begin, GUESS_RUN_UP), 0, false};
  };
  const bool straight_on = x->guessing && ch.head != nullptr && x->member == c.member && x->next == c.begin;
  if (!straight_on) start();
  x->member = c.member;
  x->next = c.end;
  x->deciding = false;
  if (!chains_guess(ch, c, x->poison, slow)) {
    x->guessing = false;
    if (trie_search(x, c, x->deep_steps) >= c.end) {
      x->slow_guess = c.member;
      c.searched = Searched::EVERY;
      return;
    }
    x->handovers++;
    start();
    x->member = c.member;
    x->next = c.end;
    chains_guess(ch, c, x->poison, UNBOUNDED);
  }
  x->guessing = true;
  c.searched = Searched::GUESSED;
  c.parsed = ch.at;
}

}  // namespace

void find_decisions(MatchContext* x, MatchChunk& c) {
  const bool straight_on = x->deciding && x->member == c.member && x->next == c.begin;
  const bool guessing = x->guessing;
  x->guessing = false;
  if (c.begin != 0 && !straight_on) {
    if (c.may_guess && c.reads != nullptr) {
      x->guessing = guessing;
      guess(x, c);
      return;
    }
    find_matches(x, c);
    c.searched = Searched::EVERY;
    return;
  }
  c.searched = Searched::DECIDED;
  Chains& ch = x->chains;
  if (c.begin == 0) {
    chains_start_member(ch);
    x->trie_chunks = 0;
    x->slow_runs = 0;
    if (x->trie_members > 0) {  // the members before were slow in the chains
      x->trie_members--;
      x->trie_chunks = INT_MAX;
    }
  }
  if (x->trie_chunks > 0) {  // the chains were slow: the trie, straight on when it searched the chunk before
    x->trie_chunks--;
    if (!trie_for_rest(x, c, c, x->poison)) forget_slow(x);
    x->deciding = true;
    c.parsed = ch.at;
    return;
  }
  if (ch.head == nullptr) {
    x->f.text = nullptr;
    chains_clear(ch, x->tables->chains);
    chains_resume(ch, c.in_begin);
  }
  x->member = c.member;
  x->next = c.end;
  x->deciding = true;
  if (chains_search(ch, c, x->poison, x->slow_steps)) {
    x->slow_runs = 0;
    if (c.begin == 0) x->slow_members = 0;
    c.parsed = ch.at;
    return;
  }
  // Where most strings share long prefixes, the chains grow long and the
  // trie is faster: it takes the rest of the chunk (afresh from its
  // history), the next chunk, the next two after another slow one, and so
  // on up to 64, until the chains are quick again.  Members that are slow
  // from their first positions on, and small ones (the input ends in their
  // first chunk) that turn slow at all, are often followed by more of their
  // kind: then the trie takes the next member whole, the next two after
  // another such one, and so on up to 16.  A small member pays the trie's
  // start over its history on top of the chains' search, so it must not
  // pay it member after member; a large one is left to the rule by chunks,
  // since the files after it are seldom of its kind.  Where the trie's
  // walks grow long as well, the chains take the rest of the chunk and the
  // next ones.
  const bool early = ch.at.next < EARLY || (c.begin == 0 && input_ends_in(c));
  MatchChunk rest = from(c, ch.at.next);
  const bool quick = trie_for_rest(x, rest, c, x->poison);
  x->deciding = true;
  c.parsed = ch.at;
  if (!quick) {
    forget_slow(x);
    return;
  }
  if (early) {
    x->trie_members = 1 << x->slow_members;
    x->slow_members = std::min(x->slow_members + 1, 4);
  }
  x->trie_chunks = 1 << x->slow_runs;
  x->slow_runs = std::min(x->slow_runs + 1, 6);
}

void settle_decisions(MatchContext* x, MatchChunk& c, ParseState& at) {
  if (at.next >= c.end) return;  // a match before covers the chunk
  if (c.searched == Searched::DECIDED) {
    at = c.parsed;
    return;
  }
  if (c.searched == Searched::EVERY) {
    chains_follow(at, c);
    return;
  }
  const auto meets = [&](const ParseState& s) {
    const uint64_t i = s.next - c.begin;
    const bool may_displace = s.after && s.lastlen >= MATCH_MIN;
    return i < GUESS_MARKS && c.reads[i] == (may_displace ? s.lastlen - 1 : 1);
  };
  if (meets(at)) {
    at = c.parsed;
    return;
  }
  // The guess missed: the chains search the chunk from the real state,
  // here, until the two parses meet.
  MatchChunk rest = c;
  rest.begin = at.next;
  rest.len1 = c.len1 + (rest.begin - c.begin);
  rest.dist = c.dist + (rest.begin - c.begin);
  Chains& ch = x->chains;
  if (ch.head == nullptr) {
    x->f.text = nullptr;
    chains_clear(ch, x->tables->chains);
  }
  chains_resume(ch, rest.in_begin);
  ch.at = at;
  x->deciding = x->guessing = false;
  x->member = 0;
  bool met = false;
  const bool done = chains_meet(ch, rest, c, false, x->slow_steps, met);  // no poison over the guessed results
  if (met) {
    at = c.parsed;
  } else {
    if (!done) {
      MatchChunk piece = from(rest, ch.at.next);
      trie_for_rest(x, piece, rest, false);
    }
    at = ch.at;
  }
}

uint64_t trie_handovers(const MatchContext* x) { return x->handovers; }
