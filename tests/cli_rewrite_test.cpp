// The life of the temporary archive end to end: what survives when the
// old archive cannot be removed, when the new one cannot be renamed into
// place (the archive lies on another file system), when even the recovery
// name is taken, and when the run ends with a fatal error half way through.
// The rule behind every case: the old archive stays byte for byte as it was
// until the new one is complete, and the archive's contents never vanish.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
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

// A fresh directory on another file system than the system's temporary
// directory, which holds the tests' working directories: under /dev/shm
// when that is a file system apart, or else on a tmpfs mounted for this
// test process alone (as root: the process takes a mount namespace of its
// own, so the mount goes with it whatever happens).  ok() is false when
// neither can be had, and why() says why.
class OtherFsDir {
 public:
  OtherFsDir() {
    static int serial = 0;
    const std::string name = "BRUZO-TEST-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && !same_file_system("/dev/shm", fs::temp_directory_path())) {
      path_ = fs::path("/dev/shm") / name;
      ok_ = fs::create_directory(path_, ec) && !ec;
      if (!ok_) why_ = "cannot make a directory in /dev/shm";
      return;
    }
    if (!private_mounts(&why_)) return;
    path_ = fs::temp_directory_path() / name;
    if (!fs::create_directory(path_, ec) || ec) {
      why_ = "cannot make " + path_.string();
      return;
    }
    if (::mount("bruzo-test", path_.c_str(), "tmpfs", 0, "size=16m") != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      fs::remove(path_, ec);
      return;
    }
    mounted_ = ok_ = true;
  }
  ~OtherFsDir() {
    std::error_code ec;
    if (mounted_) {
      ::umount2(path_.c_str(), MNT_DETACH);
      fs::remove(path_, ec);
    } else if (ok_) {
      fs::remove_all(path_, ec);
    }
  }
  OtherFsDir(const OtherFsDir&) = delete;
  OtherFsDir& operator=(const OtherFsDir&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const fs::path& path() const { return path_; }

  // Gives the test process mounts of its own, once; false (and the reason)
  // when it may not.
  static bool private_mounts(std::string* why) {
    static int state = 0;  // 0 not tried, 1 done, -1 refused
    static std::string refused;
    if (state == 0) {
      if (::geteuid() != 0) {
        refused = "no /dev/shm apart from " + fs::temp_directory_path().string() + ", and not root to mount a tmpfs";
      } else if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        refused = std::string("no mount namespace of its own: ") + std::strerror(errno);
      }
      state = refused.empty() ? 1 : -1;
    }
    if (why) *why = refused;
    return state == 1;
  }

 private:
  static bool same_file_system(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
  }
  fs::path path_;
  std::string why_;
  bool ok_ = false;
  bool mounted_ = false;
};

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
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

std::string summary(const std::string& what) {
  if (what == "replace") return "  1 Files Replaced\n";
  if (what == "delete") return "  1 Files Deleted\n";
  return "  1 Files Added\n";
}

