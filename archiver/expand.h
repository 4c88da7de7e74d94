// The expansion that extraction and test share: the method check, and the
// member's data through storage or the decoder, with its CRC verdict.
#pragma once

#include <cstdio>

#include "archiver/archive.h"
#include "archiver/extended_header.h"
#include "archiver/scratch_space.h"

// Takes the method digit into `method`; true when the id as a whole is one
// we expand.  header[3] becomes a blank, as the id is compared with "-lh -".
bool take_method(Member& m, int* method);
// Puts arcfile at `end`, the end of the member's data as its header gives
// it.  A short way is read through, which costs no seek.
void leave_member_data(Run& run, long end);
// Moves the member's data, expanded, to `out` (or, when `space` is given,
// to its scratch file, see ScratchSpace); progress dots when `dots`.  True
// when the member came out whole with the CRC its header gives; false for
// a CRC mismatch, and for compressed data that ran out first.  A damaged
// table is fatal ("Bad table"), and so is a failed write ("Unable to
// write").  A member the run expanded ahead (on run.pipeline) comes from
// there, with the same bytes, verdicts and errors.
bool transfer_data(Run& run, Member& m, int method, FILE* out, bool dots, ScratchSpace* space = nullptr);
