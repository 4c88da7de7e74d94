// Encoder and decoder throughput, in MB/s of uncompressed data.
//
// The inputs form one table shared by every benchmark: text (documents
// from /usr/share), source (headers from /usr/include), binary (ELF files
// from /usr/bin), zeros and random bytes, and inputs that are hard for the
// match finder's searches (random bytes of two values; 200-byte runs
// between 4-byte counters; runs of 200 to 249 bytes between two random
// ones; lines whose first 254 bytes are alike; a period of 7 bytes), each
// at 1 MiB and 16 MiB.  What
// the machine holds is gathered once, in a fixed order, and repeated to the
// size asked for; a class the machine lacks falls back to generated data.
//
// encode() runs as the add command drives it (the input at the start of
// the data, the sink as output, one encoder for the run); the decoder runs as
// extraction drives it, in 8192-byte calls over one buffer.  Streams for
// the decoder come from our encoder; an input it stores (random data) has
// nothing to decode and is skipped.
//
// Helper modes for bench/compare.sh, which times whole processes:
//   bench_codec --decode-archive FILE [--no-crc]
//                                       decodes every -lh5-/-lh4- member of
//                                       a level-0/1 archive to /dev/null,
//                                       keeping the CRC as extraction does
//                                       (or not), and prints "<bytes> <seconds>"
//   bench_codec --encode-files FILE...  encodes each file to /dev/null and
//                                       prints "<bytes> <seconds>"
// Anything else is passed to Google Benchmark.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/decode.h"
#include "codec/encode.h"
#include "codec/common.h"
#include "host/host.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr size_t MiB = 1 << 20;
constexpr size_t LARGEST_INPUT = 16 * MiB;
constexpr size_t MAX_FILE = 4 * MiB;  // larger files are skipped when gathering

enum Kind { TEXT, SOURCE, BINARY, ZEROS, RANDOM, TWO_VALUES, COUNTED_RUNS, RUNS, LIKE_LINES, PERIOD, KINDS };
const char* const KIND_NAMES[KINDS] = {"text",         "source", "binary",     "zeros", "random", "two values",
                                       "counted runs", "runs",   "like lines", "period 7"};

Bytes read_whole(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool has_suffix(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Files under `root` accepted by `want`, in path order, until `limit` bytes.
Bytes gather(const fs::path& root, bool (*want)(const fs::path&, const Bytes&), size_t limit) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->file_size(ec) <= MAX_FILE) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  Bytes out;
  for (const fs::path& p : paths) {
    if (out.size() >= limit) break;
    Bytes b = read_whole(p);
    if (!b.empty() && want(p, b)) out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

bool is_text(const fs::path& p, const Bytes& b) {
  std::string n = p.filename().string();
  if (has_suffix(n, ".gz") || has_suffix(n, ".xz") || has_suffix(n, ".bz2") || has_suffix(n, ".png")) return false;
  return std::none_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}
bool is_source(const fs::path& p, const Bytes&) {
  std::string n = p.filename().string();
  return has_suffix(n, ".h") || has_suffix(n, ".hpp") || has_suffix(n, ".c") || has_suffix(n, ".cc");
}
bool is_elf(const fs::path&, const Bytes& b) { return b.size() > 4 && std::memcmp(b.data(), "\x7f" "ELF", 4) == 0; }

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (size_t k = 0; k < n; k += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + k, &v, std::min<size_t>(8, n - k));
  }
  return out;
}

// Pseudo-English for a machine without documents.
Bytes made_up_text(size_t n) {
  static const char* const words[] = {"the", "archive", "member", "of", "and", "compressed", "data", "to",
                                      "header", "file", "is", "a", "window", "match", "in", "block"};
  std::mt19937 rng(3);
  Bytes out;
  while (out.size() < n) {
    const char* w = words[rng() % 16];
    out.insert(out.end(), w, w + std::strlen(w));
    out.push_back(rng() % 11 == 0 ? '\n' : ' ');
  }
  return out;
}

// The hard inputs, `n` bytes of each.
Bytes made_up_hard(Kind kind, size_t n) {
  std::mt19937 rng(4);
  Bytes out;
  const Bytes line = random_bytes(254, 5);
  for (uint32_t i = 0; out.size() < n; i++) {
    switch (kind) {
      case TWO_VALUES:
        out.push_back(static_cast<uint8_t>('a' + rng() % 2));
        break;
      case COUNTED_RUNS:
        out.insert(out.end(), 200, 0x55);
        for (int k = 0; k < 4; k++) out.push_back(static_cast<uint8_t>(i >> (8 * k)));
        break;
      case RUNS:
        out.insert(out.end(), 200 + rng() % 50, 'a');
        out.push_back(static_cast<uint8_t>(rng()));
        out.push_back(static_cast<uint8_t>(rng()));
        break;
      case LIKE_LINES:
        out.insert(out.end(), line.begin(), line.end());
        for (int k = 0; k < 6; k++) out.push_back(static_cast<uint8_t>(rng()));
        break;
      default:
        out.push_back(static_cast<uint8_t>("abcdefg"[i % 7]));
    }
  }
  out.resize(n);
  return out;
}

