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
  // The parse: the next position whose result it reads, and whether that
  // is the position after a match of `lastlen` (the one it may displace).
  uint64_t next = 0;
  int lastlen = 0;
  bool after = false;
};

// Empty tables in `t`, whatever they held.
void chains_clear(Chains& ch, ChainTables& t);
// A member starts: the parse at its start, its positions counted from
// beyond the window of the last.
void chains_start_member(Chains& ch);
// Empty tables go on with a member from its position `from` on: the
// positions before it are not inserted.
void chains_resume(Chains& ch, uint64_t from);
// Fills the results of the chunk's decision positions, going on from the
// state where the chunk before stopped (or from the member's start).  With
// `poison`, every other result of the chunk reads as a match of 256 bytes
// at distance 1.  May write zeros after the chunk's last byte held, up to
// 256 bytes after its last position.  Stops short, with `next` within the
// chunk, once the chains' strings it has compared exceed `slow` for each
// position it went through (after a first allowance): false then.
bool chains_search(Chains& ch, MatchChunk& c, bool poison, uint64_t slow);
// The parse's way through a chunk whose every result is known (searched
// with the trie), for the state at its end.
void chains_follow(Chains& ch, const MatchChunk& c);
