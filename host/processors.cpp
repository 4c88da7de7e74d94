// What of the machine the process may use: its processors and how many
// files it may hold open.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include "host/host.h"

namespace host {

int processors() {
  // A test seam: BRUZO_WORKERS=N plans the threads as for N processors,
  // whatever the machine has, so that a small machine runs the paths of a
  // large one (and a large one those of a single processor).
  if (const char* n = std::getenv("BRUZO_WORKERS")) {
    char* end = nullptr;
    const long v = std::strtol(n, &end, 10);
    if (end != n && *end == 0 && v >= 1 && v <= PROCESSORS_MAX) return static_cast<int>(v);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

int open_files_limit() {
  ::rlimit r;
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 1 << 20) return 1 << 20;
  return static_cast<int>(r.rlim_cur);
}

}  // namespace host