// The first `size` bytes of the input of this kind.
const Bytes& input(Kind kind, size_t size) {
  static std::map<std::pair<int, size_t>, Bytes> inputs;
  static Bytes base[KINDS];
  static bool gathered = false;
  if (!gathered) {
    gathered = true;
    base[TEXT] = gather("/usr/share/doc", is_text, LARGEST_INPUT);
    if (base[TEXT].size() < LARGEST_INPUT) {
      Bytes more = gather("/usr/share/common-licenses", is_text, LARGEST_INPUT);
      base[TEXT].insert(base[TEXT].end(), more.begin(), more.end());
    }
    if (base[TEXT].empty()) base[TEXT] = made_up_text(MiB);
    base[SOURCE] = gather("/usr/include", is_source, LARGEST_INPUT);
    if (base[SOURCE].empty()) base[SOURCE] = made_up_text(MiB);
    base[BINARY] = gather("/usr/bin", is_elf, LARGEST_INPUT);
    if (base[BINARY].empty()) base[BINARY] = random_bytes(MiB, 1);
    base[ZEROS] = Bytes(LARGEST_INPUT, 0);
    base[RANDOM] = random_bytes(LARGEST_INPUT, 2);
    for (int k = TWO_VALUES; k < KINDS; k++) base[k] = made_up_hard(static_cast<Kind>(k), LARGEST_INPUT);
  }
  Bytes& in = inputs[{kind, size}];
  if (in.empty()) {
    const Bytes& b = base[kind];
    in.reserve(size);
    while (in.size() < size) in.insert(in.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), size - in.size())));
  }
  return in;
}

FILE* null_sink() {
  static FILE* f = std::fopen("/dev/null", "wb");
  return f;
}

// Runs encode() over `data`; writes the stream to `sink`.  Returns false
// when the encoder gave up (the member would be stored).
EncodeResult last_encode;  // of the last run_encode

size_t read_stream(void* f, uint8_t* p, size_t n) { return std::fread(p, 1, n, static_cast<FILE*>(f)); }
void write_stream(void* f, const uint8_t* p, size_t n) { std::fwrite(p, 1, n, static_cast<FILE*>(f)); }

bool run_encode(const uint8_t* data, size_t size, FILE* sink) {
  static const int processors = [] {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) != 0 ? 1 : std::max(1, CPU_COUNT(&set));
  }();
  static Scheduler* scheduler = new_scheduler(processors, processors - 1, false);
  static Encoder* encoder = scheduler != nullptr ? new_encoder(*scheduler) : nullptr;
  if (encoder == nullptr) std::abort();
  MemoryInput in{data, size};
  last_encode = EncodeResult{};
  if (size) last_encode = encode(*encoder, memory_source(in), 0, ByteSink{write_stream, sink}, Progress{});
  std::fflush(sink);
  return !last_encode.unpackable;
}

// Decodes `size` bytes of the stream at the current position of `in`,
// `comp` bytes long, handing each chunk to `out` when it is not null;
// returns the CRC of the output when asked to keep it (as extraction does).
uint16_t run_decode(FILE* in, uint32_t comp, uint32_t size, FILE* out, bool keep_crc) {
  static uint8_t buffer[DECODE_BUFFER_SIZE];
  static Decoder* decoder = new_decoder();
  if (decoder == nullptr) std::abort();
  uint16_t crc = 0;
  decode_start(*decoder, ByteSource{read_stream, in}, comp, nullptr);
  for (uint32_t done = 0; done < size;) {
    unsigned n = std::min<uint32_t>(DECODE_BUFFER_SIZE, size - done);
    if (decode(*decoder, n, buffer) < 0) break;
    if (out) std::fwrite(buffer, 1, n, out);
    if (keep_crc) crc = update_crc(crc, buffer, n);
    done += n;
  }
  return crc;
}

// ---- Google Benchmark --------------------------------------------------------------------------

void BM_Encode(benchmark::State& state) {
  const Bytes& in = input(static_cast<Kind>(state.range(0)), static_cast<size_t>(state.range(1)) * MiB);
  bool packed = true;
  for (auto _ : state) packed = run_encode(in.data(), in.size(), null_sink());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.SetLabel(std::string(KIND_NAMES[state.range(0)]) + (packed ? "" : " (stored)"));
}

