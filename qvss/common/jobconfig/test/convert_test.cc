// Golden V3 conversions of upper-case files; V3 text converted again stays
// unchanged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "qvss/common/jobconfig/parse/convert.h"
#include "qvss/common/jobconfig/test/test_util.h"

namespace qvss::parse {
namespace {

using jobconfig_test::Edit;
using jobconfig_test::Fixture;

// QV_UPDATE_GOLDEN=1 rewrites the golden files from the current output.
void ExpectGolden(const std::string& golden, const std::string& text) {
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(std::string(QV_TESTDATA) + "/" + golden, std::ios::binary) << text;
  }
  EXPECT_EQ(text, Fixture(golden)) << golden;
}

TEST(Convert, GoldenConversionsAndIdempotence) {
  for (const char* name : {"kafka_v1", "kafka_v2", "rabbitmq_v2", "file_v2", "file_exec_v2"}) {
    auto v3 = ConfigConvert(Fixture(std::string(name) + ".yaml"));
    ASSERT_TRUE(v3.ok()) << name << ": " << v3.status().message();
    std::string golden = std::string("golden/") + name + ".v3.yaml";
    ExpectGolden(golden, *v3);
    // A V3 text comes back byte for byte; read and written again it is the same.
    auto again = ConfigConvert(*v3);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *v3) << name;
    auto model = OmniParseToV3(*v3);
    ASSERT_TRUE(model.ok()) << name << ": " << model.status().message();
    auto rewritten = (*model)->Yaml();
    ASSERT_TRUE(rewritten.ok());
    EXPECT_EQ(*rewritten, *v3) << name;
    // The converted text loads as the same kind of job with the same key.
    auto a = OmniParseToJobConfig(Fixture(std::string(name) + ".yaml"));
    auto b = OmniParseToJobConfig(*v3);
    ASSERT_TRUE(a.ok() && b.ok()) << name << ": " << b.status().message();
    auto ca = (*a)->GetContainer();
    auto cb = (*b)->GetContainer();
    ASSERT_TRUE(ca.ok() && cb.ok());
    EXPECT_EQ((*ca)->GetConfigKeyByID(0), (*cb)->GetConfigKeyByID(0)) << name;
  }
}

TEST(Convert, V3TextIsNotRewrittenOrChecked) {
  std::string failing = "version: V3\nsources: []\n# a comment\n";
  auto out = ConfigConvert(failing);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, failing);
}

TEST(Convert, DroppedAndKeptMembers) {
  // RabbitMQ OUTPUTS convert to their first table only.
  std::string rabbit = Edit(Fixture("rabbitmq_v2.yaml"),
                            "  OUTPUT:\n    TABLE: t\n    MODE: update\n    MATCH_COLUMNS: [a]\n    UPDATE_COLUMNS: [b]\n"
                            "    ORDER_COLUMNS: [b]\n    UPDATE_CONDITION: b > 0\n",
                            "  OUTPUTS:\n    - TABLE: t1\n    - TABLE: t2\n    - TABLE: t3\n");
  auto r = OmniParseToV3(rabbit);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ((*r)->targets[0].qvdb->tables.size(), 1u);
  EXPECT_EQ((*r)->targets[0].qvdb->tables[0].table, "t1");

  // Update mode keeps its columns and condition but not a delete condition.
  std::string upd = Edit(Fixture("rabbitmq_v2.yaml"), "    UPDATE_CONDITION: b > 0\n",
                         "    UPDATE_CONDITION: b > 0\n    DELETE_CONDITION: b < 0\n");
  auto u = OmniParseToV3(upd);
  ASSERT_TRUE(u.ok()) << u.status().message();
  auto yaml = (*u)->Yaml();
  ASSERT_TRUE(yaml.ok());
  EXPECT_NE(yaml->find("match_columns: [a]"), std::string::npos) << *yaml;
  EXPECT_EQ(yaml->find("delete_condition"), std::string::npos) << *yaml;

  // Protobuf has no V3 form.
  kafkaconfig::ForeignSourceJobConfig k;
  k.Input.Value = std::make_shared<shared::ProtobufSourceDataFormat>();
  EXPECT_TRUE(formatConvert(k.Input.Value).status().Is(shared::ErrorUnknownDataFormat));
  jobconfig::JobConfig target_only;
  target_only.ForeignTargetFile = std::make_shared<fileconfig::ForeignTargetJobConfig>();
  EXPECT_TRUE(JobConfigToV3(target_only).status().Is(jobconfig::ErrNoSourcesFound));
}

TEST(Convert, UnreadableText) {
  auto out = ConfigConvert("DATABASE: db\n");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status().message(),
            "ConfigConvert failed: parseContentByConfigV1AndV2 failed, content:\n DATABASE: db\n\n: ParseConfigContent "
            "failed: no sources found in config file, use one of KAFKA|FILE|RABBITMQ");
}

}  // namespace
}  // namespace qvss::parse
