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
  int state = 0;             // the workers' bookkeeping (under their lock)
};

// True when the input ends within the chunk's look-ahead, so that lengths
// are clamped to it; otherwise every position has its 256 bytes.
inline bool input_ends_in(const MatchChunk& c) { return c.in_end < c.end + MATCH_LOOKAHEAD; }
