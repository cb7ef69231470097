// Limits the readers of outside input keep whatever the input: YAML that
// expands through nested aliases or nests without end is refused at loading,
// before any reader walks it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <string>

#include "qv/yaml.h"
#include "qvpkg/src/package/spec.h"
#include "qvss/common/jobconfig/job_config.h"
#include "qvss/common/jobconfig/parse/convert.h"
#include "qvss/common/jobconfig/parse/v3.h"

namespace {

// Nine levels of nine-fold aliases under `key`: under 1 KiB of text, 9^9
// (about 387 million) scalars when expanded.
std::string Laughs(const std::string& head, const std::string& key) {
  std::string t = head + "x0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 9; ++i) {
    std::string p = "*l" + std::to_string(i - 1);
    t += "x" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + p;
    for (int j = 1; j < 9; ++j) t += ", " + p;
    t += "]\n";
  }
  return t + key + ": *l8\n";
}

std::string Message(const qv::Status& s) { return s.message(); }

TEST(YamlLimits, NestedAliasesAreRefusedByEveryYamlReader) {
  struct Case {
    const char* reader;
    std::string text;
    std::function<qv::Status(const std::string&)> read;
  };
  const Case cases[] = {
      {"upper-case detection", Laughs("", "KAFKA"),
       [](const std::string& t) { return qvss::jobconfig::ParseConfigContent(t).status(); }},
      {"upper-case V2 file", Laughs("VERSION: v2\n", "FILE"),
       [](const std::string& t) { return qvss::jobconfig::ParseConfigContent(t).status(); }},
      {"dialect detection", Laughs("version: v3\n", "targets"),
       [](const std::string& t) { return qvss::parse::OmniParseToJobConfig(t).status(); }},
      {"V3 model", Laughs("version: v3\n", "sources"),
       [](const std::string& t) { return qvss::parse::parseContentByV3(t).status(); }},
      {"V3 checked", Laughs("version: v3\n", "sources"),
       [](const std::string& t) { return qvss::parse::OmniParseToV3(t).status(); }},
      {"conversion", Laughs("", "KAFKA"),
       [](const std::string& t) { return qvss::parse::ConfigConvert(t).status(); }},
      {"package spec", Laughs("Pkgname: p\nVersion: '1'\n", "Description"),
       [](const std::string& t) { return qvpkg::package::PackageSpec::from_str(t).status(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader);
    ASSERT_LT(c.text.size(), 1024u);
    qv::Status st = c.read(c.text);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(Message(st), testing::HasSubstr("the document expands to more than"));
    EXPECT_THAT(Message(st), testing::HasSubstr("(nested aliases)"));
  }
  // Refused before anything expanded: the process never grew large.
  rusage ru{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &ru), 0);
  EXPECT_LT(ru.ru_maxrss, 512L * 1024) << "peak RSS in KiB";
}

TEST(YamlLimits, LoadBoundsDepthAndExpansionButKeepsOrdinaryDocuments) {
  auto refusal = [](const std::string& text) -> std::string {
    try {
      qv::LoadYaml(text);
      return "";
    } catch (const YAML::Exception& e) {
      return e.what();
    }
  };
  const std::string deep = std::string(qv::kYamlMaxDepth + 1, '[') + std::string(qv::kYamlMaxDepth + 1, ']');
  EXPECT_THAT(refusal(deep), testing::HasSubstr("the document nests deeper than 256 levels"));
  EXPECT_EQ(refusal(std::string(qv::kYamlMaxDepth, '[') + std::string(qv::kYamlMaxDepth, ']')), "");

  // Aliases used as job files use them (a block reused a few times), and a
  // long alias-free list far above the allowance, still load.
  EXPECT_EQ(refusal("base: &b {HOST: h, PORT: 5432}\nA: *b\nB: *b\nC: [*b, *b, *b]\n"), "");
  std::string list;
  for (size_t i = 0; i < 2 * qv::kYamlNodeAllowance; ++i) list += "- x\n";
  EXPECT_EQ(refusal(list), "");
  YAML::Node n = qv::LoadYaml(list);
  EXPECT_EQ(n.size(), 2 * qv::kYamlNodeAllowance);
}

}  // namespace
