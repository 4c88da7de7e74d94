// The brief and verbose listings end to end.
#include <gtest/gtest.h>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

using namespace testing_support;

namespace {

// DOS times count seconds in steps of two, so the even seconds used here come back exactly as
// written.
const uint16_t T1 = dos_time(12, 34, 56), T2 = dos_time(12, 35, 2), D = dos_date(1992, 8, 16);

// The header fields are set by hand and do not describe the data: the listing prints sizes, method
// and CRC as the headers give them, without expanding anything. The filler still has to be 5678
// bytes long to give the expected new size.
Bytes two_members() {
  FixtureMember readme;
  readme.method = "-lh5-";
  readme.name = "README.TXT";
  readme.data = Bytes(5678, 0x55);
  readme.origsize = 12345;
  readme.crc = 0x1A2B;
  readme.time = T1;
  readme.date = D;
  FixtureMember bin = stored("DATA/X.BIN", Bytes(100, 7), T2, D);
  bin.crc = 0x0C3F;
  return archive_bytes({readme, bin});
}

// These are std::string rather than literals so that a literal can be joined to them with + in the
// expectations below.
const std::string VERBOSE_HEAD =
    "Old Size  New Size  Reduced CRC  Method    Date     Time    Name\n"
    "--------  --------  ------- ---  ------    ----     ----    ----\n";
const std::string VERBOSE_RULE = "--------  --------  -------                                 ----\n";
const std::string BRIEF_HEAD = "Old Size  Name\n--------  ----\n";
const std::string BRIEF_RULE = "--------  ----\n";

// Runs the program in a fresh directory holding only ARC.BZO and returns its output. The status
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value; the
// caller still compares the output when it fails. DOS stamps carry no zone, so tz is fixed to keep
// results independent of the machine.
std::string run_list(const Bytes& archive, const std::vector<std::string>& args, const std::string& tz = "UTC") {
  TempDir dir;
  write_file(dir / "ARC.BZO", archive);
  RunResult r = run_bruzo(dir.path(), args, {.input = "", .tz = tz});
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

}  // namespace

TEST(CliList, VerboseListingMatchesTheColumns) {
  // The reduction in the last row comes from the summed sizes, not from averaging the rows: 1 -
  // 5778/12445 is 53.6%, while the mean of 54.0 and 0.0 would be 27.0.
  EXPECT_EQ(run_list(two_members(), {"-v", "arc"}),
            BANNER + ("Searching Archive: ARC.BZO\n" + VERBOSE_HEAD +
                      "   12345      5678   54.0%  1A2B  -lh5-  08-16-92 12:34:56  README.TXT\n"
                      "     100       100    0.0%  0C3F  -lh0-  08-16-92 12:35:02  DATA/X.BIN\n" +
                      VERBOSE_RULE + "   12445      5778   53.6%                                  2 files\n"));
}

TEST(CliList, BriefListingMatchesTheColumns) {
  EXPECT_EQ(run_list(two_members(), {"-l", "arc"}),
            BANNER + ("Searching Archive: ARC.BZO\n" + BRIEF_HEAD + "   12345  README.TXT\n     100  DATA/X.BIN\n" +
                      BRIEF_RULE + "   12445  2 files\n"));
}

TEST(CliList, AnEmptyArchiveListsZeroTotals) {
  // The one zero byte is the end marker, which makes this a complete archive. The zero old size
  // must give 0.0% rather than a division by zero.
  EXPECT_EQ(run_list(Bytes{0}, {"-v", "arc"}),
            BANNER + ("Searching Archive: ARC.BZO\n" + VERBOSE_HEAD + VERBOSE_RULE +
                      "       0         0    0.0%                                  0 files\n"));
}

TEST(CliList, PatternsSelectAndUpperCaseTheNamesShown) {
  Bytes archive = archive_bytes({stored("readme.txt", std::string("abc"), T1, D), stored("data/x.bin", std::string("12"), T1, D),
                                 stored("notes.txt", std::string("n"), T1, D)});
  // Without patterns, names appear exactly as stored.
  EXPECT_EQ(run_list(archive, {"-l", "arc"}),
            BANNER + ("Searching Archive: ARC.BZO\n" + BRIEF_HEAD + "       3  readme.txt\n       2  data/x.bin\n" +
                      "       1  notes.txt\n" + BRIEF_RULE + "       6  3 files\n"));
  // With patterns, selected names are upper-cased; unselected members are
  // passed over and left out of the totals.
  EXPECT_EQ(run_list(archive, {"-l", "arc", "*.TXT"}),
            BANNER + ("Searching Archive: ARC.BZO\n" + BRIEF_HEAD + "       3  README.TXT\n       1  NOTES.TXT\n" +
                      BRIEF_RULE + "       4  2 files\n"));
  // A pattern that matches nothing is passed over silently and the status stays 0. The count line
  // keeps the plural even for one file.
  EXPECT_EQ(run_list(archive, {"-l", "arc", "nothing", "DATA/*"}),
            BANNER + ("Searching Archive: ARC.BZO\n" + BRIEF_HEAD + "       2  DATA/X.BIN\n" + BRIEF_RULE +
                      "       2  1 files\n"));
}

TEST(CliList, EmptyMembersAndAZeroTimeStamp) {
  // 2106-02-07 06:28:16 UTC is 2^32 seconds: the 32-bit time stamp is 0.
  FixtureMember wrapped = stored("ZERO.TIM", Bytes{}, dos_time(6, 28, 16), dos_date(2106, 2, 7));
  // Equally empty but with an ordinary stamp, which shows that the zeroed date above comes from
  // the stamp and not from the missing data. That form has no seconds, so its name starts three
  // columns further left.
  FixtureMember empty = stored("EMPTY", Bytes{}, T1, D);
  EXPECT_EQ(run_list(archive_bytes({wrapped, empty}), {"-v", "arc"}),
            BANNER + ("Searching Archive: ARC.BZO\n" + VERBOSE_HEAD +
                      "       0         0    0.0%  0000  -lh0-  00-00-00 00:00  ZERO.TIM\n"
                      "       0         0    0.0%  0000  -lh0-  08-16-92 12:34:56  EMPTY\n" +
                      VERBOSE_RULE + "       0         0    0.0%                                  2 files\n"));
}

// The reduction is expected in tenths of a percent, wrapped to 16 bits: growing from 100 to 200 is
// -100.0%, or -1000 tenths, and 65536 - 1000 = 64536 prints as 6453.6%.
TEST(CliList, AMemberThatGrewShowsTheWrappedReduction) {
  FixtureMember grown = stored("GROWN", Bytes(200, 1), T1, D);
  grown.origsize = 100;
  grown.crc = 0;
  EXPECT_EQ(run_list(archive_bytes({grown}), {"-v", "arc"}),
            BANNER + ("Searching Archive: ARC.BZO\n" + VERBOSE_HEAD +
                      "     100       200  6453.6%  0000  -lh0-  08-16-92 12:34:56  GROWN\n" + VERBOSE_RULE +
                      "     100       200  6453.6%                                  1 files\n"));
}

TEST(CliList, SummerTimeStampsShowTheirOwnHour) {
  // With the zone's summer time ignored, July stamps listed an hour off.
  Bytes archive = archive_bytes({stored("JULY", Bytes{}, dos_time(14, 30, 0), dos_date(2021, 7, 15)),
                                 stored("JANUARY", Bytes{}, dos_time(9, 0, 0), dos_date(2021, 1, 15))});
  // One stamp falls on each side of the clock change, so a single fixed offset for the zone could
  // not satisfy both rows.
  EXPECT_EQ(run_list(archive, {"-v", "arc"}, "Europe/Berlin"),
            BANNER + ("Searching Archive: ARC.BZO\n" + VERBOSE_HEAD +
                      "       0         0    0.0%  0000  -lh0-  07-15-21 14:30:00  JULY\n"
                      "       0         0    0.0%  0000  -lh0-  01-15-21 09:00:00  JANUARY\n" +
                      VERBOSE_RULE + "       0         0    0.0%                                  2 files\n"));
}

TEST(CliList, ControlBytesInNamesAreShownAsQuestionMarks) {
  // A name carrying a terminal escape sequence must not reach the terminal.
  Bytes archive = archive_bytes({stored("EVIL\x1b[2J\x7f.TXT", Bytes{}, T1, D)});
  // Each control byte, ESC and DEL, becomes one question mark, while the printable "[2J" between
  // them stays.
  EXPECT_EQ(run_list(archive, {"-l", "arc"}),
            BANNER + ("Searching Archive: ARC.BZO\n" + BRIEF_HEAD + "       0  EVIL?[2J?.TXT\n" + BRIEF_RULE +
                      "       0  1 files\n"));
}

TEST(CliList, DamagedHeadersEndTheListingWithoutTotals) {
  FixtureMember good = stored("GOOD", std::string("g"), T1, D);
  FixtureMember bad_sum = stored("BAD\x01NAME", std::string("b"), T1, D);
  bad_sum.headersum = 0x00;
  FixtureMember short_header = stored("SHORT", std::string("s"), T1, D);
  // Twenty header bytes counted by H come before the name, so 24 leaves room for four of them:
  // "SHOR".
  short_header.headersize = 24;  // sum made to fit, but H below 25
  FixtureMember name_too_long = stored("LONGNAME", std::string("l"), T1, D);
  // The true H is 25 + 8 = 33, which leaves 33 - 20 = 13 bytes to show, however large the claimed
  // length is.
  name_too_long.namelen = 200;  // runs past the CRC field
  Bytes truncated = archive_bytes({good, stored("CUT", std::string("c"), T1, D)}, false);
  // Without an end marker the archive ends in one data byte, two of extended-header size, one
  // system id and two of CRC. Those six and the "T" make seven, leaving "CU".
  truncated.resize(truncated.size() - 7);  // two name bytes survive
  Bytes no_end_marker = archive_bytes({good}, false);
  struct Case {
    std::string what;
    Bytes archive;
    std::string message;
  } cases[] = {
      {"sum", archive_bytes({good, bad_sum}), "Header sum error: BAD?NAME"},
      {"size below 25", archive_bytes({good, short_header}), "Header sum error: SHOR"},
      // Only the name bytes inside the header are shown: the name, the CRC,
      // the system id and the extended-header size (shown as "?").
      {"name past the CRC", archive_bytes({good, name_too_long}), "Header sum error: LONGNAME?-M??"},
      {"cut inside a header", truncated, "Header sum error: CU"},
      {"no end marker", no_end_marker, "Header sum error: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "ARC.BZO", c.archive);
    RunResult r = run_bruzo(dir.path(), {"-l", "arc"});
    EXPECT_EQ(r.status, 1);
    // GOOD is still listed because rows are printed before the next header is read. The message
    // then replaces the rule and totals, after a blank line.
    EXPECT_EQ(r.out, BANNER + ("Searching Archive: ARC.BZO\n" + BRIEF_HEAD + "       1  GOOD\n\n" + c.message + "\n"));
  }
}
