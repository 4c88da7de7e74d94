// The start and the end of a run: exit handlers, fatal errors, the ending
// signals and the names removed at every end.
//
//  - The end of a run: exit handlers run once whether the run ends by
//    returning from main or by a fatal error, and then the files recorded
//    for removal go.  A signal handler may interrupt anything, the
//    allocator or stdio included, so on SIGINT, SIGTERM, SIGHUP, SIGQUIT or
//    SIGPIPE it only unlinks the recorded names, which sit in fixed buffers,
//    and the process dies of that signal as it would have.  Every change of
//    that record, and each create, rename or removal that goes with one,
//    happens with those signals blocked, so the handler never sees half of
//    it.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "host/host.h"
#include "host/host_internal.h"

namespace host::internal {
namespace {

constexpr int MAX_EXIT_HANDLERS = 16;
// SIGPIPE too: a listing piped into a pager that quits early must not
// leave a scratch file or an unfinished temporary archive behind.
constexpr int END_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
// Files removed at the end of a run: the temporary archive, the test's
// scratch file, an extraction's half-written file, each open at once.
constexpr int MAX_RECORDED = 8;
constexpr size_t RECORDED_PATH_SIZE = PATH_MAX;

struct EndState {
  void (*handlers[MAX_EXIT_HANDLERS])() = {};
  volatile sig_atomic_t handler_count = 0;
  bool installed = false;
  bool fatal_throws = false;
  bool at_exit = false;  // the run-time is running its exit functions
};
EndState end_state;

// The names the end of a run removes, each relative to a directory
// descriptor (AT_FDCWD for a path), which stays open while its name is
// recorded.  The signal handler reads them, so each slot is filled before
// it is marked used and cleared after it is marked free, with the ending
// signals blocked.
struct Recorded {
  char path[MAX_RECORDED][RECORDED_PATH_SIZE] = {};
  int dirfd[MAX_RECORDED] = {};
  volatile sig_atomic_t used[MAX_RECORDED] = {};
};
Recorded recorded;

// Runs each registered handler once, the last registered first.  Taking a
// handler off the list before calling it keeps a handler that ends the run
// itself from being called again.
void run_handlers() {
  while (end_state.handler_count > 0) {
    int k = end_state.handler_count - 1;
    end_state.handler_count = k;
    end_state.handlers[k]();
  }
}

// Async-signal-safe: unlinkat only.
void remove_recorded() {
  for (int k = 0; k < MAX_RECORDED; k++)
    if (recorded.used[k]) {
      ::unlinkat(recorded.dirfd[k], recorded.path[k], 0);
      recorded.used[k] = 0;
    }
}

void run_handlers_at_exit() {
  end_state.at_exit = true;
  block_end_signals();  // a signal now must not cut a handler short
  run_handlers();
  remove_recorded();
}

void on_end_signal(int sig) {
  remove_recorded();
  // Die of the signal, as the shell and the caller expect.
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void install_end_handling() {
  if (end_state.installed) return;
  end_state.installed = true;
  std::atexit(run_handlers_at_exit);
  struct sigaction sa {};
  sa.sa_handler = on_end_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : END_SIGNALS) sigaddset(&sa.sa_mask, s);
  for (int s : END_SIGNALS) {
    struct sigaction old {};
    // A signal ignored by whoever started us (nohup) stays ignored.
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &sa, nullptr);
  }
  // A write past the file size limit then fails with EFBIG and takes the
  // path of every failed write: a message, status 1, the old archive kept.
  ::signal(SIGXFSZ, SIG_IGN);
}

// The name under which a file is recorded, so that the end of the run
// removes the very file.  A run that keeps its directory records names as
// given: a relative name goes on naming the file when the directory is
// renamed or moved meanwhile, which a path taken before would not.
// Otherwise names are recorded whole, since the current directory may
// change.
std::string recorded_name(int dirfd, const std::string& p) {
  if (dirfd != AT_FDCWD || current_dir.fixed || (!p.empty() && p[0] == '/')) return p;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return p;
  return std::string(cwd) + "/" + p;
}

}  // namespace

// ---- Shared within the layer (declared in host_internal.h) ----------------

sigset_t block_end_signals() {
  sigset_t set, old;
  sigemptyset(&set);
  for (int s : END_SIGNALS) sigaddset(&set, s);
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  return old;
}
void unblock_end_signals(const sigset_t& old) { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }

int recorded_slot(int dirfd, const std::string& path) {
  bool any = false;
  for (int k = 0; k < MAX_RECORDED; k++) any = any || recorded.used[k];
  if (!any) return -1;
  std::string p = recorded_name(dirfd, path);
  for (int k = 0; k < MAX_RECORDED; k++)
    if (recorded.used[k] && recorded.dirfd[k] == dirfd && p == recorded.path[k]) return k;
  return -1;
}

bool record(int dirfd, const std::string& path) {
  install_end_handling();
  std::string p = recorded_name(dirfd, path);
  if (p.size() >= RECORDED_PATH_SIZE) return false;
  for (int k = 0; k < MAX_RECORDED; k++)
    if (!recorded.used[k]) {
      std::memcpy(recorded.path[k], p.c_str(), p.size() + 1);
      recorded.dirfd[k] = dirfd;
      recorded.used[k] = 1;
      return true;
    }
  return false;
}

void forget_slot(int slot) { recorded.used[slot] = 0; }

}  // namespace host::internal

void error(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::putchar('\n');
  std::vprintf(fmt, ap);
  std::putchar('\n');
  va_end(ap);
  host::end_run(1);
}

namespace host {

using namespace internal;

int remove_at_end(const char* path) {
  install_end_handling();
  std::string p = resolve(path);
  if (recorded_slot(AT_FDCWD, p) >= 0) return 0;
  sigset_t old = block_end_signals();
  bool ok = record(AT_FDCWD, p);
  unblock_end_signals(old);
  return ok ? 0 : -1;
}

void keep_at_end(const char* path) {
  int slot = recorded_slot(AT_FDCWD, resolve(path));
  if (slot >= 0) forget_slot(slot);
}

void set_exit_handler(void (*handler)()) {
  install_end_handling();
  for (int k = 0; k < end_state.handler_count; k++)
    if (end_state.handlers[k] == handler) return;
  if (end_state.handler_count >= MAX_EXIT_HANDLERS) error("Too many exit handlers");
  end_state.handlers[end_state.handler_count] = handler;
  end_state.handler_count = end_state.handler_count + 1;
}

void end_run(int status) {
  if (end_state.fatal_throws) {
    std::fflush(stdout);
    throw Fatal{status};
  }
  if (end_state.at_exit) {
    // An exit handler ended the run itself; exit() may not be called again.
    run_handlers();
    remove_recorded();
    std::fflush(stdout);
    ::_exit(status);
  }
  std::exit(status);
}

void start_run(bool prints_much) {
  install_end_handling();
  current_dir.fixed = true;
  // With TZ unset the C library looks at /etc/localtime again on every
  // conversion; naming the file once makes it read the zone only once.
  if (!std::getenv("TZ")) setenv("TZ", ":/etc/localtime", 1);
  tzset();
  settle_standard_output(prints_much);
}

void set_fatal_throws(bool on) { end_state.fatal_throws = on; }

}  // namespace host
