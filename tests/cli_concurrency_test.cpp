// Several runs on one archive at the same time, as real processes.  A
// changing command locks the archive and replaces it in one rename, so
// two changes started together are both applied, one after the other; a
// reader never finds the archive missing or half written, and never waits;
// and runs that all create the archive at once each add their members.
// The runs start together, at a barrier, and the files are large enough
// that they overlap: each change is seen waiting for the other's lock.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

constexpr int TRIALS = 12;
constexpr int TRIALS_MAX = 48;  // the most a case may take to show OVERLAPS
constexpr int OVERLAPS = 3;     // trials seen to overlap, at least
constexpr size_t BIG = 3 * 1024 * 1024;

std::vector<std::string> member_names(const fs::path& archive) {
  std::vector<std::string> names;
  for (const auto& m : ts::parse_archive(ts::read_file(archive))) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  return names;
}

// The files of one trial: an archive of OLD.TXT, and two large files.
struct Work {
  ts::TempDir dir, logs;
  explicit Work(bool with_archive = true) {
    ts::write_file(dir / "F1.DAT", ts::prose(BIG, 1));
    ts::write_file(dir / "F2.DAT", ts::prose(BIG, 2));
    ts::write_file(dir / "OLD.TXT", std::string("old"));
    if (with_archive) {
      auto r = ts::run_bruzo(dir.path(), {"-a", "ARC", "OLD.TXT"});
      EXPECT_EQ(r.status, 0) << r.out;
    }
  }
  int start(const std::vector<std::string>& args, const std::string& log, const ts::Gate* gate = nullptr) {
    return ts::start_bruzo(dir.path(), args, logs / (log + ".out"), logs / (log + ".err"), 0, gate);
  }
  // Starts the two runs together; true when one of them was seen waiting
  // for the other's lock before both ended.
  bool start_together(const std::vector<std::string>& first, const std::vector<std::string>& second, int* a,
                      int* b) {
    ts::Gate gate;
    *a = start(first, "a", &gate);
    *b = start(second, "b", &gate);
    gate.open();
    bool waited = false;
    const bool ended = ts::wait_until([&] {
      waited = waited || ts::waits_for_flock(*a) || ts::waits_for_flock(*b);
      return waited || (ts::has_ended(*a) && ts::has_ended(*b));
    });
    EXPECT_TRUE(ended) << "in a minute neither run waited for the other's lock, nor did both end";
    return waited;
  }
  std::string out(const std::string& log) { return ts::read_text(logs / (log + ".out")); }
  std::string err(const std::string& log) { return ts::read_text(logs / (log + ".err")); }
  bool no_temporary_file() {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().extension() == ".TMP") return false;
    return true;
  }
};

// Fault caught: two updates started together each built their new archive
// from the same old one, and the second rename threw the first change away.
TEST(CliConcurrency, TwoChangesStartedTogetherAreBothApplied) {
  struct Case {
    const char* what;
    std::vector<std::string> first, second;
    std::vector<std::string> result;
  } cases[] = {
      {"add and add", {"-a", "ARC", "F1.DAT"}, {"-a", "ARC", "F2.DAT"}, {"F1.DAT", "F2.DAT", "OLD.TXT"}},
      {"add and delete", {"-a", "ARC", "F1.DAT"}, {"-d", "ARC", "OLD.TXT"}, {"F1.DAT"}},
      {"add and replace", {"-a", "ARC", "F1.DAT"}, {"-r", "arc", "OLD.TXT"}, {"F1.DAT", "OLD.TXT"}},
  };
  for (const auto& c : cases) {
    // At least TRIALS trials, and more, up to a bound, until enough of
    // them were seen to overlap: a loaded machine may run the first few
    // one after the other.
    int overlapped = 0;
    for (int trial = 0; trial < TRIALS || (overlapped < OVERLAPS && trial < TRIALS_MAX); trial++) {
      SCOPED_TRACE(std::string(c.what) + ", trial " + std::to_string(trial));
      Work w;
      if (c.second[0] == "-r") ts::write_file(w.dir / "OLD.TXT", std::string("new"));
      int a = 0, b = 0;
      overlapped += w.start_together(c.first, c.second, &a, &b);
      EXPECT_EQ(ts::wait_for(a), 0) << w.out("a");
      EXPECT_EQ(ts::wait_for(b), 0) << w.out("b");
      EXPECT_EQ(w.err("a") + w.err("b"), "");
      EXPECT_EQ(member_names(w.dir / "ARC.BZO"), c.result);
      EXPECT_TRUE(w.no_temporary_file());
      auto t = ts::run_bruzo(w.dir.path(), {"-t", "ARC"});
      EXPECT_EQ(t.status, 0) << t.out;
      EXPECT_EQ(t.out.find("CRC Error"), std::string::npos) << t.out;
      if (c.second[0] == "-r") {
        ts::run_bruzo(w.dir.path(), {"-e", "ARC", "OLD.TXT"}, {"y\n"});
        EXPECT_EQ(ts::read_text(w.dir / "OLD.TXT"), "new");
      }
    }
    // Runs one after the other would show nothing.  (A delete that takes
    // the lock first may hold it too briefly to be seen waited for.)
    EXPECT_GE(overlapped, OVERLAPS) << c.what << ": in " << TRIALS_MAX << " trials";
  }
}

