/*
 * Starts bruzo or another program in a child process and hands the test its output and exit
 * status, next to helpers for temporary directories, files, times and locks. The launchers fork,
 * and the child changes directory and then execs, ending with 126 when the first fails and 127
 * when the second does. They differ in what happens to the output: run collects it through a pipe,
 * run_bruzo_until_signal leaves it unread until the signal has been sent, and start_bruzo sends it
 * to files. A process from start_bruzo stays to be reaped with wait_for; has_ended and
 * waits_for_flock look at it before that without reaping it.
 */
#include "tests/support/cli.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testing_support {

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "bruzo-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so templ must be writable and is copied
  // to path_ only afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overloads report failures here instead of throwing, which a destructor must not
  // do.
  std::error_code ec;
  // Read-only files and directories left by a test must not stop the cleanup.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string bruzo_path() { return BRUZO_EXE; }

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  size_t start = 0;
  // The test is <= so that an empty last piece is looked at too. With "/bin:" the pieces are
  // "/bin" (0 to 4) and "" (5 to 5); an empty piece leaves the bare name, looked up in the current
  // directory.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path candidate = fs::path(p.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

namespace {

// In a child about to run bruzo: its processor count, when one is given.
void set_workers(int workers) {
  // With 0 or less the variable is left as inherited, so a value in the test's own environment
  // still reaches bruzo.
  if (workers > 0) setenv("BRUZO_WORKERS", std::to_string(workers).c_str(), 1);
}

}  // namespace

bool wait_until(const std::function<bool()>& ready) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    // Asked before the clock is looked at, so the condition is tried at least once and a late
    // success still counts.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    struct timespec pause = {0, 200 * 1000};
    nanosleep(&pause, nullptr);
  }
}

bool ordinary_user(std::vector<std::string>* prefix, std::string* why) {
  prefix->clear();
  if (::geteuid() != 0) return true;
  if (!have_program("setpriv")) {
    *why = "running as root, and no setpriv to run as an ordinary user";
    return false;
  }
  *prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  return true;
}

int run_bruzo_until_signal(const fs::path& cwd, const std::vector<std::string>& args,
                           const std::function<bool()>& ready, int signal, bool* held, int workers) {
  // The lambda takes a pid_t, which selects the other overload; without the parameter this would
  // call itself.
  return run_bruzo_until_signal(cwd, args, [&](pid_t) { return ready(); }, signal, held, workers);
}

int unnamed_files_held(pid_t pid, const fs::path& dir) {
  // The system shows such a file as its directory's path, "/#", its inode
  // number and " (deleted)".
  const std::string prefix = fs::canonical(dir).string() + "/#", suffix = " (deleted)";
  // When the process is already gone its fd directory cannot be opened, the range is empty and the
  // count is 0.
  std::error_code ec;
  int held = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor may be closed between the listing and this read; its link then fails and it is
    // not counted.
    std::error_code gone;
    const std::string target = fs::read_symlink(e.path(), gone).string();
    if (!gone && target.starts_with(prefix) && target.ends_with(suffix)) held++;
  }
  return held;
}

bool holds_unnamed_file(pid_t pid, const fs::path& dir) { return unnamed_files_held(pid, dir) > 0; }

