// The scratch space of a test: room reserved on disk for the expanded
// bytes in place of writing them (see scratch_space.h).
#include "archiver/scratch_space.h"

#include <algorithm>

#include "host/host.h"

namespace {

constexpr uint64_t RESERVE_STEP = 1 << 20;  // the least a scratch file's room grows by

// Room in the scratch file up to `need` bytes: grown ahead by doubling,
// within the member's size, or else just to `need`.
bool reserve_room(ScratchSpace& sp, uint64_t need) {
  if (need <= sp.reserved) return true;
  const uint64_t ahead = std::max(need, std::min(sp.member, std::max(2 * sp.reserved, RESERVE_STEP)));
  for (uint64_t want : {ahead, need}) {
    if (host::reserve(sp.file, sp.reserved, want - sp.reserved) == 0) {
      sp.reserved = want;
      return true;
    }
  }
  return false;
}

}  // namespace

void start_scratch_member(ScratchSpace& sp, uint64_t size) {
  sp.member = size;
  sp.placed = 0;
  sp.writing = false;
}

bool place_block(ScratchSpace& sp, unsigned n) {
  if (sp.writing) return false;
  if (reserve_room(sp, sp.placed + n)) {
    sp.placed += n;
    return true;
  }
  // What a failed reservation left, and the room of members before, goes:
  // the file holds this member's bytes so far, and the block is written
  // behind them.
  sp.writing = true;
  if (host::cut_stream(sp.file, sp.placed) != 0) error("Unable to write");
  sp.reserved = sp.placed;
  return false;
}

void put_block(FILE* out, ScratchSpace* sp, const uint8_t* p, unsigned n) {
  if (sp && place_block(*sp, n)) return;
  if (std::fwrite(p, 1, n, out) < n) error("Unable to write");
  if (sp) sp->reserved = sp->placed += n;
}
