// The search of a member's decision positions, for the match finder's own
// module and its tests (see match_chains.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/match_chunk.h"

// The chains' tables: per level (CHAIN_LEVELS of them) the newest
// position of each hash, 0 for none, and per level and position the one
// before it in its chain.
inline constexpr int CHAIN_LEVELS = 5;
inline constexpr int CHAIN_HEADS = 2 * (1 << 14) + 3 * (1 << 13);  // of all levels
struct ChainTables {
  uint32_t head[CHAIN_HEADS];
  uint32_t prev[CHAIN_LEVELS * WINDOW_SIZE];
};

// Hash chains over the last 8191 positions, with the parse's state.  The
// tables are the caller's.
struct Chains {
  uint32_t* head = nullptr;  // per level: the newest position of each hash, 0 for none
  uint32_t* prev = nullptr;  // per level and position: the one before it in its chain
  uint64_t base = 0;         // the number of the member's position 0 in the tables
  uint64_t inserted = 0;     // the positions numbered below this are in the tables
  ParseState at;             // the parse's
};

// Empty tables in `t`, whatever they held.
void chains_clear(Chains& ch, ChainTables& t);
// A member starts: the parse at its start, its positions counted from
// beyond the window of the last.
void chains_start_member(Chains& ch);
// The tables go on with a member from its position `from` on, as if they
// were empty: the positions before it are not inserted.
void chains_resume(Chains& ch, uint64_t from);
// Fills the results of the chunk's decision positions, going on from the
// state where the chunk before stopped (or from the member's start).  With
// `poison`, every other result of the chunk reads as a match of 256 bytes
// at distance 1.  May write zeros after the chunk's last byte held, up to
// 256 bytes after its last position.  Stops short, with `next` within the
// chunk, once the chains' strings it has compared exceed `slow` for each
// position it went through (after a first allowance): false then.
bool chains_search(Chains& ch, MatchChunk& c, bool poison, uint64_t slow);
// As chains_search, for a chunk whose parse state nobody knows yet: the
// parse goes from the state in `ch.at` (which may lie in the chunk's
// history, where the results are not kept) as if it were the real one, and
// records in c.reads how it read each of the chunk's first GUESS_MARKS
// positions.  A parse that reads one of those positions as recorded reads
// the rest of the chunk as this one did.
bool chains_guess(Chains& ch, MatchChunk& c, bool poison, uint64_t slow);
// As chains_search from the real state, stopping, true in `met`, at the
// first position where the parse meets the guessed one recorded in
// `guessed` (the chunk `c` lies within): from there on its results hold.
bool chains_meet(Chains& ch, MatchChunk& c, const MatchChunk& guessed, bool poison, uint64_t slow, bool& met);
// The parse's way through a chunk whose every result is known (searched
// with the trie), for the state at its end.
void chains_follow(ParseState& at, const MatchChunk& c);
