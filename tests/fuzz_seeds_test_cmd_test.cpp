// Seeds for fuzz/fuzz_test_cmd: small archives of the kinds the test
// command meets, written only when BRUZO_FUZZ_SEEDS names a corpus folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/cli.h"
#include "tests/support/fixture.h"

namespace ts = testing_support;

TEST(FuzzSeeds, TestCommand) {
  const char* root = std::getenv("BRUZO_FUZZ_SEEDS");
  if (!root || !*root) GTEST_SKIP() << "BRUZO_FUZZ_SEEDS not set";
  const std::filesystem::path dir = std::filesystem::path(root) / "fuzz_test_cmd";
  std::filesystem::create_directories(dir);

  // The two literals "AB" as one "-lh5-" block.
  const ts::Bytes ab_stream = {0x00, 0x02, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x40};
  ts::FixtureMember with_ext = ts::stored("EXT.TXT", "after the extended header");
  ts::Bytes ext = ts::extended_header(7);
  with_ext.data.insert(with_ext.data.begin(), ext.begin(), ext.end());
  with_ext.ext_size = 7;
  ts::FixtureMember altered = ts::stored("BAD.TXT", "original");
  altered.data[0] ^= 1;

  ts::write_file(dir / "empty.bzo", ts::archive_bytes({}));
  ts::write_file(dir / "stored.bzo",
                 ts::archive_bytes({ts::stored("A.TXT", "hello, world\n"), ts::stored("EMPTY", ""), altered}));
  ts::write_file(dir / "extended.bzo", ts::archive_bytes({with_ext, ts::stored("NEXT.TXT", "next")}));
  ts::write_file(dir / "lh5.bzo", ts::archive_bytes({ts::compressed("AB.TXT", ab_stream, {'A', 'B'}),
                                                      ts::compressed("AB4.TXT", ab_stream, {'A', 'B'}, "-lh4-")}));
}
