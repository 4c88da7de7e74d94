// Running the built bruzo end to end, in a fresh temporary directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  std::string out;  // everything written to standard output (and standard error)
  int status = -1;  // exit status, or 128 + signal
};

struct RunOptions {
  std::string input;        // fed to standard input, then end of input
  std::string tz = "UTC";   // TZ of the child
  bool merge_stderr = true; // standard error goes to out as well (bruzo writes none)
  int workers = 0;          // BRUZO_WORKERS of the child: its processor count (0: the machine's)
};

// The worker counts compared with one in the tests of the threads, on any
// machine: two work as one in places, three are the fewest that expand
// ahead, eight more than most members need.
inline constexpr int MANY_WORKERS[] = {2, 3, 8};

// Runs bruzo with `args` (argv[1] onward) in directory `cwd`.
RunResult run_bruzo(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                    const RunOptions& options = {});
// Runs bruzo with `args` in `cwd`, its standard output a pipe that nobody
// reads, until `ready()` holds (asked every 10 ms, for up to a minute);
// then sends it `signal`, drains the pipe and returns the wait status.
// `ready` tells whether it held.
int run_bruzo_until_signal(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                           const std::function<bool()>& ready, int signal, bool* held, int workers = 0);
// The same, `ready` asked with bruzo's process id.
int run_bruzo_until_signal(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                           const std::function<bool(pid_t)>& ready, int signal, bool* held, int workers = 0);
// Whether the process `pid` holds open a file without a name (O_TMPFILE)
// made in the directory `dir`.
bool holds_unnamed_file(pid_t pid, const std::filesystem::path& dir);
// How many such files it holds open.
int unnamed_files_held(pid_t pid, const std::filesystem::path& dir);
// Runs any program (looked up in PATH) the same way.
RunResult run_program(const std::filesystem::path& cwd, const std::vector<std::string>& argv,
                      const RunOptions& options = {});
// Starts bruzo with `args` in directory `cwd` and returns at once with its
// process id; standard input is empty, standard output goes to the file
// `out` and standard error to the file `err`.  No core is dumped.
// With a `gate`, the child waits before it starts bruzo until the gate's
// write end is closed in every process (see Gate).
int start_bruzo(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                const std::filesystem::path& out, const std::filesystem::path& err, int workers = 0,
                const class Gate* gate = nullptr);
// A barrier for started runs: those started with it begin together, when
// it opens.
class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  void open();
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }

 private:
  int fds_[2];
};
// True once process `pid` has ended (it is left to be waited for).
bool has_ended(int pid);
// True when process `pid` waits for a lock taken with flock (as
// /proc/locks shows it).
bool waits_for_flock(int pid);
// Waits, for up to a minute, until `ready()` holds (asked every 0.2 ms:
// many of the runs waited for are short);
// false when it never did.
bool wait_until(const std::function<bool()>& ready);
// Waits for a started process: its exit status, or 128 + signal.
int wait_for(int pid);
// The words that run a program as an ordinary user, put before its own:
// none when the test does not run as root, else setpriv to nobody.  False,
// with the reason, when a test run as root has no way to drop to one.
bool ordinary_user(std::vector<std::string>* prefix, std::string* why);
// True when `name` is found in PATH.
bool have_program(const std::string& name);
// The path of the built bruzo.
std::string bruzo_path();

// The banner every run prints first.
inline constexpr const char* BANNER = "BRUZO File Compression Archiver for DOS (Aug 16 1992), Version 1.20\n";

// File helpers.
std::vector<uint8_t> read_file(const std::filesystem::path& p);
std::string read_text(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);
void write_file(const std::filesystem::path& p, const std::string& text);
// Sets a file's modification time (seconds since 1970).
void set_mtime(const std::filesystem::path& p, int64_t seconds);
// Seconds since 1970 of a local time in zone `tz`.
int64_t local_seconds(const char* tz, int year, int month, int day, int hour, int minute, int second);
// Sorted names of the entries of a directory (recursive, relative, "/" separated).
std::vector<std::string> list_tree(const std::filesystem::path& dir);

}  // namespace testing_support