void BM_Decode(benchmark::State& state) {
  Kind kind = static_cast<Kind>(state.range(0));
  const Bytes& in = input(kind, static_cast<size_t>(state.range(1)) * MiB);
  FILE* tmp = std::tmpfile();
  if (!run_encode(in.data(), in.size(), tmp)) {
    std::fclose(tmp);
    state.SkipWithError("stored, nothing to decode");
    return;
  }
  Bytes stream(last_encode.compsize);
  std::rewind(tmp);
  size_t got = std::fread(stream.data(), 1, stream.size(), tmp);
  std::fclose(tmp);
  if (got != stream.size()) {
    state.SkipWithError("stream lost");
    return;
  }
  const uint16_t want = last_encode.crc;
  const auto comp = static_cast<uint32_t>(stream.size());
  const auto size = static_cast<uint32_t>(in.size());
  FILE* f = fmemopen(stream.data(), stream.size(), "rb");
  if (run_decode(f, comp, size, nullptr, true) != want) state.SkipWithError("CRC mismatch");
  // Timed: the decoder alone.
  for (auto _ : state) {
    std::rewind(f);
    run_decode(f, comp, size, nullptr, false);
  }
  std::fclose(f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.SetLabel(std::string(KIND_NAMES[kind]) + ", ratio " +
                 std::to_string(100 * stream.size() / std::max<size_t>(1, in.size())) + "%");
}

void inputs_table(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < KINDS; kind++)
    for (int mib : {1, 16}) b->Args({kind, mib});
  b->ArgNames({"kind", "MiB"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Encode)->Apply(inputs_table);
BENCHMARK(BM_Decode)->Apply(inputs_table);

// ---- Helper modes for compare.sh --------------------------------------------------------------

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int k = n - 1; k >= 0; k--) v = v << 8 | p[k];
  return v;
}

// Decodes every compressed member of a level-0/1 archive (extended
// headers counted in the compressed size are skipped) to /dev/null.
int decode_archive(const char* path, bool keep_crc, FILE* report) {
  auto t0 = std::chrono::steady_clock::now();
  FILE* f = std::fopen(path, "rb");
  if (!f) return std::perror(path), 1;
  uint64_t total = 0;
  uint8_t h[256];
  for (;;) {
    int size = std::fgetc(f);
    if (size <= 0) break;
    h[0] = static_cast<uint8_t>(size);
    if (std::fread(h + 1, 1, static_cast<size_t>(size + 1), f) != static_cast<size_t>(size + 1)) break;
    std::string method(reinterpret_cast<char*>(h + 2), 5);
    uint32_t comp = le(h + 7, 4), orig = le(h + 11, 4);
    int level = h[20];
    uint16_t want = static_cast<uint16_t>(le(h + 22 + h[21], 2));
    if (level == 1) {
      // The base header ends with the size of the first extended header.
      for (uint32_t next = le(h + size, 2); next != 0;) {
        uint8_t ext[65536];
        if (next < 3 || std::fread(ext, 1, next, f) != next || comp < next) return std::fprintf(stderr, "bad extended header\n"), 1;
        comp -= next;
        next = le(ext + next - 2, 2);
      }
    }
    long data = std::ftell(f);
    if (method == "-lh5-" || method == "-lh4-") {
      if (run_decode(f, comp, orig, null_sink(), keep_crc) != want && keep_crc) std::fprintf(stderr, "CRC error\n");
      total += orig;
    }
    std::fseek(f, data + static_cast<long>(comp), SEEK_SET);
  }
  std::fclose(f);
  std::fprintf(report, "%llu %.6f\n", static_cast<unsigned long long>(total), seconds_since(t0));
  return 0;
}

int encode_files(int argc, char** argv, FILE* report) {
  auto t0 = std::chrono::steady_clock::now();
  uint64_t total = 0;
  for (int k = 0; k < argc; k++) {
    Bytes b = read_whole(argv[k]);
    run_encode(b.data(), b.size(), null_sink());
    total += b.size();
  }
  std::fprintf(report, "%llu %.6f\n", static_cast<unsigned long long>(total), seconds_since(t0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  init_crc();
  // The encoder prints progress dots on standard output; the figures go to
  // the original standard output through a descriptor of their own.
  std::fflush(stdout);
  int figures = dup(1);
  if (figures < 0 || !std::freopen("/dev/null", "w", stdout)) return 1;
  FILE* report = fdopen(figures, "w");
  if (argc >= 3 && std::strcmp(argv[1], "--decode-archive") == 0) {
    int rc = decode_archive(argv[2], !(argc >= 4 && std::strcmp(argv[3], "--no-crc") == 0), report);
    return std::fflush(report), rc;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--encode-files") == 0) {
    int rc = encode_files(argc - 2, argv + 2, report);
    return std::fflush(report), rc;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::ofstream out("/dev/fd/" + std::to_string(figures));
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
