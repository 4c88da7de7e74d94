// Wildcard matching.
//
// A pattern is first parsed into at most 80 bytes in which byte 1 stands
// for "?" and byte 2 for "*"; quotes (apostrophe or double quote) make the
// text between them literal and vanish from the parsed form.  Matching then
// works "*" by "*": the stretch before the first "*" is a fixed part that
// must match the start of the name byte for byte ("?" taking any one byte
// but the end).  A pattern without "*" has its terminator as part of the
// fixed part, so the name must end where the pattern ends.  After a "*"
// that is not final, the rest of the pattern is tried at each position of
// the remaining name from its last character back to its first, so the
// "*" takes the longest run that lets the rest match; the position just
// past the end is never tried.
//
// Every wildcard that matched leaves a record {type, where, how long} in a
// table of 50, in the order the successful path produced them; a failed
// trial of a "*" takes its records back.  A pattern may hold more wildcards
// than the table has room for: records beyond the 50th are counted but not
// stored, so nothing is written past the table and the answer, which never
// depends on the records, stays the same.
//
// Trying every split of the name for every "*" costs exponential time on a
// pattern such as *A*A*A*A*B against a long name of As.  Whether the rest
// of the pattern from a given "*" matches from a given position of the name
// never changes within one call, so failed trials are remembered in a bit
// table in the call's frame and not tried twice.  A remembered trial has
// failed, and a failed trial leaves no records, so the answer and the
// records come out exactly as without the table.
#include "files/wcmatch.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "files/paths.h"
#include "host/host.h"

namespace {

constexpr int PATTERN_MAX = 80;       // parsed characters
constexpr int MATCH_INFO_MAX = 50;    // records kept
constexpr int MEMO_NAME_MAX = 256;    // name positions whose failures are remembered
constexpr char ONE_CHAR = 1;          // "?"
constexpr char ANY_RUN = 2;           // "*"

struct match_info_str {
  int match_info_type;  // 1 for "?", 2 for "*"
  const char* match_info_ptr;
  int match_info_len;
};

// Everything one call of wcmatch works on; lives in its frame.
struct Match {
  char ppattern[PATTERN_MAX + 1];
  match_info_str match_info[MATCH_INFO_MAX];
  int match_cnt = 0;
  const char* name_start = nullptr;
  uint8_t failed[PATTERN_MAX + 1][MEMO_NAME_MAX / 8] = {};  // [pattern offset][name offset]
};

void add_record(Match& m, int type, const char* where, int len) {
  if (m.match_cnt < MATCH_INFO_MAX) m.match_info[m.match_cnt] = {type, where, len};
  m.match_cnt++;
}

int parse_pattern(char* ppattern, const char* pattern) {
  int count = 0;
  while (*pattern && count < PATTERN_MAX) {
    const char c = *pattern;
    if (c == '\'' || c == '"') {
      pattern++;
      while (*pattern != c) {
        if (count == PATTERN_MAX || *pattern == 0) return -1;
        ppattern[count++] = *pattern++;
      }
      pattern++;
    } else {
      ppattern[count++] = c == '?' ? ONE_CHAR : c == '*' ? ANY_RUN : c;
      pattern++;
    }
  }
  ppattern[count] = 0;
  return *pattern ? -1 : 0;
}

int find_star(const char* pattern) {
  for (int i = 0; pattern[i]; i++)
    if (pattern[i] == ANY_RUN) return i;
  return -1;
}

int fixed_match(const char* pattern, const char* string, unsigned len, Match& m) {
  for (unsigned i = 0; i < len; i++) {
    const bool any = pattern[i] == ONE_CHAR && string[i] != 0;
    if (pattern[i] != string[i] && !any) return 0;
    if (pattern[i] == ONE_CHAR) add_record(m, ONE_CHAR, string + i, 1);
  }
  return 1;
}

// The memo bit of a trial of `pattern` at `string`, or null beyond the
// positions remembered.
uint8_t* failure_bit(Match& m, const char* pattern, const char* string, uint8_t* mask) {
  const long p = pattern - m.ppattern, s = string - m.name_start;
  if (p < 0 || p > PATTERN_MAX || s < 0 || s >= MEMO_NAME_MAX) return nullptr;
  *mask = static_cast<uint8_t>(1u << (s % 8));
  return &m.failed[p][s / 8];
}

int wildcards(const char* pattern, const char* string, Match& m) {
  const int star = find_star(pattern);
  const unsigned fixed_len = star < 0 ? static_cast<unsigned>(std::strlen(pattern)) + 1 : static_cast<unsigned>(star);
  if (fixed_len > 0) {
    if (std::strlen(string) + 1 < fixed_len) return 0;
    if (!fixed_match(pattern, string, fixed_len, m)) return 0;
  }
  if (star < 0) return 1;
  const char* rest_pattern = pattern + star + 1;
  const char* rest = string + star;
  if (*rest_pattern == 0) return 1;  // a final "*" takes whatever is left
  for (long i = static_cast<long>(std::strlen(rest)) - 1; i >= 0; i--) {
    uint8_t mask = 0;
    uint8_t* memo = failure_bit(m, rest_pattern, rest + i, &mask);
    if (memo && (*memo & mask)) continue;
    const int saved = m.match_cnt;
    if (wildcards(rest_pattern, rest + i, m)) {
      add_record(m, ANY_RUN, rest, static_cast<int>(i));
      return 1;
    }
    m.match_cnt = saved;
    if (memo) *memo |= mask;
  }
  return 0;
}

}  // namespace

int wcmatch(const char* pattern, const char* string) {
  Match m;
  if (parse_pattern(m.ppattern, pattern) != 0) return -1;
  m.name_start = string;
  return wildcards(m.ppattern, string, m);
}

bool a_path_search(int argc, char** argv, char* name) {
  if (argc == 3) return true;
  strupr(name);
  for (int i = 3; i < argc; i++) {
    char search_path[NAME_BUFFER_SIZE];
    std::snprintf(search_path, sizeof search_path, "%s", argv[i]);
    strupr(search_path);
    if (wcmatch(search_path, name) == 1) return true;
  }
  return false;
}
