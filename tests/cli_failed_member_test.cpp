// End-to-end tests of the exit status: for the commands that read members
// (-t, -e/-x, -p), 2 when the run went on past a member that failed its
// CRC check, could not be expanded, was refused as unsafe or could not be
// created; 0 when every member came out sound or was passed over at the
// user's word.  For the commands that add, 2 when a file named for adding
// could not be read; for every command, 1 when its output could not be
// written.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

namespace ts = testing_support;

namespace {

ts::FixtureMember altered(const std::string& name) {
  ts::FixtureMember m = ts::stored(name, "original text");
  m.data[0] ^= 0x01;
  return m;
}

ts::FixtureMember with_method(ts::FixtureMember m, const char* method) {
  m.method = method;
  return m;
}

// Fault: a damaged archive ended with status 0, so `bruzo -t ARC && rm ...`
// went on as if every member were sound.
TEST(CliFailedMember, StatusTwoWhenAMemberFailedZeroOtherwise) {
  struct Case {
    const char* what;
    ts::FixtureMember member;
    std::vector<std::string> commands;
    int status;
    std::string input = "";
  };
  const ts::FixtureMember sound = ts::stored("A.TXT", "sound");
  // Another program's directory entry: an unknown method without data.
  const ts::FixtureMember directory = with_method(ts::stored("DIR/", ""), "-lhd-");
  const Case cases[] = {
      {"sound", sound, {"-t", "-e", "-x", "-p"}, 0},
      {"CRC mismatch", altered("B.TXT"), {"-t", "-e", "-x", "-p"}, 2},
      {"unknown method with data", with_method(ts::stored("C.TXT", "data"), "-lh6-"), {"-t", "-e", "-x", "-p"}, 2},
      {"unknown method, data and CRC 0",
       [] {
         ts::FixtureMember m = with_method(ts::stored("Z.TXT", "data"), "-lh6-");
         m.crc = 0;
         return m;
       }(),
       {"-t", "-e", "-p"},
       2},
      {"unknown method without data", directory, {"-t", "-e", "-x", "-p"}, 0},
      {"unsafe path", ts::stored("../X.TXT", "up"), {"-es", "-er"}, 2},
      {"declined", sound, {"-e"}, 0, "n\n"},
  };
  for (const Case& c : cases) {
    for (const std::string& command : c.commands) {
      SCOPED_TRACE(std::string(c.what) + ", " + command);
      ts::TempDir t;
      ts::write_file(t / "ARC.BZO", ts::archive_bytes({c.member, ts::stored("LAST.TXT", "last")}));
      if (!c.input.empty()) ts::write_file(t / "A.TXT", std::string("old"));
      auto r = ts::run_bruzo(t.path(), {command, "ARC"}, {.input = c.input});
      EXPECT_EQ(r.status, c.status) << r.out;
      // The run went on to its end.
      EXPECT_NE(r.out.find(command == "-t" ? "Testing LAST.TXT .OK\n" : "LAST.TXT"), std::string::npos) << r.out;
    }
  }
}

// One failed member among sound ones is enough; an empty new name at the
// prompt is the user's choice and does not count.
TEST(CliFailedMember, OneFailureAmongManyAndTheUsersChoices) {
  ts::TempDir t;
  ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::stored("A.TXT", "a"), altered("B.TXT"), ts::stored("C.TXT", "c")}));
  auto r = ts::run_bruzo(t.path(), {"-e", "ARC"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, std::string(ts::BANNER) + "Searching Archive: ARC.BZO\nExtracting A.TXT .\n" +
                       "Extracting B.TXT .\nCRC error\nExtracting C.TXT .\n  3 Files Extracted\n");

  // Only the failed member is asked about (the others exist now) and given
  // no new name; the rest are declined.
  std::filesystem::remove(t / "B.TXT");
  std::filesystem::create_directory(t / "B.TXT");
  ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::stored("A.TXT", "a"), ts::stored("B.TXT", "b")}));
  r = ts::run_bruzo(t.path(), {"-e", "ARC"}, {.input = "n\n\n"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, std::string(ts::BANNER) + "Searching Archive: ARC.BZO\n" +
                       "A.TXT, Already Exists!  Overwrite (y/[n])? A.TXT, Not extracted\n" +
                       "Can't open B.TXT\nNew filename: B.TXT, Not extracted\n  0 Files Extracted\n");
}

