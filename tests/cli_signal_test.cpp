// Ending signals at many points of a run, as a user's Ctrl-C, a closed
// terminal, a quitting pager or a killed job would send them: before the
// temporary archive exists, while members are compressed with the search
// threads running, while old members are copied, while a member is tested,
// and around the final rename.  Whatever the moment, the process dies of
// the signal or ends normally, the archive is either the old one or the
// complete new one (never missing), and no temporary or scratch file is
// left.  Standard error must stay empty, so that a sanitizer's report
// (a signal-unsafe call in the handler, a race) fails the test.
//
// A write past the file size limit is no signal death: it fails like any
// other failed write, with status 1, the old archive kept and no temporary
// file left.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
namespace ts = testing_support;
using ts::Bytes;

namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr int TRIALS = 40;
constexpr size_t BIG = 2 * 1024 * 1024;
constexpr int64_t STAMP = 1700000000;

struct Command {
  const char* what;
  std::vector<std::string> args;
  bool has_archive;  // the run starts with an archive
};

// The files a run starts from, copied into each trial's directory.
struct Start {
  ts::TempDir dir;
  Start() {
    ts::write_file(dir / "BIG.DAT", ts::prose(BIG, 5));
    ts::write_file(dir / "NOISE.BIN", ts::noise(BIG / 4, 6));
    ts::write_file(dir / "SMALL.TXT", std::string("small"));
    for (const char* f : {"BIG.DAT", "NOISE.BIN", "SMALL.TXT"}) ts::set_mtime(dir / f, STAMP);
    auto r = ts::run_bruzo(dir.path(), {"-a", "OLD", "SMALL.TXT", "BIG.DAT", "NOISE.BIN"});
    EXPECT_EQ(r.status, 0) << r.out;
  }
  void copy_to(const fs::path& to, bool with_archive) const {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (with_archive || e.path().filename() != "OLD.BZO") {
        fs::copy_file(e.path(), to / e.path().filename());
        ts::set_mtime(to / e.path().filename(), STAMP);  // the copy's time is now
      }
  }
};

struct Outcome {
  int status;
  std::string err;
  std::vector<std::string> files;
  Bytes archive;  // empty when there is none
};

Outcome run_once(const Start& start, const Command& c, int signal, std::chrono::microseconds delay) {
  ts::TempDir d, logs;
  start.copy_to(d.path(), c.has_archive);
  int pid = ts::start_bruzo(d.path(), c.args, logs / "out", logs / "err");
  if (signal) {
    std::this_thread::sleep_for(delay);
    ::kill(pid, signal);
  }
  Outcome o;
  o.status = ts::wait_for(pid);
  o.err = ts::read_text(logs / "err");
  o.files = ts::list_tree(d.path());
  if (fs::exists(d / "OLD.BZO")) o.archive = ts::read_file(d / "OLD.BZO");
  return o;
}

// Fault caught: the handler called fclose and free, which deadlock when
// the signal comes inside the allocator; it was installed only with the
// temporary archive, so an early signal left it behind; and the test
// command's scratch file was removed only while its stream was set.
TEST(CliSignals, EveryEndingSignalLeavesAWholeArchiveAndNoTemporaryFile) {
  Start start;
  const Bytes old = ts::read_file(start.dir / "OLD.BZO");
  const Command commands[] = {
      {"add with compression", {"-a", "OLD", "BIG.DAT", "NOISE.BIN"}, true},
      {"create", {"-a", "OLD", "BIG.DAT"}, false},
      {"delete", {"-d", "OLD", "SMALL.TXT"}, true},
      {"test", {"-t", "OLD"}, true},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.what);
    // The run to its end, for its result and its length.
    auto t0 = std::chrono::steady_clock::now();
    Outcome full = run_once(start, c, 0, {});
    auto length = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(full.status, 0);
    const std::vector<std::string> files_before = [&] {
      ts::TempDir d;
      start.copy_to(d.path(), c.has_archive);
      return ts::list_tree(d.path());
    }();
    int died = 0;
    for (int trial = 0; trial < TRIALS; trial++) {
      const int signal = SIGNALS[trial % std::size(SIGNALS)];
      // From the very start of the run to its usual end.
      const auto delay = length * trial / TRIALS;
      SCOPED_TRACE("signal " + std::to_string(signal) + " after " + std::to_string(delay.count()) + " us");
      Outcome o = run_once(start, c, signal, delay);
      EXPECT_TRUE(o.status == 0 || o.status == 128 + signal) << o.status;
      died += o.status != 0;
      EXPECT_EQ(o.err, "");
      if (o.status == 0) {
        EXPECT_EQ(o.archive, full.archive);
      }
      if (o.archive != full.archive) {
        EXPECT_EQ(o.archive, c.has_archive ? old : Bytes{});
        EXPECT_EQ(o.files, files_before);
      } else {
        EXPECT_EQ(o.files, full.files);
      }
    }
    // Most signals must come while the run is under way, or this shows nothing.
    EXPECT_GE(died, TRIALS / 8);
  }
}

// Fault caught: SIGXFSZ killed the run at the size limit (status 153);
// now the write fails and is reported like any other failed write.
TEST(CliSignals, WritePastTheFileSizeLimitKeepsTheOldArchive) {
  Start start;
  const Bytes old = ts::read_file(start.dir / "OLD.BZO");
  for (const char* command : {"-a", "-d"}) {
    SCOPED_TRACE(command);
    ts::TempDir d;
    start.copy_to(d.path(), true);
    ts::write_file(d / "MORE.BIN", ts::noise(BIG / 2, 7));
    const std::string limit_blocks = std::to_string(old.size() / 512 / 2);  // half the old archive
    const std::string file = std::string(command) == "-a" ? "MORE.BIN" : "SMALL.TXT";
    auto r = ts::run_program(d.path(), {"sh", "-c", "ulimit -f " + limit_blocks + "; exec \"$0\" \"$@\"",
                                        ts::bruzo_path(), command, "OLD", file});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.out.find("\nUnable to write\n") != std::string::npos ||
                r.out.find("\nCan't write: ") != std::string::npos)
        << r.out;
    EXPECT_EQ(ts::read_file(d / "OLD.BZO"), old);
    auto files = ts::list_tree(d.path());
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.ends_with(".TMP"); }),
              0);
  }
}

}  // namespace
