/*
 * Builds a copy of a name from left to right, with control_at deciding at each position whether
 * one byte is copied or a sequence replaced.
 */
#include "host/printable.h"

#include <cstring>

namespace {

// The length of the sequence at `p` (with `left` bytes left) that would
// drive a terminal, or 0.
size_t control_at(const unsigned char* p, size_t left) {
  // Reads p[0] unchecked, so `left` must be at least 1; the loop's i < length ensures it.
  if (p[0] < 0x20 || p[0] == 0x7F) return 1;
  if (left >= 2 && p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) return 2;
  if (left >= 3 && p[0] == 0xE2 && p[1] == 0x80 && p[2] >= 0xAA && p[2] <= 0xAE) return 3;
  if (left >= 3 && p[0] == 0xE2 && p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9) return 3;
  return 0;
}

}  // namespace

std::string printable(const char* name, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  std::string s;
  s.reserve(length);
  for (size_t i = 0; i < length;) {
    if (const size_t n = control_at(p + i, length - i)) {
      s.push_back('?');
      // Skips the whole sequence, so C2 9B yields one "?", not two.
      i += n;
    } else {
      s.push_back(static_cast<char>(p[i++]));
    }
  }
  return s;
}

std::string printable(const char* name) { return printable(name, std::strlen(name)); }

// strnlen reads at most `most` bytes, so a longer name is cut there.
std::string printable_start(const char* name, size_t most) { return printable(name, ::strnlen(name, most)); }
