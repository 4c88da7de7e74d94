// Test: expand one member exactly as extraction would and compare the CRC
// of what came out with the CRC in its header.
//
// The expanded data goes to a scratch file in the current directory,
// created exclusively with mode 0600 under a fresh name for each member
// and removed before verify returns.  A fatal error or a signal can end
// the run while a scratch file is open: the host removes it then, as a file
// recorded from its creation to its removal, and the first call registers
// an exit handler that closes whatever scratch file is still open.  No run
// leaves one behind.
//
// A member whose method we cannot expand is never reported sound, whatever
// CRC its header claims (its expanded data was never seen).  As in
// extraction, arcfile is put at the end of the member's data as its header
// gives it, not where the decoder stopped reading.
#include <cstdio>

#include "archiver/archive.h"
#include "archiver/commands.h"
#include "archiver/display.h"
#include "codec/io.h"
#include "files/names.h"
#include "host/host.h"

// From extract.cpp: the member expansion both commands share.
bool take_method(int* method);
void pass_extended_headers();
void transfer_data(int method, FILE* out, bool dots);

namespace {

constexpr unsigned SCRATCH_PERMISSIONS = 0600;

FILE* scratch = nullptr;  // the scratch file of the member in progress
bool handler_registered = false;

// Also the exit handler: safe to call at any moment, and more than once.
void discard_scratch() {
  if (!scratch) return;
  FILE* f = scratch;
  scratch = nullptr;
  std::fclose(f);
  host::remove(temp_name);
}

}  // namespace

int verify() {
  const long data_start = std::ftell(arcfile);
  const uint32_t member_size = compsize;

  if (!handler_registered) {
    host::set_exit_handler(discard_scratch);
    handler_registered = true;
  }
  // One left open by a fatal error that did not end the process.
  discard_scratch();
  scratch = host::create_temp(temp_name, SCRATCH_PERMISSIONS);
  if (!scratch) error("Can't open temporary file: %s", temp_name);
  // Every block goes to the file in one write of its own; a stream buffer
  // would only add a copy and split each block in two.
  std::setvbuf(scratch, nullptr, _IONBF, 0);

  std::printf("Testing %s ", printable(member_name()).c_str());
  int method = 0;
  bool expanded = take_method(&method);
  if (expanded) {
    pass_extended_headers();
    transfer_data(method, scratch, true);
  } else {
    std::printf("Unknown method: %u\n", static_cast<unsigned>(method));
  }
  std::fseek(arcfile, data_start + static_cast<long>(member_size), SEEK_SET);
  discard_scratch();

  if (expanded && crc == file_crc) {
    std::printf("OK\n");
    return 1;
  }
  std::printf("*** CRC Error ***\n");
  return 0;
}
