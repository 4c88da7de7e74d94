// The encoder's exact output over a broad set of generated inputs.
//
// Every member bruzo writes must be the same bytes every time and on every
// machine, so any change to the match finder, the block encoder, the code
// construction or the bit writer has to leave the output as it is.  This
// test pins it: each input is made here from a fixed pseudo-random
// generator (text, source, binaries, runs, mixtures, exact-length matches,
// repeated blocks, sizes on the window and block edges), encoded in
// process, and the result is compared with the values recorded for it:
// compressed size, fall-back flag, input read, CRC, what was printed, and a
// 64-bit FNV-1a checksum of the bytes written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "codec/encode.h"
#include "codec/common.h"
#include "tests/support/codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- A fixed generator ------------------------------------------------------------
// splitmix64: the same sequence everywhere, unlike the library's
// distributions.
class Rng {
 public:
  // Any seed will do, zero included, because next() adds its odd constant to the state before
  // mixing it. Two generators with the same seed give the same sequence.
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Takes exactly one draw and returns 0 to n-1. The remainder needs a nonzero n, so callers must
  // not pass an empty range.
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
  // Skewed towards small values: roughly Zipf-like over 0 .. n-1.
  unsigned skewed(unsigned n) {
    // Two draws, a before b, since each declarator is evaluated in turn. The product pulls results
    // towards zero and the largest is n-2: for n = 26, 25 * 25 / 26 = 24. The last entry of a
    // table picked from this way is therefore never chosen. The product must fit 32 bits, which
    // holds for n up to 65536.
    const unsigned a = below(n), b = below(n);
    return a * b / n;
  }
  // Keeps the low eight bits and drops the rest, so every byte costs a full step of the generator.
  uint8_t byte() { return static_cast<uint8_t>(next()); }

 private:
  uint64_t s_;
};

// The byte is mixed in before the multiplication, as the 1a variant requires. Empty input returns
// the starting value, which is why the size 0 rows of the table hold 0xCBF29CE484222325.
uint64_t fnv1a64(const Bytes& b) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t x : b) {
    h ^= x;
    h *= 0x100000001B3ull;
  }
  return h;
}

