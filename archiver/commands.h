// The per-member work of the archive commands.
#pragma once

#include <cstdint>
#include <cstdio>

// Add (replace_flag 0) or replace (1) the member named in `header` from the
// file `fname`, which is read under the spelling `on_disk` (the very file a
// scan or lookup chose; null when there is none to read); 1 when a member
// was written.  Messages show `fname`.
int add(const char* fname, int replace_flag, const char* on_disk);
// A hint that the file read under the spelling `on_disk` is to be added
// soon, so that its compression may start early.
void expect(const char* on_disk);
// The file's modification time in seconds, or 0 when it cannot be examined.
uint32_t get_ftime(const char* fname);

// Extract the current member to a file (1) or to standard output (0); 1
// when its data was written out in full.
int extract(int to_file);
// Set by extract: 1 when the member failed its CRC check, held data of a
// method we cannot expand, or was refused as unsafe; 0 when it came out
// sound or was passed over at the user's word.
extern int member_failed;
// Test the current member; 1 when it is sound.
int verify();

// Brief (0) or verbose (1) listing of the archive open on fp.
void list(int argc, char** argv, FILE* fp, int verbose);
// a in thousandths of b, rounded to nearest.
uint16_t ratio(uint32_t a, uint32_t b);
// The time stamp as "MM-DD-YY HH:MM:SS", or "00-00-00 00:00" for 0.
char* get_td_str(long t);