// The names in a directory, symbolic links not followed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Fault caught: the temporary archive was made in the current directory,
// so an archive on another file system (a USB stick, a tmpfs, a network
// mount) could not be replaced by a rename: the old archive was removed,
// the new one was left as "___BRUZO.___" in the current directory with
// status 1, and the next such update, of any archive, removed that file
// first.  Now the temporary archive is made beside the archive (beside a
// link's target), and the update is the one rename it is everywhere else.
TEST(CliRewrite, ArchiveOnAnotherFileSystemIsUpdatedInPlace) {
  {
    OtherFsDir probe;
    if (!probe.ok()) GTEST_SKIP() << probe.why();
  }
  std::vector<Update> cases;
  for (bool link : {false, true}) {
    for (size_t i = 0; i < 4; i++) {
      const bool create = i == 3;
      if (create && link) continue;  // a link to nothing is no archive to create
      OtherFsDir other;
      ASSERT_TRUE(other.ok()) << other.why();
      ts::TempDir d;
      const std::string shown = link ? "LINK.BZO" : upper((other.path() / "WORK.BZO").string());
      const Update u = create ? Update{"create",
                                       {"-a", "", "NEW.TXT"},
                                       std::string(SEARCH) + " 1 Files Found\nCreating Archive: " + shown +
                                           "\nAdding NEW.TXT . 0.0%\n",
                                       {ts::stored("NEW.TXT", "new", STAMP_TIME, STAMP_DATE)}}
                              : updates(shown)[i];
      SCOPED_TRACE(std::string(u.what) + (link ? " through a link" : ""));
      work_files(d.path());
      // A recovery file of an earlier failure is nothing to this update.
      ts::write_file(d / RECOVER, std::string("stale"));
      if (!create) ts::write_file(other.path() / "WORK.BZO", ts::archive_bytes(OLD_MEMBERS));
      if (link) fs::create_symlink(other.path() / "WORK.BZO", d / "LINK.BZO");
      auto args = u.args;
      args[1] = link ? "link" : (other.path() / "work").string();

      auto r = ts::run_bruzo(d.path(), args);

      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, std::string(ts::BANNER) + u.lines + summary(u.what));
      EXPECT_EQ(ts::read_file(other.path() / "WORK.BZO"), ts::archive_bytes(u.result));
      EXPECT_EQ(names_in(other.path()), std::vector<std::string>{"WORK.BZO"});
      EXPECT_EQ(ts::read_text(d / RECOVER), "stale");
      EXPECT_EQ(names_in(d.path()), link ? with(WORK_FILES, {RECOVER, "LINK.BZO"}) : with(WORK_FILES, {RECOVER}));
    }
  }
}

// The temporary archive is made in the archive's directory: where it cannot
// be made, the run stops before anything is written, with its name.
TEST(CliRewrite, DirectoryWithoutRoomForTheTemporaryArchiveStopsTheRun) {
  ts::TempDir d;
  work_files(d.path());

  auto r = ts::run_bruzo(d.path(), {"-a", "NODIR/WORK", "NEW.TXT"});

  EXPECT_EQ(r.status, 1);
  const std::string start = std::string(ts::BANNER) + "\nCan't open temporary file: NODIR/";
  ASSERT_TRUE(r.out.starts_with(start)) << r.out;
  EXPECT_TRUE(std::regex_match(r.out.substr(start.size()), std::regex("BZ[0-9A-Z]{6}\\.TMP\n"))) << r.out;
  EXPECT_EQ(ts::list_tree(d.path()), WORK_FILES);

  // A directory this user may not write in, holding an archive.
  std::vector<std::string> prefix;
  std::string why;
  if (!ts::ordinary_user(&prefix, &why)) GTEST_SKIP() << why;
  ts::TempDir top;
  fs::permissions(top.path(), fs::perms::all);
  const fs::path locked = top / "LOCKED";
  work_files(top.path());
  ts::write_file(locked / "WORK.BZO", ts::archive_bytes(OLD_MEMBERS));
  fs::permissions(locked / "WORK.BZO", fs::perms::all);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  for (const auto& name : WORK_FILES) fs::permissions(top / name, fs::perms::all);
  for (const auto& u : updates("LOCKED/WORK.BZO")) {
    SCOPED_TRACE(u.what);
    auto args = prefix;
    args.push_back(ts::bruzo_path());
    args.insert(args.end(), u.args.begin(), u.args.end());
    args[prefix.size() + 2] = "locked/work";

    r = ts::run_program(top.path(), args);

    EXPECT_EQ(r.status, 1);
    const std::string shown = std::string(ts::BANNER) + "\nCan't open temporary file: LOCKED/";
    ASSERT_TRUE(r.out.starts_with(shown)) << r.out;
    EXPECT_TRUE(std::regex_match(r.out.substr(shown.size()), std::regex("BZ[0-9A-Z]{6}\\.TMP\n"))) << r.out;
    EXPECT_EQ(ts::read_file(locked / "WORK.BZO"), ts::archive_bytes(OLD_MEMBERS));
    EXPECT_EQ(ts::list_tree(top.path()), with(WORK_FILES, {"LOCKED/", "LOCKED/WORK.BZO"}));
  }
}

