// The match finder searched chunk by chunk: every position's longest match
// and its distance must be what one pass over the whole input gives,
// however the input is cut and whichever context searches each piece.
#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec/match_chains.h"
#include "codec/match_finder.h"
#include "tests/support/codec.h"

namespace {

using testing_support::Bytes;

struct Found {
  int len;
  unsigned dist;  // compared only for lengths of 3 or more, the ones used
  bool operator==(const Found& o) const { return len == o.len && (len < 3 || dist == o.dist); }
};

// One piece of `input`: the positions [begin, end) with the bytes they need.
class Piece {
 public:
  Piece(const Bytes& input, uint64_t begin, uint64_t end, uint64_t member)
      : bytes_(MATCH_HISTORY + CHUNK_MAX + MATCH_LOOKAHEAD, 0xA5), len1_(CHUNK_MAX), dist_(CHUNK_MAX) {
    // What lies after the bytes held is not zero: past the end of the
    // input the search must read zeros all the same.
    c_.member = member;
    c_.begin = begin;
    c_.end = end;
    c_.in_begin = begin - std::min(begin, MATCH_HISTORY);
    c_.in_end = std::min<uint64_t>(input.size(), end + MATCH_LOOKAHEAD);
    std::copy(input.begin() + static_cast<long>(c_.in_begin), input.begin() + static_cast<long>(c_.in_end),
              bytes_.begin());
    c_.bytes = bytes_.data();
    c_.len1 = len1_.data();
    c_.dist = dist_.data();
  }
  MatchChunk& chunk() { return c_; }
  Found at(uint64_t pos) const {
    const auto i = static_cast<size_t>(pos - c_.begin);
    return {len1_[i] + 1, dist_[i]};
  }

 private:
  std::vector<uint8_t> bytes_, len1_;
  std::vector<uint16_t> dist_;
  MatchChunk c_;
};

// Every position's result with the input cut every `cut` positions.  With
// `alternate` two contexts take turns, so every piece but the first starts
// afresh from its history; otherwise one context goes straight on.
std::vector<Found> search(const Bytes& input, size_t cut, bool alternate) {
  static MatchContext* const contexts[2] = {new_match_context(), new_match_context()};
  static uint64_t member = 1u << 20;
  member++;
  std::vector<Found> out;
  int turn = 0;
  for (uint64_t begin = 0; begin < input.size(); begin += cut) {
    Piece p(input, begin, std::min<uint64_t>(begin + cut, input.size()), member);
    find_matches(contexts[alternate ? turn ^= 1 : 0], p.chunk());
    for (uint64_t pos = begin; pos < p.chunk().end; pos++) out.push_back(p.at(pos));
  }
  return out;
}

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A random block repeated with a period of `period` bytes, one byte changed
// in some copies: the only matches lie exactly `period` back.
Bytes periodic(size_t n, size_t period, uint32_t seed) {
  const Bytes block = random_bytes(period, seed);
  std::mt19937 rng(seed + 1);
  Bytes b;
  while (b.size() < n) {
    const size_t at = b.size();
    b.insert(b.end(), block.begin(), block.end());
    if (rng() % 2 == 0) b[at + rng() % period] ^= 0x5A;
  }
  b.resize(n);
  return b;
}

// Short words from a small vocabulary: many equal candidates, so the
// nearest one must win.
Bytes words(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"the ", "then ", "there ", "a ", "an ", "and ", "at ", "\n"};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n)
    for (const char* w = kWords[rng() % 8]; *w != 0; w++) b.push_back(static_cast<uint8_t>(*w));
  b.resize(n);
  return b;
}

// Stretches of a word of `period` bytes, `stretch` bytes long (or of
// random lengths up to that), each followed by a big-endian counter of
// `width` bytes: nearly every string shares a long start with many
// earlier ones.  With `width` 0, one random byte instead; `first` is the
// counter's first value (a counter byte equal to the stretch's byte makes
// a stretch one longer than all before it).
Bytes stretches(size_t n, size_t period, size_t stretch, int width, uint32_t first, bool random_length, uint32_t seed) {
  const Bytes word = random_bytes(period, seed);
  std::mt19937 rng(seed + 1);
  Bytes b;
  for (uint32_t i = first; b.size() < n; i++) {
    const size_t len = random_length ? stretch / 2 + rng() % (stretch / 2 + 1) : stretch;
    for (size_t j = 0; j < len; j++) b.push_back(word[j % period]);
    if (width == 0) b.push_back(static_cast<uint8_t>(rng()));
    for (int k = width - 1; k >= 0; k--) b.push_back(static_cast<uint8_t>(i >> (8 * k)));
  }
  b.resize(n);
  return b;
}

