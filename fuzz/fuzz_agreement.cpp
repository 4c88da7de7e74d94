// Fuzzes the workers against one another: the files an input makes are
// added to a new archive, and that archive tested, by the built bruzo on
// one worker and on several (BRUZO_WORKERS), and the archive bytes, the
// standard output and the exit status must be the same.
//
// The input: its first byte gives the number of files (1 to 8), its second
// how often each file's bytes repeat (1 to 64, so that small inputs make
// files long enough to be cut for several threads); the rest is shared
// out among the files in equal parts.  Each input runs in a directory of
// its own under the current one, removed afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int WORKER_COUNTS[] = {1, 3, 8};

struct Result {
  std::string out;
  int status = -1;
  std::string archive;
  bool operator==(const Result&) const = default;
};

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs bruzo with `args` in `dir` planned for `workers` processors; its
// standard output and error go to a file there.
Result run(const fs::path& dir, const std::vector<std::string>& args, int workers) {
  const fs::path log = dir / "out.log";
  std::vector<std::string> env = {"TZ=UTC", "LC_ALL=C", "BRUZO_WORKERS=" + std::to_string(workers)};
  for (char** e = environ; *e; e++)
    if (!std::string(*e).starts_with("BRUZO_WORKERS=") && !std::string(*e).starts_with("TZ=")) env.emplace_back(*e);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = BRUZO_EXE;
  argv.push_back(exe.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  Result r;
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    FILE* out = std::freopen("out.log", "w", stdout);
    if (out == nullptr || dup2(fileno(out), 2) < 0) _exit(126);
    if (!std::freopen("/dev/null", "r", stdin)) _exit(126);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_all(log);
  r.archive = read_all(dir / "ARC.BZO");
  return r;
}

// The add and the test of the input's files on `workers`.
std::vector<Result> runs(const fs::path& dir, int workers) {
  fs::remove(dir / "ARC.BZO");
  return {run(dir, {"-a", "ARC", "F*"}, workers), run(dir, {"-t", "ARC"}, workers)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int files = 1 + data[0] % 8;
  const int repeat = 1 + data[1] % 64;
  const size_t share = (size - 2) / static_cast<size_t>(files);
  char templ[] = "agree-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 0;
  const fs::path dir = fs::absolute(templ);
  for (int f = 0; f < files; f++) {
    std::ofstream out(dir / ("F" + std::to_string(f)), std::ios::binary);
    for (int k = 0; k < repeat; k++)
      out.write(reinterpret_cast<const char*>(data + 2 + static_cast<size_t>(f) * share), static_cast<std::streamsize>(share));
  }
  const timespec stamp[2] = {{1600000000, 0}, {1600000000, 0}};
  for (const auto& e : fs::directory_iterator(dir)) utimensat(AT_FDCWD, e.path().c_str(), stamp, 0);
  const std::vector<Result> one = runs(dir, 1);
  if (one[0].status == 127 || one[0].status == 126) __builtin_trap();  // the program did not start
  for (int workers : WORKER_COUNTS) {
    if (workers == 1) continue;
    if (runs(dir, workers) != one) {
      std::fprintf(stderr, "the runs on 1 and on %d workers differ\n", workers);
      __builtin_trap();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
