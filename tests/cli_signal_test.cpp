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

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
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

// What a command's run makes as it goes, at which each trial's signal
// is sent: the size of a file it creates in its directory (the temporary
// archive, the test command's scratch file, an extracted file) or of its
// standard output.
enum class Grows { new_file, output };

struct Command {
  const char* what;
  std::vector<std::string> args;
  bool has_archive;  // the run starts with an archive
  bool has_files = true;  // and with the files it was made from
  bool changes = true;    // the command writes a new archive
  Grows grows = Grows::new_file;
  int workers = 0;        // BRUZO_WORKERS of the run (0: the machine's)
  bool newer = false;     // BIG.DAT is newer than its member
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
  void copy_to(const fs::path& to, const Command& c) const {
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const bool archive = e.path().filename() == "OLD.BZO";
      if (archive ? c.has_archive : c.has_files) {
        fs::copy_file(e.path(), to / e.path().filename());
        ts::set_mtime(to / e.path().filename(), STAMP);  // the copy's time is now
      }
    }
    if (c.newer) ts::set_mtime(to / "BIG.DAT", STAMP + 3600);
  }
};

struct Outcome {
  int status;
  std::string err;
  std::vector<std::string> files;
  Bytes archive;  // empty when there is none
  bool event = false;  // the signal came at its event, before the run ended
  std::string cut_files;  // files of the start that the run left with other bytes
};

// The largest size of a file in `dir` not among `before`; -1 for none.
// The files the process `pid` holds open in `dir` count too, so that a
// file written without a name (an extracted member written ahead, named
// only once it is whole) is seen as it grows.
int64_t largest_new_file(const fs::path& dir, const std::vector<std::string>& before, int pid) {
  int64_t largest = -1;
  auto consider = [&](const fs::path& name, const fs::path& file) {
    if (std::find(before.begin(), before.end(), name.string()) != before.end()) return;
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (!ec) largest = std::max(largest, static_cast<int64_t>(size));
  };
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) consider(e.path().filename(), e.path());
  const std::string in_dir = dir.string() + "/";
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(e.path(), link_ec).string();
    if (!link_ec && target.compare(0, in_dir.size(), in_dir) == 0)
      consider(fs::path(target.substr(in_dir.size())), e.path());
  }
  return largest;
}

// Runs the command, and with a signal, sends it once the run has made
// `at` bytes of what it grows (at once for -1); `before` are the files it
// starts with.
Outcome run_once(const Start& start, const Command& c, int signal, int64_t at, const std::vector<std::string>& before) {
  ts::TempDir d, logs;
  start.copy_to(d.path(), c);
  int pid = ts::start_bruzo(d.path(), c.args, logs / "out", logs / "err", c.workers);
  Outcome o;
  if (signal) {
    auto made = [&]() -> int64_t {
      if (c.grows == Grows::output) {
        std::error_code ec;
        const auto size = fs::file_size(logs / "out", ec);
        return ec ? -1 : static_cast<int64_t>(size);
      }
      return largest_new_file(d.path(), before, pid);
    };
    bool ended = false;
    const bool came = at < 0 || ts::wait_until([&] { return made() >= at || (ended = ts::has_ended(pid)); });
    EXPECT_TRUE(came) << "in a minute the run neither made " << at << " bytes nor ended";
    o.event = came && !ended;
    ::kill(pid, signal);
  }
  o.status = ts::wait_for(pid);
  o.err = ts::read_text(logs / "err");
  o.files = ts::list_tree(d.path());
  if (fs::exists(d / "OLD.BZO")) o.archive = ts::read_file(d / "OLD.BZO");
  for (const auto& f : o.files)
    if (f != "OLD.BZO" && fs::is_regular_file(start.dir / f) && ts::read_file(d / f) != ts::read_file(start.dir / f))
      o.cut_files += f + " ";
  return o;
}

