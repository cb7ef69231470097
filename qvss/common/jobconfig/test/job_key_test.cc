// Golden job keys and history-table names: they name job ids, store
// directories and offset tables, so they never change.
#include <gtest/gtest.h>

#include "qvss/common/jobconfig/job_config.h"
#include "qvss/common/jobconfig/kafkaconfig/job_key.h"
#include "qvss/common/jobconfig/s3config/s3_config.h"
#include "qvss/common/jobconfig/test/test_util.h"

namespace qvss::jobconfig {
namespace {

using jobconfig_test::Edit;
using jobconfig_test::Fixture;

std::shared_ptr<shared::ConfigQorvaneOutput> Out(const std::string& schema, const std::string& table) {
  auto o = std::make_shared<shared::ConfigQorvaneOutput>();
  o->Schema = schema;
  o->Table = table;
  o->Mode = "insert";
  return o;
}

TEST(JobKey, DigestOfTextsRunTogether) {
  // The texts are joined without separators before hashing, so {"db", "public"} and {"dbpub",
  // "lic"} give the same key. No texts at all still give a digest, not an empty string.
  EXPECT_EQ(kafkaconfig::JobKeyHash({"db", "public", "t", "k"}), "f935dbeefd11d412b1ac75de43f1e749");
  EXPECT_EQ(kafkaconfig::JobKeyHash({}), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(JobKey, KafkaKeysAndHistoryTablesPerNaming) {
  kafkaconfig::ForeignSourceJobConfig k;
  k.DBConnection.Database = "db";
  k.Source.Topic = "k";
  k.Metadata.Schema = "meta";
  EXPECT_EQ(k.GetConfigKey(), "");  // no target
  k.Output = Out("public", "t");
  EXPECT_EQ(k.GetConfigKey(), "f935dbeefd11d412b1ac75de43f1e749");
  // With a single Output, ID 0 is the whole job's key; an ID out of range, negative included,
  // gives an empty string.
  EXPECT_EQ(k.GetConfigKeyByID(0), k.GetConfigKey());
  EXPECT_EQ(k.GetConfigKeyByID(1), "");
  EXPECT_EQ(k.GetConfigKeyByID(-1), "");

  auto v132 = k.NewDefaultHistoryTableProvider();
  // The table name is made of a prefix, the target table t and the key; the deprecated name
  // changes only the prefix. The map form is keyed by the quoted schema and table.
  EXPECT_EQ(v132->GetHistoryTable(), "qvkafka_t_f935dbeefd11d412b1ac75de43f1e749");
  EXPECT_EQ(v132->GetDeprecatedHistoryTable(), "deprecate_t_f935dbeefd11d412b1ac75de43f1e749");
  EXPECT_EQ(v132->GetHistoryTables(),
            (std::map<std::string, std::string>{{"\"public\".\"t\"", "qvkafka_t_f935dbeefd11d412b1ac75de43f1e749"}}));
  // This key takes the metadata schema meta where the default one takes the output schema public,
  // so the digests differ for the same job.
  EXPECT_EQ(k.NewV130HistoryTableProvider()->GetHistoryTableKey(), "b4f5d388813833c7477d3bbb27f93e08");  // dbmetatk
  // V126 and V131 share a digest here, one read through the table name and the other through the
  // bare key.
  EXPECT_EQ(k.NewV126HistoryTableProvider()->GetHistoryTable(), "qvkafka_t_6b2d5fa1b5b3f82f110678c844f4ea4b");
  EXPECT_EQ(k.NewV131HistoryTableProvider()->GetHistoryTableKey(), "6b2d5fa1b5b3f82f110678c844f4ea4b");

  // The providers are views: they follow later changes.
  k.Source.Topic = "k2";
  EXPECT_NE(v132->GetHistoryTableKey(), "f935dbeefd11d412b1ac75de43f1e749");
  // Put back before k is copied into m below, whose expected digests are built on topic k.
  k.Source.Topic = "k";

  // One target as the only OUTPUTS entry keeps the OUTPUT key per output.
  kafkaconfig::ForeignSourceJobConfig m = k;
  m.Output.reset();
  m.Outputs.emplace();
  m.Outputs->push_back(Out("sales", "orders"));
  m.Outputs->push_back(Out("public", "audit"));
  EXPECT_EQ(m.GetConfigKey(), "bbb87b39d3a17588e44ec890a6739e22");  // dbsalesorderspublicauditk
  // Each entry also has a key of its own, in the order of Outputs: orders first, audit second.
  // These name the history tables; the joint key above appears in neither.
  EXPECT_EQ(m.GetConfigKeys(),
            (std::vector<std::string>{"469172e8426ff0374455fa49bf7fe745", "7b4411f72aac86315741d7d30743abec"}));
  auto tables = m.NewDefaultHistoryTableProvider()->GetHistoryTables();
  EXPECT_EQ(tables, (std::map<std::string, std::string>{
                        {"\"sales\".\"orders\"", "qvkafka_orders_469172e8426ff0374455fa49bf7fe745"},
                        {"\"public\".\"audit\"", "qvkafka_audit_7b4411f72aac86315741d7d30743abec"}}));
  // With several targets the single-table getter answers for the first entry.
  EXPECT_EQ(m.NewDefaultHistoryTableProvider()->GetHistoryTable(), "qvkafka_orders_469172e8426ff0374455fa49bf7fe745");
}

TEST(JobKey, KafkaKeyIgnoresNonIdentifyingSettings) {
  auto a = ParseConfigContent(Fixture("kafka_v2.yaml"));
  auto b = ParseConfigContent(Edit(Fixture("kafka_v2.yaml"), "MINIMAL_INTERVAL: 50", "MINIMAL_INTERVAL: 70"));
  auto c = ParseConfigContent(Edit(Fixture("kafka_v2.yaml"), "TOPIC: k", "TOPIC: other"));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // The digest equals that of the two-target config built by hand in the test above, so both ways
  // of setting up a job agree on its identity. The interval does not enter the key, the topic
  // does.
  EXPECT_EQ((*a)->ForeignSourceKafka->GetConfigKey(), "bbb87b39d3a17588e44ec890a6739e22");
  EXPECT_EQ((*a)->ForeignSourceKafka->GetConfigKey(), (*b)->ForeignSourceKafka->GetConfigKey());
  EXPECT_NE((*a)->ForeignSourceKafka->GetConfigKey(), (*c)->ForeignSourceKafka->GetConfigKey());
}

TEST(JobKey, RabbitmqKeysAndHistoryTables) {
  auto jc = ParseConfigContent(Fixture("rabbitmq_v2.yaml"));
  ASSERT_TRUE(jc.ok()) << jc.status().message();
  auto& r = *(*jc)->ForeignSourceRabbitMQ;
  EXPECT_EQ(r.GetConfigKey(), "ebc0763c4132353bb69b3dcf034842f1");  // dbpublictq/
  auto p = r.NewDefaultHistoryTableProvider();
  EXPECT_EQ(p->GetHistoryTable(), "qvrabbitmq_t_ebc0763c4132353bb69b3dcf034842f1");
  EXPECT_EQ(p->GetDeprecatedHistoryTable(), "deprecate_t_ebc0763c4132353bb69b3dcf034842f1");

  // QUEUE "q" and STREAM "q" run together identically.
  rabbitmqconfig::ForeignSourceJobConfig s = r;
  s.Source.Queue.clear();
  s.Source.Stream = "q";
  // Moving a job from queue q to stream q therefore keeps its key.
  EXPECT_EQ(s.GetConfigKey(), r.GetConfigKey());

  // With OUTPUTS the virtual host is not part of the key.
  rabbitmqconfig::ForeignSourceJobConfig m = r;
  m.Output.reset();
  m.Outputs.emplace();
  m.Outputs->push_back(Out("public", "t"));
  EXPECT_EQ(m.GetConfigKey(), "6a8c020403d5a5a7be8509a71ad09299");  // dbpublictq
  m.Source.VirtualHost = "/other";
  EXPECT_EQ(m.GetConfigKey(), "6a8c020403d5a5a7be8509a71ad09299");
  // The target is the same public.t as in r, yet the key for ID 0 differs: going from OUTPUT to a
  // one-entry OUTPUTS gives the job a new key.
  EXPECT_NE(m.GetConfigKeyByID(0), "ebc0763c4132353bb69b3dcf034842f1");
}

TEST(JobKey, FileS3AndTargetKeys) {
  auto f = ParseConfigContent(Fixture("file_v2.yaml"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->ForeignSourceFile->GetConfigKey(), "3c4a222e2701113380726b3764f5e4a6");
  EXPECT_EQ((*f)->ForeignSourceFile->GetConfigKeyByID(0), "3c4a222e2701113380726b3764f5e4a6");
  EXPECT_EQ((*f)->ForeignSourceFile->GetConfigKeyByID(1), "");
  auto e = ParseConfigContent(Fixture("file_exec_v2.yaml"));
  ASSERT_TRUE(e.ok());
  // The command text itself is the last part of the key, so a changed command means a changed key.
  EXPECT_EQ((*e)->ForeignSourceFile->GetConfigKey(), kafkaconfig::JobKeyHash({"db", "s", "t", "cat /data/in.json"}));

  s3config::Config s3;
  s3.DBConnection.Database = "db";
  s3.Metadata.Schema = "public";
  s3.Output.Table = "t";
  s3.Source.URL = "s3://bucket/prefix config=/etc/s3.conf";
  // The URL counts as written, with its config= part, and the schema is the metadata one. Passing
  // "dbpublict" as one text or as three makes no difference to the digest.
  EXPECT_EQ(s3.GetConfigKey(), kafkaconfig::JobKeyHash({"dbpublict", "s3://bucket/prefix config=/etc/s3.conf"}));
  s3.Source.S3Param = std::make_shared<s3config::S3Param>();
  s3.Source.S3Param->ChunkSize = 1024;
  // Adding an S3Param with a ChunkSize leaves the key as it was.
  EXPECT_EQ(s3.GetConfigKey(), kafkaconfig::JobKeyHash({"dbpublict", "s3://bucket/prefix config=/etc/s3.conf"}));

  fileconfig::ForeignTargetJobConfig t;
  t.DBConnection.Database = "db";
  t.Metadata.Schema = "public";
  auto table = std::make_shared<shared::ConfigQorvaneInput>();
  table->Table = "src";
  auto query = std::make_shared<shared::ConfigQorvaneInput>();
  query->Query = "select 1";
  t.Inputs = {table, query};
  t.Outputs = {fileconfig::ConfigOutput{{"file:///a.csv"}, nullptr}, fileconfig::ConfigOutput{{"file:///b.csv"}, nullptr}};
  // Inputs come before outputs, each in list order, and an input adds its table name or its query
  // text: db, public, src, select 1, then the two URLs.
  EXPECT_EQ(t.GetConfigKey(), kafkaconfig::JobKeyHash({"dbpublicsrcselect 1file:///a.csvfile:///b.csv"}));
}

}  // namespace
}  // namespace qvss::jobconfig
