// The space of a test's scratch file, and the one step that puts a block
// of expanded bytes out: to a file, or into that space.
#pragma once

#include <cstdint>
#include <cstdio>

// The expanded bytes of a test need not be written to its scratch file,
// since nobody reads them; what matters is that they would fit.  So the
// space they would take is reserved on disk instead, and only a block for
// which no space can be reserved is written, from where it stands, as if
// every block before it had been: then it fails or fits exactly as that
// write would.  The file keeps what it has reserved from member to member;
// a member needs more only when it is larger than every one before it, and
// that more is there exactly when the member would fit in a file of its
// own.  Only the thread that runs the commands touches it.
struct ScratchSpace {
  FILE* file = nullptr;
  uint64_t reserved = 0;   // bytes of the file that are the run's to fill
  uint64_t member = 0;     // the member's size, as its header gives it
  uint64_t placed = 0;     // its bytes placed so far
  bool writing = false;    // this member's blocks are written from here on
};

// Readies the space for a member of `size` expanded bytes.
void start_scratch_member(ScratchSpace& sp, uint64_t size);

// One block of expanded bytes out: written to `out`, or, when `sp` is
// given, placed in its space (written to its file only when no room can
// be reserved).  A failed write is fatal ("Unable to write").  The
// member's CRC is the caller's to count.
void put_block(FILE* out, ScratchSpace* sp, const uint8_t* p, unsigned n);
// put_block's first step for a space: true when the block of n bytes was
// placed in the room reserved; false when it must be written (put_block
// then writes it).
bool place_block(ScratchSpace& sp, unsigned n);