// Fault caught: the old archive was removed before the new one was renamed
// to its name, and a reader in between found no archive at all.  Many
// files in the directory widen that gap: the rename looked the missing
// name up in the directory first.
TEST(CliConcurrency, ReadersAlwaysFindAWholeArchive) {
  Work w;
  for (int k = 0; k < 3000; k++) ts::write_file(w.dir / std::to_string(k), std::string());
  std::atomic<bool> done{false};
  std::thread updates([&] {
    for (int k = 0; k < 2 * TRIALS; k++) {
      auto r = ts::run_bruzo(w.dir.path(), {k % 2 ? "-d" : "-a", "ARC", "F1.DAT"});
      EXPECT_EQ(r.status, 0) << r.out;
    }
    done = true;
  });
  int reads = 0;
  while (!done || reads < TRIALS) {
    auto r = ts::run_bruzo(w.dir.path(), {reads % 2 ? "-t" : "-l", "ARC"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("OLD.TXT"), r.out.rfind("OLD.TXT")) << r.out;
    EXPECT_NE(r.out.find("OLD.TXT"), std::string::npos) << r.out;
    reads++;
  }
  updates.join();
  EXPECT_TRUE(w.no_temporary_file());
}

// A changing command waits for another one's lock and then goes on; a
// reading command does not wait at all.
TEST(CliConcurrency, ChangesWaitForTheLockAndReadersDoNot) {
  Work w;
  int fd = ::open((w.dir / "ARC.BZO").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  auto list = ts::run_bruzo(w.dir.path(), {"-l", "ARC"});
  EXPECT_EQ(list.status, 0);
  int add = w.start({"-a", "ARC", "F1.DAT"}, "add");
  EXPECT_TRUE(ts::wait_until([&] { return ts::waits_for_flock(add) || ts::has_ended(add); }));
  EXPECT_TRUE(ts::waits_for_flock(add)) << "the add did not wait for the lock";
  EXPECT_EQ(member_names(w.dir / "ARC.BZO"), (std::vector<std::string>{"OLD.TXT"}));
  ::close(fd);
  EXPECT_EQ(ts::wait_for(add), 0) << w.out("add");
  EXPECT_EQ(member_names(w.dir / "ARC.BZO"), (std::vector<std::string>{"F1.DAT", "OLD.TXT"}));
}

// Fault caught: the lock protected an archive that existed.  Several runs
// that found no archive each built one and renamed it into place: all but
// one failed with "Can't rename", each removing the recovery file of the
// one before, and their members were lost.  Now the first holds the
// archive's name, and each of the others, once it may, finds the archive
// made and adds to it: every member of every run is in the archive.
TEST(CliConcurrency, SeveralCreatorsOfOneArchiveLoseNothing) {
  constexpr int CREATORS = 8, ROUNDS = 5;
  ts::TempDir dir, logs;
  std::vector<std::string> all;
  for (int k = 0; k < CREATORS; k++) {
    std::string name = std::to_string(k);  // built in place: gcc 12 warns on a chain of +
    name.insert(0, 1, 'F');
    all.push_back(name.append(".TXT"));
    ts::write_file(dir / all.back(), ts::prose(256 * 1024, static_cast<unsigned>(k)));
  }
  std::sort(all.begin(), all.end());
  for (int round = 0; round < ROUNDS; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(dir / "C.BZO");
    std::vector<int> pids;
    for (int k = 0; k < CREATORS; k++) {
      const std::string log = std::to_string(k);
      pids.push_back(ts::start_bruzo(dir.path(), {"-a", "C", all[static_cast<size_t>(k)]}, logs / (log + ".out"),
                                     logs / (log + ".err")));
    }
    int created = 0;
    for (int k = 0; k < CREATORS; k++) {
      const int status = ts::wait_for(pids[static_cast<size_t>(k)]);
      const std::string after = ts::read_text(logs / (std::to_string(k) + ".out"));
      EXPECT_EQ(status, 0) << after;
      EXPECT_NE(after.find("  1 Files Added\n"), std::string::npos) << after;
      if (after.find("Creating Archive: C.BZO\n") != std::string::npos) created++;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(member_names(dir / "C.BZO"), all);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = all;
    expected.insert(expected.begin(), "C.BZO");
    EXPECT_EQ(names, expected);  // no temporary name, no recovery file
    auto t = ts::run_bruzo(dir.path(), {"-t", "C"});
    EXPECT_EQ(t.status, 0) << t.out;
  }
}

}  // namespace