// The inputs of long stretches: runs of one byte and periods up to 17
// between counters, and between random bytes.
std::vector<std::pair<std::string, Bytes>> stretch_inputs() {
  std::vector<std::pair<std::string, Bytes>> in;
  const uint8_t x = random_bytes(1, 60)[0];
  for (size_t run : {40, 100, 250, 300, 1000})
    in.emplace_back("runs of " + std::to_string(run) + " between counters",
                    stretches(30000, 1, run, 4, x - 50u, false, 60));
  for (size_t period : {2, 3, 5, 7, 8, 13, 16, 17})
    in.emplace_back("period " + std::to_string(period) + " between counters",
                    stretches(30000, period, 120, 2, 0, false, static_cast<uint32_t>(61 + period)));
  in.emplace_back("runs between random bytes", stretches(30000, 1, 200, 0, 0, true, 80));
  in.emplace_back("period 4 between random bytes", stretches(30000, 4, 120, 0, 0, true, 81));
  in.emplace_back("runs of random lengths between counters", stretches(30000, 1, 300, 2, 0, true, 82));
  return in;
}

TEST(MatchFinderChunks, EveryCutFindsWhatOnePassFinds) {
  struct Input {
    const char* name;
    Bytes bytes;
  };
  const Input inputs[] = {
      {"period 8191", periodic(70000, 8191, 1)},
      {"period 8190", periodic(70000, 8190, 2)},
      {"period 4097", periodic(50000, 4097, 3)},
      {"words", words(90000, 4)},
      {"zeros", Bytes(70000, 0)},
      {"random", random_bytes(40000, 5)},
      {"words, 8192 + 255 bytes", words(8192 + 255, 6)},
      {"words, 3 chunks + 1 byte", words(3 * 8192 + 1, 7)},
  };
  for (const Input& in : inputs) {
    // The largest pieces, one context: the way a single thread searches.
    const std::vector<Found> one_pass = search(in.bytes, CHUNK_MAX, false);
    for (size_t cut : {size_t{8192}, size_t{12288}, CHUNK_MAX}) {
      for (bool alternate : {true, false}) {
        if (cut == CHUNK_MAX && !alternate) continue;
        const std::vector<Found> got = search(in.bytes, cut, alternate);
        ASSERT_EQ(got.size(), one_pass.size());
        size_t wrong = 0, first = 0;
        for (size_t i = 0; i < got.size(); i++)
          if (!(got[i] == one_pass[i]) && wrong++ == 0) first = i;
        EXPECT_EQ(wrong, 0u) << in.name << ", cut every " << cut << (alternate ? " afresh" : " straight on")
                             << ": first at position " << first << ", length " << got[first].len << " distance "
                             << got[first].dist << " instead of " << one_pass[first].len << " distance "
                             << one_pass[first].dist;
      }
    }
  }
}

// What the finder must report for each position, found the slow way: the
// longest string starting 1 to 8191 bytes back (bytes past the end read as
// zero), the nearest of equally long ones; a string sharing fewer than two
// bytes counts as length 1.
std::vector<Found> search_slowly(const Bytes& input) {
  Bytes padded(input);
  padded.resize(input.size() + MATCH_MAX, 0);
  const uint8_t* const b = padded.data();
  std::vector<Found> out;
  for (size_t pos = 0; pos < input.size(); pos++) {
    Found best{1, 0};
    for (size_t back = 1; back <= MATCH_HISTORY && back <= pos; back++) {
      const uint8_t* const from = b + pos - back;
      if (from[0] != b[pos] || from[best.len] != b[pos + static_cast<size_t>(best.len)]) continue;
      int len = 0;
      while (len < static_cast<int>(MATCH_MAX) && from[len] == b[pos + static_cast<size_t>(len)]) len++;
      if (len >= 2 && len > best.len) best = {len, static_cast<unsigned>(back)};
      if (best.len == static_cast<int>(MATCH_MAX)) break;
    }
    out.push_back(best);
  }
  return out;
}

// Every first two bytes come and go (strings under each root are made,
// split, spliced and slid out), between words and runs of one byte: long
// ones, short ones ending in every way, and one longer than the window.
TEST(MatchFinder, FindsTheLongestNearestMatch) {
  Bytes in = random_bytes(9000, 8);
  in.insert(in.end(), 600, 0);
  const Bytes w = words(5000, 9);
  in.insert(in.end(), w.begin(), w.end());
  std::mt19937 rng(10);
  for (int i = 0; i < 6000; i++) in.push_back(static_cast<uint8_t>('a' + rng() % 4));
  in.insert(in.end(), in.begin(), in.begin() + 1500);  // slid out by now
  in.insert(in.end(), in.begin() + 9000, in.begin() + 9700);
  for (int i = 0; i < 300; i++) {
    in.insert(in.end(), 200 + rng() % 400, static_cast<uint8_t>(rng() % 3));
    in.insert(in.end(), w.begin() + i * 7, w.begin() + i * 7 + rng() % 40);
  }
  in.insert(in.end(), 9000, 0xFF);
  in.insert(in.end(), w.begin(), w.begin() + 3000);
  const std::vector<Found> want = search_slowly(in);
  const std::vector<Found> got = search(in, CHUNK_MAX, false);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_EQ(got[i], want[i]) << "position " << i << ": length " << got[i].len << " distance " << got[i].dist
                               << " instead of " << want[i].len << " distance " << want[i].dist;
}

