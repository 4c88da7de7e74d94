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
