// Path utilities: fsplit, isdir, mkdirs.
#include "files/paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/support/cli.h"
#include "tests/support/fresh_dir.h"

namespace fs = std::filesystem;
using testing_support::list_tree;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The four parts that fsplit writes, held together so that one EXPECT_EQ compares them all.
struct Split {
  std::string drive, dir, name, ext;
  bool operator==(const Split&) const = default;
};
// Lets gtest print a Split in a failure message; the quotes keep empty parts and leading blanks
// visible.
std::ostream& operator<<(std::ostream& os, const Split& s) {
  return os << "{\"" << s.drive << "\", \"" << s.dir << "\", \"" << s.name << "\", \"" << s.ext << "\"}";
}

// Splits through buffers of exactly NAME_BUFFER_SIZE bytes on the heap, so
// that AddressSanitizer sees a write past any of them.
Split split(const std::string& path) {
  // The 'x' filling makes a part that fsplit never writes show up as a long run of x instead of
  // passing for an empty string.
  std::vector<char> drive(NAME_BUFFER_SIZE, 'x'), dir(NAME_BUFFER_SIZE, 'x'), name(NAME_BUFFER_SIZE, 'x'),
      ext(NAME_BUFFER_SIZE, 'x');
  // The zero in the last byte gives each filled buffer an end, so that reading a part nobody wrote
  // stops inside it.
  drive.back() = dir.back() = name.back() = ext.back() = 0;
  fsplit(path.c_str(), drive.data(), dir.data(), name.data(), ext.data());
  return {drive.data(), dir.data(), name.data(), ext.data()};
}

// Everything up to and including the last component that ends in a dot moves to the drive part:
// "A/./B/../C/" becomes "A/./B/../" and "C/". A leading "./" is dropped when there is no drive,
// but after "C:" it stays, giving "C:./".
TEST(PathsFsplit, MovesRelativePrefixesAndTheRootToTheDrivePart) {
  // The directory and drive the splitter finds, and what fsplit makes of them.
  struct Case {
    const char *dir, *drive, *drive_after, *dir_after;
  } cases[] = {
      {"A/B/", "", "", "A/B/"},
      {"./A/", "", "", "A/"},
      {"./", "", "", ""},
      {"../A/", "", "../", "A/"},
      {"../../X/", "", "../../", "X/"},
      {"A/../B/", "", "A/../", "B/"},
      {"A/./B/../C/", "", "A/./B/../", "C/"},
      {"/A/B/", "", "/", "A/B/"},
      {"/A/./B/", "", "/A/./", "B/"},
      {"/A/B/", "C:", "C:/", "A/B/"},
      {"./A/", "C:", "C:./", "A/"},
      {"", "C:", "C:", ""},
  };
  for (const auto& c : cases) {
    const std::string path = std::string(c.drive) + c.dir + "NAME.EXT";
    SCOPED_TRACE(path);
    EXPECT_EQ(split(path), (Split{c.drive_after, c.dir_after, "NAME", ".EXT"}));
  }
}

