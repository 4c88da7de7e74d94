// Adding on several workers: the archive and everything printed are the
// same bytes whatever the number of processors the run plans for (1, and
// 2, 3 and 8 on any machine, through BRUZO_WORKERS), for a
// mix that exercises each way a member can go (stored in its buffer,
// streamed through a full buffer, turned unpackable early or late, empty,
// refused for its name), for an update of an existing archive, and for
// freshening and replacing its members.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

namespace ts = testing_support;
using ts::Bytes;

namespace {

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// Words drawn from a small vocabulary: text that compresses well.
std::string words(size_t n, unsigned seed) {
  static const char* const vocabulary[] = {"archive ", "member ", "header ", "window ", "match ", "\n", "the ", "of "};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) s += vocabulary[gen() % std::size(vocabulary)];
  s.resize(n);
  return s;
}

// The options of a run planned for `workers` processors.
ts::RunOptions on(int workers) {
  ts::RunOptions options;
  options.workers = workers;
  return options;
}

// What a run printed, and its status.
std::string with_status(const ts::RunResult& r) { return r.out + "status " + std::to_string(r.status); }

// The name F<i>.TXT (built in place: gcc 12 warns on a chain of +).
std::string numbered(int i) {
  std::string name = std::to_string(i);
  name.insert(0, 1, 'F');
  name.append(".TXT");
  return name;
}

// Adds every file of `dir` to a new archive under the shell's limit
// `ulimit` ("-f 512"); what the run printed, and its status.
std::string add_limited(const std::filesystem::path& dir, const std::string& ulimit, const char* archive,
                        int workers) {
  const std::string limited = "ulimit " + ulimit + "; exec \"$0\" \"$@\"";
  return with_status(ts::run_program(dir, {"sh", "-c", limited, ts::bruzo_path(), "-a", archive, "*"}, on(workers)));
}

// Adds every file to a new archive FULL under a file size limit of
// `blocks` of 512 bytes.
std::string add_under_limit(const std::filesystem::path& dir, int blocks, int workers) {
  return add_limited(dir, "-f " + std::to_string(blocks), "FULL", workers);
}

struct Outcome {
  std::string add_out, update_out, test_out, full_out, freshen_out, replace_out;
  Bytes freshened, replaced;
  std::vector<std::string> full_files;  // what a run that cannot write leaves
  Bytes archive, updated;
  int status = -1;
};

void make_files(const std::filesystem::path& dir) {
  for (int i = 0; i < 40; i++) {  // small members, many finished before their turn
    ts::write_file(dir / numbered(i), words(static_cast<size_t>(300 + i * 997), static_cast<unsigned>(i)));
  }
  ts::write_file(dir / "BIG.TXT", words(900 * 1024, 99));           // streams; searched by several threads
  ts::write_file(dir / "NOISE.BIN", random_bytes(300 * 1024, 7));   // streams, then is stored
  ts::write_file(dir / "TINY.BIN", random_bytes(3000, 8));          // stored from its buffer
  Bytes late = ts::read_file(dir / "F3.TXT");                        // packs, until the noise after it
  const Bytes noise = random_bytes(40000, 9);
  late.insert(late.end(), noise.begin(), noise.end());
  ts::write_file(dir / "LATE.BIN", late);
  ts::write_file(dir / "EMPTY.TXT", std::string());
  std::string long_name(240, 'N');
  long_name.append(".TXT");
  ts::write_file(dir / long_name, "a name the header cannot hold\n");
  for (const auto& e : std::filesystem::directory_iterator(dir)) ts::set_mtime(e.path(), 1600000000);
}

Outcome run_on(int workers) {
  ts::TempDir d;
  make_files(d.path());
  Outcome o;
  ts::RunResult r = ts::run_bruzo(d.path(), {"-a", "ARC", "*"}, on(workers));
  o.add_out = r.out;
  o.status = r.status;
  o.archive = ts::read_file(d / "ARC.BZO");
  // Files changed and added again: the new members replace their namesakes.
  ts::write_file(d / "F5.TXT", words(70000, 55));
  ts::write_file(d / "NEW.TXT", words(20000, 56));
  ts::set_mtime(d / "F5.TXT", 1600000000);
  ts::set_mtime(d / "NEW.TXT", 1600000000);
  r = ts::run_bruzo(d.path(), {"-a", "ARC", "F5.TXT", "NEW.TXT", "BIG.TXT", "NOISE.BIN"}, on(workers));
  o.update_out = with_status(r);
  o.updated = ts::read_file(d / "ARC.BZO");
  o.test_out = ts::run_bruzo(d.path(), {"-t", "ARC"}, on(workers)).out;
  // Freshen with every other small file newer, then replace a selection.
  for (int i = 0; i < 40; i += 2) {
    ts::write_file(d / numbered(i), words(static_cast<size_t>(5000 + i * 3001), static_cast<unsigned>(i + 100)));
    ts::set_mtime(d / numbered(i), 1700000000);
  }
  ts::set_mtime(d / "BIG.TXT", 1700000000);
  r = ts::run_bruzo(d.path(), {"-f", "ARC"}, on(workers));
  o.freshen_out = r.out;
  o.freshened = ts::read_file(d / "ARC.BZO");
  r = ts::run_bruzo(d.path(), {"-r", "ARC", "F1*.TXT", "NOISE.BIN", "LATE.BIN", "EMPTY.TXT"}, on(workers));
  o.replace_out = r.out;
  o.replaced = ts::read_file(d / "ARC.BZO");
  // A new archive that outgrows the file size limit (256 KiB) while the
  // workers are busy with the files after it.
  o.full_out = add_under_limit(d.path(), 512, workers);
  o.full_files = ts::list_tree(d.path());
  return o;
}

