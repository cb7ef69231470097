// The job factory: every fixture kind to its job, the unshadowing rules and
// the load estimates (Kafka against a mock cluster).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qvss/common/jobconfig/parse/v3.h"
#include "qvss/server/loader/fileload/file_job.h"
#include "qvss/server/loader/jobs/factory.h"
#include "qvss/server/loader/kafkaload/kafka_job.h"
#include "qvss/server/loader/s3load/s3_job.h"
#include "qvss/server/loader/common/target_job.h"
#include "qvss/services/shadow.h"
#include "qvtestbed/kafka_mock.h"

namespace qvss::jobs {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QV_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

std::string KafkaText(const std::string& brokers = "127.0.0.1:9", const std::string& topic = "t") {
  return Replace(Replace(Fixture("kafka.yaml"), "@BROKERS@", brokers), "@TOPIC@", topic);
}

// Records what it is asked to decrypt; a text "bad" fails.
class RecordingIntelligence : public IntelligenceService {
 public:
  std::vector<std::pair<std::string, std::string>> asked;  // key, text
  qv::Result<std::string> Decrypt(const qv::Context&, const KeyText& kt) override {
    asked.emplace_back(kt.GetKey(), kt.GetText());
    if (kt.GetText() == "bad") return qv::NewError("illegal base32 data");
    return "plain-" + kt.GetText();
  }
  qv::Result<std::string> Encrypt(const qv::Context&, const KeyText& kt) override { return kt.GetText(); }
};

std::shared_ptr<::common::Config> ConfigWithKey(const std::string& key) {
  auto c = std::make_shared<::common::Config>(::common::NewDefaultConfig());
  if (!key.empty()) c->shadow = ::common::Shadow{key, ""};
  return c;
}

TEST(JobFactory, EveryFixtureBecomesItsKind) {
  struct Case {
    const char* file;
    JobType type;
    bool (*is)(Job*);
  } cases[] = {
      {"file.yaml", JobType::FileSource, [](Job* j) { return dynamic_cast<fileload::FileJob*>(j) != nullptr; }},
      {"s3.yaml", JobType::S3Source, [](Job* j) { return dynamic_cast<s3load::S3Job*>(j) != nullptr; }},
      {"unload.yaml", JobType::FileTarget,
       [](Job* j) { return dynamic_cast<common::QorvaneSourceForeignTargetJob*>(j) != nullptr; }},
      {"kafka.yaml", JobType::KafkaSource, [](Job* j) { return dynamic_cast<kafkaload::KafkaJob*>(j) != nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = std::string(c.file) == "kafka.yaml" ? KafkaText() : Fixture(c.file);
    auto job = Create("n1", text, {WithServerConfig(ConfigWithKey(""))});
    ASSERT_TRUE(job.ok()) << job.status().message();
    EXPECT_TRUE(c.is(job->get()));
    JobInfo info = (*job)->GetInfo();
    EXPECT_EQ(info.Type, c.type);
    EXPECT_EQ(info.Name, "n1");
    EXPECT_EQ(info.ID.size(), 32u);
    // The same text gives the same id; an id option wins.
    auto again = Create("", text);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->GetInfo().ID, info.ID);
    EXPECT_EQ((*again)->GetInfo().Name, info.ID);
    auto given = Create("", text, {WithId("other"), WithId("mine")});
    ASSERT_TRUE(given.ok());
    EXPECT_EQ((*given)->GetInfo().ID, "mine");
    // The job keeps the text as submitted.
    EXPECT_EQ(info.Yaml, text);
  }
}

TEST(JobFactory, RabbitMQAndUnknownTextsFail) {
  // Queue and stream jobs are refused until their kinds are built.
  for (const char* f : {"rabbitmq_queue.yaml", "rabbitmq_stream.yaml"}) {
    auto job = Create("", Fixture(f));
    ASSERT_FALSE(job.ok()) << f;
    EXPECT_TRUE(job.status().Is(errBuildJob)) << job.status().message();
    EXPECT_EQ(job.status().message(), "build job instance failed, check the config");
  }
  auto bad = Create("", "DATABASE: db\nVERSION: 2\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message().rfind("OmniParseToJobConfig failed", 0), 0u) << bad.status().message();
}

TEST(JobFactory, S3FormIsNeverUnshadowed) {
  auto intel = std::make_shared<RecordingIntelligence>();
  auto job = Create("", Fixture("s3.yaml"), {WithServerConfig(ConfigWithKey("k")), WithIntelligence(intel)});
  ASSERT_TRUE(job.ok()) << job.status().message();
  EXPECT_NE(dynamic_cast<s3load::S3Job*>(job->get()), nullptr);
  EXPECT_TRUE(intel->asked.empty());
}

TEST(JobFactory, UnshadowTable) {
  const std::string sasl = "  PROPERTIES:\n    group.id: g1\n";
  struct Case {
    const char* name;
    std::string dbPassword;
    std::string saslPassword;  // empty: no entry
    bool withConfig, withIntel;
    std::string key;
    std::vector<std::pair<std::string, std::string>> asked;
    std::string wantDB, wantSasl, wantErr;
  } cases[] = {
      {"plain password untouched", "pw", "", true, true, "k", {}, "pw", "", ""},
      {"shadowed with configured key", "SHADOW:abc", "", true, true, "k", {{"k", "abc"}}, "plain-abc", "", ""},
      {"no shadow section: empty key", "SHADOW:abc", "", true, true, "", {{"", "abc"}}, "plain-abc", "", ""},
      {"six characters are never shadowed", "SHADOW", "", true, true, "k", {}, "SHADOW", "", ""},
      {"empty form", "SHADOW:", "", true, true, "k", {}, "SHADOW:", "",
       "fail to unshadow password: hash string in shadow is empty"},
      {"decryption fails", "SHADOW:bad", "", true, true, "k", {{"k", "bad"}}, "SHADOW:bad", "",
       "fail to unshadow password: illegal base32 data"},
      {"no shadowing service", "SHADOW:abc", "", true, false, "k", {}, "SHADOW:abc", "", ""},
      {"no configuration", "SHADOW:abc", "", false, true, "k", {}, "SHADOW:abc", "", ""},
      {"database first, then sasl", "SHADOW:abc", "SHADOW:xyz", true, true, "k", {{"k", "abc"}, {"k", "xyz"}},
       "plain-abc", "plain-xyz", ""},
      {"sasl not looked at after a database failure", "SHADOW:bad", "SHADOW:xyz", true, true, "k", {{"k", "bad"}},
       "SHADOW:bad", "SHADOW:xyz", "fail to unshadow password: illegal base32 data"},
      {"sasl empty form", "pw", "SHADOW:", true, true, "k", {}, "pw", "SHADOW:",
       "fail to unshadow password: hash string in shadow is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = Replace(KafkaText(), "PASSWORD: pw", "PASSWORD: \"" + c.dbPassword + "\"");
    if (!c.saslPassword.empty()) text = Replace(text, sasl, sasl + "    sasl.password: \"" + c.saslPassword + "\"\n");
    auto intel = std::make_shared<RecordingIntelligence>();
    std::vector<Option> opts;
    if (c.withConfig) opts.push_back(WithServerConfig(ConfigWithKey(c.key)));
    if (c.withIntel) opts.push_back(WithIntelligence(intel));

    // Through Create: the error, and what was asked.
    auto job = Create("", text, opts);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(job.ok()) << job.status().message();
      // The job keeps the submitted text: no decrypted password in it.
      EXPECT_EQ((*job)->GetInfo().Yaml.find("plain-"), std::string::npos);
    } else {
      ASSERT_FALSE(job.ok());
      EXPECT_EQ(job.status().message(), c.wantErr);
    }
    EXPECT_EQ(intel->asked, c.asked);

    // The step itself: what the configuration holds afterwards.
    if (c.withConfig && c.withIntel) {
      auto jc = parse::OmniParseToJobConfig(text);
      ASSERT_TRUE(jc.ok()) << jc.status().message();
      builder b;
      b.serverConfig = ConfigWithKey(c.key);
      b.intelligence = std::make_shared<RecordingIntelligence>();
      (void)UnshadowPasswords(b, **jc);
      EXPECT_EQ((*jc)->ForeignSourceKafka->DBConnection.Password, c.wantDB);
      auto& props = (*jc)->ForeignSourceKafka->Properties;
      if (c.saslPassword.empty()) {
        EXPECT_EQ(props.count("sasl.password"), 0u);
      } else {
        EXPECT_EQ(props["sasl.password"], c.wantSasl);
      }
    }
  }
}

TEST(JobFactory, UnshadowsTheFileJobsPasswordWithTheRealService) {
  services::Intelligencer intel;
  auto cfg = ConfigWithKey("server-key");
  auto shadowed = intel.Encrypt(qv::Context::Background(), KeyText("server-key", "db-secret"));
  ASSERT_TRUE(shadowed.ok());
  const std::string text = Replace(Fixture("file.yaml"), "PASSWORD: pw", "PASSWORD: SHADOW:" + *shadowed);
  auto jc = parse::OmniParseToJobConfig(text);
  ASSERT_TRUE(jc.ok());
  builder b{"", nullptr, cfg, std::make_shared<services::Intelligencer>()};
  ASSERT_TRUE(UnshadowPasswords(b, **jc).ok());
  EXPECT_EQ((*jc)->ForeignSourceFile->DBConnection.Password, "db-secret");
  // A wrong key fails the submission.
  auto job = Create("", text, {WithServerConfig(ConfigWithKey("other")), WithIntelligence(b.intelligence)});
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.status().message().rfind("fail to unshadow password: ", 0), 0u) << job.status().message();
}

TEST(JobFactory, EstimateLoadByKind) {
  for (const char* f : {"file.yaml", "s3.yaml", "unload.yaml"}) {
    auto job = Create("", Fixture(f));
    ASSERT_TRUE(job.ok()) << f;
    auto load = EstimateLoad(*job);
    ASSERT_TRUE(load.ok()) << f;
    EXPECT_EQ(*load, 1) << f;
  }

  const std::string dir = std::string(QV_RUN_DIR) + "/kafka-mock/jobs" + std::to_string(getpid());
  auto mock = qvtestbed::KafkaMock::Start(dir, 1);
  ASSERT_TRUE(mock.ok()) << mock.status().message();
  ASSERT_TRUE(mock->CreateTopic("twelve", 12).ok());
  const std::string plain = KafkaText(mock->bootstrap(), "twelve");
  const std::string transformed =
      Replace(plain, "    VALUE:\n", "    TRANSFORMER:\n      PATH: /nonexistent/tr.so\n      ON_INIT: init\n    VALUE:\n");
  struct Case {
    std::string text;
    int want;
  } cases[] = {{plain, 12}, {transformed, 24}};
  for (const auto& c : cases) {
    auto job = Create("", c.text);
    ASSERT_TRUE(job.ok()) << job.status().message();
    auto load = EstimateLoad(*job);
    ASSERT_TRUE(load.ok()) << load.status().message();
    EXPECT_EQ(*load, c.want);
  }
  (void)mock->Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  // Brokers that cannot be reached: load 0 and the error.
  auto job = Create("", KafkaText("127.0.0.1:1", "t"));
  ASSERT_TRUE(job.ok());
  auto load = EstimateLoad(*job);
  EXPECT_FALSE(load.ok());
}

}  // namespace
}  // namespace qvss::jobs
