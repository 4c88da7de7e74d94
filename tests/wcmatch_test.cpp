// The wildcard matcher.
#include "files/wcmatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct Case {
  std::string pattern;
  std::string name;
  int expected;
};

TEST(Wcmatch, MatchesTheTableOfCases) {
  const std::string q80(80, '?'), q81(81, '?'), n80(80, 'N'), n79(79, 'N');
  const Case cases[] = {
      // "*.*" needs a dot
      {"*.*", "MAKEFILE", 0},
      {"*.*", "A.B", 1},
      {"*.*", "ABC.", 1},
      {"*.*", ".", 1},
      // runs of "*"
      {"*", "", 1},
      {"*", "ANYTHING.AT.ALL", 1},
      {"**", "", 0},
      {"A*", "A", 1},
      {"A**", "A", 0},
      {"A**", "AB", 1},
      {"***", "A", 1},
      // "?" takes exactly one character, never the end
      {"A?", "A", 0},
      {"A?", "AB", 1},
      {"A?", "ABC", 0},
      {"?", "", 0},
      {"??", "AB", 1},
      // the empty pattern
      {"", "", 1},
      {"", "A", 0},
      // fixed parts
      {"*.C", "X.C", 1},
      {"*.C", "X.CC", 0},
      {"*.C", ".C", 1},  // a "*" may take nothing
      {"*.?", "A.", 0},
      {"*.?", "A.B", 1},
      {"*A*B", "XAYBB", 1},
      {"*A*B", "XAYBC", 0},
      {"A*B*C", "ABC", 1},
      {"A*B*C", "ACB", 0},
      {"A*B*C", "AXBXC", 1},
      {"ABC", "ABC", 1},
      {"ABC", "ABCD", 0},
      {"ABCD", "ABC", 0},
      {"X*", "Y", 0},
      // case is compared exactly; callers upper-case first
      {"A.C", "a.c", 0},
      // quotes make text literal
      {"'*'.C", "*.C", 1},
      {"'*'.C", "A.C", 0},
      {"\"A?\"B", "A?B", 1},
      {"\"A?\"B", "AXB", 0},
      {"'A\"B'", "A\"B", 1},  // the other quote inside a quoted stretch
      {"''", "", 1},
      {"''", "A", 0},
      {"A''B", "AB", 1},
      {"'ABC", "ABC", -1},  // unclosed
      {"'ABC", "", -1},
      {"\"", "X", -1},
      // the length limit
      {q80, n80, 1},
      {q80, n79, 0},
      {q81, n80, -1},
      {"'" + q80 + "'", q80, 1},
      {"'" + q81 + "'", q81, -1},
      {std::string(79, 'N') + "'NN'", std::string(81, 'N'), -1},
      // bytes 1 and 2 act as "?" and "*", quoted or not
      {"A\x01", "AB", 1},
      {"\x02.C", "X.C", 1},
      {"'\x02'.C", "X.C", 1},
      {"'\x01'", "Z", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("pattern \"" + c.pattern + "\", name \"" + c.name + "\"");
    EXPECT_EQ(wcmatch(c.pattern.c_str(), c.name.c_str()), c.expected);
  }
}

TEST(Wcmatch, MoreWildcardsThanRecordsChangeNothing) {
  // A successful match records one entry per "?" and per "*" that is not
  // final; the table holds 50.  Past that nothing may be written, and the
  // answer must stay as it is.
  struct Long {
    std::string pattern, name;
    int expected;
  } cases[] = {
      {std::string(70, '?') + "*X", std::string(75, 'A') + "X", 1},
      {std::string(70, '?') + "*X", std::string(75, 'A') + "Y", 0},
      {[] {
         std::string p;
         for (int i = 0; i < 40; i++) p += "*A";
         return p;
       }(),
       std::string(40, 'A'), 1},
      {[] {
         std::string p;
         for (int i = 0; i < 30; i++) p += "?*";
         return p + "Z";
       }(),
       std::string(60, 'B') + "Z", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(wcmatch(c.pattern.c_str(), c.name.c_str()), c.expected);
  }
}

TEST(Wcmatch, ManyStarsAgainstALongNameEndsWithTheRightAnswer) {
  // Each "*" tries every split of what is left, so without remembering the
  // splits that failed this pattern takes on the order of 200^19 trials.
  std::string pattern;
  for (int i = 0; i < 20; i++) pattern += "*A";
  pattern += "B";
  const std::string name(200, 'A');
  EXPECT_EQ(wcmatch(pattern.c_str(), name.c_str()), 0);
  EXPECT_EQ(wcmatch(pattern.c_str(), (name + "B").c_str()), 1);
}

// The matching rules written plainly: "?" one character, a final "*"
// anything, any other "*" a run after which the rest of the pattern starts
// at a character of the name.
bool slow_match(const char* p, const char* s) {
  if (*p == 0) return *s == 0;
  if (*p == '*') {
    if (p[1] == 0) return true;
    for (const char* t = s; *t; t++)
      if (slow_match(p + 1, t)) return true;
    return false;
  }
  if (*s == 0) return false;
  return (*p == '?' || *p == *s) && slow_match(p + 1, s + 1);
}

TEST(Wcmatch, AgreesWithThePlainRulesOnManyPatterns) {
  static constexpr char PATTERN_CHARS[] = "AB?*";
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 20000; round++) {
    std::string pattern, name;
    for (uint32_t k = next(9); k > 0; k--) pattern += PATTERN_CHARS[next(4)];
    for (uint32_t k = next(9); k > 0; k--) name += static_cast<char>('A' + next(2));
    SCOPED_TRACE("pattern \"" + pattern + "\", name \"" + name + "\"");
    ASSERT_EQ(wcmatch(pattern.c_str(), name.c_str()), slow_match(pattern.c_str(), name.c_str()) ? 1 : 0);
  }
}

}  // namespace