TEST(PathsFsplit, EdgeCases) {
  // Here the whole path is given, so names without an extension, paths without a name and leading
  // blanks can be tried too.
  struct Case {
    const char* path;
    Split expected;
  } cases[] = {
      {"./X.C", {"", "", "X", ".C"}},
      {"../SRC/X.C", {"../", "SRC/", "X", ".C"}},
      {"C:/WORK/X.C", {"C:/", "WORK/", "X", ".C"}},
      {"C:X.C", {"C:", "", "X", ".C"}},
      {"A./B/X.C", {"A./", "B/", "X", ".C"}},  // "A." counts like a relative component
      {"../SRC/*.C", {"../", "SRC/", "*", ".C"}},
      {"SUB/", {"", "SUB/", "", ""}},
      {"/X", {"/", "", "X", ""}},
      {"  ./LONGFILENAME.EXTENSION", {"", "", "LONGFILENAME", ".EXTENSION"}},  // whole names
      {"", {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(split(c.path), c.expected);
  }
}

TEST(PathsFsplit, AGrowingDrivePartStaysInsideItsBuffer) {
  // The drive part receives the prefix on top of the drive the splitter
  // found, which can pass the buffer's size: it is cut, never overrun.
  std::string path = "C:/";
  // The 150 rounds add 300 characters, so the path has 304 with "C:/" and "X", nearly all of it
  // relative prefix bound for the drive part.
  for (int i = 0; i < 150; i++) path += "./";
  path += "X";
  Split s = split(path);
  // Strictly less, because the terminating zero needs a byte of the buffer as well.
  EXPECT_LT(s.drive.size(), static_cast<size_t>(NAME_BUFFER_SIZE));
  // A cut must take the tail; the drive and root at the front survive.
  EXPECT_EQ(s.drive.substr(0, 3), "C:/");
}

class PathsDir : public testing_support::InFreshDir {};

TEST_F(PathsDir, IsdirTellsExistingDirectories) {
  fs::create_directory("sub");
  write_file("file", std::string("x"));
  fs::create_directory_symlink("sub", "dirlink");
  // Case is ignored ("SUB" finds "sub") and a link to a directory counts as one, but a trailing
  // slash does not turn a file into a directory.
  struct Case {
    const char* path;
    int expected;
  } cases[] = {
      {"sub", 1}, {"sub/", 1}, {"SUB", 1}, {"dirlink", 1}, {".", 1},
      {"file", 0}, {"missing", 0}, {"", 0}, {"file/", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isdir(c.path), c.expected);
  }
}

TEST_F(PathsDir, MkdirsCreatesTheMissingLevelsAndNeverTheLastText) {
  // A result of 1 does not mean that something was created: without a '/' there is nothing to do,
  // and backslashes do not separate levels. The overlong path has 130 + 1 + 130 + 1 = 262
  // characters and must fail before even its first level is made.
  struct Case {
    const char* what;
    std::string arg;
    std::vector<std::string> dirs, files;  // existing before
    int expected;
    std::vector<std::string> tree;  // afterwards
  } cases[] = {
      {"empty", "", {}, {}, 1, {}},
      {"no separator", "A", {}, {}, 1, {}},
      {"nothing exists", "A/B/", {}, {}, 1, {"A/", "A/B/"}},
      {"file name at the end", "A/B/FILE.TXT", {}, {}, 1, {"A/", "A/B/"}},
      {"first level exists", "A/B/C/", {"A"}, {}, 1, {"A/", "A/B/", "A/B/C/"}},
      {"all exist", "A/B/", {"A/B"}, {}, 1, {"A/", "A/B/"}},
      {"backslashes only", "A\\B\\", {}, {}, 1, {}},
      {"other case", "SUB/NEW/", {"sub"}, {}, 1, {"sub/", "sub/NEW/"}},
      {"a file in the way", "F/X/", {}, {"F"}, 0, {"F"}},
      {"a file deeper in the way", "A/F/X/", {"A"}, {"A/F"}, 0, {"A/", "A/F"}},
      {"root alone", "/", {}, {}, 0, {}},
      {"too long for the work buffer", std::string(130, 'L') + "/" + std::string(130, 'M') + "/", {}, {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own directory. The working directory returns to the fixture's at the end
    // of the round, before d is destroyed, so the process is not left standing in a removed
    // directory.
    TempDir d;
    fs::current_path(d.path());
    for (const auto& dir : c.dirs) fs::create_directories(dir);
    for (const auto& file : c.files) write_file(file, std::string("x"));
    host::forget_directories();  // a directory new to the run, though its inode may not be
    EXPECT_EQ(mkdirs(c.arg.c_str()), c.expected);
    // Checked after failures too, so a refused call must leave the tree as listed; list_tree
    // sorts, so the expected names are in sorted order.
    EXPECT_EQ(list_tree(d.path()), c.tree);
    fs::current_path(path());
  }
}

TEST_F(PathsDir, MkdirsTakesAbsolutePathsAndLeavesItsArgumentAlone) {
  const std::string arg = path().string() + "/A/B/";
  // Compared after the call, to show that mkdirs does not write through the pointer it is given.
  const std::string copy = arg;
  EXPECT_EQ(mkdirs(arg.c_str()), 1);
  EXPECT_EQ(arg, copy);
  EXPECT_EQ(list_tree(path()), (std::vector<std::string>{"A/", "A/B/"}));
  // "G" is the last text and would not be created anyway; the failure comes from F, which is a
  // file where a directory is needed.
  const std::string missing = path().string() + "/F/G";
  write_file("F", std::string("x"));
  EXPECT_EQ(mkdirs(missing.c_str()), 0);
}

}  // namespace
