// base64 of the Avro readers' bytes values: padding and lengths.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include "../src/base64.h"
}

namespace {

TEST(Base64, EncodesWithPaddingAndCountsAhead) {
  // The explicit length 4 keeps the leading zero byte, which would otherwise end the literal.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"M", "TQ=="},
      {"Ma", "TWE="},
      {"Man", "TWFu"},
      {std::string("\0\xff\xfe\x01", 4), "AP/+AQ=="},
      {"any carnal pleasure.", "YW55IGNhcm5hbCBwbGVhc3VyZS4="},
  };
  for (const auto& c : cases) {
    // Sized only by the predicted length, so the check of n proves the prediction exact: "Ma" must
    // give 4 for "TWE=". Unwritten places would still show '?'.
    std::string out(base64_enc_len(static_cast<int>(c.in.size())), '?');
    int n = base64_encode(reinterpret_cast<const unsigned char*>(c.in.data()), static_cast<int>(c.in.size()),
                          out.data());
    EXPECT_EQ(n, static_cast<int>(out.size())) << c.out;
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