// A file bound over another by a mount, which no rename may replace: the
// one failure of the final rename a test can make at will.
class BoundFile {
 public:
  BoundFile(const fs::path& source, const fs::path& target) : target_(target) {
    ok_ = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!ok_) why_ = std::string("cannot bind a file: ") + std::strerror(errno);
  }
  ~BoundFile() {
    if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  BoundFile(const BoundFile&) = delete;
  BoundFile& operator=(const BoundFile&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  fs::path target_;
  bool ok_ = false;
  std::string why_;
};

// When the final rename itself fails, nothing is lost: the old archive
// stays where it is (it used to be removed first, as on DOS), and the new
// one goes to "___BRUZO.___" in the current directory; when that name is
// taken too, the new archive stays under its temporary name beside the
// archive, which the message names, and survives the end of the run.
TEST(CliRewrite, FailedFinalRenameLosesNothing) {
  // A new archive whose name is taken meanwhile by something that is no
  // archive (a link to nothing): no file is replaced, the new archive is
  // recovered.
  {
    ts::TempDir d;
    work_files(d.path());
    fs::create_symlink("NOWHERE", d / "WORK.BZO");
    auto r = ts::run_bruzo(d.path(), {"-a", "work", "NEW.TXT"});
    EXPECT_EQ(r.status, 1);
    std::smatch m;
    const std::regex tail(
        "\nCan't rename (BZ[0-9A-Z]{6}\\.TMP) to WORK\\.BZO\\. Error = ffffh\nAttempted to recover archive file in "
        "___BRUZO\\.___\\.\n$");
    ASSERT_TRUE(std::regex_search(r.out, m, tail)) << r.out;
    EXPECT_EQ(ts::read_file(d / RECOVER), ts::archive_bytes({ts::stored("NEW.TXT", "new", STAMP_TIME, STAMP_DATE)}));
    EXPECT_EQ(fs::read_symlink(d / "WORK.BZO"), "NOWHERE");
    EXPECT_EQ(names_in(d.path()), with(WORK_FILES, {RECOVER, "WORK.BZO"}));
  }

  std::string why;
  if (!OtherFsDir::private_mounts(&why)) GTEST_SKIP() << why;
  for (bool recovery_taken : {false, true}) {
    for (const auto& u : updates("WORK.BZO")) {
      SCOPED_TRACE(std::string(u.what) + (recovery_taken ? ", recovery name taken" : ""));
      ts::TempDir d, source;
      work_files(d.path());
      const Bytes old = ts::archive_bytes(OLD_MEMBERS);
      ts::write_file(source / "WORK.BZO", old);
      ts::write_file(d / "WORK.BZO", std::string());
      if (recovery_taken) {
        // A read-only file can be neither removed nor replaced.
        ts::write_file(d / RECOVER, std::string("taken"));
        fs::permissions(d / RECOVER, fs::perms::owner_read);
      }
      std::smatch m;
      std::string temp;
      {
        BoundFile bound(source / "WORK.BZO", d / "WORK.BZO");
        ASSERT_TRUE(bound.ok()) << bound.why();
        auto args = u.args;
        args[1] = "WORK";

        auto r = ts::run_bruzo(d.path(), args);

        EXPECT_EQ(r.status, 1);
        const std::regex tail(std::string("\nCan't rename (BZ[0-9A-Z]{6}\\.TMP) to WORK\\.BZO\\. Error = ffffh\n") +
                              "Attempted to recover archive file in (" +
                              (recovery_taken ? "BZ[0-9A-Z]{6}\\.TMP" : "___BRUZO\\.___") + ")\\.\n$");
        ASSERT_TRUE(std::regex_search(r.out, m, tail)) << r.out;
        EXPECT_EQ(r.out.substr(0, r.out.size() - static_cast<size_t>(m.length(0))), std::string(ts::BANNER) + u.lines);
        temp = m[1];
        if (recovery_taken) {
          EXPECT_EQ(m[2], temp);
        }
        EXPECT_EQ(ts::read_file(d / "WORK.BZO"), old);
      }
      EXPECT_EQ(ts::read_file(source / "WORK.BZO"), old);
      EXPECT_EQ(ts::read_file(d / (recovery_taken ? temp : std::string(RECOVER))), ts::archive_bytes(u.result));
      if (recovery_taken) {
        EXPECT_EQ(ts::read_text(d / RECOVER), "taken");
      }
      EXPECT_EQ(names_in(d.path()), recovery_taken ? with(WORK_FILES, {RECOVER, "WORK.BZO", temp})
                                                   : with(WORK_FILES, {RECOVER, "WORK.BZO"}));
    }
  }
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
