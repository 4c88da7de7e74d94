// The life of the temporary archive end to end: what survives when the
// old archive cannot be removed, when the new one cannot be renamed into
// place (the archive lies on another file system), when even the recovery
// name is taken, and when the run ends with a fatal error half way through.
// The rule behind every case: the old archive stays byte for byte as it was
// until the new one is complete, and the archive's contents never vanish.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
namespace ts = testing_support;
using ts::Bytes;

namespace {

constexpr const char* SEARCH = "Searching For Matching Files: ";
constexpr const char* RECOVER = "___BRUZO.___";

const int64_t STAMP = ts::local_seconds("UTC", 2023, 5, 6, 7, 8, 10);
const uint16_t STAMP_TIME = ts::dos_time(7, 8, 10);
const uint16_t STAMP_DATE = ts::dos_date(2023, 5, 6);

const std::vector<ts::FixtureMember> OLD_MEMBERS = {ts::stored("A.TXT", "old a"), ts::stored("B.TXT", "old b")};
// What each update below makes of OLD_MEMBERS.
struct Update {
  const char* what;
  std::vector<std::string> args;  // the archive name goes at index 1
  std::string lines;              // what the run prints before the fatal message
  std::vector<ts::FixtureMember> result;
};
std::vector<Update> updates(const std::string& archive_shown) {
  return {
      {"add",
       {"-a", "", "NEW.TXT"},
       std::string(SEARCH) + " 1 Files Found\nUpdating Archive: " + archive_shown + "\nAdding NEW.TXT . 0.0%\n",
       {ts::stored("NEW.TXT", "new", STAMP_TIME, STAMP_DATE), OLD_MEMBERS[0], OLD_MEMBERS[1]}},
      {"replace",
       {"-r", "", "A.TXT"},
       "Updating Archive: " + archive_shown + "\nReplacing A.TXT . 0.0%\n",
       {ts::stored("A.TXT", "new a", STAMP_TIME, STAMP_DATE), OLD_MEMBERS[1]}},
      {"delete", {"-d", "", "A.TXT"}, "Updating Archive: " + archive_shown + "\nDeleting A.TXT\n", {OLD_MEMBERS[1]}},
  };
}

void work_files(const fs::path& dir) {
  ts::write_file(dir / "NEW.TXT", std::string("new"));
  ts::set_mtime(dir / "NEW.TXT", STAMP);
  ts::write_file(dir / "A.TXT", std::string("new a"));
  ts::set_mtime(dir / "A.TXT", STAMP);
}
const std::vector<std::string> WORK_FILES = {"A.TXT", "NEW.TXT"};

std::vector<std::string> with(std::vector<std::string> names, std::initializer_list<std::string> more) {
  names.insert(names.end(), more);
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh directory on a tmpfs, named in upper case so that the archive's
// upper-cased name spells it exactly.
class ShmDir {
 public:
  ShmDir() {
    static int serial = 0;
    path_ = fs::path("/dev/shm") / ("BRUZO-TEST-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    std::error_code ec;
    fs::create_directory(path_, ec);
    ok_ = !ec;
  }
  ~ShmDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  bool ok() const { return ok_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool ok_ = false;
};

bool same_file_system(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string regex_quote(const std::string& s) {
  std::string q;
  for (char c : s) {
    if (std::string(".^$|()[]{}*+?\\").find(c) != std::string::npos) q += '\\';
    q += c;
  }
  return q;
}

TEST(CliRewrite, ReadOnlyArchiveIsLeftAsItWas) {
  for (const auto& u : updates("WORK.BZO")) {
    SCOPED_TRACE(u.what);
    ts::TempDir d;
    work_files(d.path());
    Bytes old = ts::archive_bytes(OLD_MEMBERS);
    ts::write_file(d / "WORK.BZO", old);
    fs::permissions(d / "WORK.BZO", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto args = u.args;
    args[1] = "WORK";

    auto r = ts::run_bruzo(d.path(), args);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(ts::BANNER) + u.lines + "\nCan't remove WORK.BZO. Error = ffffh\n");
    EXPECT_EQ(ts::read_file(d / "WORK.BZO"), old);
    EXPECT_EQ(ts::list_tree(d.path()), with(WORK_FILES, {"WORK.BZO"}));
  }
}

TEST(CliRewrite, ArchiveInASubdirectoryIsRewrittenFromTheCurrentOne) {
  for (const auto& u : updates("SUB/WORK.BZO")) {
    SCOPED_TRACE(u.what);
    ts::TempDir d;
    work_files(d.path());
    ts::write_file(d / "SUB" / "WORK.BZO", ts::archive_bytes(OLD_MEMBERS));
    auto args = u.args;
    args[1] = "sub/work";

    auto r = ts::run_bruzo(d.path(), args);

    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ts::read_file(d / "SUB" / "WORK.BZO"), ts::archive_bytes(u.result));
    EXPECT_EQ(ts::list_tree(d.path()), with(WORK_FILES, {"SUB/", "SUB/WORK.BZO"}));
  }
}

// The archive lies on a tmpfs, the current directory (and so the temporary
// archive) on another file system: the final rename fails after the old
// archive has gone, and the new archive must survive in the current
// directory.  A stale recovery file is replaced.
TEST(CliRewrite, ArchiveOnAnotherFileSystemIsRecoveredInTheCurrentDirectory) {
  ts::TempDir probe;
  {
    ShmDir shm;
    if (!shm.ok() || same_file_system(shm.path(), probe.path()))
      GTEST_SKIP() << "needs /dev/shm on another file system than " << probe.path();
  }
  // Three updates, then an add with no old archive, which renames the new
  // archive into place the same way.
  for (size_t i = 0; i < 4; i++) {
    ts::TempDir d;
    ShmDir shm;
    ASSERT_TRUE(shm.ok());
    const std::string shown = upper((shm.path() / "WORK.BZO").string());
    const bool create = i == 3;
    const Update u = create ? Update{"create",
                                     {"-a", "", "NEW.TXT"},
                                     std::string(SEARCH) + " 1 Files Found\nCreating Archive: " + shown +
                                         "\nAdding NEW.TXT . 0.0%\n",
                                     {ts::stored("NEW.TXT", "new", STAMP_TIME, STAMP_DATE)}}
                            : updates(shown)[i];
    SCOPED_TRACE(u.what);
    work_files(d.path());
    ts::write_file(d / RECOVER, std::string("stale"));
    if (!create) ts::write_file(shm.path() / "WORK.BZO", ts::archive_bytes(OLD_MEMBERS));
    auto args = u.args;
    args[1] = (shm.path() / "work").string();

    auto r = ts::run_bruzo(d.path(), args);

    EXPECT_EQ(r.status, 1);
    std::smatch m;
    const std::regex tail("\nCan't rename ([^ /]+) to " + regex_quote(shown) +
                          "\\. Error = ffffh\nAttempted to recover archive file in ___BRUZO\\.___\\.\n$");
    ASSERT_TRUE(std::regex_search(r.out, m, tail)) << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.size() - static_cast<size_t>(m.length(0))), std::string(ts::BANNER) + u.lines);
    EXPECT_EQ(ts::read_file(d / RECOVER), ts::archive_bytes(u.result));
    EXPECT_FALSE(fs::exists(shm.path() / "WORK.BZO"));
    EXPECT_EQ(ts::list_tree(d.path()), with(WORK_FILES, {RECOVER}));
  }
}

// Fault caught: when the recovery name cannot be used either, the temporary
// archive holds the only copy of the archive; it must not be removed at the
// end, and the message must say where it is.
TEST(CliRewrite, TemporaryArchiveIsKeptWhenRecoveryNameIsTaken) {
  ts::TempDir d;
  ShmDir shm;
  if (!shm.ok() || same_file_system(shm.path(), d.path())) GTEST_SKIP() << "needs /dev/shm on another file system";
  work_files(d.path());
  // A read-only file can be neither removed nor replaced.
  ts::write_file(d / RECOVER, std::string("taken"));
  fs::permissions(d / RECOVER, fs::perms::owner_read);
  ts::write_file(shm.path() / "WORK.BZO", ts::archive_bytes(OLD_MEMBERS));
  const std::string shown = upper((shm.path() / "WORK.BZO").string());

  auto r = ts::run_bruzo(d.path(), {"-d", (shm.path() / "work").string(), "A.TXT"});

  EXPECT_EQ(r.status, 1);
  std::smatch m;
  const std::regex tail("\nCan't rename ([^ /]+) to " + regex_quote(shown) +
                        "\\. Error = ffffh\nAttempted to recover archive file in ([^ /]+)\\.\n$");
  ASSERT_TRUE(std::regex_search(r.out, m, tail)) << r.out;
  const std::string temp = m[1];
  EXPECT_EQ(m[2], temp);
  EXPECT_EQ(ts::read_file(d / temp), ts::archive_bytes({OLD_MEMBERS[1]}));
  EXPECT_EQ(ts::read_text(d / RECOVER), "taken");
  EXPECT_EQ(ts::list_tree(d.path()), with(WORK_FILES, {RECOVER, temp}));
}

// Fault caught: the new archive was renamed to the upper-cased name, so an
// update of l1.lzh left L1.LZH, and with W.BZO and w.BZO side by side the
// rename to W.BZO found w.BZO in the way and ended in the recovery file.
TEST(CliRewrite, UpdateKeepsTheArchivesOnDiskName) {
  struct Case {
    const char* what;
    std::string on_disk, typed, shown;
    std::vector<std::string> bystanders;  // other files that differ only in case
  } cases[] = {
      {"lower-case name", "l1.lzh", "l1.lzh", "L1.LZH", {}},
      {"namesake in another case", "W.BZO", "w", "W.BZO", {"w.BZO"}},
  };
  for (const auto& c : cases) {
    for (const auto& u : updates(c.shown)) {
      SCOPED_TRACE(std::string(c.what) + ", " + u.what);
      ts::TempDir d;
      work_files(d.path());
      ts::write_file(d / c.on_disk, ts::archive_bytes(OLD_MEMBERS));
      for (const auto& b : c.bystanders) ts::write_file(d / b, std::string("bystander"));
      auto args = u.args;
      args[1] = c.typed;

      auto r = ts::run_bruzo(d.path(), args);

      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(ts::read_file(d / c.on_disk), ts::archive_bytes(u.result));
      for (const auto& b : c.bystanders) EXPECT_EQ(ts::read_text(d / b), "bystander");
      std::vector<std::string> expected = with(WORK_FILES, {c.on_disk});
      expected.insert(expected.end(), c.bystanders.begin(), c.bystanders.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(ts::list_tree(d.path()), expected);
    }
  }
}

// Restores the umask of the test process when it goes.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Fault caught: the new archive got the mode of a new file (0666 less the
// umask) and the owner of whoever ran the update.
TEST(CliRewrite, UpdateKeepsTheArchivesModeAndOwner) {
  struct Case {
    mode_t mode, umask;
  } cases[] = {{0600, 022}, {0640, 022}, {0644, 077}, {0664, 022}, {0604, 0}};
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    for (const auto& u : updates("WORK.BZO")) {
      SCOPED_TRACE(std::to_string(c.mode) + " under umask " + std::to_string(c.umask) + ", " + u.what);
      ts::TempDir d;
      work_files(d.path());
      ts::write_file(d / "WORK.BZO", ts::archive_bytes(OLD_MEMBERS));
      ASSERT_EQ(::chmod((d / "WORK.BZO").c_str(), c.mode), 0);
      if (root) {
        ASSERT_EQ(::chown((d / "WORK.BZO").c_str(), 1234, 5678), 0);
      }
      auto args = u.args;
      args[1] = "work";
      Umask mask(c.umask);

      auto r = ts::run_bruzo(d.path(), args);

      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(ts::read_file(d / "WORK.BZO"), ts::archive_bytes(u.result));
      EXPECT_EQ(mode_of(d / "WORK.BZO"), c.mode);
      if (root) {
        struct stat st {};
        ::stat((d / "WORK.BZO").c_str(), &st);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
      }
    }
  }
  // A new archive is a new file.
  ts::TempDir d;
  work_files(d.path());
  Umask mask(027);
  auto r = ts::run_bruzo(d.path(), {"-a", "work", "NEW.TXT"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(mode_of(d / "WORK.BZO"), 0640u);
}

// Fault caught: an archive reached through a symbolic link was replaced by
// a regular file under the link's name, and the link's target kept the old
// contents.
TEST(CliRewrite, UpdateThroughASymbolicLinkReplacesItsTarget) {
  for (const auto& u : updates("LINK.BZO")) {
    SCOPED_TRACE(u.what);
    ts::TempDir d;
    work_files(d.path());
    ts::write_file(d / "KEEP" / "real.bzo", ts::archive_bytes(OLD_MEMBERS));
    ASSERT_EQ(::chmod((d / "KEEP" / "real.bzo").c_str(), 0640), 0);
    fs::create_symlink("KEEP/real.bzo", d / "LINK.BZO");
    auto args = u.args;
    args[1] = "link";

    auto r = ts::run_bruzo(d.path(), args);

    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::is_symlink(d / "LINK.BZO"));
    EXPECT_EQ(fs::read_symlink(d / "LINK.BZO"), "KEEP/real.bzo");
    EXPECT_EQ(ts::read_file(d / "KEEP" / "real.bzo"), ts::archive_bytes(u.result));
    EXPECT_EQ(mode_of(d / "KEEP" / "real.bzo"), 0640u);
    std::vector<std::string> names;  // list_tree would follow the link
    for (const auto& e : fs::directory_iterator(d.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, with(WORK_FILES, {"KEEP", "LINK.BZO"}));
    EXPECT_EQ(ts::list_tree(d / "KEEP"), std::vector<std::string>{"real.bzo"});
  }
}

TEST(CliRewrite, FatalErrorDuringUpdateLeavesOldArchiveAndNoTemporaryFile) {
  ts::FixtureMember bad_sum = ts::stored("B.TXT", "old b");
  bad_sum.headersum = 0x55;
  ts::FixtureMember cut_short = ts::stored("B.TXT", "old b");
  cut_short.compsize = 100;  // more data than the archive holds
  struct Case {
    const char* what;
    Bytes archive;
    std::string fatal;  // the message, or its start when the name shown is open
    bool exact;
  } damages[] = {
      {"damaged header", ts::archive_bytes({OLD_MEMBERS[0], bad_sum}), "\nHeader sum error: B.TXT\n", true},
      {"member data cut short", ts::archive_bytes({OLD_MEMBERS[0], cut_short}, false), "\nCan't read: WORK.BZO\n",
       true},
      {"no end marker", ts::archive_bytes(OLD_MEMBERS, false), "\nHeader sum error: ", false},
  };
  for (const auto& damage : damages) {
    for (const auto& u : updates("WORK.BZO")) {
      SCOPED_TRACE(std::string(damage.what) + ", " + u.what);
      ts::TempDir d;
      work_files(d.path());
      ts::write_file(d / "WORK.BZO", damage.archive);
      auto args = u.args;
      args[1] = "WORK";

      auto r = ts::run_bruzo(d.path(), args);

      EXPECT_EQ(r.status, 1);
      std::string expected = std::string(ts::BANNER) + u.lines + damage.fatal;
      if (damage.exact)
        EXPECT_EQ(r.out, expected);
      else
        EXPECT_EQ(r.out.substr(0, expected.size()), expected);
      EXPECT_EQ(ts::read_file(d / "WORK.BZO"), damage.archive);
      EXPECT_EQ(ts::list_tree(d.path()), with(WORK_FILES, {"WORK.BZO"}));
    }
  }
}

}  // namespace
