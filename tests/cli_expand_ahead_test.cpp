// Extraction, print and test planned for one processor and for 2, 3 and 8
// (BRUZO_WORKERS, on any machine): the members are expanded ahead on other
// threads, and everything a run shows or leaves behind must stay what one
// processor gives, byte for byte: the output with its dots and verdicts, the
// dialogue, the exit status and the files, for sound archives and damaged
// ones (a later member damaged, a fatal error in the middle).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/bits.h"
#include "tests/support/cli.h"
#include "tests/support/codec.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
namespace ts = testing_support;
using ts::Bytes;

namespace {

struct Span {
  size_t data = 0, size = 0;  // a member's data in the archive
};

// Where each member's data lies.
std::vector<Span> member_data(const Bytes& a) {
  std::vector<Span> spans;
  size_t pos = 0;
  while (pos + 2 + 9 <= a.size() && a[pos] != 0) {
    const size_t comp = a[pos + 7] | a[pos + 8] << 8 | a[pos + 9] << 16 | static_cast<size_t>(a[pos + 10]) << 24;
    spans.push_back({pos + 2 + a[pos], comp});
    pos = spans.back().data + comp;
  }
  return spans;
}

struct Outcome {
  std::string out;
  int status;
  std::vector<std::pair<std::string, Bytes>> files;
  bool operator==(const Outcome&) const = default;
};

// Runs bruzo in a fresh directory holding the archive (and the files in
// `present`, and what `setup` makes there) planned for `workers`
// processors, and collects what it shows and leaves: each file's bytes
// and permission bits, and where a symbolic link leads.  `limits` are
// ulimit's options for the run ("-f 401": every write past 401 units of
// 512 bytes fails).
Outcome run_on(int workers, const Bytes& archive, const std::vector<std::string>& args,
               const std::string& input, const std::vector<std::string>& present, const std::string& limits = "",
               const std::function<void(const fs::path&)>& setup = {}) {
  ts::TempDir dir;
  ts::write_file(dir / "ARC.BZO", archive);
  for (const auto& name : present) ts::write_file(dir / name, std::string("old"));
  if (setup) setup(dir.path());
  std::vector<std::string> argv;
  if (!limits.empty()) argv = {"sh", "-c", "ulimit " + limits + " && exec \"$@\"", "sh"};
  argv.push_back(ts::bruzo_path());
  argv.insert(argv.end(), args.begin(), args.end());
  ts::RunOptions options;
  options.input = input;
  options.workers = workers;
  auto r = ts::run_program(dir.path(), argv, options);
  Outcome o{r.out, r.status, {}};
  for (const auto& name : ts::list_tree(dir.path())) {
    fs::path p = dir / name;
    std::string kind = std::to_string(static_cast<unsigned>(fs::symlink_status(p).permissions()));
    if (fs::is_symlink(p)) kind += " -> " + fs::read_symlink(p).string();
    o.files.emplace_back(name + " " + kind, fs::is_regular_file(p) ? ts::read_file(p) : Bytes{});
  }
  return o;
}

class CliExpandAhead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Members of many sizes, one larger than the buffers of a member in
    // flight, one stored, and a last one that reaches before its start.
    ts::TempDir src;
    std::vector<std::string> names;
    for (int k = 0; k < 40; k++) {
      char name[16];
      std::snprintf(name, sizeof name, "M%d.TXT", 100 + k);
      ts::write_file(src / name, ts::prose(static_cast<size_t>(97 + k * k * 53), static_cast<uint32_t>(k)));
      names.push_back(name);
    }
    ts::write_file(src / "BIG.TXT", ts::prose(2300000, 77));
    ts::write_file(src / "NOISE.BIN", ts::noise(30000, 5));
    ts::write_file(src / "LAST.TXT", ts::prose(2 * 8192 + 100, 9));
    std::vector<std::string> args = {"-a", "ARC", "M1*.TXT", "BIG.TXT", "NOISE.BIN", "LAST.TXT"};
    auto r = ts::run_bruzo(src.path(), args);
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes a = ts::read_file(src / "ARC.BZO");
    a.pop_back();  // the end marker
    Bytes history = ts::archive_bytes({ts::compressed("ECHO.TXT", ts::history_stream(3000), Bytes(9000, 0))});
    a.insert(a.end(), history.begin(), history.end());
    archive_ = new Bytes(a);
  }
  static void TearDownTestSuite() {
    delete archive_;
    archive_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(archive_, nullptr) << "the archive of the fixture could not be made";
  }
  static Bytes* archive_;
};

