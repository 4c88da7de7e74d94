// Threads that search chunks of a member while the encoder codes the
// chunks before them, for the encoder only.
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
// too, with `own`: the chunk itself when no thread has taken it yet, else
// whatever is queued.
void wait(MatchChunk* chunk, MatchContext* own);
// Takes a chunk off the queue, or waits while it is being searched:
// afterwards no thread touches it.
void withdraw(MatchChunk* chunk);

}  // namespace match_workers
