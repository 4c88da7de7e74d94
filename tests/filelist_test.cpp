// The add command's file list: patterns and "@" list files into paths.
#include "files/filelist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fresh_dir.h"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;
using Paths = std::vector<std::string>;

namespace {

// The names the list leaves out: the archive and the temporary archive.
char archive_name[NAME_BUFFER_SIZE];
char temp_name[NAME_BUFFER_SIZE];

// Runs in a fresh directory with no archive named, and comes back afterwards.
class FileList : public testing_support::InFreshDir {
 protected:
  void SetUp() override {
    InFreshDir::SetUp();
    archive_name[0] = temp_name[0] = 0;
  }
  void TearDown() override {
    archive_name[0] = temp_name[0] = 0;
    InFreshDir::TearDown();
  }
  static void touch(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      if (fs::path(n).has_parent_path()) fs::create_directories(fs::path(n).parent_path());
      write_file(n, std::string("x"));
    }
  }
};

// The command line "BRUZO -a WORK" followed by the file arguments.
class CommandLine {
 public:
  explicit CommandLine(const std::vector<std::string>& args) : words_{"BRUZO", "-a", "WORK"} {
    words_.insert(words_.end(), args.begin(), args.end());
    for (auto& w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
  }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return argv_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

// The list that the file arguments `args` give, and what was printed.
Paths list_for(const std::vector<std::string>& args, int echo = 0, std::string* printed = nullptr) {
  CommandLine line(args);
  char** list = nullptr;
  ::testing::internal::CaptureStdout();
  const int count = get_file_list(&list, line.argc(), line.argv(), echo != 0, archive_name, temp_name);
  std::string out = ::testing::internal::GetCapturedStdout();
  if (printed) *printed = out;
  Paths paths;
  for (int i = 0; list[i]; i++) paths.push_back(list[i]);
  EXPECT_EQ(static_cast<int>(paths.size()), count);
  EXPECT_EQ(list[count], nullptr);
  free_file_list(list);
  return paths;
}

TEST_F(FileList, NoFileArgumentsGiveAnEmptyList) { EXPECT_EQ(list_for({}), Paths{}); }

TEST_F(FileList, PatternsSelectFromOneDirectoryInScanOrder) {
  touch({"MAKEFILE", "a.c", "B.TXT", "main.c", "sub/main.c", "sub/util.h", "sub/deep/x.c", "@AT"});
  struct Case {
    std::vector<std::string> args;
    Paths expected;
  } cases[] = {
      {{"*.*"}, {"B.TXT", "A.C", "MAIN.C"}},  // a name without a dot does not match
      {{"*"}, {"@AT", "B.TXT", "MAKEFILE", "A.C", "MAIN.C"}},
      {{"*.C"}, {"A.C", "MAIN.C"}},
      {{"MAIN.C"}, {"MAIN.C"}},  // upper-case pattern, lower-case file
      {{"sub/*.c"}, {"SUB/MAIN.C"}},
      {{"SUB\\MAIN.C"}, {"SUB/MAIN.C"}},
      {{"./SUB/*.H"}, {"SUB/UTIL.H"}},
      {{"sub/deep/../*.h"}, {"SUB/DEEP/../UTIL.H"}},
      {{"S*B/*.C"}, {}},   // wildcards in the directory part are literal
      {{"SUB"}, {}},       // a directory is never listed
      {{"SUB/"}, {}},      // an empty name part matches no entry
      {{"SUB/DEEP"}, {}},
      {{"NOSUCH/*"}, {}},  // a missing directory gives nothing, silently
      {{"A.C", "*.C"}, {"A.C", "A.C", "MAIN.C"}},  // listed once per pattern
      {{"'MAIN.C"}, {}},  // malformed (an unclosed quote): matches nothing
      {{std::string(81, '?')}, {}},  // malformed (too long): matches nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    std::string printed;
    EXPECT_EQ(list_for(c.args, 0, &printed), c.expected);
    EXPECT_EQ(printed, "");
  }
}

// Every listed path carries the entry's own spelling on disk, so the file
// that is added is the file that was found, never a namesake.  A plain name
// is looked up rather than matched against every entry, with the same list.
TEST_F(FileList, NamesakesAreListedEachUnderItsOwnSpellingOnDisk) {
  touch({"a.txt", "A.TXT", "A.txt", "b.c", "sub/x.h", "sub/X.H"});
  const std::string long_name(81, 'L');  // the matcher keeps 80: malformed, nothing matches
  struct Case {
    std::vector<std::string> args;
    Paths expected;  // listed path, then the same on disk
  } cases[] = {
      // A plain name spelled exactly as a file is that file alone; one no
      // file spells exactly stands for every namesake.
      {{"a.txt"}, {"A.TXT", "a.txt"}},
      {{"A.TXT", "A.txt"}, {"A.TXT", "A.TXT", "A.TXT", "A.txt"}},
      {{"a.Txt"}, {"A.TXT", "A.TXT", "A.TXT", "A.txt", "A.TXT", "a.txt"}},
      {{"A.T?T"}, {"A.TXT", "A.TXT", "A.TXT", "A.txt", "A.TXT", "a.txt"}},
      {{"\"A.TXT\""}, {"A.TXT", "A.TXT", "A.TXT", "A.txt", "A.TXT", "a.txt"}},
      {{"sub/x.h"}, {"SUB/X.H", "SUB/x.h"}},
      {{"SUB/X.H"}, {"SUB/X.H", "SUB/X.H"}},
      {{"sub/x.H"}, {"SUB/X.H", "SUB/X.H", "SUB/X.H", "SUB/x.h"}},
      {{"B.C", "b.c"}, {"B.C", "b.c", "B.C", "b.c"}},
      {{"NONE.TXT"}, {}},
      {{long_name}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    CommandLine line(c.args);
    char** list = nullptr;
    ::testing::internal::CaptureStdout();
    get_file_list(&list, line.argc(), line.argv(), false, archive_name, temp_name);
    ::testing::internal::GetCapturedStdout();
    Paths got;
    for (int i = 0; list[i]; i++) {
      got.push_back(list[i]);
      got.push_back(listed_on_disk(list[i]));
    }
    free_file_list(list);
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(FileList, PatternsWithParentDirectoriesKeepThemInThePath) {
  touch({"top.c", "sub/x"});
  fs::current_path("sub");
  EXPECT_EQ(list_for({"..\\*.C"}), (Paths{"../TOP.C"}));
}

TEST_F(FileList, OnlyRegularFilesAreListed) {
  // Listing a FIFO would stall the add on its open; a directory or device
  // has no data to store.
  touch({"file", "dir/inside"});
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  fs::create_symlink("file", "filelink");
  fs::create_symlink("dir", "dirlink");
  fs::create_symlink("nowhere", "dangling");
  EXPECT_EQ(list_for({"*"}), (Paths{"FILE", "FILELINK"}));
  EXPECT_EQ(list_for({"FIFO"}), Paths{});
}

TEST_F(FileList, TheArchiveAndTheTemporaryArchiveAreLeftOut) {
  touch({"work.bzo", "BZ000001.TMP", "x.c", "sub/WORK.BZO", "sub/y.c"});
  std::strcpy(archive_name, "WORK.BZO");
  std::strcpy(temp_name, "BZ000001.TMP");
  EXPECT_EQ(list_for({"*.*"}), (Paths{"X.C"}));
  EXPECT_EQ(list_for({"./*"}), (Paths{"X.C"}));  // "./" is dropped from the path
  // Any spelling that leads to the archive is recognised, not only the
  // exact one.
  std::strcpy(archive_name, "SUB/WORK.BZO");
  EXPECT_EQ(list_for({"SUB/*"}), (Paths{"SUB/Y.C"}));
  std::strcpy(archive_name, "SUB\\WORK.BZO");
  EXPECT_EQ(list_for({"SUB/*"}), (Paths{"SUB/Y.C"}));
  std::strcpy(archive_name, "./SUB/../SUB/WORK.BZO");
  EXPECT_EQ(list_for({"SUB/*"}), (Paths{"SUB/Y.C"}));
}

TEST_F(FileList, EchoPrintsADotForEveryTenthFile) {
  std::vector<std::string> names;
  for (int i = 0; i < 25; i++) {
    char n[16];
    std::snprintf(n, sizeof n, "F%d", 100 + i);
    names.push_back(n);
  }
  touch(names);
  touch({"sub/A", "sub/B", "sub/C", "sub/D", "sub/E", "sub/F", "sub/G", "sub/H", "sub/I"});
  struct Case {
    std::string pattern;
    int echo;
    size_t count;
    std::string printed;
  } cases[] = {
      {"F*", 1, 25, ".."},
      {"F*", 0, 25, ""},
      {"SUB/*", 1, 9, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pattern << " echo " << c.echo);
    std::string printed;
    EXPECT_EQ(list_for({c.pattern}, c.echo, &printed).size(), c.count);
    EXPECT_EQ(printed, c.printed);
  }
  // The count runs on across patterns: 9 + 1 files make one dot.
  std::string printed;
  EXPECT_EQ(list_for({"SUB/*", "F100"}, 1, &printed).size(), 10u);
  EXPECT_EQ(printed, ".");
}

TEST_F(FileList, ListFilesHoldOnePatternPerLine) {
  touch({"a.c", "b.c", "x.h", "y.h", "last.txt", "crlf.c", "@AT"});
  struct Case {
    const char* what;
    std::string text;
    Paths expected;
  } cases[] = {
      {"empty lines skipped", "A.C\n\n\n*.H\n", {"A.C", "X.H", "Y.H"}},
      // Regression: a last line without a newline was dropped, so the file it
      // named was silently not added.
      {"last line without newline", "A.C\nLAST.TXT", {"A.C", "LAST.TXT"}},
      {"only one line, no newline", "B.C", {"B.C"}},
      {"empty file", "", {}},
      {"only empty lines", "\n\n", {}},
      {"a line with @ is a pattern", "@AT\n", {"@AT"}},
      {"DOS line ends", "CRLF.C\r\nB.C\r\n", {"CRLF.C", "B.C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("LIST", c.text);
    EXPECT_EQ(list_for({"@LIST"}), c.expected);
  }
}

TEST_F(FileList, LongListLinesAreReadInPiecesOf254) {
  touch({"a.c", "b.c", "other"});
  // 125 empty quoted stretches ('') parse to nothing, so the first 254
  // characters are the pattern A.C*.  A piece one character longer would
  // end inside an open quote, which matches every file.
  std::string empties(250, '\'');
  std::string line = empties + "A.C*" + std::string(40, '\'') + "B.C";
  ASSERT_EQ(line.size(), 297u);
  write_file("LIST", line + "\n");
  EXPECT_EQ(list_for({"@LIST"}), (Paths{"A.C", "B.C"}));
}

TEST_F(FileList, ListFilesAndPatternsMixInArgumentOrder) {
  touch({"a.c", "b.c", "c.c", "sub/d.c"});
  write_file("ONE", std::string("A.C\nSUB/*.C\n"));
  write_file("two", std::string("C.C"));
  EXPECT_EQ(list_for({"@ONE", "B.C", "@TWO", "@ONE"}), (Paths{"A.C", "SUB/D.C", "B.C", "C.C", "A.C", "SUB/D.C"}));
}

// The fatal ends print to standard output; the death tests below send it to
// standard error, where the test can see it.
void list_with_output_on_stderr(const std::vector<std::string>& args) {
  ::dup2(2, 1);
  CommandLine line(args);
  char** list = nullptr;
  get_file_list(&list, line.argc(), line.argv(), false, archive_name, temp_name);
}

TEST_F(FileList, AListFileThatCannotBeOpenedEndsTheRun) {
  fs::create_directory("DIR");
  EXPECT_EXIT(list_with_output_on_stderr({"@MISSING"}), ::testing::ExitedWithCode(1),
              "\nCould Not Open List File \"@MISSING\"!\n");
  EXPECT_EXIT(list_with_output_on_stderr({"@DIR"}), ::testing::ExitedWithCode(1),
              "Could Not Open List File \"@DIR\"!");
}

TEST_F(FileList, AnArgumentThatDoesNotFitIsRefused) {
  EXPECT_EXIT(list_with_output_on_stderr({std::string(300, 'A')}), ::testing::ExitedWithCode(1),
              "Name too long: A{60}\n");
}

TEST_F(FileList, The2001stFileEndsTheRun) {
  std::vector<std::string> names;
  for (int i = 0; i <= FILE_LIST_MAX; i++) {
    char n[16];
    std::snprintf(n, sizeof n, "F%04d", i);
    names.push_back(n);
  }
  touch(names);
  EXPECT_EQ(list_for({"F1*", "F0*"}).size(), 2000u);  // exactly full is fine
  EXPECT_EXIT(list_with_output_on_stderr({"*"}), ::testing::ExitedWithCode(1),
              "\nToo Many Files: File #2000, \"F2000\"\n");
}

}  // namespace
