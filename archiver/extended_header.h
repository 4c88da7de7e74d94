// The extended headers in front of a member's data: passed over when the
// member is expanded, copied (with a header CRC among them made anew) when
// it is copied.
#pragma once

#include <cstdint>

#include "archiver/archive.h"

// Passes over the extended headers in front of the member's data, taking
// their sizes off compsize, and leaves arcfile at the data proper.
void pass_extended_headers(Run& run, Member& m);
// After the member's header was written to outfile: copies its extended
// headers from arcfile when that header differs from the one read, giving
// a header CRC among them the CRC of the header as written; returns the
// bytes copied (0 when they are left to be copied as data).  A chain that
// runs past the member's data is not a chain of extended headers: it is
// left to be copied as data, unchanged.
uint32_t copy_extended_headers(Run& run, Member& m);
