// The pieces of a member that the match searches work on (the trie and the
// hash chains alike); what a search puts into one is said in
// match_finder.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/common.h"

// Bytes a piece needs before its first position, and after its last.
inline constexpr uint64_t MATCH_HISTORY = WINDOW_SIZE - 1;  // 8191
inline constexpr uint64_t MATCH_LOOKAHEAD = MATCH_MAX;      // 256
// The most positions one piece holds.
inline constexpr size_t CHUNK_MAX = 32768;

// Positions of a chunk searched from a guessed parse whose reads are
// recorded (see match_finder.h).
inline constexpr size_t GUESS_MARKS = 4096;

// Where the encoder's parse stands: the next position whose result it
// reads, and whether that is the position after a match of `lastlen` (the
// one it may displace).
struct ParseState {
  uint64_t next = 0;
  int lastlen = 0;
  bool after = false;
};

// What a search put into a chunk.
enum class Searched {
  EVERY,    // the result of every position
  DECIDED,  // the positions the parse reads, from its state where the chunk before ended
  GUESSED,  // the positions a parse from a guessed state reads, with `reads`
};

// One piece of a member: the positions [begin, end) whose matches are
// wanted, the bytes their search reads, and room for the results.
struct MatchChunk {
  uint64_t member = 0;    // which member (encode call) the piece belongs to
  uint64_t begin = 0;     // first position, counted from the member's start
  uint64_t end = 0;       // one past the last position
  uint64_t in_begin = 0;  // bytes[i] is the member's byte in_begin + i:
  uint64_t in_end = 0;    // up to 8191 bytes before begin, 256 after end or to the end of input
  uint8_t* bytes = nullptr;  // room for MATCH_HISTORY + CHUNK_MAX + MATCH_LOOKAHEAD bytes
                             // (find_decisions may zero the room after in_end)
  uint8_t* len1 = nullptr;   // for each position: the match length - 1 (0 to 255)
  uint16_t* dist = nullptr;  // for each position: the match distance, when the length is 3 or more
  uint8_t* reads = nullptr;  // GUESS_MARKS bytes: how the guessed parse read each of the first
                             // positions (0: not; 1: without a match before it; L - 1: after
                             // a match of L that it may displace)
  // Set by the search (find_decisions):
  Searched searched = Searched::EVERY;
  ParseState parsed;         // DECIDED, GUESSED: where that parse stood at the chunk's end
  // Set by the encoder: a search on another thread may guess, for the
  // encoder checks the guess (settle_decisions).
  bool may_guess = false;
  int state = 0;             // the workers' bookkeeping (under their lock)
};

// True when the input ends within the chunk's look-ahead, so that lengths
// are clamped to it; otherwise every position has its 256 bytes.
inline bool input_ends_in(const MatchChunk& c) { return c.in_end < c.end + MATCH_LOOKAHEAD; }