// Lines of `width` bytes that differ only in the two-digit number at their
// end: a match with the line before stops at its last digit, one with ten
// lines back a byte sooner, and from a width of 259 the lines' first 256
// bytes are all alike.
Bytes near_duplicate_lines(size_t lines, size_t width, uint32_t seed) {
  const Bytes prefix = random_bytes(width - 3, seed);
  Bytes b;
  for (size_t i = 0; i < lines; i++) {
    b.insert(b.end(), prefix.begin(), prefix.end());
    b.push_back(static_cast<uint8_t>('0' + i / 10 % 10));
    b.push_back(static_cast<uint8_t>('0' + i % 10));
    b.push_back('\n');
  }
  return b;
}

// A string followed by zeros far back and by another byte nearer: at the
// end of the input the far one matches longer, since what lies past the
// end reads as zero.
Bytes ends_in_zeros(uint32_t seed) {
  Bytes b = random_bytes(3000, seed);
  const Bytes tail(b.begin() + 100, b.begin() + 140);
  b.insert(b.begin() + 140, 20, 0);
  b.insert(b.end(), tail.begin(), tail.end());
  b.push_back(1);
  b.insert(b.end(), 500, 7);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Every byte value, each pair of neighbours many times over in a new
// order, between runs of the lowest and the highest value.
Bytes all_values(int rounds, uint32_t seed) {
  Bytes b;
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; round++) {
    Bytes perm(256);
    for (int v = 0; v < 256; v++) perm[static_cast<size_t>(v)] = static_cast<uint8_t>(v);
    std::shuffle(perm.begin(), perm.end(), rng);
    b.insert(b.end(), perm.begin(), perm.end());
    b.insert(b.end(), 1 + rng() % 300, static_cast<uint8_t>(round % 2 == 0 ? 0x00 : 0xFF));
  }
  return b;
}

// Inputs the search gets wrong in different ways when a rule slips: every
// one compared with the slow search, in one pass and in pieces searched
// afresh from their history.
TEST(MatchFinder, EveryKindOfInputFindsWhatTheSlowSearchFinds) {
  struct Input {
    std::string name;
    Bytes bytes;
  };
  // Periods 1 to 9, each for a little more than the longest match.
  Bytes short_periods;
  for (size_t period = 1; period <= 9; period++) {
    const Bytes block = random_bytes(period, static_cast<uint32_t>(20 + period));
    for (size_t i = 0; i < 700; i++) short_periods.push_back(block[i % period]);
  }
  // Runs longer than the window, longer than a match and just shorter,
  // of one value and of two taking turns.
  Bytes runs(9000, 'a');
  for (int n : {257, 256, 255, 3, 2, 300}) {
    runs.insert(runs.end(), static_cast<size_t>(n), 'b');
    runs.insert(runs.end(), static_cast<size_t>(n), 'a');
    for (int i = 0; i < n; i++) runs.push_back(i % 2 == 0 ? 'a' : 'b');
  }
  // The input stops 100 bytes into a 300-byte repeat, and a piece boundary
  // falls inside a match.
  Bytes ends_mid_match = random_bytes(8100, 13);
  ends_mid_match.insert(ends_mid_match.end(), ends_mid_match.begin() + 50, ends_mid_match.begin() + 350);
  ends_mid_match.insert(ends_mid_match.end(), ends_mid_match.begin() + 600, ends_mid_match.begin() + 700);

  const Input inputs[] = {
      {"random", random_bytes(20000, 14)},
      {"all byte values", all_values(60, 11)},
      {"short periods", short_periods},
      {"runs", runs},
      {"near-duplicate lines", near_duplicate_lines(70, 256, 15)},
      {"lines just longer than a match", near_duplicate_lines(40, 259, 16)},
      {"ends in zeros", ends_in_zeros(12)},
      {"ends mid-match", ends_mid_match},
      {"one byte", Bytes{42}},
      {"two equal bytes", Bytes{9, 9}},
  };
  std::vector<Input> all(std::begin(inputs), std::end(inputs));
  for (auto& [name, bytes] : stretch_inputs()) all.push_back({name, std::move(bytes)});
  for (const Input& in : all) {
    SCOPED_TRACE(in.name);
    const std::vector<Found> want = search_slowly(in.bytes);
    for (bool pieces : {false, true}) {
      const std::vector<Found> got = search(in.bytes, pieces ? 8192 : CHUNK_MAX, pieces);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], want[i]) << (pieces ? "in pieces" : "in one pass") << ", position " << i << ": length "
                                   << got[i].len << " distance " << got[i].dist << " instead of " << want[i].len
                                   << " distance " << want[i].dist;
    }
  }
}