// Nobody reads the pipe while ready is being asked, so a run that prints more than the pipe holds
// stops in its write until the drain below.
int run_bruzo_until_signal(const fs::path& cwd, const std::vector<std::string>& args,
                           const std::function<bool(pid_t)>& ready, int signal, bool* held, int workers) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    set_workers(workers);
    std::string exe = bruzo_path();
    std::vector<char*> argv = {exe.data()};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    _exit(127);
  }
  // The drain ends only when no write end is left open, so the parent's own copy has to go.
  close(out[1]);
  *held = wait_until([&] { return ready(pid); });
  // Sent whether or not ready held. The child has not been waited for, so its process id cannot
  // have passed to another process even if it has ended.
  kill(pid, signal);
  char sink[4096];
  while (read(out[0], sink, sizeof sink) > 0) {
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

namespace {

RunResult run(const fs::path& cwd, const std::vector<std::string>& argv, const RunOptions& options, bool search) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    if (options.merge_stderr) dup2(out_pipe[1], 2);
    close(in_pipe[0]);
    // If the child kept this copy of the write end, its standard input would never come to an end.
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // The test process ignores SIGPIPE; the child starts as from a shell.
    std::signal(SIGPIPE, SIG_DFL);
    setenv("TZ", options.tz.c_str(), 1);
    setenv("LC_ALL", "C", 1);
    set_workers(options.workers);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (search)
      execvp(args[0], args.data());
    else
      execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  // As long as the parent held this end, the read below would never return 0 and the loop would
  // not finish.
  close(out_pipe[1]);
  // Feed the input and collect the output without either side blocking.
  std::signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  RunResult result;
  char chunk[65536];
  for (;;) {
    pollfd fds[2];
    int nfds = 0;
    fds[nfds++] = {out_pipe[0], POLLIN, 0};
    // The input is polled only while it is open, so fds[1] is filled in exactly when in_fd >= 0,
    // which the check after poll relies on.
    if (in_fd >= 0) fds[nfds++] = {in_fd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(nfds), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in_fd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A failed write just ends the feeding: a child may exit without reading all its input, and
      // its output and status still count.
      if (n < 0 || written == options.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(out_pipe[0], chunk, sizeof chunk);
      // A hang-up can be reported while data is still in the pipe, so the end is taken from read
      // returning 0, not from POLLHUP.
      if (n <= 0) break;
      result.out.append(chunk, static_cast<size_t>(n));
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) gives 137, as a shell reports it.
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + WTERMSIG(status);
  return result;
}

}  // namespace

RunResult run_bruzo(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{bruzo_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(cwd, argv, options, false);
}

int start_bruzo(const fs::path& cwd, const std::vector<std::string>& args, const fs::path& out,
                const fs::path& err, int workers, const Gate* gate) {
  std::vector<std::string> argv{bruzo_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  // Opened here, so that they exist even when the child dies at once.
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Opened before the child's chdir, so relative output paths are taken from the test's directory,
  // not from cwd.
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || o < 0 || e < 0) throw std::runtime_error("cannot open the output files");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (gate != nullptr) {
      // fork gave the child its own copy of the write end; while it stayed open, the read below
      // could not see the end of the pipe.
      close(gate->write_end());
      char byte;
      // No byte is ever written to the gate: read returns 0 once the last write end is closed, and
      // is repeated only when a signal interrupts it.
      while (read(gate->read_end(), &byte, 1) < 0 && errno == EINTR) {
      }
      close(gate->read_end());
    }
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::signal(SIGPIPE, SIG_DFL);
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "C", 1);
    set_workers(workers);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  close(in);
  close(o);
  close(e);
  return pid;
}

Gate::Gate() {
  // Close-on-exec keeps a program started meanwhile from holding the write end open and the gate
  // shut.
  if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

Gate::~Gate() { open(); }

// Closed ends become -1, so opening twice, or opening and then destroying, closes nothing a second
// time. A run started with the gate after this does not wait, since its read on -1 fails at once.
void Gate::open() {
  for (int& fd : fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool has_ended(int pid) {
  siginfo_t info{};
  // WNOWAIT leaves the ended process for wait_for. With WNOHANG waitid also returns 0 while the
  // process still runs, but si_pid is then 0, hence the comparison.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

bool waits_for_flock(int pid) {
  // A waiter's line: "1: -> FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF".
  std::ifstream locks("/proc/locks");
  std::string who = std::to_string(pid);  // built in place: gcc 12 warns on a chain of +
  // The spaces on both sides keep process 123 from matching a line about 1234.
  who.insert(0, 1, ' ');
  who.push_back(' ');
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(who) != std::string::npos) return true;
  return false;
}

int wait_for(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

RunResult run_program(const fs::path& cwd, const std::vector<std::string>& argv, const RunOptions& options) {
  return run(cwd, argv, options, true);
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string read_text(const fs::path& p) {
  auto bytes = read_file(p);
  return {bytes.begin(), bytes.end()};
}

void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  // A bare file name has no parent path, and there is then no directory to create.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

void write_file(const fs::path& p, const std::string& text) {
  write_file(p, std::vector<uint8_t>(text.begin(), text.end()));
}

void set_mtime(const fs::path& p, int64_t seconds) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  // The access time is set to the same second as the modification time.
  times[1] = times[0];
  if (utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

int64_t local_seconds(const char* tz, int year, int month, int day, int hour, int minute, int second) {
  const char* old = std::getenv("TZ");
  // Copied, because the setenv below may invalidate the string old points to; afterwards old only
  // tells whether TZ was set.
  std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  tzset();
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0: August 1992 becomes 92 and 7.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime find out from the zone's rules whether summer time applies.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // TZ belongs to the whole process, so the C library must reread the restored value before other
  // code converts times.
  tzset();
  return static_cast<int64_t>(t);
}

std::vector<std::string> list_tree(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).generic_string();
    // The slash tells directories from files: a directory d holding x is listed as "d/" and "d/x".
    if (e.is_directory()) rel += "/";
    names.push_back(rel);
  }
  // Directory iteration has no fixed order; sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testing_support
