#include "qvss/version/version.h"

#include <gtest/gtest.h>

TEST(Version, BuildTag) {
  EXPECT_STREQ(version::Version, "1.11.2");
  EXPECT_EQ(version::GetBuildTag(), "1.11.2");
  struct Case { const char* v; const char* tag; } ok[] = {
      {"1.11.2", "1.11.2"}, {"1.11.2-a", "1.11.2"}, {"1.11.2-a-b", "1.11.2"}, {"1.11.2-rc1-x-y", "1.11.2"}};
  for (const auto& c : ok) {
    auto t = version::BuildTagOf(c.v);
    ASSERT_TRUE(t.ok()) << c.v;
    EXPECT_EQ(*t, c.tag) << c.v;
  }
  for (const char* bad : {"1.11.2-beta-x-y", "1-2-3-4-5"}) {
    auto t = version::BuildTagOf(bad);
    ASSERT_FALSE(t.ok()) << bad;
    EXPECT_EQ(t.status().message(), std::string("qvss version [") + bad + "] format is invalid");
  }
}
