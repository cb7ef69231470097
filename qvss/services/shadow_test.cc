#include "qvss/services/shadow.h"

#include <gtest/gtest.h>

#include "qvss/common/config.h"

namespace {
qv::Context bg = qv::Context::Background();
services::Intelligencer intel;

std::string Enc(const std::string& key, const std::string& pw) {
  auto r = intel.Encrypt(bg, qvss::NewKeyText(key, pw));
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : "";
}
}  // namespace

TEST(Shadow, RoundTripAndLengths) {
  for (std::string pw : {std::string(""), std::string("p"), std::string(15, 'x'), std::string(16, 'y'),
                         std::string("p\xc3\xa4ss\x00w\xff", 8), std::string(100, 'z')}) {
    std::string s = Enc("k1", pw);
    EXPECT_EQ(s.size(), pw.size() < 16 ? 26u : pw.size() < 32 ? 52u : (16 * (pw.size() / 16 + 1) * 8 + 4) / 5);
    for (char c : s) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << s;
    auto back = intel.Decrypt(bg, qvss::NewKeyText("k1", s));
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(*back, pw);
  }
  EXPECT_EQ(Enc("k1", "same"), Enc("k1", "same"));
  EXPECT_NE(Enc("k1", "same"), Enc("k2", "same"));
}

TEST(Shadow, Failures) {
  std::string s = Enc("k1", "secret-pw");
  for (std::string bad : {s + "=", std::string("abc") + s.substr(3), std::string("")}) {
    auto r = intel.Decrypt(bg, qvss::NewKeyText("k1", bad));
    EXPECT_FALSE(r.ok()) << bad;
  }
  // 32 symbols decode to 20 bytes: not a multiple of 16.
  auto twenty = intel.Decrypt(bg, qvss::NewKeyText("k1", services::Base32Encode(std::string(20, 'a'))));
  EXPECT_FALSE(twenty.ok());
  // Line ends inside the text are skipped.
  EXPECT_EQ(*intel.Decrypt(bg, qvss::NewKeyText("k1", s.substr(0, 10) + "\r\n" + s.substr(10))), "secret-pw");
  // No key: both operations fail, and no error text carries the password.
  auto e = intel.Encrypt(bg, qvss::NewKeyText("", "secret-pw"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.status().message().find("secret-pw"), std::string::npos);
  EXPECT_FALSE(intel.Decrypt(bg, qvss::NewKeyText("", s)).ok());
}

TEST(Shadow, DefaultPhraseStaysReadableOnceConfigured) {
  // Shadowed while only a default phrase was configured...
  common::Config before = common::NewDefaultConfig();
  before.shadow = common::Shadow{"", "an earlier default phrase"};
  std::string s = Enc(before.GetShadowKey(), "pw-under-default");
  // ...and read back by a server that configures that phrase next to its own key-less section.
  common::Config after = common::NewDefaultConfig();
  ASSERT_TRUE(common::ParseConfigJson(R"({"shadow": {"DefaultKey": "an earlier default phrase"}})", &after).ok());
  EXPECT_EQ(*intel.Decrypt(bg, qvss::NewKeyText(after.GetShadowKey(), s)), "pw-under-default");
  // A configured Key takes precedence over the phrase.
  after.shadow->Key = "new key";
  EXPECT_NE(intel.Decrypt(bg, qvss::NewKeyText(after.GetShadowKey(), s)).value_or(""), "pw-under-default");
  EXPECT_EQ(common::Config().GetShadowKey(), "");
}

TEST(Base32, KnownVectors) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) {
    EXPECT_EQ(services::Base32Encode(c.in), c.out);
    EXPECT_EQ(*services::Base32Decode(c.out), c.in);
  }
  EXPECT_FALSE(services::Base32Decode("MZXW6YTBO").ok());  // 9 symbols
  EXPECT_FALSE(services::Base32Decode("mzxw6").ok());
}
