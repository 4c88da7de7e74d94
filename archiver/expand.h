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
// Moves the member's data, expanded, to `out`; progress dots when `dots`.
// True when the member came out whole with the CRC its header gives; false
// for a CRC mismatch, and for compressed data that ran out first.  A
// damaged table is fatal ("Bad table").
bool transfer_data(Run& run, Member& m, int method, FILE* out, bool dots);

// Starts expanding the members after the current one on worker threads,
// when more than one processor is ours: those for which `wanted` (given
// the member's name) is true, from arcfile's position on, which must be at
// a header.  transfer_data then takes their data as the workers made it,
// with the same bytes, verdicts and fatal errors at the same block.
void start_expanding_ahead(Run& run, bool (*wanted)(const Run&, char* name));
// Stops the workers; also done at every end of the run.
void stop_expanding_ahead();
