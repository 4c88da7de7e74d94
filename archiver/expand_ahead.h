// Expansion ahead: while the commands work on one member, worker threads
// expand the members after it (see expand_ahead.cpp).
#pragma once

#include <cstdio>

#include "archiver/archive.h"
#include "archiver/scratch_space.h"

struct ExpandAhead;

// Starts expanding the members after the current one on worker threads,
// when more than one processor is ours: those for which `wanted` (given
// the member's name) is true, from arcfile's position on, which must be at
// a header.  nullptr when no thread works ahead (one or two processors, or
// no thread or stream could be had): the commands then expand every member
// themselves.  The run owns what it returns, and ends it with
// stop_expanding_ahead, at its end and at a fatal error.
ExpandAhead* start_expanding_ahead(Run& run, bool (*wanted)(const Run&, char* name));
// Stops the threads, waits until each has counted itself out, and frees
// everything; null does nothing.
void stop_expanding_ahead(ExpandAhead* a);
// transfer_data's work for a member that was expanded ahead: its data
// goes out from the blocks a worker made, with the same bytes, verdicts
// and fatal errors at the same block as expanding it here.  1 or 0 for its
// verdict; -1 when it was not expanded ahead (or reached back into the
// history before it), and the caller expands it itself, from where it is.
int transfer_expanded_ahead(ExpandAhead& a, Run& run, Member& m, int method, FILE* out, ScratchSpace* sp, bool dots);