// ---- The search of the decision positions ----------------------------------------------

// The encoder's parse over a member's results: the tokens it makes and the
// positions it reads.  `at(pos)` gives the result at a position.
struct Parse {
  struct Token {
    int len;  // 1: a literal
    unsigned dist;
    bool operator==(const Token&) const = default;
  };
  std::vector<Token> tokens;
  std::vector<uint64_t> read;
  uint64_t handovers = 0;  // the times the search left a chunk's rest to the chains (decide, decide_guessed)
};
template <typename At>
Parse parse(uint64_t size, At at) {
  Parse out;
  auto fetch = [&](uint64_t pos) {
    out.read.push_back(pos);
    Found f = at(pos);
    f.len = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(f.len), size - pos));
    return f;
  };
  if (size == 0) return out;
  uint64_t pos = 0;
  Found cur = fetch(0);
  while (pos < size) {
    if (pos + 1 == size) {
      out.tokens.push_back({1, 0});
      break;
    }
    const Found next = fetch(pos + 1);
    if (cur.len < 3 || next.len > cur.len) {
      out.tokens.push_back({1, 0});
      pos++;
      cur = next;
    } else {
      out.tokens.push_back({cur.len, cur.dist});
      pos += static_cast<uint64_t>(cur.len);
      if (pos < size) cur = fetch(pos);
    }
  }
  return out;
}

// The steps a position past which the chains and the trie count as slow
// (set_match_slowness; 0: the usual).
struct Slowness {
  uint64_t chains = 0, trie = 0;
};

// The decision search over `input` cut every `cut` positions, by one
// context; with `interrupt`, that context searches a piece of another
// member with the trie after each piece, so that the pieces after the
// first must fall back to the trie.  The results it leaves unfilled read
// as a poison.
Parse decide(const Bytes& input, size_t cut, bool interrupt, Slowness slowness = {}) {
  static MatchContext* const x = [] {
    MatchContext* c = new_match_context();
    set_match_poison(c, true);
    return c;
  }();
  set_match_slowness(x, slowness.chains, slowness.trie);
  static uint64_t member = 1u << 24;
  const uint64_t handovers = trie_handovers(x);
  std::vector<Found> all(input.size());
  const Bytes other = random_bytes(20000, 99);
  for (uint64_t begin = 0; begin < input.size(); begin += cut) {
    Piece p(input, begin, std::min<uint64_t>(begin + cut, input.size()), member);
    find_decisions(x, p.chunk());
    for (uint64_t pos = begin; pos < p.chunk().end; pos++) all[pos] = p.at(pos);
    if (interrupt) {
      Piece q(other, 8192, 16384, ++member + 1000000);
      find_matches(x, q.chunk());
    }
  }
  member++;
  Parse out = parse(input.size(), [&](uint64_t pos) { return all[pos]; });
  out.handovers = trie_handovers(x) - handovers;
  return out;
}

Bytes like_lines(size_t n, uint32_t seed);

