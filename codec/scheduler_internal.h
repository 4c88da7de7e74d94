// The search scheduler's side that the encoder uses: the queue of chunks
// to search and the pool of chunk slots (see scheduler.h).  Only the
// encoder and the scheduler include this header.
#pragma once

#include <cstdint>

#include "codec/match_finder.h"
#include "codec/scheduler.h"

namespace scheduler_internal {

// The most chunks one encoder has queued at a time, and the most encoders
// that queue at once.
inline constexpr int CHUNKS_PER_ENCODER = 24;
inline constexpr int ENCODERS_MAX = 64;
// Each encoder holds two slots of its own and three for the files it
// expects; a member cut for other threads borrows more from the pool.
inline constexpr int OWN_SLOTS = 2;
inline constexpr int EXPECTED_FILES = 3;
inline constexpr int BORROWED_MAX = CHUNKS_PER_ENCODER - OWN_SLOTS - EXPECTED_FILES;
static_assert(BORROWED_MAX > 0, "the queue holds every chunk");

// The processors the work is for.
int processors(const Scheduler& s);
// The threads that may search an encoder's chunks besides its own.
int helpers(const Scheduler& s);
// True when it has search threads of its own (files can be searched ahead).
bool has_threads(const Scheduler& s);
// A number for a new member, unique among the scheduler's: a thread's
// finder goes straight on from one chunk to the next only within one member.
uint64_t new_member_id(Scheduler& s);

// ---- The queue (under its lock) ---------------------------------------------
// Queues a chunk; some thread will search it.  Urgent chunks are taken
// before the others.
void submit(Scheduler& s, MatchChunk* chunk, bool urgent);
// Returns once the chunk has been searched.  Meanwhile the caller searches
// too, with `own`: the chunk itself while no other thread took it, else
// whatever is queued, the earliest member's chunks first.
void wait(Scheduler& s, MatchChunk* chunk, MatchContext* own);
// Searches queued chunks with `own` until the wait is ended, asleep while
// none is queued.
void help(Scheduler& s, MatchContext* own, SearchWait& w);
// Takes a chunk off the queue, or waits while it is being searched:
// afterwards no thread touches it.
void withdraw(Scheduler& s, MatchChunk* chunk);

// ---- Chunk memory, and the slots to borrow (under their own lock) ----------------
bool allocate_chunk(MatchChunk& c);  // false when memory is short
void release_chunk(MatchChunk& c);
// The member may borrow from now on, ranked by its number: the earliest
// member that borrows may hold as many slots as there are processors, the
// next half as many, and so on.
void join_borrowers(Scheduler& s, uint64_t member);
void leave_borrowers(Scheduler& s, uint64_t member);
// True when the member holds more borrowed slots than it may now.
bool holds_too_many(Scheduler& s, uint64_t member, int borrowed);
// A slot for a member that holds `borrowed`; nullptr when it may not hold
// more, none is free or memory is short.
MatchChunk* borrow_slot(Scheduler& s, uint64_t member, int borrowed);
void give_back(Scheduler& s, MatchChunk* c);

}  // namespace scheduler_internal
