// A test fixture whose tests run inside a fresh temporary directory, the
// process's current directory coming back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "host/host.h"
#include "tests/support/cli.h"

namespace testing_support {

class InFreshDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    // A new directory may reuse the inode of one that an earlier test read.
    host::forget_directories();
  }
  void TearDown() override { std::filesystem::current_path(old_); }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::filesystem::path old_;
};

}  // namespace testing_support