TEST(CliAddThreads, OutputAndArchiveAreTheSameOnAnyNumberOfProcessors) {
  const Outcome one = run_on(1);
  EXPECT_EQ(one.status, 0);
  EXPECT_NE(one.add_out.find("Adding NOISE.BIN "), std::string::npos);
  EXPECT_NE(one.add_out.find("Name too long: NNN"), std::string::npos);
  EXPECT_NE(one.test_out.find("  46 Files Tested OK\n"), std::string::npos) << one.test_out;
  EXPECT_TRUE(one.full_out.ends_with("status 1")) << one.full_out;
  EXPECT_NE(one.freshen_out.find("  21 Files Freshened\n"), std::string::npos) << one.freshen_out;
  EXPECT_NE(one.replace_out.find("  14 Files Replaced\n"), std::string::npos) << one.replace_out;
  EXPECT_EQ(std::count(one.full_files.begin(), one.full_files.end(), "FULL.BZO"), 0);
  EXPECT_EQ(std::count_if(one.full_files.begin(), one.full_files.end(), [](const std::string& f) { return f.ends_with(".TMP"); }), 0);
  for (int n : ts::MANY_WORKERS) {
    SCOPED_TRACE(std::to_string(n) + " workers");
    const Outcome many = run_on(n);
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.add_out, one.add_out);
    EXPECT_TRUE(many.archive == one.archive);
    EXPECT_EQ(many.update_out, one.update_out);
    EXPECT_TRUE(many.updated == one.updated);
    EXPECT_EQ(many.test_out, one.test_out);
    EXPECT_EQ(many.freshen_out, one.freshen_out);
    EXPECT_TRUE(many.freshened == one.freshened);
    EXPECT_EQ(many.replace_out, one.replace_out);
    EXPECT_TRUE(many.replaced == one.replaced);
    EXPECT_EQ(many.full_out, one.full_out);
    EXPECT_EQ(many.full_files, one.full_files);
  }
}

// Large members whose output together outgrows what the workers may hold
// ahead of the writer (on two processors, 1 MiB): each waits for room
// while the one before it is written, and the last room is kept for the
// member whose turn it is.  A run that hits the file size limit in the
// middle ends the same way on any number of processors.
struct PoolOutcome {
  std::string add_out, full_out;
  Bytes archive;
  std::vector<std::string> full_files;
};

PoolOutcome run_large_members(int workers) {
  ts::TempDir d;
  for (int i = 0; i < 8; i++) {
    std::string large;  // text and noise by turns: about 60% of it is output
    for (int k = 0; k < 90; k++) {
      large += words(2048, static_cast<unsigned>(i * 100 + k));
      const Bytes noise = random_bytes(2048, static_cast<unsigned>(i * 100 + k));
      large.append(noise.begin(), noise.end());
    }
    std::string name = std::to_string(i);
    ts::write_file(d / ("L" + name + ".BIN"), large);
    ts::write_file(d / ("S" + name + ".TXT"), words(static_cast<size_t>(1000 + i * 5000), static_cast<unsigned>(i)));
  }
  for (const auto& e : std::filesystem::directory_iterator(d.path())) ts::set_mtime(e.path(), 1600000000);
  PoolOutcome o;
  o.add_out = with_status(ts::run_bruzo(d.path(), {"-a", "ARC", "*"}, on(workers)));
  o.archive = ts::read_file(d / "ARC.BZO");
  o.full_out = add_under_limit(d.path(), 1536, workers);
  o.full_files = ts::list_tree(d.path());
  return o;
}

