// Fuzz target: arbitrary bytes as an archive, through the test command's
// path (read every header, test every member).
//
// The input is written to a file in the current directory and opened as
// arcfile, as the command driver would.  Fatal errors ("Header sum error",
// "Can't read", "Bad table") are thrown by the host layer in this build and
// caught here; the test command keeps its scratch file for the whole run
// (emptied for each member), and it is still on disk when a member ends in a
// fatal error, so every file the run created in the current directory is
// removed before the next input (a scratch file still open is then written
// unnamed).
//
// A header may claim up to 4 GB of expanded data.  Expansion stops where a
// member's compressed data runs out, but a few bytes of blocks whose codes
// take no bits still give megabytes; members are tested only while the
// expanded total of one input stays under a cap, the others are passed
// over, so one input cannot fill the disk or run for minutes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "archiver/archive.h"
#include "archiver/commands.h"
#include "codec/common.h"
#include "host/host.h"

namespace {

constexpr const char* INPUT_NAME = "FUZZIN.BZO";
constexpr uint32_t EXPANDED_CAP = 1u << 22;  // bytes tested per input

std::set<std::string> entries() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(".", ec)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  host::set_fatal_throws(true);
  init_crc();
  // The commands report on standard output; libFuzzer reports on standard error.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::set<std::string> before = entries();
  FILE* f = std::fopen(INPUT_NAME, "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  static Run run;
  std::snprintf(run.archive_name, sizeof run.archive_name, "%s", INPUT_NAME);
  Member m;
  run.arcfile = std::fopen(INPUT_NAME, "rb");
  if (run.arcfile) {
    uint32_t budget = EXPANDED_CAP;
    try {
      while (read_header(run, m)) {
        if (m.origsize > budget) {
          skip(run, m);
          continue;
        }
        budget -= m.origsize;
        verify(run, m);
      }
    } catch (const host::Fatal&) {
    }
    std::fclose(run.arcfile);
    run.arcfile = nullptr;
  }
  std::fflush(stdout);

  for (const auto& name : entries())
    if (!before.count(name)) std::filesystem::remove(name);
  return 0;
}
