// End-to-end tests of hostile member names: names that leave no file name,
// and names that carry what could drive a terminal, each stored in an
// archive, then listed, tested, extracted and printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
namespace ts = testing_support;
using Tree = std::vector<std::string>;

namespace {

const std::string SEARCHING = "Searching Archive: ARC.BZO\n";
const std::string BRIEF_HEAD = "Old Size  Name\n--------  ----\n";
const std::string BRIEF_RULE = "--------  ----\n";
const std::string SUBDIR_ON = "Subdirectory Option ON\n";
const std::string RESTORE_ON = "Subdirectory Option ON\nRestore Subdirectory Option ON\n";

std::string options_of(const std::string& command) {
  if (command == "-es") return SUBDIR_ON;
  if (command == "-er") return RESTORE_ON;
  return "";
}

// Fault: such a member reached "Extracting  ." and the fatal "Unable to
// write" (status 1), so one of them hid every member after it; under "s"
// a name ending in "/" reached "Can't open" and the new-name prompt, and
// under "r" its directory was made first.  It is now refused like an
// unsafe path, nothing is made for it, and the next member follows.
TEST(CliNames, AMemberWhoseNameLeavesNoFileNameIsRefusedAndTheRunGoesOn) {
  struct Case {
    std::string name;
    std::string shown;         // as "%s, Not extracted" shows it without options
    std::string shown_subdir;  // and with "s" or "r"
  };
  const Case cases[] = {
      {"", "", ""},     {".", "", ""},      {"/", "", ""},       {"\\", "", ""},
      {"..", "", ".."}, {"D/", "", "D/"},   {"D/.", "", "D/"},   {"D\\", "", "D/"},
  };
  for (const Case& c : cases) {
    ts::TempDir t;
    ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::stored(c.name, "payload"), ts::stored("LAST", "last")}));
    {
      SCOPED_TRACE("'" + c.name + "' -l");
      auto r = ts::run_bruzo(t.path(), {"-l", "ARC"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, ts::BANNER + SEARCHING + BRIEF_HEAD + "       7  " + c.name + "\n       4  LAST\n" + BRIEF_RULE +
                           "      11  2 files\n");
    }
    {
      SCOPED_TRACE("'" + c.name + "' -t");
      auto r = ts::run_bruzo(t.path(), {"-t", "ARC"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, ts::BANNER + SEARCHING + "Testing " + c.name + " .OK\nTesting LAST .OK\n  2 Files Tested OK\n");
    }
    for (const std::string command : {"-e", "-x", "-es", "-er", "-eor"}) {
      SCOPED_TRACE("'" + c.name + "' " + command);
      ts::TempDir w;
      fs::copy_file(t / "ARC.BZO", w / "ARC.BZO");
      auto r = ts::run_bruzo(w.path(), {command, "ARC"});
      EXPECT_EQ(r.status, 2);
      const bool subdir = command != "-e" && command != "-x";
      std::string options = command == "-eor" ? "Overwrite Option ON\n" + RESTORE_ON : options_of(command);
      EXPECT_EQ(r.out, ts::BANNER + options + SEARCHING + "Unsafe path: " + c.name + "\n" +
                           (subdir ? c.shown_subdir : c.shown) + ", Not extracted\nExtracting LAST .\n" +
                           "  1 Files Extracted\n");
      EXPECT_EQ(ts::list_tree(w.path()), (Tree{"ARC.BZO", "LAST"}));
    }
  }
}

