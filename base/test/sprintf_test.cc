/*
 * Checks the formatter against a table of calls and their exact expected text, including a
 * user-defined type and misuse of the verbs.
 */
#include "qv/sprintf.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct Point {
  int x, y;
};
// Gives Point its text for %v, with plus set for %+v. A template in the header can find it only
// through the argument's namespace, so it must be declared beside Point.
std::string QvFormat(const Point& p, bool plus) {
  return plus ? Sprintf("{X:%d Y:%d}", p.x, p.y) : Sprintf("{%d %d}", p.x, p.y);
}

TEST(SprintfTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list{"a", "b"};
  Point pt{1, 2};
  // Mismatched arguments yield marker text in the result, not a failure. 1.005 prints as 1.00
  // because the nearest double lies slightly below it.
  const Case cases[] = {
      {Sprintf("%s=%d", "n", 42), "n=42"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%q", "a\"b\n\x01"), "\"a\\\"b\\n\\x01\""},
      {Sprintf("%q", "h\xc3\xa9"), "\"h\xc3\xa9\""},
      {Sprintf("%q", std::string("\xff", 1)), "\"\\xff\""},
      {Sprintf("%v %+v", pt, pt), "{1 2} {X:1 Y:2}"},
      {Sprintf("%v", NewError("boom")), "boom"},
      {Sprintf("%v", Status::OK()), "<nil>"},
      {Sprintf("%v %v %v", 1.5, 1e6, 123456.0), "1.5 1e+06 123456"},
      {Sprintf("%.2f", 1.005), "1.00"},
      {Sprintf("%.2fKB", 1025.0 / 1024), "1.00KB"},
      {Sprintf("%5d|%-4s|%05d", 42, "ab", -7), "   42|ab  |-0007"},
      {Sprintf("%x %X %o", 255, 255, 8), "ff FF 10"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", "text"), "%!d(string=text)"},
      {Sprintf("%s %s", "one"), "one %!s(MISSING)"},
      {Sprintf("%s", "a", 3), "a%!(EXTRA int=3)"},
      {Sprintf("%v", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%c", 'x'), "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace qv
