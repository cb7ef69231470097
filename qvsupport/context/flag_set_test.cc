#include "qvsupport/context/flag_set.h"

#include <gtest/gtest.h>

namespace context {
namespace {

struct ParseCase {
  std::vector<std::string> args;
  bool ok;
  std::string error;       // exact complaint when !ok
  bool b = false;
  std::string s;
  int64_t i = 0;
  std::vector<std::string> rest;
};

TEST(FlagSetTest, ParsesTheSingleDashStyle) {
  const std::vector<ParseCase> cases = {
      {{}, true, "", false, "def", 5, {}},
      {{"-b", "-s", "x", "-n", "7"}, true, "", true, "x", 7, {}},
      {{"-s=a=b", "-n=0x10", "--b"}, true, "", true, "a=b", 16, {}},
      {{"-b=false", "-s", "-n"}, true, "", false, "-n", 5, {}},
      {{"-b", "tail", "-s", "y"}, true, "", true, "def", 5, {"tail", "-s", "y"}},
      {{"-b", "--", "-s"}, true, "", true, "def", 5, {"-s"}},
      {{"-bogus"}, false, "flag provided but not defined: -bogus", false, "", 0, {}},
      {{"-s"}, false, "flag needs an argument: -s", false, "", 0, {}},
      {{"-n", "12abc"}, false, "invalid value \"12abc\" for flag -n: parse error", false, "", 0, {}},
      {{"-n", ""}, false, "invalid value \"\" for flag -n: parse error", false, "", 0, {}},
      {{"-b=maybe"}, false, "invalid boolean value \"maybe\" for -b: parse error", false, "", 0, {}},
      {{"---x"}, false, "bad flag syntax: ---x", false, "", 0, {}},
  };
  for (const auto& c : cases) {
    FlagSet f("context");
    bool* b = f.Bool("b", false, "a bool");
    std::string* s = f.String("s", "def", "a text");
    int64_t* i = f.Int("n", 5, "a number");
    int usage_calls = 0;
    f.SetUsage([&] { ++usage_calls; });
    qv::Status st = f.Parse(c.args);
    std::string where = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_EQ(st.ok(), c.ok) << where << ": " << st.message();
    if (!c.ok) {
      EXPECT_EQ(st.message(), c.error);
      EXPECT_EQ(usage_calls, 1) << "the usage routine runs when the command line is rejected";
      continue;
    }
    EXPECT_EQ(*b, c.b) << where;
    EXPECT_EQ(*s, c.s) << where;
    EXPECT_EQ(*i, c.i) << where;
    EXPECT_EQ(f.Args(), c.rest) << where;
    EXPECT_EQ(usage_calls, 0);
  }
}

TEST(FlagSetTest, ValuesByNameAndRegistrationOnce) {
  FlagSet f("context");
  bool* first = f.Bool("all", false, "");
  bool* again = f.Bool("all", true, "ignored");
  EXPECT_EQ(first, again);
  ASSERT_TRUE(f.Parse({"-all"}).ok());
  EXPECT_TRUE(f.GetBool("all"));
  EXPECT_TRUE(f.IsSet("all"));
  EXPECT_FALSE(f.GetBool("never"));
  EXPECT_EQ(f.GetString("never"), "");
}

}  // namespace
}  // namespace context
