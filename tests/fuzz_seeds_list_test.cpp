// Seeds for the archive-listing fuzz target: small archives of every shape
// the listing meets.  Written only when BRUZO_FUZZ_SEEDS names a folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

using namespace testing_support;

TEST(FuzzSeeds, List) {
  const char* dir = std::getenv("BRUZO_FUZZ_SEEDS");
  if (!dir) GTEST_SKIP() << "BRUZO_FUZZ_SEEDS not set";
  std::filesystem::path out = std::filesystem::path(dir) / "fuzz_list";
  std::filesystem::create_directories(out);
  FixtureMember lh5 = compressed("README.TXT", Bytes{0x00, 0x02, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x40}, Bytes{'A', 'B'});
  lh5.time = dos_time(12, 34, 56);
  lh5.date = dos_date(1992, 8, 16);
  FixtureMember ext = stored("EXT.TXT", extended_header(7));
  ext.ext_size = 7;
  write_file(out / "empty", Bytes{0});
  write_file(out / "two", archive_bytes({lh5, stored("DATA/X.BIN", std::string("xyz"))}));
  write_file(out / "ext", archive_bytes({ext}));
  write_file(out / "long", archive_bytes({stored(std::string(230, 'N'), std::string("n"))}));
}
