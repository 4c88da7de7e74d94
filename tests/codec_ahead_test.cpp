// Files searched ahead: the hint may only ever change the speed.  A file
// that changed after the hint (inside or past its first chunk), files
// hinted in another order than they are compressed, and hints that name a
// FIFO, a directory or nothing must all give the bytes of a plain encode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "codec/encode.h"
#include "tests/support/cli.h"
#include "tests/support/codec.h"

namespace {

using testing_support::Bytes;
using testing_support::Encoded;

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Encoded encode_file(const std::string& path) {
  testing_support::File in(std::fopen(path.c_str(), "rb"));
  return testing_support::encode_from(in.get());
}

Bytes words(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "\n", "epsilon "};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n)
    for (const char* w = kWords[rng() % 6]; *w != 0; w++) b.push_back(static_cast<uint8_t>(*w));
  b.resize(n);
  return b;
}

void expect_same(const Encoded& got, const Encoded& want, const std::string& what) {
  EXPECT_EQ(got.stream, want.stream) << what;
  EXPECT_EQ(got.crc, want.crc) << what;
  EXPECT_EQ(got.origsize, want.origsize) << what;
  EXPECT_EQ(got.compsize, want.compsize) << what;
  EXPECT_EQ(got.unpackable, want.unpackable) << what;
  EXPECT_EQ(got.printed, want.printed) << what;
}

TEST(EncodeAhead, OnlyTheBytesReadCount) {
  testing_support::TempDir dir;
  struct Case {
    const char* what;
    Bytes hinted;  // the file when the hint is given
    Bytes read;    // the file when it is compressed
  };
  const Case cases[] = {
      {"unchanged", words(5000, 1), words(5000, 1)},
      {"same size, other bytes", words(5000, 2), words(5000, 3)},
      {"one byte changed at the end", words(16384, 4), [] {
         Bytes b = words(16384, 4);
         b.back() ^= 1;
         return b;
       }()},
      {"grown past what is searched ahead", words(16384, 5), words(16385, 5)},
      {"shrunk", words(9000, 6), words(8999, 6)},
      {"emptied", words(3000, 7), Bytes{}},
      {"cut into chunks, unchanged", words(40000, 8), words(40000, 8)},
      {"cut into chunks, changed in the first chunk's look-ahead", words(40000, 9), [] {
         Bytes b = words(40000, 9);
         for (size_t i = 16384; i < 16640; i++) b[i] = 'x';
         return b;
       }()},
      {"cut into chunks, changed after the first chunk", words(40000, 10), [] {
         Bytes b = words(40000, 10);
         b[30000] ^= 1;
         return b;
       }()},
      {"large, grown", words(300000, 11), words(300001, 11)},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / "F.TXT").string();
    write_file(path, c.hinted);
    testing_support::expect_file(path.c_str());
    write_file(path, c.read);
    expect_same(encode_file(path), testing_support::encode_in_process(c.read), c.what);
  }
}

TEST(EncodeAhead, SeveralHintsEachFileItsOwn) {
  testing_support::TempDir dir;
  const auto path = [&](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%d", i);
    return (dir / name).string();
  };
  const auto content = [](int i) { return words(1000 + 1500 * static_cast<size_t>(i), 10 + static_cast<uint32_t>(i)); };
  // More files hinted than are held ahead, and in another order than
  // they are compressed.
  const int kFiles = 7;
  for (int i = 0; i < kFiles; i++) write_file(path(i), content(i));
  for (int i = 0; i < kFiles; i++) testing_support::expect_file(path(i).c_str());
  for (int i = kFiles - 1; i >= 0; i--)
    expect_same(encode_file(path(i)), testing_support::encode_in_process(content(i)), path(i));
}

TEST(EncodeAhead, HintsThatNameNoRegularFileAreIgnored) {
  testing_support::TempDir dir;
  const std::string fifo = (dir / "PIPE").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testing_support::expect_file(fifo.c_str());  // must not wait for a writer
  testing_support::expect_file(dir.path().string().c_str());
  testing_support::expect_file((dir / "MISSING").string().c_str());
  const std::string empty = (dir / "EMPTY").string();
  write_file(empty, {});
  testing_support::expect_file(empty.c_str());
  expect_same(encode_file(empty), testing_support::encode_in_process({}), "empty file");
}

}  // namespace

namespace {

// The search threads must leave every signal to the thread that runs the
// commands, whose clean-up on SIGINT, SIGTERM, SIGHUP and SIGPIPE would
// otherwise run beside that thread's own work.
TEST(EncoderThreads, LeaveTheEndingSignalsToTheMainThread) {
  testing_support::encode_in_process(words(100000, 99));  // the threads exist from here on
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "bruzo-search") continue;
    threads++;
    std::ifstream status(task.path() / "status");
    uint64_t blocked = 0;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    for (int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM})
      EXPECT_NE(blocked & (uint64_t{1} << (sig - 1)), 0u) << "signal " << sig << " reaches a search thread";
  }
  EXPECT_GT(threads, 0) << "no search threads: nothing was checked";
}

}  // namespace