// Inputs where the parse and the chains go wrong in different ways: long
// runs and short periods (chains of one string), near-duplicate lines
// (long chains at every level), matches that run into the input's end, and
// the position after a match where only a longer one counts.
std::vector<std::pair<std::string, Bytes>> decision_inputs() {
  std::vector<std::pair<std::string, Bytes>> in;
  in.emplace_back("random", random_bytes(40000, 31));
  Bytes binary(50000);
  std::mt19937 rng(32);
  for (auto& b : binary) b = static_cast<uint8_t>('a' + rng() % 2);
  in.emplace_back("two letters", binary);
  in.emplace_back("words", words(100000, 33));
  in.emplace_back("zeros", Bytes(70000, 0));
  in.emplace_back("period 8191", periodic(70000, 8191, 34));
  in.emplace_back("period 4097", periodic(50000, 4097, 35));
  Bytes periods;
  for (size_t period = 1; period <= 9; period++) {
    const Bytes block = random_bytes(period, static_cast<uint32_t>(40 + period));
    for (size_t i = 0; i < 5000; i++) periods.push_back(block[i % period]);
  }
  in.emplace_back("short periods", periods);
  in.emplace_back("near-duplicate lines", near_duplicate_lines(400, 256, 36));
  in.emplace_back("lines just longer than a match", near_duplicate_lines(300, 259, 37));
  // 200-byte runs of one value between 4-byte counters.
  Bytes counted;
  for (uint32_t i = 0; counted.size() < 60000; i++) {
    counted.insert(counted.end(), 200, 0x55);
    for (int k = 0; k < 4; k++) counted.push_back(static_cast<uint8_t>(i >> (8 * k)));
  }
  in.emplace_back("runs between counters", counted);
  // Runs of 200 to 249 bytes between two random ones: every run position
  // shares 16 bytes with most of the window, so the chains grow long and
  // the trie takes over for some pieces, until the words come.
  Bytes long_chains;
  while (long_chains.size() < 200000) {
    long_chains.insert(long_chains.end(), 200 + rng() % 50, 'a');
    long_chains.push_back(static_cast<uint8_t>(rng()));
    long_chains.push_back(static_cast<uint8_t>(rng()));
  }
  const Bytes more_words = words(100000, 44);
  long_chains.insert(long_chains.end(), more_words.begin(), more_words.end());
  in.emplace_back("long chains", long_chains);
  // Runs of 12 bytes between 2-byte counters: the chains are long within
  // the first piece, so the trie takes over in its middle, and again in
  // the pieces after.
  Bytes short_runs;
  for (uint32_t i = 0; short_runs.size() < 100000; i++) {
    short_runs.insert(short_runs.end(), 12, 'x');
    short_runs.push_back(static_cast<uint8_t>(i >> 8));
    short_runs.push_back(static_cast<uint8_t>(i));
  }
  in.emplace_back("short runs between counters", short_runs);
  in.emplace_back("a small file of them", Bytes(short_runs.begin(), short_runs.begin() + 30000));
  // Runs of 8 bytes between 2-byte counters, and lines of one 12-byte
  // start: after a match of 9 or more, every run or line shares the bytes
  // of the level below the match's length, so that search starts in the
  // chain of the bytes up to the first that must agree, some bytes on.
  in.emplace_back("runs of 8 between counters", stretches(40000, 1, 8, 2, 0, false, 78));
  in.emplace_back("lines of one 12-byte start", like_lines(40000, 77));
  // Runs of 4 to 8 bytes between random ones: the best string is often
  // the one just before, whose chain of the next bytes is searched.
  Bytes short_random;
  while (short_random.size() < 40000) {
    short_random.insert(short_random.end(), 4 + rng() % 5, 'x');
    short_random.push_back(static_cast<uint8_t>(rng()));
  }
  in.emplace_back("runs of 4 to 8 between random bytes", short_random);
  in.emplace_back("all byte values", all_values(200, 45));
  // Copies of 250 to 262 bytes from all over the window, and shorter ones
  // that a longer match one position later displaces.
  Bytes copies = words(9000, 38);
  while (copies.size() < 120000) {
    const size_t len = 3 + rng() % 260, back = 1 + rng() % 8191;
    for (size_t i = 0; i < len; i++) copies.push_back(copies[copies.size() - back]);
    copies.push_back(static_cast<uint8_t>(rng()));
  }
  in.emplace_back("copies", copies);
  // The input stops 100 bytes into a 300-byte copy, after a piece's end.
  Bytes mid = random_bytes(32900, 39);
  mid.insert(mid.end(), mid.begin() + 50, mid.begin() + 150);
  in.emplace_back("ends mid-match", mid);
  // Matches of 256 bytes across every piece boundary: zeros from 8000 on.
  Bytes across = random_bytes(8000, 40);
  across.resize(41000, 0);
  in.emplace_back("a run across the cuts", across);
  in.emplace_back("ends in zeros", ends_in_zeros(43));
  // A run of one byte over more than a piece, then words: a parse guessed
  // in the run reads other positions than the real one until the run ends.
  Bytes run_then_words(20000, 'x');
  const Bytes after_run = words(30000, 46);
  run_then_words.insert(run_then_words.end(), after_run.begin(), after_run.end());
  in.emplace_back("a run, then words", run_then_words);
  // Lines of one start of 16 or 40 bytes, then 2 random bytes or a
  // prefix of one text of a random length: strings sharing a long start
  // with every line, and one byte more with a few, searched in the chain
  // of the bytes up to that one.
  for (size_t start_len : {16, 40}) {
    for (bool prefix : {false, true}) {
      const Bytes start = random_bytes(start_len, 47), text = random_bytes(300, 48);
      Bytes lines;
      while (lines.size() < 60000) {
        lines.insert(lines.end(), start.begin(), start.end());
        const size_t len = prefix ? rng() % 200 : 2;
        for (size_t i = 0; i < len; i++) lines.push_back(prefix ? text[i] : static_cast<uint8_t>(rng()));
        lines.push_back(static_cast<uint8_t>(rng()));
      }
      in.emplace_back(testing::PrintToString(start_len) + "-byte lines" + (prefix ? " and prefixes" : ""), lines);
    }
  }
  // A match of L = d + V - 1 bytes (V the length of a level of the chains:
  // 4, 6, 8 or 16), then at the next position a longer one, of L + k
  // bytes, just d back: a stretch of a word of d bytes, entered at its last
  // byte by the end of a match, whose copy of L bytes lies further back.
  // With V below 8 and a longer match of fewer than 8 bytes, the strings
  // compared directly share fewer than 8 bytes with it.
  Bytes near = random_bytes(2000, 49);
  uint32_t seed = 100;
  const auto longer_near = [&](size_t v, size_t d, size_t k) {
    const Bytes w = random_bytes(d, seed++);
    Bytes r = random_bytes(20, seed++);
    r.back() = static_cast<uint8_t>(w[d - 1] ^ 2);  // the stretch goes back no further
    const auto periodic = [&](size_t from, size_t n) {
      for (size_t i = 0; i < n; i++) near.push_back(w[(from + i) % d]);
    };
    near.insert(near.end(), r.begin(), r.end());
    periodic(0, d - 1);
    near.push_back(static_cast<uint8_t>(w[d - 1] ^ 1));
    periodic(d - 1, d + v - 1);
    near.push_back(static_cast<uint8_t>(w[(2 * d + v - 2) % d] ^ 1));
    const Bytes filler = random_bytes(50, seed++);
    near.insert(near.end(), filler.begin(), filler.end());
    near.insert(near.end(), r.begin(), r.end());
    periodic(0, 2 * d + v - 1 + k);
    near.insert(near.end(), filler.begin(), filler.end());
  };
  for (size_t d = 1; d <= 40; d++) longer_near(16, d, 25);
  for (size_t d = 1; d <= 7; d++)
    for (size_t k : {1, 2, 20}) longer_near(8, d, k);
  for (size_t v : {4, 6})
    for (size_t k : {1, 2, 3}) longer_near(v, 1, k);
  in.emplace_back("a match of a level's length or more, then a longer one a few bytes back", near);
  in.emplace_back("one byte", Bytes{7});
  in.emplace_back("three equal bytes", Bytes{7, 7, 7});
  in.emplace_back("4 bytes", Bytes{1, 2, 1, 2});
  for (auto& [name, bytes] : stretch_inputs()) in.emplace_back(std::move(name), std::move(bytes));
  // Larger, so that the chains' tables are renumbered and the stretches
  // cross every cut.
  in.emplace_back("runs of 100 between counters, larger", stretches(150000, 1, 100, 4, 0, false, 90));
  in.emplace_back("period 7 between counters, larger", stretches(150000, 7, 140, 4, 0, false, 91));
  return in;
}

