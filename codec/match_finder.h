// The "-lh5-" match finder, for the encoder's own modules and its tests.
//
// For every position of a member the finder reports the longest earlier
// string (up to 256 bytes) that starts within the 8191 positions before it,
// and of those equally long the nearest.  Comparisons may run past the end
// of the input, where every byte reads as zero; the encoder clamps the
// lengths to the input left.  That result depends only on the 8191 bytes
// before a position and the 256 from it on, so the positions of a member
// can be searched piece by piece, each piece by whichever thread is free,
// and the pieces give exactly what one pass over the whole member gives.
//
// The encoder reads that result only at some positions, which its parse
// picks (see match_chains.cpp), so a second search fills only those: the
// pieces of a member searched in order from its first by one context,
// which runs the parse itself.  That is how a member is searched on one
// thread; where pieces go to other threads, those that start afresh from
// their history run the parse from a guessed state, which the encoder
// checks piece by piece (settle_decisions), or get every position.
#pragma once

#include "codec/match_chunk.h"

// A trie with its window, or hash chains: what one thread needs to search.  A context
// remembers where it stopped, so that it can go straight on with the next
// piece of the same member.
struct MatchContext;
// nullptr when memory is short.
MatchContext* new_match_context();
void free_match_context(MatchContext* context);

// Fills chunk.len1 and chunk.dist for the chunk's positions.  Searches from
// the chunk's first held byte, unless the context stopped just before the
// chunk's first position in the same member.
void find_matches(MatchContext* context, MatchChunk& chunk);

// Fills chunk.len1 and chunk.dist at the positions the encoder's parse
// reads, and perhaps at others, for a chunk that is the member's first or
// that goes straight on from the chunk this context searched before in the
// same way.  Any other chunk gets every position, as from find_matches.
// At a position after a match, where the parse asks only whether a longer
// match starts there, a result no longer than that match may read as 1.
void find_decisions(MatchContext* context, MatchChunk& chunk);

// A chunk whose search on another thread may have guessed the parse's
// state at its start (chunk.may_guess): given the real state `at` where
// the chunk before ended, makes every result the parse reads from there on
// hold, searching with `context` where the guess missed, and moves `at` to
// the chunk's end.  The chunks of a member are settled in order from the
// first; `context` is the caller's own, free meanwhile.
void settle_decisions(MatchContext* context, MatchChunk& chunk, ParseState& at);

// Test seam: the times a search with the trie (find_decisions,
// settle_decisions) found its walks long and left the rest of a chunk to
// the chains.
uint64_t trie_handovers(const MatchContext* context);

// Test seam: when set, find_decisions makes every result it does not fill
// a match of 256 bytes at distance 1.
void set_match_poison(MatchContext* context, bool poison);

// Test seam: the chains' strings and the trie's nodes a position past
// which each search counts as slow and gives way to the other (0: the
// usual), so that a test reaches the paths where both are slow on inputs
// the usual bounds search quickly.
void set_match_slowness(MatchContext* context, uint64_t chain_steps, uint64_t trie_steps);
