// Treats the input as an archive: lists it verbosely, with and without a
// pattern, then reads every header as the member loop of the commands does.
// A damaged archive ends in a fatal error, which returns here.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "archiver/archive.h"
#include "archiver/commands.h"
#include "codec/common.h"
#include "host/host.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  host::set_fatal_throws(true);
  make_crctable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> copy(data, data + size);
  char prog[] = "bruzo", word[] = "-v", arc[] = "FUZZ.BZO", pattern[] = "*.T?T";
  char* argv_all[] = {prog, word, arc, nullptr};
  char* argv_pattern[] = {prog, word, arc, pattern, nullptr};
  for (int pass = 0; pass < 3; pass++) {
    FILE* f = fmemopen(copy.data(), copy.size(), "rb");
    if (!f) return 0;
    try {
      if (pass == 0) list(3, argv_all, f, 1);
      if (pass == 1) list(4, argv_pattern, f, 0);
      if (pass == 2) {
        arcfile = f;
        while (read_header()) skip();
      }
    } catch (const host::Fatal&) {
    }
    arcfile = nullptr;
    std::fclose(f);
  }
  return 0;
}
