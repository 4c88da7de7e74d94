// Threads that search chunks of a member while the encoder codes the
// chunks before them, for the encoder only.  Of the chunks queued, those of
// the earliest member are taken first: that member is the one awaited.
#pragma once

#include "codec/match_finder.h"

namespace match_workers {

// The most chunks one encoder has queued at a time, and the most encoders
// that queue at once.
inline constexpr int CHUNKS_PER_ENCODER = 24;
inline constexpr int ENCODERS_MAX = 64;

// Starts, on the first call, up to `wanted` threads, each with a context of
// its own (fewer when memory or threads are short).  Returns how many run.
int start(int wanted);

// Queues a chunk; some thread will search it.  Urgent chunks are taken
// before the others.
void submit(MatchChunk* chunk, bool urgent);
// Returns once the chunk has been searched.  Meanwhile the caller searches
// too, with `own`, whatever is queued, the earliest member's chunks first
// (which may be this one).
void wait(MatchChunk* chunk, MatchContext* own);
// Searches queued chunks with `own` for as long as `stay(user)` holds,
// asleep while none is queued.  `stay` is called under the queue's lock and
// may read only what needs no other lock; whoever makes it false calls
// wake_helpers() afterwards.
void help(MatchContext* own, bool (*stay)(void* user), void* user);
// Wakes the helpers asleep in help() with this `stay` (any, for nullptr)
// and this `user` (any, for nullptr): all of them, or the first one.
void wake_helpers(bool (*stay)(void* user), void* user, bool all);
// Takes a chunk off the queue, or waits while it is being searched:
// afterwards no thread touches it.
void withdraw(MatchChunk* chunk);

}  // namespace match_workers