// The commands whose runs are ended.  The reading commands run on four
// workers, the members expanded ahead.
const Command ENDED_COMMANDS[] = {
    {"add with compression", {"-a", "OLD", "BIG.DAT", "NOISE.BIN"}, true},
    {"create", {"-a", "OLD", "BIG.DAT"}, false},
    {"delete", {"-d", "OLD", "SMALL.TXT"}, true},
    {"replace", {"-r", "OLD", "BIG.DAT"}, true},
    {"freshen", {"-f", "OLD"}, true, true, true, Grows::new_file, 0, true},
    {"test", {"-t", "OLD"}, true, true, false},
    {"test ahead", {"-t", "OLD"}, true, true, false, Grows::new_file, 4},
    {"extract ahead", {"-e", "OLD"}, true, false, false, Grows::new_file, 4},
    {"print ahead", {"-p", "OLD"}, true, false, false, Grows::output, 4},
};

void PrintTo(const Command& c, std::ostream* os) { *os << c.what; }

// One test a command, so that the commands' runs share the processors.
class CliSignalsEveryEndingSignal : public ::testing::TestWithParam<Command> {};

// Fault caught: the handler called fclose and free, which deadlock when
// the signal comes inside the allocator; it was installed only with the
// temporary archive, so an early signal left it behind; and the test
// command's scratch file was removed only while its stream was set.
TEST_P(CliSignalsEveryEndingSignal, LeavesAWholeArchiveAndNoTemporaryFile) {
  Start start;
  const Bytes old = ts::read_file(start.dir / "OLD.BZO");
  const Command& c = GetParam();
  const std::vector<std::string> files_before = [&] {
    ts::TempDir d;
    start.copy_to(d.path(), c);
    return ts::list_tree(d.path());
  }();
  // The run to its end, for its result and for how much it makes: a
  // new archive as large as the one it leaves, a scratch or extracted
  // file as large as the largest member, or all its output.
  Outcome full = run_once(start, c, 0, 0, files_before);
  ASSERT_EQ(full.status, 0);
  const int64_t most = c.grows == Grows::output ? static_cast<int64_t>(BIG + BIG / 4 + 5)
                       : c.changes          ? static_cast<int64_t>(full.archive.size())
                                            : static_cast<int64_t>(BIG);
  int died = 0, at_event = 0;
  for (int trial = 0; trial < TRIALS; trial++) {
    const int signal = SIGNALS[trial % std::size(SIGNALS)];
    // From the very start of the run (before it has made anything) to
    // the last of what it makes.
    const int64_t at = trial == 0 ? -1 : most * (trial - 1) / (TRIALS - 2);
    SCOPED_TRACE("signal " + std::to_string(signal) + " at " + std::to_string(at) + " bytes");
    Outcome o = run_once(start, c, signal, at, files_before);
    EXPECT_TRUE(o.status == 0 || o.status == 128 + signal) << o.status;
    died += o.status != 0;
    at_event += o.event;
    EXPECT_EQ(o.err, "");
    if (!c.changes) {
      // The archive stays; whatever is left was made whole.
      EXPECT_EQ(o.archive, old);
      for (const auto& f : o.files)
        EXPECT_NE(std::find(full.files.begin(), full.files.end(), f), full.files.end()) << f;
      EXPECT_EQ(o.cut_files, "");
      continue;
    }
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
  EXPECT_GE(at_event, TRIALS / 2);
  EXPECT_GE(died, TRIALS / 2);
}

INSTANTIATE_TEST_SUITE_P(Commands, CliSignalsEveryEndingSignal, ::testing::ValuesIn(ENDED_COMMANDS),
                         [](const ::testing::TestParamInfo<Command>& info) {
                           std::string name = info.param.what;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Fault caught: SIGXFSZ killed the run at the size limit (status 153);
// now the write fails and is reported like any other failed write.
TEST(CliSignals, WritePastTheFileSizeLimitKeepsTheOldArchive) {
  Start start;
  const Bytes old = ts::read_file(start.dir / "OLD.BZO");
  for (const char* command : {"-a", "-d"}) {
    SCOPED_TRACE(command);
    ts::TempDir d;
    start.copy_to(d.path(), Command{"", {}, true});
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