// The decision search as the encoder runs it on many processors: the
// first piece by the encoder's own context, the others by helpers that
// guess the parse's state at their start (one going straight on from piece
// to piece, or two taking turns), and the encoder settling each piece in
// order.  What the helpers leave unfilled reads as a poison.  With
// `missed`, every guess misses: the pieces after the first are given as
// guessed with no read recorded and every result poisoned, so that the
// encoder searches each itself, from the parse's real state.
enum class Helpers { STRAIGHT_ON, TAKING_TURNS, MISSING };
Parse decide_guessed(const Bytes& input, size_t cut, Helpers helping, Slowness slowness = {}) {
  static MatchContext* const own = new_match_context();
  static MatchContext* const helpers[2] = {new_match_context(), new_match_context()};
  for (MatchContext* h : helpers) set_match_poison(h, true);
  for (MatchContext* c : {own, helpers[0], helpers[1]}) set_match_slowness(c, slowness.chains, slowness.trie);
  static uint64_t member = 1u << 28;
  member++;
  const auto handovers = [&] { return trie_handovers(own) + trie_handovers(helpers[0]) + trie_handovers(helpers[1]); };
  const uint64_t before = handovers();
  std::vector<Found> all(input.size());
  std::vector<uint8_t> reads(GUESS_MARKS);
  ParseState at;
  int turn = 0;
  for (uint64_t begin = 0; begin < input.size(); begin += cut) {
    Piece p(input, begin, std::min<uint64_t>(begin + cut, input.size()), member);
    MatchChunk& c = p.chunk();
    c.may_guess = true;
    c.reads = reads.data();
    if (begin != 0 && helping == Helpers::MISSING) {
      std::fill(reads.begin(), reads.end(), 0);
      std::fill(c.len1, c.len1 + (c.end - c.begin), uint8_t{MATCH_MAX - 1});
      std::fill(c.dist, c.dist + (c.end - c.begin), uint16_t{1});
      c.searched = Searched::GUESSED;
    } else {
      find_decisions(begin == 0 ? own : helpers[helping == Helpers::TAKING_TURNS ? turn ^= 1 : 0], c);
    }
    settle_decisions(own, c, at);
    for (uint64_t pos = begin; pos < c.end; pos++) all[pos] = p.at(pos);
  }
  Parse out = parse(input.size(), [&](uint64_t pos) { return all[pos]; });
  out.handovers = handovers() - before;
  return out;
}