// Adds the characters without a terminating zero; a caller that wants one in the data pushes it
// itself, as binary() does after each name.
void append(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

// Joins pieces into one string.
std::string cat(std::initializer_list<std::string_view> pieces) {
  // The pieces are views, so they need to live only until the call ends; temporaries such as a
  // std::to_string result in the braces do. Braced elements are evaluated left to right, which
  // keeps draws made inside them in order.
  std::string s;
  for (std::string_view p : pieces) s += p;
  return s;
}

// ---- Data classes -------------------------------------------------------------------

const char* const kWords[] = {
    "the", "of", "and", "a", "to", "in", "is", "you", "that", "it", "he", "was", "for", "on", "are",
    "as", "with", "his", "they", "at", "be", "this", "have", "from", "or", "one", "had", "by", "word",
    "but", "not", "what", "all", "were", "we", "when", "your", "can", "said", "there", "use", "an",
    "each", "which", "she", "do", "how", "their", "if", "will", "up", "other", "about", "out", "many",
    "then", "them", "these", "so", "some", "her", "would", "make", "like", "him", "into", "time",
    "has", "look", "two", "more", "write", "go", "see", "number", "no", "way", "could", "people",
    "archive", "compression", "dictionary", "window", "member", "header", "directory", "extract",
    "Huffman", "position", "literal", "sliding", "encoder", "decoder", "block", "frequency",
    "x86_64", "GNU", "Linux", "1992", "version", "license", "software", "warranty", "copyright"};
// Every word is picked through this count, so adding or removing a word changes which words the
// draws select, and with them the recorded values of all inputs that contain text or source.
constexpr unsigned kWordCount = sizeof kWords / sizeof *kWords;

// Builds word after word until at least n bytes exist and then cuts to n. All choices come from
// one generator, so adding, dropping or reordering a draw changes everything after it.
Bytes text(size_t n, uint64_t seed) {
  Rng rng(seed);
  Bytes out;
  // Length of the current output line without its newline; zero means that no word has been put on
  // it yet.
  size_t line = 0;
  bool sentence_start = true;
  while (out.size() < n) {
    std::string w = kWords[rng.skewed(kWordCount)];
    // Changes lower-case first letters only: "the" becomes "The" and "x86_64" becomes "X86_64",
    // while "1992" and "GNU" stay as they are.
    if (sentence_start && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    sentence_start = false;
    // One draw decides the punctuation: of 100 values 7 give a full stop, 5 a comma, and one each
    // a semicolon, parentheses and quotes. The other 85 leave the word bare.
    const unsigned r = rng.below(100);
    if (r < 7) {
      w += '.';
      sentence_start = true;
    } else if (r < 12) {
      w += ',';
    } else if (r < 13) {
      w += ';';
    } else if (r < 14) {
      w = cat({"(", w, ")"});
    } else if (r < 15) {
      w = cat({"\"", w, "\""});
    }
    // The extra 1 is the space before the word. With 66 characters on the line a word of 5 still
    // fits, making 72, and a word of 6 goes to the next line.
    if (line + w.size() + 1 > 72) {
      out.push_back('\n');
      line = 0;
      // The draw happens only when the flag is set, because && stops early. Evaluating it
      // unconditionally would shift the generator and change the text that follows.
      if (sentence_start && rng.below(6) == 0) out.push_back('\n');
    } else if (line != 0) {
      out.push_back(' ');
      line++;
    }
    append(out, w);
    line += w.size();
  }
  // The last word usually runs past n, so the cut may fall inside it. For n = 0 the loop is never
  // entered and the result is empty.
  out.resize(n);
  return out;
}

const char* const kIdents[] = {"i", "n", "len", "pos", "buf", "count", "node", "next", "prev", "parent",
                               "text", "size", "result", "value", "flags", "offset", "table", "state",
                               "error", "file", "name", "data", "ptr", "index", "limit", "mask"};
constexpr unsigned kIdentCount = sizeof kIdents / sizeof *kIdents;
// The three draws in source() use a literal 7 for the length of this table, so the two must change
// together.
const char* const kTypes[] = {"int", "unsigned", "char*", "size_t", "uint16_t", "const uint8_t*", "bool"};

// Emits C-like lines, each ending in a newline, until n bytes are reached. The lines need not
// compile; they supply the repeated names, indentation and punctuation of source text.
Bytes source(size_t n, uint64_t seed) {
  Rng rng(seed);
  Bytes out;
  // Open braces so far. It rises with each line that opens a block and falls only when above zero,
  // so the indentation of 2 * depth spaces cannot go negative.
  int depth = 0;
  // Uses three draws, or four when the one-in-four suffix such as "_17" is added. Calls must
  // therefore stay in a fixed order, and the cases below give them statements of their own
  // wherever one line needs several.
  auto ident = [&] {
    std::string s = kIdents[rng.skewed(kIdentCount)];
    if (rng.below(4) == 0) s += cat({"_", std::to_string(rng.below(40))});
    return s;
  };
  while (out.size() < n) {
    std::string line(static_cast<size_t>(2 * depth), ' ');
    // Cases 0 to 6 come up once in twelve each; the remaining five values share the default, so
    // assignments make up about five lines in twelve.
    switch (rng.below(12)) {
      case 0:
        if (depth == 0) {
          const std::string_view t1 = kTypes[rng.below(7)];
          const std::string f = ident();
          const std::string_view t2 = kTypes[rng.below(7)];
          const std::string a1 = ident();
          const std::string_view t3 = kTypes[rng.below(7)];
          const std::string a2 = ident();
          line += cat({t1, " ", f, "(", t2, " ", a1, ", ", t3, " ", a2, ") {"});
          depth++;
        } else {
          line += "if (";
          line += ident();
          line += rng.below(2) ? " == " : " < ";
          line += ident();
          line += ") {";
          depth++;
        }
        break;
      case 1:
        if (depth > 0) {
          depth--;
          // The line was indented for the old depth. Going from depth 3 to 2 shortens it from six
          // spaces to four, which lines the brace up with the line that opened the block.
          line.resize(static_cast<size_t>(2 * depth));
          line += "}";
        } else {
          // With no block to close, the line is an include instead. Without this branch depth
          // would drop below zero.
          line = cat({"#include <", ident(), ".h>"});
        }
        break;
      case 2:
        line += "// ";
        line += kWords[rng.skewed(kWordCount)];
        line += " ";
        line += kWords[rng.skewed(kWordCount)];
        line += " ";
        line += ident();
        break;
      case 3: line += cat({"return ", ident(), ";"}); break;
      case 4:
        line += "for (int ";
        line += ident();
        line += " = 0; i < ";
        line += ident();
        line += "; i++) ";
        line += ident();
        line += "[i] = 0;";
        break;
      case 5:
        line += ident();
        line += " = ";
        line += ident();
        line += "(";
        line += ident();
        line += ", ";
        line += std::to_string(rng.below(1000));
        line += ");";
        break;
      case 6:
        line += "0x";
        // The digits are decimal despite the prefix, so the letters a to f do not occur in these
        // numbers.
        line += std::to_string(rng.below(100000));
        line += ", 0x";
        line += std::to_string(rng.below(100000));
        line += ",";
        break;
      default:
        line += ident();
        line += rng.below(2) ? " += " : " = ";
        line += ident();
        line += rng.below(2) ? " & " : " >> ";
        line += std::to_string(rng.below(64));
        line += ";";
        break;
    }
    append(out, line);
    out.push_back('\n');
  }
  out.resize(n);
  return out;
}

// Machine code and data tables: instruction-like templates with random
// operands, little-endian tables, zero padding and string tables.
Bytes binary(size_t n, uint64_t seed) {
  static const Bytes kOps[] = {
      {0x48, 0x89, 0xE5}, {0x48, 0x83, 0xEC}, {0xE8}, {0x48, 0x8B, 0x45}, {0x89, 0x45}, {0x0F, 0xB6},
      {0xC3}, {0x55}, {0x5D}, {0x41, 0x57}, {0x48, 0x8D, 0x3D}, {0x74}, {0x75}, {0xEB}, {0x31, 0xC0},
      {0x0F, 0x1F, 0x44, 0x00, 0x00}, {0x66, 0x90}, {0x48, 0x85, 0xC0}, {0xFF, 0x15}, {0x8B, 0x04, 0x24}};
  constexpr unsigned kOpCount = sizeof kOps / sizeof *kOps;
  Rng rng(seed);
  Bytes out;
  while (out.size() < n) {
    // Of 20 values, 14 give a stretch of instruction-like bytes and two each a number table, zero
    // padding and a list of names.
    const unsigned kind = rng.below(20);
    if (kind < 14) {
      // The length, 20 to 219 entries, is drawn once when the loop starts and not on every pass.
      for (unsigned k = 20 + rng.below(200); k > 0; k--) {
        const Bytes& op = kOps[rng.skewed(kOpCount)];
        out.insert(out.end(), op.begin(), op.end());
        // Zero to four operand bytes follow each template. Two in three are small, at most 62 by
        // the skewed draw, and the others take any value.
        for (unsigned a = rng.below(5); a > 0; a--) out.push_back(rng.below(3) ? static_cast<uint8_t>(rng.skewed(64)) : rng.byte());
      }
    } else if (kind < 16) {
      // Entries are eight bytes: a rising 32-bit value, low byte first, then four zeros. The start
      // is below 2^20 and at most 107 steps of 4 to 60 follow, so the value stays below 2^21 and
      // its fourth byte is zero too.
      uint32_t v = static_cast<uint32_t>(rng.next() & 0xFFFFF);
      for (unsigned k = 8 + rng.below(100); k > 0; k--) {
        v += 4 + 8 * rng.below(8);
        for (int b = 0; b < 4; b++) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
        for (int b = 0; b < 4; b++) out.push_back(0);
      }
    } else if (kind < 18) {
      // Padding comes in multiples of 16, from 16 to 1024 bytes.
      out.insert(out.end(), 16 * (1 + rng.below(64)), 0);
    } else {
      for (unsigned k = 5 + rng.below(40); k > 0; k--) {
        // One generator call per statement, so the order is fixed.
        append(out, "_ZN");
        append(out, kIdents[rng.skewed(kIdentCount)]);
        append(out, std::to_string(rng.below(30)));
        // This name is drawn evenly, unlike the skewed one before it, so the last table entry can
        // turn up here.
        append(out, kIdents[rng.below(kIdentCount)]);
        append(out, "Ev");
        out.push_back(0);
      }
    }
  }
  out.resize(n);
  return out;
}

// One draw per byte and no overshoot to cut, so for one seed a shorter result is a prefix of a
// longer one.
Bytes random(size_t n, uint64_t seed) {
  Rng rng(seed);
  Bytes out(n);
  for (auto& b : out) b = rng.byte();
  return out;
}

// Long runs of one byte with rare changes, some a single byte long.
Bytes runs(size_t n, uint64_t seed) {
  Rng rng(seed);
  Bytes out;
  uint8_t v = 0;
  while (out.size() < n) {
    // One run in eight is a single byte; the others have 100 to 6099. The second draw is made only
    // for the long ones.
    const unsigned len = rng.below(8) == 0 ? 1 : 100 + rng.below(6000);
    out.insert(out.end(), len, v);
    // Two times in three the next value is one higher, wrapping from 255 to 0. A random value can
    // equal the old one, and then the two runs join.
    v = rng.below(3) == 0 ? rng.byte() : static_cast<uint8_t>(v + 1);
  }
  out.resize(n);
  return out;
}

// The seed is accepted and ignored so that the call looks like those of the other classes; the
// seeds in the zeros rows do not affect their data.
Bytes zeros(size_t n, uint64_t) { return Bytes(n, 0); }

// Few distinct bytes with steeply falling frequencies: deep Huffman trees.
Bytes skewed(size_t n, uint64_t seed) {
  Rng rng(seed);
  Bytes out(n);
  for (auto& b : out) {
    // Counts successes of a 5 in 8 chance, so each value is about five eighths as frequent as the
    // one before. The limit of 30 gives 31 possible bytes, from 'A' (65) to '_' (95).
    unsigned k = 0;
    while (k < 30 && rng.below(8) < 5) k++;
    b = static_cast<uint8_t>('A' + k);
  }
  return out;
}

// Short runs of random bytes whose lengths fall off like the Fibonacci
// numbers: the match lengths get codes deeper than 16 bits before the
// lengths are limited.
Bytes fib_runs(size_t n, uint64_t seed) {
  Rng rng(seed);
  Bytes out;
  while (out.size() < n) {
    // Each further byte is added with chance 0.618, about the ratio of neighbouring Fibonacci
    // numbers. The shortest run, 4, is already enough for one literal and a match of 3.
    unsigned len = 4;
    while (len < 250 && rng.below(1000) < 618) len++;
    out.insert(out.end(), len, rng.byte());
  }
  out.resize(n);
  return out;
}

// Random bytes with copies of exactly 255, 256 and 257 bytes (and their
// neighbours) from distances across the window, the window edge included.
Bytes exact_matches(size_t n, uint64_t seed) {
  // The longest match the encoder hands on is 256, so 257, 258, 512 and 513 have to be split,
  // while 3 is the shortest match.
  static const unsigned kLens[] = {255, 256, 257, 254, 258, 3, 4, 512, 513};
  // Matches reach back at most 8191 bytes, so 8190 and 8191 lie inside the window and 8192 and
  // 8193 just outside it.
  static const unsigned kDists[] = {1, 2, 3, 255, 256, 257, 4096, 8190, 8191, 8192, 8193};
  Rng rng(seed);
  Bytes out;
  while (out.size() < n) {
    for (unsigned k = rng.below(300); k > 0; k--) out.push_back(rng.byte());
    const unsigned len = kLens[rng.below(sizeof kLens / sizeof *kLens)];
    const unsigned dist = kDists[rng.below(sizeof kDists / sizeof *kDists)];
    // A distance beyond the start of the output is skipped, with its draws already used, and the
    // next pass adds more random bytes. A distance equal to the size is allowed and copies from
    // the first byte.
    if (dist > out.size()) continue;
    // Copying byte by byte lets the source overlap what is being written: at distance 1 the last
    // byte is repeated len times. The size is read afresh on each pass, which keeps the distance
    // constant.
    for (unsigned k = 0; k < len; k++) out.push_back(out[out.size() - dist]);
  }
  out.resize(n);
  return out;
}

// One block of `period` bytes (text or random), repeated, sometimes with a
// byte changed.
Bytes repeated(size_t n, uint64_t seed, size_t period, bool of_text) {
  Rng rng(seed);
  // The changed seed gives the block a generator sequence apart from the one that picks the edits
  // below. The period must not be zero, or the loop would add nothing and not end.
  const Bytes block = of_text ? text(period, seed ^ 0x5555) : random(period, seed ^ 0xAAAA);
  Bytes out;
  while (out.size() < n) {
    size_t at = out.size();
    out.insert(out.end(), block.begin(), block.end());
    // About half the copies get one changed byte. The edit goes into the output and not into the
    // block, so the next copy starts from the original again.
    if (rng.below(2) == 0) {
      const size_t where = at + rng.below(static_cast<unsigned>(period));
      // The mask is 1 to 255 and never 0, so the chosen byte really changes.
      out[where] ^= static_cast<uint8_t>(1 + rng.below(255));
    }
  }
  out.resize(n);
  return out;
}

// Pieces of every class one after another.
Bytes mixture(size_t n, uint64_t seed) {
  Rng rng(seed);
  Bytes out;
  while (out.size() < n) {
    const size_t len = 500 + rng.below(30000);
    // Each piece has a seed of its own, so the outer generator advances by three draws per piece
    // however many the piece needs. The order length, seed, class is part of the recorded result.
    const uint64_t s = rng.next();
    Bytes piece;
    switch (rng.below(7)) {
      case 0: piece = text(len, s); break;
      case 1: piece = source(len, s); break;
      case 2: piece = binary(len, s); break;
      // Random pieces are a quarter as long as the others, 125 to 7624 bytes.
      case 3: piece = random(len / 4, s); break;
      case 4: piece = runs(len, s); break;
      case 5: piece = exact_matches(len, s); break;
      default: piece = skewed(len, s); break;
    }
    out.insert(out.end(), piece.begin(), piece.end());
  }
  out.resize(n);
  return out;
}

// A random head that outgrows the input read so far, then text.
Bytes random_then_text(size_t n, uint64_t seed) {
  // The division rounds down and the text takes whatever remains, so the total is exactly n: 60000
  // gives 20000 random bytes and 40000 of text.
  Bytes out = random(n / 3, seed);
  Bytes rest = text(n - out.size(), seed + 1);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Bytes text_then_random(size_t n, uint64_t seed) {
  Bytes out = text(n / 2, seed);
  Bytes rest = random(n - out.size(), seed + 1);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Maps the class names in the golden table to their generators. The name and both numbers fix the
// input completely, so a row needs no stored data.
Bytes make_input(const std::string& kind, size_t n, uint64_t seed) {
  if (kind == "text") return text(n, seed);
  if (kind == "source") return source(n, seed);
  if (kind == "binary") return binary(n, seed);
  if (kind == "random") return random(n, seed);
  if (kind == "runs") return runs(n, seed);
  if (kind == "zeros") return zeros(n, seed);
  if (kind == "skewed") return skewed(n, seed);
  if (kind == "fibruns") return fib_runs(n, seed);
  if (kind == "exact") return exact_matches(n, seed);
  if (kind == "rep8192") return repeated(n, seed, 8192, true);
  // Period 8191 is the furthest a match can reach, and its 40000 bytes shrink to 8575. The random
  // blocks of 8192 and 8193 repeat just out of reach, and their rows are recorded as unpackable.
  if (kind == "rep8191") return repeated(n, seed, 8191, false);
  if (kind == "rep8193") return repeated(n, seed, 8193, false);
  if (kind == "rep8192r") return repeated(n, seed, 8192, false);
  if (kind == "rep4096") return repeated(n, seed, 4096, false);
  if (kind == "mixture") return mixture(n, seed);
  if (kind == "random+text") return random_then_text(n, seed);
  if (kind == "text+random") return text_then_random(n, seed);
  // A non-fatal failure: the empty input returned next is still encoded and compared, and the test
  // goes on to the following row.
  ADD_FAILURE() << "unknown data class " << kind;
  return {};
}

// ---- Running the encoder ----------------------------------------------------------------

struct Outcome {
  // When the member is unpackable this is where the writer stopped; those rows hold the input size
  // here.
  uint32_t compsize;
  uint16_t unpackable;
  uint32_t origsize;
  uint16_t crc;
  uint32_t printed;  // characters on standard output: the dots and any "17"
  // Also covers the partial output of an unpackable member. The three rows of size 1 share a
  // checksum because the single byte written is the high half of the 16-bit block size.
  uint64_t checksum; // FNV-1a 64 of the bytes written
  bool operator==(const Outcome&) const = default;
};

Outcome run_encode(const Bytes& input) {
  const testing_support::Encoded e = testing_support::encode_in_process(input);
  // Only the number of printed characters is kept, so a change in what is printed shows up here
  // only if the length changes.
  return {e.compsize, e.unpackable, e.origsize, e.crc, static_cast<uint32_t>(e.printed.size()), fnv1a64(e.stream)};
}

// Formats a result as a row of the golden table, ready to replace the old one when the output is
// meant to change.
std::string describe(const char* kind, size_t size, uint64_t seed, const Outcome& o) {
  char line[256];
  // The 16-bit fields are cast to match %u and %X, and the PRI macros choose the right format for
  // the fixed-width types on each platform.
  std::snprintf(line, sizeof line,
                "{\"%s\", %zu, %" PRIu64 ", {%" PRIu32 ", %u, %" PRIu32 ", 0x%04X, %" PRIu32 ", 0x%016" PRIX64 "ull}},",
                kind, size, seed, o.compsize, static_cast<unsigned>(o.unpackable), o.origsize,
                static_cast<unsigned>(o.crc), o.printed, o.checksum);
  // The array is copied into the returned string, so nothing refers to the local buffer
  // afterwards.
  return line;
}

struct GoldenCase {
  const char* kind;
  size_t size;
  uint64_t seed;
  Outcome expected;
};

// Recorded from the encoder; a line that fails prints its new value in
// this form.
const GoldenCase kGolden[] = {
    {"text", 0, 11, {0, 1, 0, 0x0000, 1, 0xCBF29CE484222325ull}},
    {"text", 1, 12, {1, 1, 1, 0xFF01, 1, 0xAF63BD4C8601B7DFull}},
    {"text", 2, 13, {2, 1, 2, 0x4C72, 1, 0x08328607B4EB6C87ull}},
    {"text", 3, 14, {3, 1, 3, 0xAF1B, 1, 0xD94308186C06CA34ull}},
    {"text", 100, 15, {78, 0, 100, 0xD0A5, 1, 0xCA915EEDACE94692ull}},
    {"text", 255, 16, {160, 0, 255, 0xF45C, 1, 0x2770D0781758E6A4ull}},
    {"text", 256, 17, {173, 0, 256, 0x173B, 1, 0x526EB01DF158F306ull}},
    {"text", 257, 18, {162, 0, 257, 0xA1D8, 1, 0xAFD758299CB0F185ull}},
    {"text", 8191, 19, {3273, 0, 8191, 0xD24E, 1, 0x0F97A67F08C2FC5Aull}},
    {"text", 8192, 20, {3309, 0, 8192, 0x76A9, 2, 0xAF4D5EDEFB79F3BDull}},
    {"text", 8193, 21, {3318, 0, 8193, 0x1A76, 2, 0x7484404BD056B053ull}},
    {"text", 8447, 22, {3378, 0, 8447, 0xE3E6, 2, 0xF4CF18D24F9B7F61ull}},
    {"text", 8448, 23, {3371, 0, 8448, 0xD393, 2, 0xA073BCA7968A22FEull}},
    {"text", 8449, 24, {3387, 0, 8449, 0x0A11, 2, 0x4203B1293910782Full}},
    {"text", 16383, 25, {6239, 0, 16383, 0x98BA, 2, 0x641B4B76673F8B0Cull}},
    {"text", 16384, 26, {6350, 0, 16384, 0x4817, 3, 0x0897F54AC09212C5ull}},
    {"text", 16385, 27, {6269, 0, 16385, 0x2320, 3, 0x56AB6C74F842DBFBull}},
    {"text", 16639, 28, {6361, 0, 16639, 0x3110, 3, 0xC1834443B63E4488ull}},
    {"text", 16640, 29, {6349, 0, 16640, 0xE242, 3, 0x7E9EEC46509DC882ull}},
    {"text", 16641, 30, {6401, 0, 16641, 0xC777, 3, 0x6627323BF3004391ull}},
    {"text", 24576, 31, {9270, 0, 24576, 0xD8E5, 4, 0x7E694CF50C14C18Dull}},
    {"text", 65536, 32, {23931, 0, 65536, 0xDA7B, 9, 0x95BE322CC6F79F75ull}},
    {"text", 300000, 33, {108405, 0, 300000, 0x9DC0, 37, 0xF717206E361D7A82ull}},
    {"text", 2097152, 34, {755679, 0, 2097152, 0xE0E5, 257, 0x4E6939540727AC73ull}},
    {"source", 8192, 101, {2719, 0, 8192, 0x864B, 2, 0x4B7A644A3DBC5A5Eull}},
    {"source", 16384, 102, {4013, 0, 16384, 0xA4FF, 3, 0xCDC0000A1C6CD9DEull}},
    {"source", 50000, 103, {10201, 0, 50000, 0x8847, 7, 0x93435E96C15228BAull}},
    {"source", 500000, 104, {81157, 0, 500000, 0x1C15, 62, 0x5073E4FB277ECF85ull}},
    {"binary", 8193, 201, {4625, 0, 8193, 0x2C33, 2, 0x81513FBD1A693615ull}},
    {"binary", 16385, 202, {10416, 0, 16385, 0x9351, 3, 0xA8E04FD1FC9B408Eull}},
    {"binary", 100000, 203, {58990, 0, 100000, 0xF6DD, 13, 0xAEA7E47C95AE386Dull}},
    {"binary", 1000000, 204, {576171, 0, 1000000, 0x04AF, 123, 0x752A3650CB7AC49Bull}},
    {"random", 1, 301, {1, 1, 1, 0x0F00, 1, 0xAF63BD4C8601B7DFull}},
    {"random", 3, 302, {3, 1, 3, 0x5513, 1, 0xD94308186C06CA34ull}},
    {"random", 8448, 303, {8448, 1, 8448, 0xBD44, 2, 0xEF5D594FE3CE1ECEull}},
    {"random", 20000, 304, {20000, 1, 20000, 0xC18E, 3, 0x32405F21FE9E0A69ull}},
    {"random", 100000, 305, {100000, 1, 100000, 0xF550, 13, 0x246928297D3A9D0Cull}},
    {"runs", 20000, 401, {47, 0, 20000, 0x07F5, 3, 0x577D966F65931411ull}},
    {"runs", 300000, 402, {628, 0, 300000, 0x36BA, 37, 0x9471CC25EFE50BFEull}},
    {"zeros", 0, 0, {0, 1, 0, 0x0000, 1, 0xCBF29CE484222325ull}},
    {"zeros", 1, 1, {1, 1, 1, 0x0000, 1, 0xAF63BD4C8601B7DFull}},
    {"zeros", 3, 2, {3, 1, 3, 0x0000, 1, 0xD942E0186C06863Cull}},
    {"zeros", 4, 3, {4, 1, 4, 0x0000, 1, 0x3C3F3C7F945A74F3ull}},
    {"zeros", 256, 4, {9, 0, 256, 0x0000, 1, 0xF3C092F520900396ull}},
    {"zeros", 257, 5, {9, 0, 257, 0x0000, 1, 0xBEFFEF6C350AB0E4ull}},
    {"zeros", 258, 6, {9, 0, 258, 0x0000, 1, 0xAECF9EEED5EB12B9ull}},
    {"zeros", 8448, 7, {14, 0, 8448, 0x0000, 2, 0xD22F18E7698723E6ull}},
    {"zeros", 20000, 8, {21, 0, 20000, 0x0000, 3, 0xB80F92A931553D0Dull}},
    {"zeros", 100000, 9, {60, 0, 100000, 0x0000, 13, 0xAC7E86DCBBAFEA9Dull}},
    {"skewed", 14544, 501, {5798, 0, 14544, 0x8D96, 2, 0xB2E70C899AFAEBB0ull}},
    {"skewed", 50000, 502, {19529, 0, 50000, 0xF4D5, 7, 0xFE7DC1D7571C537Full}},
    {"skewed", 200000, 503, {77698, 0, 200000, 0xB304, 25, 0x1D5684236D2940D4ull}},
    {"fibruns", 30000, 551, {10799, 0, 30000, 0x8B84, 4, 0x88B26ACED9EC29F8ull}},
    {"fibruns", 200000, 552, {71664, 0, 200000, 0xEABC, 25, 0x8F3EB691921C8D97ull}},
    {"exact", 10000, 601, {5050, 0, 10000, 0x3CA6, 2, 0x664BFA6B41C0D157ull}},
    {"exact", 100000, 602, {43161, 0, 100000, 0xFE2C, 13, 0xAB356F02F3AD4A70ull}},
    {"exact", 400000, 603, {176743, 0, 400000, 0x8D19, 49, 0xB1B75A99942E9124ull}},
    {"rep8192", 50000, 701, {18189, 0, 50000, 0xA2D3, 7, 0x4AC44F304D0FDD82ull}},
    {"rep8191", 40000, 711, {8575, 0, 40000, 0xBED4, 5, 0xC1830316E8D9EC59ull}},
    {"rep8193", 40000, 721, {40000, 1, 40000, 0x8A2D, 5, 0x9EE157849E5B4494ull}},
    {"rep8192r", 40000, 731, {40000, 1, 40000, 0xD082, 5, 0xC453E24EF9C9018Dull}},
    {"rep4096", 40000, 741, {4473, 0, 40000, 0x1E1F, 5, 0xFF4C468DDDAE22C3ull}},
    {"mixture", 16384, 801, {6601, 0, 16384, 0xD136, 3, 0x51B51EDF5138A1CDull}},
    {"mixture", 300000, 802, {94192, 0, 300000, 0xB799, 37, 0xD63B217858A4D715ull}},
    {"mixture", 1048576, 803, {421287, 0, 1048576, 0x3F5B, 129, 0x75D2F253DA3AC05Dull}},
    {"random+text", 60000, 901, {35788, 0, 60000, 0xDF6E, 8, 0xA621F4100C365146ull}},
    {"text+random", 60000, 911, {41450, 0, 60000, 0x3692, 8, 0xACDC784923060546ull}},
};

TEST(EncoderGolden, OutputStaysTheSameBytes) {
  for (const GoldenCase& g : kGolden) {
    const Outcome got = run_encode(make_input(g.kind, g.size, g.seed));
    // A mismatch does not stop the loop, so one run lists every row that changed. The text after
    // << is built only on failure.
    EXPECT_EQ(got, g.expected) << "now: " << describe(g.kind, g.size, g.seed, got);
  }
}

// A member's bytes never depend on what was compressed before it.
TEST(EncoderGolden, SameInputGivesSameMemberAfterOthers) {
  // At 300 bytes this is far shorter than the two inputs encoded in between, so anything they left
  // behind in a buffer or table would lie right after it and could alter its matches.
  const Bytes small = text(300, 7);
  const Outcome first = run_encode(small);
  run_encode(random(20000, 8));
  run_encode(zeros(9000, 0));
  EXPECT_EQ(run_encode(small), first);
}

// ---- Huffman codes for generated counts ------------------------------------------------
// Whole members seldom need codes deeper than 16 bits, so the length limit
// and the tie-breaks of the code construction are pinned here directly, on
// counts of every shape: even, steeply falling (Fibonacci and geometric,
// shuffled), few distinct values, sparse, and fewer than two symbols.

std::vector<uint16_t> make_counts(int n, const std::string& shape, uint64_t seed) {
  Rng rng(seed);
  // Symbols take the first n entries, and the n-1 after them leave room for the tree's inner
  // nodes. For n = 510 the last index is 1018, the root recorded when all symbols are in use.
  std::vector<uint16_t> f(static_cast<size_t>(2 * n - 1), 0);
  auto shuffle = [&] {
    // A Fisher-Yates shuffle of the n symbol counts only; the entries for inner nodes are not
    // touched and stay zero.
    for (int i = n - 1; i > 0; i--) std::swap(f[static_cast<size_t>(i)], f[rng.below(static_cast<unsigned>(i + 1))]);
  };
  // For n = 510 this is 117, and 510 * 117 = 59670 still fits the 16-bit counts when all of them
  // are added up.
  const unsigned cap = 60000u / static_cast<unsigned>(n);  // keeps the total below 2^16
  if (shape == "even") {
    for (int i = 0; i < n; i++) f[static_cast<size_t>(i)] = static_cast<uint16_t>(1 + rng.below(cap));
  } else if (shape == "fibonacci") {
    unsigned a = 1, b = 1;
    // Stops after 17711, the last value below 20000, so at most 22 symbols are in use and their
    // sum is 46367. With n = 510 the 21 inner nodes are numbered 510 to 530, which is the recorded
    // root.
    for (int i = 0; i < n && a < 20000; i++) {
      f[static_cast<size_t>(i)] = static_cast<uint16_t>(a);
      const unsigned c = a + b;
      a = b;
      b = c;
    }
    shuffle();
  } else if (shape == "geometric") {
    unsigned w = 30000;
    for (int i = 0; i < n; i++) {
      f[static_cast<size_t>(i)] = static_cast<uint16_t>(w + rng.below(2));
      // Gives 30000, 18750, 11718 and so on down to 1 and then 0. From there the added draw alone
      // decides, leaving a long tail of zeros and ones.
      w = w * 5 / 8;
    }
    shuffle();
  } else if (shape == "ties") {
    // The value 1 is listed twice and so comes up a third of the time, which makes many equal
    // counts for the tie-breaks to settle.
    static const uint16_t kValues[] = {0, 1, 1, 2, 3, 8};
    for (int i = 0; i < n; i++) f[static_cast<size_t>(i)] = kValues[rng.below(6)];
  } else if (shape == "sparse") {
    for (int i = 0; i < n; i++) f[static_cast<size_t>(i)] = rng.below(8) == 0 ? static_cast<uint16_t>(1 + rng.skewed(cap)) : 0;
  } else if (shape == "one") {
    // The right side of an assignment is evaluated first, so the count is drawn before the symbol
    // that receives it.
    f[rng.below(static_cast<unsigned>(n))] = static_cast<uint16_t>(1 + rng.below(1000));
  } else if (shape == "two") {
    f[rng.below(static_cast<unsigned>(n))] = static_cast<uint16_t>(1 + rng.below(1000));
    // May hit the same symbol as the line before and replace its count. That happens for seed 1042
    // with n = 14: the recorded root, 10, is below n and so is the symbol itself.
    f[rng.below(static_cast<unsigned>(n))] = static_cast<uint16_t>(1 + rng.below(1000));
  } else if (shape != "none") {
    ADD_FAILURE() << "unknown shape " << shape;
  }
  return f;
}

struct TreeOutcome {
  // Below n it names the one symbol in use, or is 0 when there is none; from n upwards it is an
  // inner node of the tree.
  int root;
  // The row with 10 characters took five correction steps, and those with 4 took two.
  uint32_t printed;   // characters printed: "17" per correction step
  uint64_t checksum;  // FNV-1a 64 of the lengths and the codes in use
  bool operator==(const TreeOutcome&) const = default;
};

// The counts are taken by value because the call gets a writable pointer to them; the caller's
// vector cannot be altered.
TreeOutcome run_make_tree(int n, std::vector<uint16_t> freq) {
  // Filled with a value that is not a plausible length, so an entry left unwritten changes the
  // checksum instead of passing for zero.
  std::vector<uint8_t> len(static_cast<size_t>(n), 0xEE);
  std::vector<uint16_t> code(static_cast<size_t>(n), 0xEEEE);
  std::string shown;
  const int root = testing_support::make_tree_shown(n, freq.data(), len.data(), code.data(), &shown);
  const std::string printed = shown;
  Bytes seen(len.begin(), len.end());
  for (int i = 0; i < n; i++) {
    // All n lengths are already in the checksum. A symbol of length zero has no code, so whatever
    // its entry holds must not count.
    if (len[static_cast<size_t>(i)] == 0) continue;
    seen.push_back(static_cast<uint8_t>(code[static_cast<size_t>(i)] >> 8));
    seen.push_back(static_cast<uint8_t>(code[static_cast<size_t>(i)]));
  }
  return {root, static_cast<uint32_t>(printed.size()), fnv1a64(seen)};
}

struct TreeCase {
  // The three sizes match the encoder's alphabets: 510 is 256 literals plus the lengths 3 to 256,
  // 14 covers distance classes 0 to 13, and 19 serves the code-length list.
  int n;
  const char* shape;
  uint64_t seed;
  TreeOutcome expected;
};

// Within one n the rows "one" and "none" share a checksum, so only the root tells which symbol was
// in use.
const TreeCase kTrees[] = {
    {510, "even", 1000, {1018, 0, 0xE4A2889638AD4CDull}},
    {510, "even", 1001, {1018, 0, 0x5167DD0648B78194ull}},
    {510, "fibonacci", 1002, {530, 10, 0xE7AFEBFC38F066E0ull}},
    {510, "fibonacci", 1003, {530, 10, 0x40DB37AFF5CAD88ull}},
    {510, "geometric", 1004, {782, 0, 0x2424A259031F7130ull}},
    {510, "geometric", 1005, {772, 0, 0x2558EFFC99D995DFull}},
    {510, "ties", 1006, {931, 0, 0x72C0DBA1DCFC2013ull}},
    {510, "ties", 1007, {944, 0, 0x1D289ACFB62A2B5Dull}},
    {510, "sparse", 1008, {573, 0, 0x27C9750F0981265Dull}},
    {510, "sparse", 1009, {571, 0, 0x91468F3C83A82EF5ull}},
    {510, "one", 1010, {324, 0, 0x29158FB9EB32839Dull}},
    {510, "one", 1011, {155, 0, 0x29158FB9EB32839Dull}},
    {510, "two", 1012, {510, 0, 0xDE7F4231B625C898ull}},
    {510, "two", 1013, {510, 0, 0x3B15E75A0271D538ull}},
    {510, "none", 1014, {0, 0, 0x29158FB9EB32839Dull}},
    {19, "even", 1015, {36, 0, 0x5E1696CC1C2BA3C3ull}},
    {19, "even", 1016, {36, 0, 0x64B5F3519CDE7437ull}},
    {19, "fibonacci", 1017, {36, 4, 0xED2448730A22414Cull}},
    {19, "fibonacci", 1018, {36, 4, 0x818AF5D7A7C14060ull}},
    {19, "geometric", 1019, {36, 0, 0x2CAFED659692ED0Aull}},
    {19, "geometric", 1020, {36, 0, 0xC357DB863D1CAFD8ull}},
    {19, "ties", 1021, {35, 0, 0x2DB6F2998AB6322Eull}},
    {19, "ties", 1022, {31, 0, 0xFD585A6BF910AA2Aull}},
    {19, "sparse", 1023, {20, 0, 0x4EA1244EC37180CBull}},
    {19, "sparse", 1024, {19, 0, 0x38F0683F994F0CD6ull}},
    {19, "one", 1025, {18, 0, 0x76A32A165B574577ull}},
    {19, "one", 1026, {3, 0, 0x76A32A165B574577ull}},
    {19, "two", 1027, {19, 0, 0xDED18826ED826F52ull}},
    {19, "two", 1028, {19, 0, 0x38F0683F994F0CD6ull}},
    {19, "none", 1029, {0, 0, 0x76A32A165B574577ull}},
    {14, "even", 1030, {26, 0, 0xC124EB6FB5D957ADull}},
    {14, "even", 1031, {26, 0, 0xBF95565D10BCA2BCull}},
    {14, "fibonacci", 1032, {26, 0, 0xE466FF1DF173A662ull}},
    {14, "fibonacci", 1033, {26, 0, 0x974BBB64CB3CA408ull}},
    {14, "geometric", 1034, {26, 0, 0x6A48A852828BB4D9ull}},
    {14, "geometric", 1035, {26, 0, 0x52E349C631653F3ull}},
    {14, "ties", 1036, {26, 0, 0xB4A2B23B9E653FECull}},
    {14, "ties", 1037, {24, 0, 0x4D295BCB6F48A111ull}},
    {14, "sparse", 1038, {0, 0, 0x8DF352D4F9FA3ADDull}},
    {14, "sparse", 1039, {15, 0, 0x677E9650B809D54Dull}},
    {14, "one", 1040, {6, 0, 0x8DF352D4F9FA3ADDull}},
    {14, "one", 1041, {11, 0, 0x8DF352D4F9FA3ADDull}},
    {14, "two", 1042, {10, 0, 0x8DF352D4F9FA3ADDull}},
    {14, "two", 1043, {14, 0, 0x530D5814DCFA605Aull}},
    {14, "none", 1044, {0, 0, 0x8DF352D4F9FA3ADDull}},
};

TEST(EncoderGolden, HuffmanCodesStayTheSame) {
  for (const TreeCase& t : kTrees) {
    const TreeOutcome got = run_make_tree(t.n, make_counts(t.n, t.shape, t.seed));
    // Prints the new row in table form. Hex and uppercase are switched on last so that they affect
    // the checksum alone, which is not padded: some rows have 15 digits.
    EXPECT_EQ(got, t.expected) << "now: {" << t.n << ", \"" << t.shape << "\", " << t.seed << ", {" << got.root
                               << ", " << got.printed << ", 0x" << std::hex << std::uppercase << got.checksum
                               << "ull}},";
  }
}

}  // namespace

// The encoder may cut a member into chunks searched on other threads; the
// bytes, the CRC, the input counted and the dots must not depend on how.
// Chunks of 8192 positions put a boundary at every window slide.
TEST(EncoderGolden, EverySplitGivesTheSameBytes) {
  // The encoder is shared between tests, so the split set here stays in force until it is set
  // again. That is why the test ends by putting back 0 and true.
  struct Split {
    size_t chunk;
    bool threads;
  };
  // Chunks of 12288 are one and a half times 8192, so their boundaries fall in turn halfway
  // between two window slides and on one: 12288, 24576, 36864.
  const Split kSplits[] = {{0, false}, {8192, true}, {12288, true}, {12288, false}, {16384, true}};
  for (const Split& s : kSplits) {
    set_encode_split(testing_support::test_encoder(), s.chunk, s.threads);
    for (const GoldenCase& g : kGolden) {
      // Leaves out inputs shorter than the smallest chunk and the two above a million bytes; the
      // binary row of exactly 1000000 still runs.
      if (g.size < 8192 || g.size > 1000000) continue;
      const Outcome got = run_encode(make_input(g.kind, g.size, g.seed));
      EXPECT_EQ(got, g.expected) << "chunk " << s.chunk << (s.threads ? " on threads: " : " here: ")
                                 << describe(g.kind, g.size, g.seed, got);
    }
  }
  // Random bytes that recur 8191 positions later from position 8192 on, so
  // that the match at a chunk's first position lies as far back as a match
  // can, at the very start of the chunk's history.
  Bytes far = random(8192, 77);
  while (far.size() < 60000) far.push_back(far[far.size() - 8191]);
  // The reference result comes from a run without threads, and every split below is compared with
  // it. No recorded row exists for this input.
  set_encode_split(testing_support::test_encoder(), 0, false);
  const Outcome one_pass = run_encode(far);
  // An unpackable member would stop early, and comparing the truncated streams would say nothing
  // about the chunks after that point.
  EXPECT_FALSE(one_pass.unpackable);
  for (const Split& s : kSplits) {
    set_encode_split(testing_support::test_encoder(), s.chunk, s.threads);
    EXPECT_EQ(run_encode(far), one_pass) << "chunk " << s.chunk << (s.threads ? " on threads" : " here");
  }
  set_encode_split(testing_support::test_encoder(), 0, true);
}
