// Every command planned for three processors under limits that leave its helper
// threads no descriptor or no thread: the work those threads would have
// done is done by the main thread, and the run shows and leaves exactly
// what a run planned for one processor does.  The processor count is
// set through BRUZO_WORKERS, so that the test runs on a machine of any
// size.  Each run is bounded in time, so a run
// that waits for a thread that never started fails the test instead of
// hanging it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
namespace ts = testing_support;
using ts::Bytes;

namespace {

constexpr const char* RUN_SECONDS = "120";  // far beyond any of these runs

// Text that compresses, different for each seed.
std::string words(size_t n, unsigned seed) {
  static const char* const vocabulary[] = {"archive ", "member ", "header ", "window ", "\n", "the ", "of "};
  std::string s;
  for (unsigned k = seed; s.size() < n; k = k * 1103515245u + 12345u) s += vocabulary[(k >> 16) % 7];
  s.resize(n);
  return s;
}

// A working directory anyone may use: six files, an archive of them, and
// a file to add.
void make_fixture(const fs::path& dir) {
  fs::permissions(dir, fs::perms::all);
  for (unsigned i = 1; i <= 6; i++) {
    std::string name = std::to_string(i);  // built in place: gcc 12 warns on a chain of +
    name.insert(0, 1, 'F');
    ts::write_file(dir / name.append(".TXT"), words(20000 + 15000 * i, i));
  }
  ts::write_file(dir / "NEW.TXT", words(30000, 99));
  for (const auto& e : fs::directory_iterator(dir)) ts::set_mtime(e.path(), 1600000000);
  ASSERT_EQ(ts::run_bruzo(dir, {"-a", "ARC", "F*.TXT"}).status, 0);
  for (const auto& e : fs::directory_iterator(dir)) fs::permissions(e.path(), fs::perms::all);
}

struct Outcome {
  std::string out;  // with the status
  Bytes archive;
};

void expect_same(const Outcome& got, const Outcome& alone) {
  EXPECT_EQ(got.out, alone.out);
  EXPECT_TRUE(got.archive == alone.archive);
}

// Runs `command` in a fresh fixture: through `prefix`, under the shell's
// `limits`, planned for `workers` processors, within RUN_SECONDS.
Outcome run_under(const std::vector<std::string>& prefix, const std::string& limits, int workers,
                  const std::vector<std::string>& command) {
  ts::TempDir d;
  make_fixture(d.path());
  std::vector<std::string> argv = prefix;
  // Only the three standard streams are open (whatever the test process
  // inherited), so that the limit is the run's own.
  const std::string script = limits + "; exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&- env BRUZO_WORKERS=" + std::to_string(workers) + " \"$0\" \"$@\"";
  argv.insert(argv.end(), {"timeout", "-k", "5", RUN_SECONDS, "bash", "-c", script, ts::bruzo_path()});
  argv.insert(argv.end(), command.begin(), command.end());
  const ts::RunResult r = ts::run_program(d.path(), argv);
  return {r.out + "status " + std::to_string(r.status), ts::read_file(d / "ARC.BZO")};
}

const std::vector<std::vector<std::string>> READING = {
    {"-t", "ARC"}, {"-p", "ARC"}, {"-eo", "ARC"}, {"-l", "ARC"}, {"-v", "ARC"}};
const std::vector<std::vector<std::string>> CHANGING = {
    {"-a", "ARC", "NEW.TXT"}, {"-d", "ARC", "F2.TXT"}, {"-r", "ARC"}, {"-f", "ARC"}};

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += w + " ";
  return s;
}

// Fault caught: with five descriptors, -t, -p and -eo never returned: the
// header finder's stream could not be opened, and the main thread waited
// for a finder that never started.
TEST(CliLimits, FewDescriptorsLeaveTheWorkToTheMainThread) {
  for (const auto& command : READING) {
    SCOPED_TRACE(joined(command));
    const Outcome alone = run_under({}, "true", 1, command);
    EXPECT_TRUE(alone.out.ends_with("status 0")) << alone.out;
    expect_same(run_under({}, "ulimit -n 5", 3, command), alone);
  }
}

// Fault caught: as an ordinary user allowed two processes, -p never
// returned: the first worker started, the header finder could not, and
// the main thread waited for it.  With room for no thread at all, or for
// one, every command does the work itself.
TEST(CliLimits, FewThreadsLeaveTheWorkToTheMainThread) {
  std::vector<std::string> prefix;
  std::string why;
  // The limit counts an ordinary user's processes and threads; root has none.
  if (!ts::ordinary_user(&prefix, &why)) GTEST_SKIP() << why;
  std::vector<std::vector<std::string>> commands = READING;
  commands.insert(commands.end(), CHANGING.begin(), CHANGING.end());
  for (const auto& command : commands) {
    const Outcome alone = run_under(prefix, "true", 1, command);
    EXPECT_TRUE(alone.out.ends_with("status 0")) << alone.out;
    // timeout is one of the user's processes, and bruzo the other: "-u 2"
    // leaves no thread, "-u 3" one.
    for (const char* limit : {"ulimit -u 2", "ulimit -u 3"}) {
      SCOPED_TRACE(joined(command) + "under " + limit);
      // A sanitizer build's leak check needs a thread of its own at the end.
      const std::string limits = std::string("export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0; ") + limit;
      expect_same(run_under(prefix, limits, 3, command), alone);
    }
  }
}

}  // namespace