TEST(MatchDecisions, AGuessedParseStateGivesWhatTheTrieGives) {
  for (const auto& [name, bytes] : decision_inputs()) {
    SCOPED_TRACE(name);
    const std::vector<Found> trie = search(bytes, CHUNK_MAX, false);
    const Parse want = parse(bytes.size(), [&](uint64_t pos) { return trie[pos]; });
    for (size_t cut : {size_t{8192}, size_t{8193}, CHUNK_MAX}) {
      for (Helpers helping : {Helpers::STRAIGHT_ON, Helpers::TAKING_TURNS, Helpers::MISSING}) {
        SCOPED_TRACE(testing::Message() << "cut every " << cut << ", helpers " << static_cast<int>(helping));
        const Parse got = decide_guessed(bytes, cut, helping);
        ASSERT_EQ(got.read, want.read);
        ASSERT_EQ(got.tokens, want.tokens);
      }
    }
  }
}

TEST(MatchDecisions, TheParseReadsWhatTheTrieGives) {
  for (const auto& [name, bytes] : decision_inputs()) {
    SCOPED_TRACE(name);
    const std::vector<Found> trie = search(bytes, CHUNK_MAX, false);
    const Parse want = parse(bytes.size(), [&](uint64_t pos) { return trie[pos]; });
    for (size_t cut : {CHUNK_MAX, size_t{8192}, size_t{8193}, size_t{12288}}) {
      for (bool interrupt : {false, true}) {
        const Parse got = decide(bytes, cut, interrupt);
        ASSERT_EQ(got.read, want.read) << "cut every " << cut << (interrupt ? ", interrupted" : "");
        ASSERT_EQ(got.tokens, want.tokens) << "cut every " << cut << (interrupt ? ", interrupted" : "");
      }
    }
  }
}

// Where the chains grow long the trie takes over, and where the trie's
// walks grow long as well the chains take the rest of the chunk back.
// Regions of each kind: lines of one 12-byte start and two random bytes
// (every line's string shares 12 bytes with every other's, fewer than the
// chains search by the bytes up to the next that must agree, so the chains
// are slow, and the trie is shallow), and stretches of a word longer than
// the periods the chains know, or prefixes of one random text, each of a
// random length and ended by a byte that does not go on with it (strings
// sharing every length of prefix with earlier ones, so the trie is deep).
Bytes like_lines(size_t n, uint32_t seed) {
  const Bytes start = random_bytes(12, seed);
  std::mt19937 rng(seed + 1);
  Bytes b;
  while (b.size() < n) {
    b.insert(b.end(), start.begin(), start.end());
    b.push_back(static_cast<uint8_t>(rng()));
    b.push_back(static_cast<uint8_t>(rng()));
  }
  b.resize(n);
  return b;
}
Bytes prefixes(size_t n, uint32_t seed) {
  const Bytes text = random_bytes(300, seed);
  std::mt19937 rng(seed + 1);
  Bytes b;
  while (b.size() < n) {
    const size_t len = 1 + rng() % 128;
    b.insert(b.end(), text.begin(), text.begin() + static_cast<long>(len));
    b.push_back(static_cast<uint8_t>(text[len] ^ 0x80));
  }
  b.resize(n);
  return b;
}
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& part : parts) b.insert(b.end(), part.begin(), part.end());
  return b;
}

// The inputs are searched quickly under the usual bounds (the chains go on
// in the chain of the bytes up to the next that must agree, where lines
// part), so they are searched under those and under bounds low enough
// that every repeated stretch is slow for both.
TEST(MatchDecisions, WhereBothSearchesAreSlowTheParseReadsWhatTheSlowSearchFinds) {
  const Bytes deep17 = stretches(14000, 17, 255, 0, 0, true, 70);
  const Bytes deep_text = prefixes(14000, 71);
  const std::pair<std::string, Bytes> inputs[] = {
      {"lines, then stretches of period 17", joined({like_lines(10000, 72), deep17, like_lines(6000, 73), deep17})},
      {"lines, then prefixes of one text", joined({like_lines(10000, 74), deep_text, like_lines(6000, 75), deep_text})},
      // The trie starting over a deep history finds it slow at once.
      {"stretches, lines, stretches", joined({deep17, like_lines(12000, 76), deep17})},
  };
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    const std::vector<Found> slowly = search_slowly(bytes);
    const Parse want = parse(bytes.size(), [&](uint64_t pos) { return slowly[pos]; });
    for (const bool forced : {false, true}) {
      SCOPED_TRACE(forced ? "both slow soon" : "the usual bounds");
      const Slowness slowness = forced ? Slowness{1, 1} : Slowness{};
      uint64_t alone = 0, helped = 0;  // handovers of each kind of search
      for (size_t cut : {CHUNK_MAX, size_t{8192}, size_t{12288}}) {
        SCOPED_TRACE(testing::Message() << "cut every " << cut);
        for (bool interrupt : {false, true}) {
          const Parse got = decide(bytes, cut, interrupt, slowness);
          ASSERT_EQ(got.read, want.read) << (interrupt ? "interrupted" : "");
          ASSERT_EQ(got.tokens, want.tokens) << (interrupt ? "interrupted" : "");
          alone += got.handovers;
        }
        for (Helpers helping : {Helpers::STRAIGHT_ON, Helpers::TAKING_TURNS, Helpers::MISSING}) {
          SCOPED_TRACE(testing::Message() << "helpers " << static_cast<int>(helping));
          const Parse got = decide_guessed(bytes, cut, helping, slowness);
          ASSERT_EQ(got.read, want.read);
          ASSERT_EQ(got.tokens, want.tokens);
          helped += got.handovers;
        }
      }
      if (forced) {
        // The chains took chunks back from the trie.
        EXPECT_GT(alone, 0u);
        EXPECT_GT(helped, 0u);
      }
    }
  }
}

