// The directory scanner: opendir / readdir / closedir.
#include "files/dirent.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fresh_dir.h"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Checks the directory scanner against real files made in a fresh directory. Most tests open a
// scan, draw entries until null and close it; read_all does this and copies each entry into an
// Entry, because readdir hands out one record that later calls overwrite. The other tests call the
// scanner directly to pin down restarts, null arguments and that shared record.
class DirScan : public testing_support::InFreshDir {};

struct Entry {
  int fnode;
  std::string name;
  host::EntryKind kind;
  bool operator==(const Entry&) const = default;
};
// GoogleTest uses this to print entries when a comparison fails; the scoped enum needs the cast to
// be streamed.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << e.fnode << ":" << e.name << ":" << static_cast<int>(e.kind);
}

std::vector<Entry> read_all(const char* dir) {
  std::vector<Entry> out;
  dos::DIR* dp = dos::opendir(dir);
  // An ASSERT cannot be used in a function that returns a value. A null dp still ends the loop, as
  // readdir returns null for it.
  EXPECT_NE(dp, nullptr);
  while (dos::dirent* e = dos::readdir(dp)) out.push_back({e->d_fnode, e->d_name, e->kind});
  EXPECT_EQ(dos::readdir(dp), nullptr);  // a finished scan stays finished
  dos::closedir(dp);
  return out;
}

TEST_F(DirScan, ReturnsNumberedEntriesWithoutDotAndDotDot) {
  using K = host::EntryKind;
  fs::create_directories("sub/deeper");
  write_file("sub/B.C", std::string("x"));
  write_file("sub/a.c", std::string("x"));
  write_file("sub/.rc", std::string("x"));
  ASSERT_EQ(::mkfifo("sub/pipe", 0644), 0);
  // Names come in byte order, '.' before upper case before lower case, and numbering starts at 1.
  const std::vector<Entry> expected = {
      {1, ".rc", K::regular}, {2, "B.C", K::regular}, {3, "a.c", K::regular},
      {4, "deeper", K::directory}, {5, "pipe", K::other},
  };
  for (const char* dir : {"sub", "sub/", "sub\\", "SUB", "Sub/"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(read_all(dir), expected);
  }
  // An empty name scans the current directory, which holds only "sub".
  EXPECT_EQ(read_all(""), (std::vector<Entry>{{1, "sub", K::directory}}));
  EXPECT_EQ(read_all((path() / "sub/deeper").c_str()), std::vector<Entry>{});
}

TEST_F(DirScan, AMissingDirectoryReadsLikeAnEmptyOne) {
  dos::DIR* dp = dos::opendir("missing");
  ASSERT_NE(dp, nullptr);  // opendir does not look at the directory
  EXPECT_EQ(dos::readdir(dp), nullptr);
  EXPECT_EQ(dp->entry_cnt, 0);
  // A scan that found nothing at first starts again on the next readdir.
  fs::create_directory("missing");
  write_file("missing/now", std::string("x"));
  dos::dirent* e = dos::readdir(dp);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->d_name, "now");
  // The restarted scan numbers from 1 again; the earlier empty attempt used up no number.
  EXPECT_EQ(e->d_fnode, 1);
  dos::closedir(dp);
  EXPECT_EQ(dos::readdir(nullptr), nullptr);
  dos::closedir(nullptr);
}

TEST_F(DirScan, TwoScansShareOneEntryRecord) {
  fs::create_directory("one");
  fs::create_directory("two");
  write_file("one/FIRST", std::string("x"));
  write_file("two/SECOND", std::string("x"));
  dos::DIR* a = dos::opendir("one");
  dos::DIR* b = dos::opendir("two");
  dos::dirent* ea = dos::readdir(a);
  ASSERT_NE(ea, nullptr);
  EXPECT_STREQ(ea->d_name, "FIRST");
  dos::dirent* eb = dos::readdir(b);
  // Both scans return the same address, so a caller must copy what it needs before the next
  // readdir on either one.
  EXPECT_EQ(ea, eb);
  EXPECT_STREQ(ea->d_name, "SECOND");
  dos::closedir(a);
  dos::closedir(b);
}

TEST_F(DirScan, CarriesWholeLongNames) {
  // 255 bytes is the longest single name that common Linux file systems accept.
  const std::string long_name(255, 'N');
  write_file(long_name, std::string("x"));
  const std::string dir = path().string();
  auto entries = read_all(dir.c_str());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, long_name);
}

}  // namespace