// Fault: the C1 controls in their UTF-8 form (CSI among them) and the
// bidirectional overrides and isolates reached the terminal raw, from the
// listings, the test, extraction and print alike.  They are masked like
// the bytes below 0x20 and 0x7F; other bytes from 0x80 up (Shift-JIS lead
// bytes, other UTF-8 text) stay as they are.
TEST(CliNames, NamesShownToATerminalCannotDriveIt) {
  struct Case {
    const char* what;
    std::string name;   // as stored, and as the extracted file is named
    std::string shown;  // in every message
  };
  const Case cases[] = {
      {"escape and delete", "E\x1b[2J\x7f.TXT", "E?[2J?.TXT"},
      {"title sequence", "\x1b]0;OWNED\x07.TXT", "?]0;OWNED?.TXT"},
      {"C1 CSI", "A\xc2\x9b" "2JB.TXT", "A?2JB.TXT"},
      {"C1 first and last", "\xc2\x80X\xc2\x9f.TXT", "?X?.TXT"},
      {"right-to-left override", "EXE\xe2\x80\xaeTXT.COM", "EXE?TXT.COM"},
      {"left-to-right embedding", "\xe2\x80\xaaL.TXT", "?L.TXT"},
      {"isolates", "\xe2\x81\xa6I\xe2\x81\xa9.TXT", "?I?.TXT"},
      // Neighbours that are no controls stay.
      {"no-break space", "A\xc2\xa0" "B.TXT", "A\xc2\xa0" "B.TXT"},
      {"paragraph separator", "P\xe2\x80\xa9.TXT", "P\xe2\x80\xa9.TXT"},
      {"narrow no-break space", "N\xe2\x80\xaf.TXT", "N\xe2\x80\xaf.TXT"},
      {"after the isolates", "Q\xe2\x81\xaa.TXT", "Q\xe2\x81\xaa.TXT"},
      {"Shift-JIS", "\x83\x65\x83\x58\x83\x67.TXT", "\x83\x65\x83\x58\x83\x67.TXT"},
      {"Shift-JIS lead byte C2 before a plain byte", "\xc2\x41.TXT", "\xc2\x41.TXT"},
      {"UTF-8 text", "CAF\xc3\x89.TXT", "CAF\xc3\x89.TXT"},
      {"cut sequence at the end", "END\xe2\x80", "END\xe2\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ts::TempDir t;
    ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::stored(c.name, "data")}));
    auto r = ts::run_bruzo(t.path(), {"-l", "ARC"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ts::BANNER + SEARCHING + BRIEF_HEAD + "       4  " + c.shown + "\n" + BRIEF_RULE + "       4  1 files\n");
    r = ts::run_bruzo(t.path(), {"-v", "ARC"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  " + c.shown + "\n"), std::string::npos) << r.out;
    r = ts::run_bruzo(t.path(), {"-t", "ARC"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ts::BANNER + SEARCHING + "Testing " + c.shown + " .OK\n  1 Files Tested OK\n");
    r = ts::run_bruzo(t.path(), {"-p", "ARC"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ts::BANNER + SEARCHING + "===== " + c.shown + " =====\ndata\n  1 Files Extracted\n");
    r = ts::run_bruzo(t.path(), {"-e", "ARC"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ts::BANNER + SEARCHING + "Extracting " + c.shown + " .\n  1 Files Extracted\n");
    EXPECT_EQ(ts::read_text(t / c.name), "data");
    // So does the question about the file now there.
    r = ts::run_bruzo(t.path(), {"-e", "ARC"}, {.input = "n\n"});
    EXPECT_EQ(r.out, ts::BANNER + SEARCHING + c.shown + ", Already Exists!  Overwrite (y/[n])? " + c.shown +
                         ", Not extracted\n  0 Files Extracted\n");
  }
}

// Names of files on disk are shown masked too: added, and too long to add.
TEST(CliNames, FileNamesFromTheDiskAreShownMasked) {
  ts::TempDir t;
  const std::string csi = "A\xc2\x9b" "2J.TXT", rlo = "B\xe2\x80\xae.TXT", esc = "C\x1b]0;X\x07.TXT";
  for (const std::string& name : {csi, rlo, esc}) ts::write_file(t / name, std::string("x"));
  auto r = ts::run_bruzo(t.path(), {"-a", "ARC", "*.TXT"});
  EXPECT_EQ(r.status, 0);
  for (const std::string shown : {"A?2J.TXT", "B?.TXT", "C?]0;X?.TXT"})
    EXPECT_NE(r.out.find("Adding " + shown + " "), std::string::npos) << r.out;
  for (const std::string raw : {"\xc2\x9b", "\xe2\x80\xae", "\x1b"}) EXPECT_EQ(r.out.find(raw), std::string::npos);

  // A directory whose name and an entry's name are too long together.
  const std::string dir(200, 'D');
  fs::create_directory(t / dir);
  const std::string entry = "E\xc2\x9b" "2J" + std::string(60, 'e') + "\xe2\x81\xa7.TXT";
  ts::write_file(t / dir / entry, std::string("x"));
  r = ts::run_bruzo(t.path(), {"-a", "LONG", dir + "/*.TXT"});
  const std::string shown = "E?2J" + std::string(60, 'E') + "?.TXT";
  EXPECT_NE(r.out.find("Name too long: " + dir + "/" + shown + "\n"), std::string::npos) << r.out;
  for (const std::string raw : {"\xc2\x9b", "\xe2\x81\xa7"}) EXPECT_EQ(r.out.find(raw), std::string::npos);
}

}  // namespace
