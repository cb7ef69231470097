/*
 * Checks the small vocabulary of jobs: the texts of statuses, types and errors, log level
 * checking, the daemon switch, the YAML form of a description and the time stamp of a status. The
 * expected texts are spelled out in full, so changing any of them in the code fails a test here.
 */
#include "qvss/job.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include "qv/sprintf.h"

TEST(JobVocabulary, Texts) {
  EXPECT_EQ(qvss::String(qvss::JobStatus::Running), "JobStatusRunning");
  EXPECT_EQ(qvss::String(qvss::JobStatus::Pending), "JobStatusPending");
  // Values without a name print as the type name with the number in parentheses, negative ones
  // included.
  EXPECT_EQ(qvss::String(static_cast<qvss::JobStatus>(8)), "JobStatus(8)");
  EXPECT_EQ(qvss::String(static_cast<qvss::JobStatus>(-1)), "JobStatus(-1)");
  EXPECT_EQ(qvss::String(qvss::JobType::S3Source), "S3-source");
  EXPECT_EQ(qvss::String(static_cast<qvss::JobType>(6)), "JobType(6)");
  EXPECT_EQ(qvss::String(static_cast<qvss::JobType>(-1)), "JobType(-1)");
  EXPECT_EQ(qv::Sprintf("%v/%v", qvss::JobStatus::Error, qvss::JobType::FileTarget), "JobStatusError/file-target");
}

TEST(JobVocabulary, CheckLogLevel) {
  auto l = qvss::CheckLogLevel("INFO");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(*l, "info");
  EXPECT_EQ(*qvss::CheckLogLevel("Warning"), "warning");
  // The input is matched regardless of case and returned in lower case, yet "trace" is refused
  // although the logger has such a level.
  auto bad = qvss::CheckLogLevel("trace");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().Is(qvss::ErrInvalidLogLevel));
  EXPECT_EQ(bad.status().message(), "valid log level should be one of [panic fatal error warn warning info debug]");
}

TEST(JobVocabulary, ErrorTexts) {
  EXPECT_EQ(qvss::ErrStoppedByUser.message(), "job is stopped by user");
  EXPECT_EQ(qvss::ErrUnknownJobType.message(), "unknown job type");
  EXPECT_EQ(qvss::ErrorUnknownJobCollectType.message(), "unknown job collect type");
}

TEST(JobVocabulary, RunAsDaemon) {
  setenv("QVSS_DAEMON", "true", 1);
  EXPECT_TRUE(qvss::RunAsDaemon());
  // The comparison is case-sensitive: only the lower-case "true" counts here.
  setenv("QVSS_DAEMON", "TRUE", 1);
  EXPECT_FALSE(qvss::RunAsDaemon());
  unsetenv("QVSS_DAEMON");
  EXPECT_FALSE(qvss::RunAsDaemon());
}

TEST(Description, YamlHasFourKeysInOrder) {
  // These results hold what plain YAML scalars handle badly: line feeds, leading blanks, and text
  // that looks like a mapping or a list.
  for (std::string result : {std::string("one line"), std::string("INSERT INTO t\nSELECT 1;\n  indented\n"),
                             std::string("  leading blank\nsecond"), std::string("key: value\n- item")}) {
    qvss::Description d{"abc", "orders", "FileJob", result};
    auto y = d.Yaml();
    ASSERT_TRUE(y.ok()) << y.status().message();
    // rfind with position 0 can match only at the start, so this is a prefix check that also fixes
    // the key order.
    EXPECT_EQ(y->rfind("jobid: abc\njobname: orders\njobtype: FileJob\nresult: ", 0), 0u) << *y;
    YAML::Node n = YAML::Load(*y);
    ASSERT_TRUE(n.IsMap());
    EXPECT_EQ(n.size(), 4u);
    EXPECT_EQ(n["result"].as<std::string>(), result);
  }
}

TEST(StatusDesc, SetStamps) {
  qvss::StatusDesc sd;
  auto before = std::chrono::system_clock::now();
  sd.Set(qvss::JobStatus::Error, "boom");
  EXPECT_EQ(sd.Status, qvss::JobStatus::Error);
  EXPECT_EQ(sd.Msg, "boom");
  // Not strictly greater, as both clock readings may be equal.
  EXPECT_GE(sd.UpdatedAt, before);
}
