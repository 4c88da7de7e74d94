// End-to-end test of extraction while another process of the machine
// works against it: a directory of the tree being extracted is swapped for
// a symbolic link to a victim directory and back, as fast as the system
// allows, while bruzo runs.  Nothing may land in the victim directory,
// whatever the timing: neither a member, nor a temporary name, nor a
// directory, and the victim's files keep their bytes, mode and link count.
// Each command runs on one processor shared with the swapping thread (the
// swaps then come between bruzo's steps) and on all processors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
namespace ts = testing_support;
using Tree = std::vector<std::string>;

namespace {

constexpr int MEMBERS = 2000;
constexpr int VICTIM_EVERY = 10;  // the victim has a file for every tenth member's name
constexpr auto TIME_PER_CASE = std::chrono::milliseconds(700);
constexpr int MIN_TRIALS = 3;
constexpr fs::perms VICTIM_MODE = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

// The member's file name: files straight in D, and every other member in a
// directory of its own below D, which "r" makes.
std::string member_name(int k) {
  char name[32];
  if (k % 2 == 0)
    std::snprintf(name, sizeof name, "D/F%05d", k);
  else
    std::snprintf(name, sizeof name, "D/S%05d/F", k);
  return name;
}

std::string victim_name(int k) {
  char name[32];
  std::snprintf(name, sizeof name, "F%05d", k);
  return name;
}

std::string victim_text(int k) { return "the victim's own bytes " + std::to_string(k); }

// The victim: files under some of the names the members have in D.
void make_victim(const fs::path& dir) {
  for (int k = 0; k < MEMBERS; k += VICTIM_EVERY) {
    ts::write_file(dir / victim_name(k), victim_text(k));
    fs::permissions(dir / victim_name(k), VICTIM_MODE);
  }
}

// What reached the victim: entries it did not have, and files whose bytes,
// mode or link count changed.
int escapes(const fs::path& dir, std::string* seen) {
  Tree expected;
  for (int k = 0; k < MEMBERS; k += VICTIM_EVERY) expected.push_back(victim_name(k));
  int found = 0;
  for (const std::string& name : ts::list_tree(dir)) {
    if (!std::binary_search(expected.begin(), expected.end(), name)) {
      found++;
      *seen += " new:" + name;
    }
  }
  for (int k = 0; k < MEMBERS; k += VICTIM_EVERY) {
    const fs::path p = dir / victim_name(k);
    struct ::stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      found++;
      *seen += " gone:" + victim_name(k);
      continue;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != static_cast<mode_t>(VICTIM_MODE) || st.st_nlink != 1 ||
        ts::read_text(p) != victim_text(k)) {
      found++;
      *seen += " changed:" + victim_name(k);
    }
  }
  return found;
}

// Swaps work/D (a directory) and work/L (a link to the victim) in a loop.
class Swapper {
 public:
  Swapper(const fs::path& work, int cpu) : d_((work / "D").string()), l_((work / "L").string()) {
    thread_ = std::thread([this, cpu] {
      if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      }
      started_ = true;
      while (!stop_) {
        if (::renameat2(AT_FDCWD, d_.c_str(), AT_FDCWD, l_.c_str(), RENAME_EXCHANGE) != 0) {
          failed_ = true;
          break;
        }
        swaps_++;
      }
    });
    while (!started_) std::this_thread::yield();
  }
  ~Swapper() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long swaps() const { return swaps_; }
  bool failed() const { return failed_; }

 private:
  std::string d_, l_;
  std::atomic<bool> stop_ = false, started_ = false, failed_ = false;
  std::atomic<long> swaps_ = 0;
  std::thread thread_;
};

// The processor the calling thread may run on first.
int first_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) return c;
  return 0;
}

TEST(CliExtractRace, ADirectorySwappedForALinkWhileExtractingNeverTakesAMemberOutside) {
  std::vector<ts::FixtureMember> members;
  for (int k = 0; k < MEMBERS; k++) members.push_back(ts::stored(member_name(k), "member " + std::to_string(k)));
  const ts::Bytes archive = ts::archive_bytes(members);

  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int cpu = first_processor();
  for (const char* command : {"-er", "-eor", "-e"}) {
    for (bool one_processor : {true, false}) {
      SCOPED_TRACE(std::string(command) + (one_processor ? " on one processor" : " on all processors"));
      int trials = 0, escaped = 0, refused = 0;
      long swaps = 0;
      std::string seen;
      const auto until = std::chrono::steady_clock::now() + TIME_PER_CASE;
      while (trials < MIN_TRIALS || std::chrono::steady_clock::now() < until) {
        ts::TempDir t, victim;
        const fs::path work = t / "work";
        fs::create_directories(work / "D");
        fs::create_directory_symlink(victim.path(), work / "L");
        ts::write_file(work / "ARC.BZO", archive);
        make_victim(victim.path());
        // bruzo inherits the processor of the thread that starts it.
        if (one_processor) {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpu, &one);
          ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
        }
        ts::RunResult r;
        {
          Swapper swapper(work, one_processor ? cpu : -1);
          r = ts::run_bruzo(work, {command, "ARC"});
          swapper.stop();
          ASSERT_FALSE(swapper.failed()) << "RENAME_EXCHANGE is needed for this test";
          swaps += swapper.swaps();
        }
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof all, &all), 0);
        // Members refused as unsafe are no fault; the run goes to its end.
        EXPECT_TRUE(r.status == 0 || r.status == 2) << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 300));
        EXPECT_NE(r.out.find(" Files Extracted\n"), std::string::npos);
        for (size_t at = r.out.find("Unsafe path: "); at != std::string::npos; at = r.out.find("Unsafe path: ", at + 1))
          refused++;
        escaped += escapes(victim.path(), &seen);
        trials++;
      }
      // The race was on: the tree changed under every run.
      EXPECT_GT(swaps, trials);
      EXPECT_EQ(escaped, 0) << trials << " runs, " << swaps << " swaps:" << seen.substr(0, 2000);
      std::printf("%s, %s: %d runs, %ld swaps, %d members refused, %d escapes\n", command,
                  one_processor ? "one processor" : "all processors", trials, swaps, refused, escaped);
    }
  }
}

}  // namespace