Bytes* CliExpandAhead::archive_ = nullptr;

// Fault caught: a member expanded on another thread came out with other
// bytes than the one processor gives (its history came from another
// member), a verdict or fatal error was shown at another member, or
// memory was written before the dialogue allowed it.
TEST_F(CliExpandAhead, EveryProcessorCountGivesTheSameRun) {
  const Bytes& sound = *archive_;
  const std::vector<Span> spans = member_data(sound);
  ASSERT_EQ(spans.size(), 44u);
  auto flipped = [&](size_t member, double at, int bytes) {
    Bytes a = sound;
    for (int k = 0; k < bytes; k++) a[spans[member].data + static_cast<size_t>(spans[member].size * at) + k] ^= 0x5A;
    return a;
  };
  auto cut = [&](size_t member, double at) {
    return Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(spans[member].data + spans[member].size * at));
  };
  struct Case {
    const char* what;
    Bytes archive;
  } cases[] = {
      {"sound", sound},
      {"a later member damaged", flipped(35, 0.5, 1)},
      {"two members damaged", flipped(36, 0.3, 3)},
      {"a table damaged in the middle", flipped(20, 0.0, 8)},
      {"the large member damaged", flipped(40, 0.7, 2)},
      {"cut in a compressed member", cut(30, 0.5)},
      {"cut in the stored member", cut(41, 0.5)},
  };
  struct Command {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> present;
  } commands[] = {
      {{"-t", "ARC"}, "", {}},
      {{"-p", "ARC"}, "", {}},
      {{"-eo", "ARC"}, "", {}},
      {{"-e", "ARC"}, "y\nn\ny\n", {"M103.TXT", "M120.TXT", "BIG.TXT"}},
      {{"-e", "ARC", "M13*.TXT", "ECHO.TXT"}, "", {}},
  };
  for (const Case& c : cases) {
    for (const Command& command : commands) {
      SCOPED_TRACE(std::string(c.what) + ", " + command.args[0]);
      const Outcome one = run_on(1, c.archive, command.args, command.input, command.present);
      for (int n : ts::MANY_WORKERS) {
        SCOPED_TRACE(std::to_string(n) + " workers");
        EXPECT_TRUE(run_on(n, c.archive, command.args, command.input, command.present) == one);
      }
    }
  }
}

// Fault caught: a write that fails in the middle of a member ended the run
// at another block or member than one processor does, with other dots
// before the message or other files left, as whole blocks that stand ready
// go out in one write on many processors.
TEST_F(CliExpandAhead, AFailedWriteEndsTheRunWhereOneProcessorEndsIt) {
  // Every member but the large one fits; the limit falls inside a block.
  for (int limit : {401, 1201}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const std::string limits = "-f " + std::to_string(limit);
    const Outcome one = run_on(1, *archive_, {"-eo", "ARC"}, "", {}, limits);
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.out.find("Extracting BIG.TXT ....."), std::string::npos);
    EXPECT_NE(one.out.find(".\nUnable to write\n"), std::string::npos) << one.out;
    for (int n : ts::MANY_WORKERS) {
      SCOPED_TRACE(std::to_string(n) + " workers");
      EXPECT_TRUE(run_on(n, *archive_, {"-eo", "ARC"}, "", {}, limits) == one);
    }
  }
}

