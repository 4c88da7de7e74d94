/*
 * Runs bruzo without arguments in an empty directory and checks that the status is not -1.
 */
#include <gtest/gtest.h>
#include "tests/support/cli.h"
TEST(Smoke, Runs) {
  testing_support::TempDir d;
  auto r = testing_support::run_bruzo(d.path(), {});
  EXPECT_NE(r.status, -1);
}
