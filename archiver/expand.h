// The expansion that extraction and test share: the method check, the
// extended headers, and the member's data through storage or the decoder,
// with its CRC verdict.
#pragma once

#include <cstdio>

#include "archiver/archive.h"

// Takes the method digit into `method`; true when the id as a whole is one
// we expand.  header[3] becomes a blank, as the id is compared with "-lh -".
bool take_method(Member& m, int* method);
// Passes over the extended headers in front of the member's data, taking
// their sizes off compsize, and leaves arcfile at the data proper.
void pass_extended_headers(Run& run, Member& m);
// Puts arcfile at `end`, the end of the member's data as its header gives
// it.  A short way is read through, which costs no seek.
void leave_member_data(Run& run, long end);
// The space of a test's scratch file.  The expanded bytes need not be
// written there, since nobody reads them; what matters is that they would
// fit.  So the space they would take is reserved on disk instead, and only
// a block for which no space can be reserved is written, from where it
// stands, as if every block before it had been: then it fails or fits
// exactly as that write would.  The file keeps what it has reserved from
// member to member; a member needs more only when it is larger than every
// one before it, and that more is there exactly when the member would fit
// in a file of its own.
struct ScratchSpace {
  FILE* file = nullptr;
  uint64_t reserved = 0;   // bytes of the file that are the run's to fill
  uint64_t member = 0;     // the member's size, as its header gives it
  uint64_t placed = 0;     // its bytes placed so far
  bool writing = false;    // this member's blocks are written from here on
};
// Moves the member's data, expanded, to `out` (or, when `space` is given,
// to its scratch file, as described above); progress dots when `dots`.
// True when the member came out whole with the CRC its header gives; false
// for a CRC mismatch, and for compressed data that ran out first.  A
// damaged table is fatal ("Bad table"), and so is a failed write ("Unable
// to write").
bool transfer_data(Run& run, Member& m, int method, FILE* out, bool dots, ScratchSpace* space = nullptr);

// Starts expanding the members after the current one on worker threads,
// when more than one processor is ours: those for which `wanted` (given
// the member's name) is true, from arcfile's position on, which must be at
// a header.  transfer_data then takes their data as the workers made it,
// with the same bytes, verdicts and fatal errors at the same block.
void start_expanding_ahead(Run& run, bool (*wanted)(const Run&, char* name));
// Stops the workers; also done at every end of the run.
void stop_expanding_ahead();