// Fault caught: a member written to its file ahead, on a worker, was put
// in place by other rules than one processor's: through a symbolic link
// under its name, over a read-only file or a directory, without the
// dialogue that follows, or with another mode; or the files made ahead
// took the descriptors the run itself needs, when few may be open.
TEST_F(CliExpandAhead, FilesWrittenAheadArePutInPlaceByTheRulesOfOneProcessor) {
  const auto write_protected = [](const fs::path& d) {
    ts::write_file(d / "M105.TXT", std::string("read-only"));
    fs::permissions(d / "M105.TXT", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::function<void(const fs::path&)> setup;
    std::string limits;
  } cases[] = {
      {"a link under a member's name", {"-eo", "ARC"}, "",
       [](const fs::path& d) {
         ts::write_file(d / "TARGET", std::string("target"));
         fs::create_symlink("TARGET", d / "M110.TXT");
       },
       ""},
      {"a read-only file, a new name typed", {"-eo", "ARC"}, "NEW.TXT\n", write_protected, ""},
      {"a read-only file, the new name an existing one declined", {"-e", "ARC"}, "M101.TXT\nn\n\n",
       write_protected, ""},
      {"a directory under a member's name", {"-eo", "ARC"}, "\n",
       [](const fs::path& d) { fs::create_directory(d / "BIG.TXT"); }, ""},
      {"a namesake in lower case", {"-e", "ARC"}, "y\n",
       [](const fs::path& d) { ts::write_file(d / "m120.txt", std::string("old")); }, ""},
      {"few files may be open", {"-eo", "ARC"}, "", {}, "-n 20"},
      {"few files may be open, a question answered no", {"-e", "ARC"}, "n\n",
       [](const fs::path& d) { ts::write_file(d / "M130.TXT", std::string("old")); }, "-n 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome one = run_on(1, *archive_, c.args, c.input, {}, c.limits, c.setup);
    EXPECT_NE(one.status, 1) << one.out;
    for (int n : {3, 8}) {
      SCOPED_TRACE(std::to_string(n) + " workers");
      const Outcome many = run_on(n, *archive_, c.args, c.input, {}, c.limits, c.setup);
      EXPECT_EQ(many.out, one.out);
      EXPECT_TRUE(many == one);
    }
  }
}

// Fault caught: a member whose data runs out past its first block left the
// next member another history than one processor leaves (its last block
// at the front of the run's buffer, the block before it behind), so that a
// member reaching back before its start (over the whole window) came out
// with other bytes.  The
// cuts end the damaged member's data in its first block, in a middle one,
// in the one before the last and in the last.
TEST(CliExpandAheadHistory, AMemberCutShortLeavesTheHistoryOneProcessorLeaves) {
  const Bytes text = ts::prose(4 * 8192 + 3000, 21);
  const Bytes stream = ts::encode_in_process(text).stream;
  for (double kept : {0.1, 0.35, 0.6, 0.8, 0.93, 0.99}) {
    SCOPED_TRACE("data kept " + std::to_string(kept));
    const Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() * kept));
    const Bytes a = ts::archive_bytes({ts::compressed("CUT.TXT", cut, text),
                                       ts::compressed("ECHO.TXT", ts::window_stream(3000), Bytes(9000, 0))});
    for (const char* command : {"-p", "-eo", "-t"}) {
      SCOPED_TRACE(command);
      const Outcome one = run_on(1, a, {command, "ARC"}, "", {});
      for (int n : ts::MANY_WORKERS) {
        SCOPED_TRACE(std::to_string(n) + " workers");
        EXPECT_TRUE(run_on(n, a, {command, "ARC"}, "", {}) == one);
      }
    }
  }
}

}  // namespace

