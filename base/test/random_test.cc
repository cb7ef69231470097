/*
 * Checks the length, alphabet and uniqueness of random hex strings, and the results of the
 * constant-time comparison.
 */
#include "qv/random.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Random, HexOfTheBytesAskedForNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    auto h = qv::RandomHex(16);
    ASSERT_TRUE(h.ok()) << h.status().message();
    // Each byte gives two hex digits, so 16 bytes make 32.
    ASSERT_EQ(h->size(), 32u);
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos) << *h;
    // insert reports false in second when the string was already seen.
    EXPECT_TRUE(seen.insert(*h).second) << *h;
  }
  EXPECT_EQ(*qv::RandomHex(0), "");
}

TEST(Random, EqualInConstantTime) {
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {{"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "a", false}};
  for (const auto& c : cases) EXPECT_EQ(qv::EqualInConstantTime(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