// The numbers of the chains' positions are moved down when they grow
// large: a member that starts just short of that gives the same parse.
TEST(MatchDecisions, RenumberingKeepsTheParse) {
  auto tables = std::make_unique<ChainTables>();
  Chains ch;
  chains_clear(ch, *tables);
  ch.inserted = (uint64_t{1} << 31) - 20000;
  chains_start_member(ch);
  const Bytes input = words(150000, 41);
  std::vector<Found> all(input.size());
  for (uint64_t begin = 0; begin < input.size(); begin += 8192) {
    Piece p(input, begin, std::min<uint64_t>(begin + 8192, input.size()), 1);
    ASSERT_TRUE(chains_search(ch, p.chunk(), true, 1000));
    for (uint64_t pos = begin; pos < p.chunk().end; pos++) all[pos] = p.at(pos);
  }
  EXPECT_LT(ch.inserted, uint64_t{1} << 20);
  const std::vector<Found> trie = search(input, CHUNK_MAX, false);
  const Parse want = parse(input.size(), [&](uint64_t pos) { return trie[pos]; });
  const Parse got = parse(input.size(), [&](uint64_t pos) { return all[pos]; });
  EXPECT_EQ(got.read, want.read);
  EXPECT_EQ(got.tokens, want.tokens);
}

// The chains' search stays within the strings a position past which the
// trie takes over (after an allowance) on inputs where nearly every string
// shares a long start with many earlier ones: in one pass from the start,
// and starting afresh from the history in the middle (as after the trie),
// where a walk's first moves to other chains take it past the length at
// which it asks for the search of periods.  (Stretches of period 2 between
// counters still exceed it in places.)
TEST(MatchDecisions, TheChainsStayWithinTheirBoundWhereStringsShareLongStarts) {
  constexpr uint64_t BOUND = 12;  // the finder's own (SLOW_STEPS in match_finder.cpp)
  std::vector<std::pair<std::string, Bytes>> in;
  for (size_t run : {8, 12, 100, 250, 1000})
    in.emplace_back("runs of " + std::to_string(run) + " between counters",
                    stretches(200000, 1, run, run < 100 ? 2 : 4, 0, false, 93));
  for (size_t period : {3, 5, 8, 16})
    in.emplace_back("period " + std::to_string(period) + " between counters",
                    stretches(200000, period, 120, 2, 0, false, static_cast<uint32_t>(94 + period)));
  in.emplace_back("runs between random bytes", stretches(1 << 20, 1, 200, 0, 0, true, 95));
  in.emplace_back("lines of one 12-byte start", like_lines(200000, 96));
  auto tables = std::make_unique<ChainTables>();
  for (const auto& [name, bytes] : in) {
    SCOPED_TRACE(name);
    // From the start to the end, and from many places on for a few
    // pieces; small pieces, so that one long walk shows.
    std::vector<std::pair<uint64_t, uint64_t>> spans{{0, bytes.size()}};
    for (uint64_t from = 8192 + 13; from + 2048 <= bytes.size() && spans.size() <= 64; from += 3001)
      spans.emplace_back(from, from + 2048);
    for (const auto& [from, to] : spans) {
      Chains ch;
      chains_clear(ch, *tables);
      if (from == 0) {
        chains_start_member(ch);
      } else {
        chains_resume(ch, from - MATCH_HISTORY);
        ch.at = ParseState{from, 0, false};
      }
      for (uint64_t begin = from; begin < to; begin += 512) {
        Piece p(bytes, begin, std::min<uint64_t>(begin + 512, bytes.size()), 1);
        ASSERT_TRUE(chains_search(ch, p.chunk(), false, BOUND)) << "from " << from << ", piece at " << begin;
      }
    }
  }
}

}  // namespace
