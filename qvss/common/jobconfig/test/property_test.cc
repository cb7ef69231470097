// Property substitution and the requests built from its result.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "qvss/common/jobconfig/parse/property.h"

namespace qvss::parse {
namespace {

std::string WriteJob(const std::string& name, const std::string& text) {
  // The process id keeps parallel runs apart; within one process the same name overwrites the
  // earlier file.
  std::string path = testing::TempDir() + "/qvjob_" + std::to_string(getpid()) + "_" + name;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path is used. Binary mode keeps \r\n as given.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Whole-line comments are copied without substitution, so a property found only there counts as
// missing from the file, while a # after a value does not hide {{topic}}. An unset name with a
// hyphen stays as text, yet an unset {{topic}} fails. A given property that the file does not use
// is an error too.
TEST(Property, Substitution) {
  struct Case {
    const char* name;
    std::string text;
    PropertyTable props;
    std::string want;  // result, or the error after the wrapping text
    bool ok;
  } cases[] = {
      {"crlf and empty table", "A: 1\r\nB: 2\r\n", {}, "A: 1\nB: 2\n", true},
      {"last line without break", "A: {{x}}", {{"x", "1"}}, "A: 1\n", true},
      {"twice on a line", "A: {{x}}-{{x}}\n", {{"x", "v"}}, "A: v-v\n", true},
      {"comment kept", "# {{y}} stays\nA: {{x}}\n", {{"x", "1"}}, "# {{y}} stays\nA: 1\n", true},
      {"hyphen left alone", "A: {{my-name}}\n", {}, "A: {{my-name}}\n", true},
      {"hyphen replaced", "A: {{my-name}}\n", {{"my-name", "n"}}, "A: n\n", true},
      {"leftover", "TOPIC: {{topic}}\n", {}, "property {{topic}} is not set", false},
      {"leftover after a value", "A: 1 # {{topic}}\n", {}, "property {{topic}} is not set", false},
      {"only in a comment", "  # {{x}}\nA: 1\n", {{"x", "1"}}, "can not find property {{x}} in config file", false},
      {"unused", "A: 1\n", {{"unused", "1"}}, "can not find property {{unused}} in config file", false},
  };
  for (const auto& c : cases) {
    // The cases share one job.yaml, so each must be processed before the next one is written.
    std::string path = WriteJob("job.yaml", c.text);
    auto out = ProcessPropertyAndGetContent(path, &c.props);
    if (c.ok) {
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.status().message();
      EXPECT_EQ(*out, c.want) << c.name;
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.status().message(), "parse config file failed: " + path + ": " + c.want) << c.name;
    }
  }
}

TEST(Property, NoTableReturnsTheFileUnchanged) {
  std::string text = "A: {{x}}\r\nB: 2";
  std::string path = WriteJob("raw.yaml", text);
  // A null table differs from an empty one: the bytes come back as they are, with {{x}}, the \r\n
  // and the missing last break, where an empty table would normalize line ends and refuse the
  // leftover.
  auto out = ProcessPropertyAndGetContent(path, nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, text);
}

TEST(Property, ReadAndLineErrors) {
  std::string missing = testing::TempDir() + "/qvjob_" + std::to_string(getpid()) + "_missing.yaml";
  PropertyTable none;
  auto out = ProcessPropertyAndGetContent(missing, &none);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status().message(),
            "parse config file failed: " + missing + ": open " + missing + ": No such file or directory");
  // The limit does not count the line break: 65536 characters fail here, and 65535 pass below.
  std::string path = WriteJob("long.yaml", "A: 1\n" + std::string(65536, 'x') + "\n");
  out = ProcessPropertyAndGetContent(path, &none);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status().message(), "parse config file failed: " + path +
                                        ": line 2: token too long (lines must be shorter than 65536 bytes)");
  path = WriteJob("almost.yaml", std::string(65535, 'x'));
  EXPECT_TRUE(ProcessPropertyAndGetContent(path, &none).ok());
}

TEST(Property, Requests) {
  std::string path = WriteJob("req.yaml", "TOPIC: {{t}}\n");
  PropertyTable props{{"t", "k"}};
  auto submit = OmniParseToSubmitRequest(path, &props);
  ASSERT_TRUE(submit.ok());
  EXPECT_EQ(submit->yaml_content(), "TOPIC: k\n");
  EXPECT_EQ(submit->job_name(), "");
  auto dry = OmniParseToDryRunRequest(path, &props);
  ASSERT_TRUE(dry.ok());
  EXPECT_EQ(dry->yaml_content(), "TOPIC: k\n");
  EXPECT_FALSE(dry->include_error_process());
  PropertyTable none;
  auto bad = OmniParseToDryRunRequest(path, &none);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            "OmniParseToDryRunRequest failed: parse config file failed: " + path + ": property {{t}} is not set");
  // rfind from position 0 can match only at the start, so this tests the prefix alone.
  EXPECT_EQ(OmniParseToSubmitRequest(path, &none).status().message().rfind("OmniParseToSubmitRequest failed: ", 0), 0u);
}

}  // namespace
}  // namespace qvss::parse