// Usage and fatal errors keep status 1.
TEST(CliFailedMember, UsageAndFatalErrorsStayOne) {
  ts::TempDir t;
  EXPECT_EQ(ts::run_bruzo(t.path(), {"-q", "ARC"}).status, 1);
  EXPECT_EQ(ts::run_bruzo(t.path(), {"-t", "MISSING"}).status, 1);
  ts::Bytes bytes = ts::archive_bytes({altered("B.TXT"), ts::stored("BIG.BIN", ts::Bytes(20000, 'x'))});
  bytes.resize(bytes.size() - 5000);
  ts::write_file(t / "ARC.BZO", bytes);
  for (const char* command : {"-t", "-e", "-p"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(ts::run_bruzo(t.path(), {command, "ARC"}).status, 1);
  }
}

// Fault caught: an add whose files all failed to open ended with status 0
// (and no archive), a listing written to a full disk with 0, and a member
// that could not be created, whose "New filename: " question met the end
// of input, counted as one the user gave up.  Each case runs in bash, with
// $0 the program, as an ordinary user (a file of mode 000 is unreadable
// only to one).
TEST(CliFailedMember, StatusesTellScriptsWhatHappened) {
  struct Case {
    const char* what;
    std::string script;
    int status;
    std::string input = "";
    bool unreadable = false;  // the case needs a file its user cannot read
  };
  const Case cases[] = {
      {"-a of readable files", "exec \"$0\" -a NEW A.TXT", 0},
      {"-a with one unreadable file", "exec \"$0\" -a NEW A.TXT SECRET.TXT", 2, "", true},
      {"-a with only unreadable files", "exec \"$0\" -a NEW SECRET.TXT && test ! -e NEW.BZO", 2, "", true},
      {"-r of a member whose file is gone", "exec \"$0\" -r ARC", 2},
      {"-r of a member whose file is unreadable", "exec \"$0\" -r SEC", 2, "", true},
      // A missing file is never newer than its member: nothing to read.
      {"-f of a member whose file is gone", "exec \"$0\" -f ARC", 0},
      {"-l to a full disk", "exec \"$0\" -l ARC >/dev/full", 1},
      {"-v to a full disk", "exec \"$0\" -v ARC >/dev/full", 1},
      {"-t to a full disk", "exec \"$0\" -t ARC >/dev/full", 1},
      {"-p to a full disk", "exec \"$0\" -p ARC >/dev/full", 1},
      {"-l to a reader", "exec \"$0\" -l ARC | cat >/dev/null; exit ${PIPESTATUS[0]}", 0},
      {"-e, no answer to \"New filename: \"", "exec \"$0\" -e X", 2},
      {"-e, an empty line at \"New filename: \"", "exec \"$0\" -e X", 0, "\n"},
      {"-e, a new name after all", "exec \"$0\" -e X && test -f Y.BIN", 0, "Y.BIN\n"},
  };
  std::vector<std::string> prefix;
  std::string why;
  const bool ordinary = ts::ordinary_user(&prefix, &why);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.unreadable && !ordinary) {
      std::printf("skipped: %s: %s\n", c.what, why.c_str());
      continue;
    }
    ts::TempDir t;
    std::filesystem::permissions(t.path(), std::filesystem::perms::all);
    ts::write_file(t / "A.TXT", std::string("readable"));
    ts::write_file(t / "SECRET.TXT", std::string("secret"));
    ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::stored("A.TXT", "a"), ts::stored("GONE.TXT", "gone")}));
    ts::write_file(t / "SEC.BZO", ts::archive_bytes({ts::stored("SECRET.TXT", "old")}));
    ts::write_file(t / "X.BZO", ts::archive_bytes({ts::stored("X.BIN", "x")}));
    std::filesystem::create_directory(t / "X.BIN");  // X.BIN cannot be created
    for (const auto& e : std::filesystem::directory_iterator(t.path()))
      std::filesystem::permissions(e.path(), std::filesystem::perms::all);
    std::filesystem::permissions(t / "SECRET.TXT", std::filesystem::perms::none);
    std::vector<std::string> argv = ordinary ? prefix : std::vector<std::string>{};
    argv.insert(argv.end(), {"bash", "-c", c.script, ts::bruzo_path()});
    auto r = ts::run_program(t.path(), argv, {.input = c.input});
    EXPECT_EQ(r.status, c.status) << r.out;
  }
}

// A member whose code tables are damaged ends the run at once with "Bad
// table" and status 1, whatever reads it, and nothing is left of it.
TEST(CliFailedMember, ADamagedTableIsFatal) {
  // A block of one symbol whose t list claims 20 lengths (at most 19).
  const ts::Bytes stream = {0x00, 0x01, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x00};
  const struct {
    const char* command;
    std::string out;
  } cases[] = {
      {"-t", "Testing BAD.TXT \nBad table\n"},
      {"-e", "Extracting BAD.TXT \nBad table\n"},
      {"-p", "===== BAD.TXT =====\n\nBad table\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ts::TempDir t;
    ts::write_file(t / "ARC.BZO", ts::archive_bytes({ts::compressed("BAD.TXT", stream, ts::Bytes(100, 'x')),
                                                     ts::stored("LAST.TXT", "last")}));
    auto r = ts::run_bruzo(t.path(), {c.command, "ARC"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(ts::BANNER) + "Searching Archive: ARC.BZO\n" + c.out);
    EXPECT_FALSE(std::filesystem::exists(t / "BAD.TXT"));
  }
}

}  // namespace