TEST(CliAddThreads, LargeMembersBeyondWhatIsHeldAheadComeOutAsOnOneProcessor) {
  const PoolOutcome one = run_large_members(1);
  EXPECT_TRUE(one.add_out.ends_with("  16 Files Added\nstatus 0")) << one.add_out;
  EXPECT_TRUE(one.full_out.ends_with("status 1")) << one.full_out;
  for (int n : ts::MANY_WORKERS) {
    SCOPED_TRACE(std::to_string(n) + " workers");
    const PoolOutcome many = run_large_members(n);
    EXPECT_EQ(many.add_out, one.add_out);
    EXPECT_TRUE(many.archive == one.archive);
    EXPECT_EQ(many.full_out, one.full_out);
    EXPECT_EQ(many.full_files, one.full_files);
  }
}

// The process running in `dir`, or 0.
int process_in(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") == std::string::npos &&
        std::filesystem::read_symlink(e.path() / "cwd", ec) == dir)
      return std::stoi(pid);
  }
  return 0;
}

// True when process `pid` waits to write into a pipe and holds open a file
// of `dir` whose name begins with `prefix`, read to its end.
bool waits_to_print_with_a_file_read(int pid, const std::filesystem::path& dir, const std::string& prefix) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string wchan;
  std::ifstream(proc + "/wchan") >> wchan;
  if (wchan.find("pipe_write") == std::string::npos) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    const std::filesystem::path target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target.parent_path() != dir || !target.filename().string().starts_with(prefix)) continue;
    std::string field;
    uint64_t pos = 0;
    std::ifstream info(proc + "/fdinfo/" + e.path().filename().string());
    if (info >> field >> pos && pos == std::filesystem::file_size(target, ec)) return true;
  }
  return false;
}

// Fault: a file that shrank after it was compressed, and was stored for
// being unpackable, took fewer bytes than the compressed ones written
// before, and the rest of those stood where the next header goes: the
// members after it were lost to every reader.  Here the run waits to
// print (nobody reads its output yet) while files after the one it prints
// have been read to be compressed ahead of their turn, and every file is
// cut short then.
TEST(CliAddThreads, AFileThatShrankAfterItWasCompressedLeavesASoundArchive) {
  constexpr int FILES = 700;  // their lines fill the output's buffer and its pipe
  for (int n : ts::MANY_WORKERS) {
    SCOPED_TRACE(std::to_string(n) + " workers");
    ts::TempDir d;
    const std::filesystem::path src = std::filesystem::canonical(d.path()) / "src";
    std::filesystem::create_directory(src);
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < FILES; i++) {
      std::string name = std::to_string(10000 + i);
      name.insert(0, 190, 'N');
      files.push_back(src / (name + ".BIN"));
      ts::write_file(files.back(), random_bytes(4096, static_cast<unsigned>(i)));
    }
    bool held = false;
    const int status = ts::run_bruzo_until_signal(
        src, {"-a", "../ARC", "*"},
        [&] {
          const int pid = process_in(src);
          if (pid == 0 || !waits_to_print_with_a_file_read(pid, src, "N")) return false;
          for (const auto& f : files) std::filesystem::resize_file(f, 10);
          return true;
        },
        0, &held, n);
    EXPECT_TRUE(held) << "in a minute the run never waited to print with a later file read";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const ts::RunResult r = ts::run_bruzo(d.path(), {"-t", "ARC"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("  " + std::to_string(FILES) + " Files Tested OK\n"))
        << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 300));
  }
}

// Fault: the files announced ahead are held open, and a file that could
// not be opened then, for want of a free descriptor, was reported as
// "Can't open" and left out.  Under a low limit of open files the run now
// adds every file, as one processor does.
std::string add_with_few_descriptors(int workers, Bytes* archive) {
  ts::TempDir d;
  for (int i = 0; i < 120; i++)
    ts::write_file(d / numbered(i), words(static_cast<size_t>(200 + i * 300), static_cast<unsigned>(i)));
  for (const auto& e : std::filesystem::directory_iterator(d.path())) ts::set_mtime(e.path(), 1600000000);
  const std::string out = add_limited(d.path(), "-n 30", "ARC", workers);
  *archive = ts::read_file(d / "ARC.BZO");
  return out;
}

}  // namespace

TEST(CliAddThreads, FewFreeDescriptorsLeaveNoFileOut) {
  Bytes one_archive;
  const std::string one = add_with_few_descriptors(1, &one_archive);
  EXPECT_TRUE(one.ends_with("  120 Files Added\nstatus 0")) << one;
  for (int n : ts::MANY_WORKERS) {
    SCOPED_TRACE(std::to_string(n) + " workers");
    Bytes archive;
    EXPECT_EQ(add_with_few_descriptors(n, &archive), one);
    EXPECT_TRUE(archive == one_archive);
  }
}
