#include "qvss/utils/util/util.h"

#include <gtest/gtest.h>

#include <set>

using namespace std::chrono_literals;

TEST(ByteFormat, Units) {
  struct Case { uint64_t b; const char* s; } cases[] = {
      {0, "0B"}, {1024, "1024B"}, {1025, "1.00KB"}, {1048576, "1024.00KB"}, {1048577, "1.00MB"},
      {(uint64_t{1} << 30) + 1, "1.00GB"}, {uint64_t{3} << 40, "3.00TB"}, {(uint64_t{1} << 60) * 15, "15.00EB"}};
  for (const auto& c : cases) EXPECT_EQ(util::ByteFormat(c.b).String(), c.s) << c.b;
  EXPECT_DOUBLE_EQ(util::ByteFormat(1536).KBytes(), 1.5);
}

TEST(Strings, DiffAndIntersect) {
  using V = std::vector<std::string>;
  EXPECT_EQ(util::DiffStrings({"a", "b", "c"}, {"b"}), (V{"a", "c"}));
  EXPECT_EQ(util::DiffStrings({"a", "a", "b"}, {"a"}), (V{"a", "a", "b"}));
  EXPECT_EQ(util::IntersectStrings({"a", "b"}, {"b", "b", "x", "a"}), (V{"b", "b", "a"}));
  EXPECT_EQ(util::IntersectStrings({"a", "a"}, {"a"}), V{});
}

TEST(Duration, Grammar) {
  struct Ok { const char* t; std::chrono::nanoseconds d; } ok[] = {
      {"5m", 5min}, {" \t10s ", 10s}, {"100ms", 100ms}, {"2d", 48h}, {"1h", 1h}};
  for (const auto& c : ok) {
    auto d = util::NewDuration(c.t);
    ASSERT_TRUE(d.ValidateAndParse().ok()) << c.t;
    EXPECT_EQ(d.GetDurationTime(), c.d) << c.t;
  }
  for (const char* bad : {"0s", "1h30m", "-5s", "1.5h", "5", "5 m", "", "5M"}) {
    auto d = util::NewDuration(bad);
    qv::Status s = d.ValidateAndParse();
    EXPECT_TRUE(s.Is(util::ErrInvalidDuration)) << bad;
    EXPECT_EQ(s.message(), "Invalid value for duration, valid units d/h/m/s/ms");
    EXPECT_EQ(d.GetDurationTime(), 0ns);
  }
  auto big = util::NewDuration("9999999999s");
  qv::Status s = big.ValidateAndParse();
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.Is(util::ErrInvalidDuration));
  EXPECT_EQ(s.message(), "parsing \"9999999999\": value out of range");
  // The longest duration is just above 106751 days; a product past it is
  // refused rather than wrapped around.
  auto longest = util::NewDuration("106751d");
  ASSERT_TRUE(longest.ValidateAndParse().ok());
  EXPECT_EQ(longest.GetDurationTime(), std::chrono::hours(24) * 106751);
  for (const char* over : {"106752d", "213504d", "2562048h", "153722868m"}) {
    auto d = util::NewDuration(over);
    EXPECT_EQ(d.ValidateAndParse().message(), std::string("parsing \"") + over + "\": duration out of range");
    EXPECT_EQ(d.GetDurationTime(), 0ns) << over;
  }
}

TEST(Util, RandomStringAndComments) {
  std::string r = util::RandomString(40);
  ASSERT_EQ(r.size(), 40u);
  for (char c : r) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  EXPECT_NE(util::RandomString(40), r);

  EXPECT_FALSE(util::IsYamlComment("   "));
  EXPECT_TRUE(util::IsYamlComment("   # word"));
  EXPECT_FALSE(util::IsYamlComment("a # b"));
  EXPECT_TRUE(util::IsYamlComment("\xe3\x80\x80#x"));  // ideographic space
  EXPECT_EQ(util::FindFirstNotSpaceIndex(" \t x"), 3);
  EXPECT_EQ(util::FindFirstNotSpaceIndex(""), -1);
}

TEST(Util, MaskSensitiveFields) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"    PASSWORD: secret1", "    PASSWORD: ******"},
      {"      sasl.password: \"p@ss\"", "      sasl.password: ******"},
      {"  passwords: x", "  passwords: x"},
      {"  \"password\" : \"x\"", "  \"password: ******"},
      {"  secret_access_key: k", "  secret_access_key: k"},
      {"  access_token:abc", "  access_token: ******"},
      {"  Secret: a\n  user: b\n  token: c", "  Secret: ******\n  user: b\n  token: ******"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::MaskSensitiveFields(c.in), c.out) << c.in;
}

TEST(Util, MaskJobTextDropsWhatAValueSpans) {
  struct Case { const char* name; const char* in; const char* out; } cases[] = {
      {"literal block", "PASSWORD: |\n  s1\n\n  s2\nUSER: u", "PASSWORD: ******\nUSER: u"},
      {"folded block in a sequence", "- secret: >-\n    s1\n  user: u\n- x: 1", "- secret: ******\n  user: u\n- x: 1"},
      {"plain continued", "  password: s1\n    s2\n  host: h", "  password: ******\n  host: h"},
      {"value on the next line", "a:\n  token:\n    s1\n  b: 2", "a:\n  token: ******\n  b: 2"},
      {"double quotes open", "PASSWORD: \"s1\n s\\\"2\nx\"\nUSER: u", "PASSWORD: ******\nUSER: u"},
      {"single quotes open", "PASSWORD: 's1\n s''2'\nUSER: u", "PASSWORD: ******\nUSER: u"},
      {"closed quotes", "PASSWORD: \"s1\"\nUSER: u", "PASSWORD: ******\nUSER: u"},
      {"already masked", "PASSWORD: ******\n  s2\nUSER: u", "PASSWORD: ******\nUSER: u"},
      {"address", "SERVER: amqp://bob:pw@h:5672", "SERVER: amqp://bob:******@h:5672"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::MaskJobText(c.in), c.out) << c.name;
  EXPECT_EQ(util::MaskJobText("password: |\n  s1\nuser: u", "\"\""), "password: \"\"\nuser: u");
}

TEST(Util, RangeAndWrap) {
  EXPECT_TRUE(*util::IsWithinRangeInt64(5, 1, 10));
  EXPECT_FALSE(*util::IsWithinRangeInt64(0, 1, 10));
  auto r = util::IsWithinRangeInt64(5, 10, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "within range error, begin > end");

  qv::Status root = qv::NewError("root");
  qv::Status w = util::ErrWrapf(util::ErrWrap(root, "inner"), "outer %d", 3);
  EXPECT_EQ(w.message(), "outer 3: inner: root");
  EXPECT_TRUE(w.Is(root));
  EXPECT_TRUE(util::ErrWrap(qv::Status(), "x").ok());
}
