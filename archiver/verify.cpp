// Test: expand one member exactly as extraction would and compare the CRC
// of what came out with the CRC in its header.
//
// The expanded data goes to a scratch file in the current directory,
// created exclusively with mode 0600 under a fresh name for the first
// member and kept for the ones after it.  Every member has the whole free
// space that a file of its own would have, and a full disk stops the same
// member at the same block; the bytes themselves are not written while
// the space for them can be reserved (see ScratchSpace).  The file is the
// run's (Run::scratch): the end of the run closes and removes it
// (discard_scratch, from the run's one exit handler), and a signal has the
// host remove it, as a file recorded from its creation to its removal.  No
// run leaves one behind.
//
// A member whose compressed data runs out before its expanded size is
// reached is damaged, whatever the CRC of what came out so far.
//
// A member whose method we cannot expand is never reported sound when it
// holds data, whatever CRC its header claims (that data was never seen).
// One without data (another program's directory entry, say) gets the
// verdict on no data: sound when its CRC is that of no data, 0.  As in
// extraction, arcfile is put at the end of the member's data as its header
// gives it, not where the decoder stopped reading.
#include <cstdio>

#include "archiver/archive.h"
#include "archiver/commands.h"
#include "archiver/display.h"
#include "archiver/expand.h"
#include "host/host.h"

namespace {

constexpr unsigned SCRATCH_PERMISSIONS = 0600;

}  // namespace

void discard_scratch(Run& run) {
  if (!run.scratch.file) return;
  FILE* f = run.scratch.file;
  run.scratch = ScratchSpace{};
  std::fclose(f);
  host::remove(run.temp_name);
}

bool verify(Run& run, Member& m) {
  const long data_start = std::ftell(run.arcfile);
  const uint32_t member_size = m.compsize;

  if (run.scratch.file && std::ferror(run.scratch.file)) {
    // Left in a failed state by a fatal error that did not end the process:
    // start afresh.
    discard_scratch(run);
  }
  if (!run.scratch.file) {
    FILE* f = host::create_temp(run.temp_name, SCRATCH_PERMISSIONS);
    if (!f) error("Can't open temporary file: %s", printable(run.temp_name).c_str());
    // Every block goes to the file in one write of its own; a stream buffer
    // would only add a copy and split each block in two.
    std::setvbuf(f, nullptr, _IONBF, 0);
    run.scratch = ScratchSpace{};
    run.scratch.file = f;
  }

  std::printf("Testing %s ", printable(member_name(m)).c_str());
  int method = 0;
  bool sound = false;
  if (take_method(m, &method)) {
    pass_extended_headers(run, m);
    sound = transfer_data(run, m, method, run.scratch.file, true, &run.scratch);
  } else {
    std::printf("Unknown method: %u\n", static_cast<unsigned>(method));
    sound = member_size == 0 && m.file_crc == 0;
  }
  leave_member_data(run, data_start + static_cast<long>(member_size));

  if (sound) {
    std::printf("OK\n");
    return true;
  }
  std::printf("*** CRC Error ***\n");
  return false;
}
