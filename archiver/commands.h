// The per-member work of the archive commands.  Each takes the run and the
// current member.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archiver/archive.h"

// Add (replace_flag false) or replace (true) the member named in the
// member's header from the file `fname`, which is read under the spelling
// `on_disk` (the very file a scan or lookup chose; null when there is none
// to read); true when a member was written.  Messages show `fname`.  Sets
// m.member_failed when the file could not be read ("Can't open", "File too
// large"), and clears it otherwise.
bool add(Run& run, Member& m, const char* fname, bool replace_flag, const char* on_disk);
// A hint that the file read under the spelling `on_disk` is to be added
// soon, so that its compression may start early.  Files are announced in
// the order they are added, at most expect_ahead() at a time, the one
// being added included.
void expect(Run& run, const char* on_disk);
int expect_ahead();
// expect() for a file found while the list of files is still being made,
// which must print nothing and end nothing: the file goes to the workers
// only.  False, with nothing done, when there are no workers to take it
// (one processor, or memory too short to make them now): the file is then
// the list's own, to be announced with expect() once the list is made.
bool expect_listed(Run& run, const char* on_disk);
// The end of adding, at the end of the command and at a fatal error: the
// files compressed ahead are dropped and the workers stopped, and the
// coders and their scheduler freed.
void end_adding(Run& run);
// The file's modification time in seconds, or 0 when it cannot be examined.
uint32_t get_ftime(const char* fname);

// Extract the member to a file (to_file) or to standard output; true when
// its data was written out in full.  Sets m.member_failed: true when the
// member failed its CRC check, held data of a method we cannot expand,
// was refused as unsafe, or could not be created and the "New filename: "
// question met the end of input; false when it came out sound or was
// passed over at the user's word (an empty line included).
bool extract(Run& run, Member& m, bool to_file);
// Test the member; true when it is sound.
bool verify(Run& run, Member& m);
// Closes and removes the test's scratch file, when one is open; safe at
// any moment and more than once.
void discard_scratch(Run& run);

// Brief or verbose listing of the archive open on fp, of the members the
// run's patterns select.
void list(const Run& run, FILE* fp, bool verbose);
// a in thousandths of b, rounded to nearest.
uint16_t ratio(uint32_t a, uint32_t b);
// The time stamp as "MM-DD-YY HH:MM:SS", or "00-00-00 00:00" for 0.
char* get_td_str(long t);