// Fault caught: on a nearly full disk the files written ahead held their
// room until their members' turns, so that a run on several processors
// failed where one processor, which replaces the files one at a time,
// succeeds, or at an earlier member than one processor; and a write
// refused at once by a full disk was counted as made, which left a member
// cut short in place without a word; and a member the main thread wrote
// itself (one in a subdirectory) failed for the room that the files
// written ahead for later members held.  Needs a small file system of its
// own: a tmpfs, mounted as root.
TEST(CliExpandAheadFullDisk, ExtractionOverOlderFilesEndsAlikeOnAnyNumberOfWorkers) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system is mounted only as root";
  constexpr int FILES = 24;
  constexpr size_t FILE_SIZE = 256 * 1024;
  ts::TempDir src, mount;
  // Two archives of the same files: all in the current directory, and
  // every other one in a subdirectory, which the main thread writes itself
  // while the files of the current directory's members are written ahead.
  std::vector<std::string> flat, mixed;
  for (int k = 0; k < FILES; k++) {
    char name[16];
    std::snprintf(name, sizeof name, "F%02d.DAT", k);
    flat.push_back(name);
    std::snprintf(name, sizeof name, k % 2 ? "F%02d.DAT" : "A/X%02d.DAT", k);
    mixed.push_back(name);
  }
  for (const auto* names : {&flat, &mixed})
    for (int k = 0; k < FILES; k++) {
      // Half of them compressed, half stored.
      const auto seed = static_cast<uint32_t>(k);
      ts::write_file(src / (*names)[k], k % 2 ? ts::prose(FILE_SIZE, seed) : ts::noise(FILE_SIZE, seed));
    }
  std::vector<std::string> add_flat = {"-a", "FLAT"}, add_mixed = {"-as", "MIXED"};
  add_flat.insert(add_flat.end(), flat.begin(), flat.end());
  add_mixed.insert(add_mixed.end(), mixed.begin(), mixed.end());
  ASSERT_EQ(ts::run_bruzo(src.path(), add_flat).status, 0);
  ASSERT_EQ(ts::run_bruzo(src.path(), add_mixed).status, 0);
  const Bytes old_bytes(FILE_SIZE, 'o');
  struct Unmount {
    const fs::path& at;
    bool mounted = false;
    ~Unmount() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{mount.path()};
  struct Case {
    const char* what;
    const char* command;
    const char* archive;
    const std::vector<std::string>& names;
    size_t room;
    int status;
  };
  // The older files, and `room` bytes besides.
  auto run = [&](const Case& c, int workers) {
    if (unmount.mounted) ::umount2(mount.path().c_str(), MNT_DETACH);
    const std::string size = "size=" + std::to_string(FILES * FILE_SIZE + c.room);
    unmount.mounted = ::mount("tmpfs", mount.path().c_str(), "tmpfs", 0, size.c_str()) == 0;
    EXPECT_TRUE(unmount.mounted) << "no tmpfs could be mounted: " << std::strerror(errno);
    for (const auto& name : c.names) ts::write_file(mount / name, old_bytes);
    const std::string archive = (src / c.archive).string();
    const auto r = ts::run_bruzo(mount.path(), {c.command, archive}, {.input = "", .tz = "UTC", .workers = workers});
    Outcome o{r.out, r.status, {}};
    for (const auto& name : ts::list_tree(mount.path()))
      if (!name.ends_with("/")) o.files.emplace_back(name, ts::read_file(mount / name));
    return o;
  };
  const Case cases[] = {
      {"room for one new file at a time", "-eo", "FLAT.BZO", flat, FILE_SIZE + FILE_SIZE / 2, 0},
      {"room for a third of a file, ending at a block's end", "-eo", "FLAT.BZO", flat, 80 * 1024, 1},
      {"room for a third of a file, ending inside a block", "-eo", "FLAT.BZO", flat, 84 * 1024, 1},
      {"room for one new file at a time, every other one in a subdirectory", "-ero", "MIXED.BZO", mixed,
       FILE_SIZE + FILE_SIZE / 2, 0},
      {"room for a third of a file, every other one in a subdirectory", "-ero", "MIXED.BZO", mixed, 84 * 1024, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome one = run(c, 1);
    ASSERT_TRUE(unmount.mounted);
    EXPECT_EQ(one.status, c.status) << one.out;
    ASSERT_EQ(one.files.size(), c.names.size());
    if (c.status == 0) {
      EXPECT_NE(one.out.find(std::to_string(FILES) + " Files Extracted"), std::string::npos) << one.out;
      for (const auto& [name, bytes] : one.files) EXPECT_EQ(bytes, ts::read_file(src / name)) << name;
    } else {
      // The first member does not fit: it stays as it was.
      EXPECT_TRUE(one.out.ends_with(".\nUnable to write\n")) << one.out;
      for (const auto& [name, bytes] : one.files) EXPECT_TRUE(bytes == old_bytes) << name;
    }
    for (int n : {3, 8}) {
      SCOPED_TRACE(std::to_string(n) + " workers");
      const Outcome many = run(c, n);
      EXPECT_EQ(many.out, one.out);
      EXPECT_EQ(many.status, one.status);
      EXPECT_TRUE(many == one);
    }
  }
}
