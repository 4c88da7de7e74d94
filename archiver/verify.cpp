// Test: expand one member exactly as extraction would and compare the CRC
// of what came out with the CRC in its header.
//
// The expanded data goes to a scratch file in the current directory,
// created exclusively with mode 0600 under a fresh name for the first
// member and kept for the ones after it.  Every member has the whole free
// space that a file of its own would have, and a full disk stops the same
// member at the same block; the bytes themselves are not written while
// the space for them can be reserved (see ScratchSpace).  The run ends with the file still open, or a fatal error or
// a signal ends it: the host removes it then, as a file recorded from its
// creation to its removal, and the first call registers an exit handler
// that closes the stream.  No run leaves one behind.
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

FILE* scratch = nullptr;  // the scratch file of the member in progress
ScratchSpace space;       // its room
const char* scratch_name = nullptr;  // its name: the run's temp_name
bool handler_registered = false;

// Also the exit handler: safe to call at any moment, and more than once.
void discard_scratch() {
  if (!scratch) return;
  FILE* f = scratch;
  scratch = nullptr;
  std::fclose(f);
  host::remove(scratch_name);
}

}  // namespace

bool verify(Run& run, Member& m) {
  const long data_start = std::ftell(run.arcfile);
  const uint32_t member_size = m.compsize;

  if (!handler_registered) {
    host::set_exit_handler(discard_scratch);
    handler_registered = true;
  }
  if (scratch && std::ferror(scratch)) {
    // Left in a failed state by a fatal error that did not end the process:
    // start afresh.
    discard_scratch();
  }
  if (!scratch) {
    scratch_name = run.temp_name;
    scratch = host::create_temp(run.temp_name, SCRATCH_PERMISSIONS);
    if (!scratch) error("Can't open temporary file: %s", printable(run.temp_name).c_str());
    // Every block goes to the file in one write of its own; a stream buffer
    // would only add a copy and split each block in two.
    std::setvbuf(scratch, nullptr, _IONBF, 0);
    space = ScratchSpace{};
    space.file = scratch;
  }

  std::printf("Testing %s ", printable(member_name(m)).c_str());
  int method = 0;
  bool sound = false;
  if (take_method(m, &method)) {
    pass_extended_headers(run, m);
    sound = transfer_data(run, m, method, scratch, true, &space);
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
