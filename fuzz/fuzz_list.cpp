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
  init_crc();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> copy(data, data + size);
  char prog[] = "bruzo", word[] = "-v", arc[] = "FUZZ.BZO", pattern[] = "*.T?T";
  char* argv_all[] = {prog, word, arc, nullptr};
  char* argv_pattern[] = {prog, word, arc, pattern, nullptr};
  static Run run;
  Member m;
  for (int pass = 0; pass < 3; pass++) {
    FILE* f = fmemopen(copy.data(), copy.size(), "rb");
    if (!f) return 0;
    try {
      run.arcfile = f;
      run.argc = pass == 1 ? 4 : 3;
      run.argv = pass == 1 ? argv_pattern : argv_all;
      if (pass == 0) list(run, f, true);
      if (pass == 1) list(run, f, false);
      if (pass == 2)
        while (read_header(run, m)) skip(run, m);
    } catch (const host::Fatal&) {
    }
    run.arcfile = nullptr;
    std::fclose(f);
  }
  return 0;
}
