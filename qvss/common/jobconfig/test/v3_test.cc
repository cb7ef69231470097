// The V3 model: lenient reading, checks with their error chains, conversion
// to job configurations and the dialect entries.
#include <gtest/gtest.h>

#include "qvss/common/jobconfig/parse/v3.h"
#include "qvss/common/jobconfig/test/test_util.h"

namespace qvss::parse {
namespace {

using jobconfig_test::Edit;
using jobconfig_test::Fixture;

// Reads text that is expected to parse. On failure the test is marked as failed and an empty model
// is returned instead of null, so the caller can still dereference the pointer.
std::shared_ptr<V3> Read(const std::string& text) {
  auto m = parseContentByV3(text);
  EXPECT_TRUE(m.ok()) << m.status().message();
  return m.ok() ? *m : std::make_shared<V3>();
}

// The V3 reader accepts several spellings of the same value, where the upper-case one is strict.
// These checks look at the model straight after reading, before any check or conversion.
TEST(V3Read, LenientKeysAndValues) {
  auto m = Read(Fixture("v3/kafka.yaml"));
  EXPECT_TRUE(m->MatchStyle());
  ASSERT_EQ(m->sources.size(), 1u);  // a single mapping read as a list of one
  ASSERT_TRUE(m->targets[0].qvdb);
  const auto& q = *m->targets[0].qvdb;
  EXPECT_EQ(q.port, 5432);  // text holding a number
  const auto& orders = q.tables[0];
  // The mode and its update member are both optional pointers, so both must be present before the
  // next line follows them.
  ASSERT_TRUE(orders.mode && orders.mode->update);
  // The leading space in " name" is expected: pieces of a value are kept as they are, without
  // trimming.
  EXPECT_EQ(orders.mode->update->match_columns, (std::vector<std::string>{"id", " name"}));
  // Collecting the items in a map makes the comparison independent of the order in which the
  // reader stored them.
  std::map<std::string, std::string> mapping;
  for (const auto& c : orders.mapping.items) mapping[c.Name] = c.Expression;
  EXPECT_EQ(mapping, (std::map<std::string, std::string>{{"a", "a"}, {"b", "b + 1"}}));
  // The dotted property name is one flat key, not a path into nested mappings.
  EXPECT_EQ(m->sources[0].kafka->rdkafka_prop.at("sasl.password"), "kafka-secret");
  // A member the file does not mention stays null, which is how later steps tell which kind of
  // target this is.
  EXPECT_FALSE(m->targets[0].file);
}

// Scalars of the wrong type are converted where that is possible. The text also has an unknown
// top-level key, which this reader ignores while the upper-case one reports an error.
TEST(V3Read, WeakConversions) {
  auto m = Read(
      "version: v3\n"
      "unknown: 1\n"
      "sources:\n  - file:\n      uri: a.csv,b.csv\n      exec:\n        stderr_as_fail: \"1\"\n"
      "targets:\n  - qvdb:\n      password: true\n      port: 12\n      tables:\n"
      "        - table: 7\n          mapping: just text\n"
      "        - table: x\n          mapping:\n            - c: 1\n            - d: e\n");
  const auto& f = *m->sources[0].file;
  // One text is split at its commas to fill a list field, so "a.csv,b.csv" gives two entries.
  EXPECT_EQ(f.uri, (std::vector<std::string>{"a.csv", "b.csv"}));
  EXPECT_TRUE(f.exec->stderr_as_fail);
  const auto& q = *m->targets[0].qvdb;
  // The boolean true becomes the text "1", not "true", when the field holds text.
  EXPECT_EQ(q.password, "1");
  EXPECT_EQ(q.tables[0].table, "7");
  // A mapping given as plain text is dropped without an error. Plain text inside a mapping list is
  // an error instead, as the reader error cases show.
  EXPECT_TRUE(q.tables[0].mapping.items.empty());
  // A list of single-key mappings keeps the order of the file, so the items can be checked by
  // index here.
  ASSERT_EQ(q.tables[1].mapping.items.size(), 2u);
  EXPECT_EQ(q.tables[1].mapping.items[0], (shared::ColumnMap{"c", "1"}));
  EXPECT_EQ(q.tables[1].mapping.items[1], (shared::ColumnMap{"d", "e"}));
}

// Errors raised while reading, before check() runs. Decoding errors name the exact position, with
// list indexes counted from zero.
TEST(V3Read, ReaderErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"version: v3\ntargets: [", "parseByV3 failed: While parsing config: "},
      {"- a\n- b\n", "parseByV3 failed: While parsing config: line 1: the document is not a mapping"},
      {"version: v3\ntargets:\n  - qvdb:\n      port: abc\n",
       "parseByV3 failed: decoding failed: 'targets[0].qvdb.port' expected type 'int', got \"abc\""},
      {"version: v3\ntargets:\n  - qvdb:\n      tables:\n        - mapping: [a, b]\n",
       "parseByV3 failed: decoding failed: 'targets[0].qvdb.tables[0].mapping[0]' expected type 'map' of column name "
       "to expression, got \"a\""},
  };
  for (const auto& c : cases) {
    auto m = parseContentByV3(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    // Only the beginning is compared, because in the first case the YAML parser's own wording
    // follows the prefix.
    EXPECT_EQ(m.status().message().substr(0, std::string(c.error).size()), c.error) << c.text;
  }
}

// Starting text for the edited cases below. They search for pieces of it including the
// indentation, so changing a space or the order of keys here breaks their edits.
const char* kKafkaBase =
    "version: v3\n"
    "targets:\n  - qvdb:\n      port: 5432\n      database: db\n      tables:\n        - table: t\n"
    "sources:\n  - kafka:\n      topic: k\n      value_content:\n        json: {}\n";

// Several cases disable a member by renaming its key, such as kafka to kafkaa: the reader ignores
// unknown keys, so the fault appears only in check(). Each layer adds its name in front of the
// message, which makes the chain show the path to the fault.
TEST(V3Check, ErrorChains) {
  struct Case {
    const char* name;
    // Holds its own string because Edit returns a temporary; a plain pointer into that would
    // dangle once the table is built.
    std::string text;
    const char* error;
  } cases[] = {
      {"no formats", Edit(kKafkaBase, "      value_content:\n        json: {}\n", ""),
       "V3 check failed: check sources failed: OmniSource check failed: OmniKafkaSource check failed: content is "
       "empty"},
      {"two format members", Edit(kKafkaBase, "json: {}", "json: {}\n        csv: {}"),
       "V3 check failed: check sources failed: OmniSource check failed: OmniKafkaSource check failed: "
       "OmniForeignSourceDataFormat check failed: more than one member exists"},
      {"no sources", Edit(kKafkaBase, "sources:\n  - kafka:", "other:\n  - kafka:"),
       "V3 check failed: check sources failed: no member exists"},
      {"unknown source", Edit(kKafkaBase, "  - kafka:", "  - kafkaa:"),
       "V3 check failed: check sources failed: OmniSource check failed: unknown source type"},
      {"target without members", Edit(kKafkaBase, "  - qvdb:", "  - qvdbx:"),
       "V3 check failed: check targets failed: target check failed: no member exists"},
      {"two modes", Edit(kKafkaBase, "- table: t\n", "- table: t\n          mode:\n            update: {}\n            merge: {}\n"),
       "V3 check failed: check targets failed: OmniMode check failed: more than one member exists"},
      {"bad json type", Edit(kKafkaBase, "json: {}", "json:\n          column:\n            name: c\n            type: text"),
       "V3 check failed: check sources failed: OmniSource check failed: OmniKafkaSource check failed: "
       "OmniForeignSourceDataFormat check failed: Invalid type for JSON format"},
      {"file target delimited", Edit(kKafkaBase, "  - qvdb:", "  - file:\n      content:\n        delimited: {}\n    qvdb:"),
       "V3 check failed: check targets failed: OmniFileTarget check failed: OmniForeignTargetDataFormat check "
       "failed: format is not supported for foreign target yet"},
      {"qvdb source empty", Edit(kKafkaBase, "  - kafka:", "  - qvdb:\n      host: h\n    kafkax:"),
       "V3 check failed: check sources failed: OmniSource check failed: qvdb source tables and queries: no member "
       "exists"},
      {"s3 newline", Edit(kKafkaBase, "  - kafka:\n      topic: k\n      value_content:",
                          "  - s3:\n      s3param:\n        qvcheckcloud_newline: \"\\n\\n\"\n      content:"),
       "V3 check failed: check sources failed: OmniSource check failed: OmniS3Source check failed: The newline could "
       "only be \r or \n or \r\n"},
  };
  for (const auto& c : cases) {
    // Each text has to read without error, so that the failure tested next belongs to check() and
    // not to the reader.
    auto m = Read(c.text);
    qv::Status s = m->check();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.message(), c.error) << c.name;
  }
}

TEST(V3Check, ModesAndFormats) {
  auto m = Read(Edit(kKafkaBase, "- table: t\n", "- table: t\n          mode:\n            update:\n        - table: u\n          mode: {}\n"));
  ASSERT_TRUE(m->check().ok());
  const auto& tables = m->targets[0].qvdb->tables;
  EXPECT_EQ(tables[0].getRealMode()->getName(), "insert");  // a key with no value is absent
  // An empty mode mapping ends the same way as a mode whose only key has no value: with no member
  // set, the real mode is insert.
  EXPECT_EQ(tables[1].getRealMode()->getName(), "insert");
  // With kafka and file members the source is kafka; the file member is not checked.
  auto both = Read(Edit(kKafkaBase, "  - kafka:", "  - file:\n      content: {}\n    kafka:"));
  ASSERT_TRUE(both->check().ok());
  // Kafka is chosen although the file member comes first in the text, so the order of keys does
  // not decide the kind.
  EXPECT_TRUE(both->sources[0].isKafka());
  EXPECT_EQ(both->sources[0].GetTopicOrURL(), "k");
  auto custom = Read(Edit(kKafkaBase, "json: {}", "custom:\n          name: f\n          options: a='1',b='2'"));
  ASSERT_TRUE(custom->check().ok());
  // getReal turns the member that is set into the concrete format, returned through a base
  // pointer; the cast gives null if another format was chosen.
  auto real = std::dynamic_pointer_cast<shared::CustomSourceDataFormat>(custom->sources[0].kafka->value_content->getReal());
  ASSERT_TRUE(real);
  // The options are one text in the file and are split at the comma, with the quotes kept as part
  // of each option.
  EXPECT_EQ(real->Options, (std::vector<std::string>{"a='1'", "b='2'"}));
  auto jsonl = Read(Edit(kKafkaBase, "json: {}", "json:\n          is_jsonl: true"));
  ASSERT_TRUE(jsonl->check().ok());
  // The is_jsonl flag has no counterpart in the concrete format checked here; it shows up as a
  // newline separator.
  EXPECT_EQ(std::dynamic_pointer_cast<shared::JSONSourceDataFormat>(jsonl->sources[0].kafka->value_content->getReal())->NewLine, "\n");
}

// Goes through the complete path: read, check, convert to a job configuration and validate it.
TEST(V3ToConfig, Kafka) {
  auto jc = OmniParseToJobConfig(Fixture("v3/kafka.yaml"));
  ASSERT_TRUE(jc.ok()) << jc.status().message();
  ASSERT_TRUE((*jc)->IsForeignSourceKafka());
  auto& k = *(*jc)->ForeignSourceKafka;
  // The conversion places the tables in Outputs and leaves the single Output unset, since a job
  // may not have both.
  EXPECT_FALSE(k.Output);
  ASSERT_TRUE(k.Outputs);
  ASSERT_EQ(k.Outputs->size(), 2u);
  EXPECT_EQ((*k.Outputs)[0]->Mode, "update");
  EXPECT_EQ((*k.Outputs)[1]->Schema, "public");  // standardised after validation
  // The poll size is 200 beside a max count of 1000. In the upper-case V1 fixture the limit is
  // 100, below 200, and there it lowers the poll size.
  EXPECT_EQ(k.GetReaderPollSize(), 200);
  EXPECT_EQ(k.GetTimeout(), 200);
  EXPECT_EQ(k.GetErrLimit().String(), "10%");
  EXPECT_EQ(k.GetMetaSchema(), "sales");
  EXPECT_EQ(k.GetMaxCount(), 1000);
  EXPECT_TRUE(k.GetSaveFailingBatch());
  EXPECT_EQ(k.Schedule.GetRetryInterval(), std::chrono::minutes(1));
  // The stored text is the V3 original, not an upper-case form made during conversion.
  EXPECT_EQ((*jc)->GetYamlContent(), Fixture("v3/kafka.yaml"));
}

// The reverse direction: tables and queries are read from the database and written to files, which
// gives a file target job.
TEST(V3ToConfig, UnloadAndDefaults) {
  auto jc = OmniParseToJobConfig(Fixture("v3/unload.yaml"));
  ASSERT_TRUE(jc.ok()) << jc.status().message();
  ASSERT_TRUE((*jc)->IsForeignTargetFile());
  auto& t = *(*jc)->ForeignTargetFile;
  // Tables and queries share one input list, with the table first and the queries after it. The
  // size is asserted because the next lines index into it.
  ASSERT_EQ(t.Inputs.size(), 3u);
  EXPECT_EQ(t.Inputs[0]->Table, "t1");
  EXPECT_EQ(t.Inputs[1]->Query, "select 1");
  EXPECT_EQ(t.Inputs[2]->Query, " 2");
  ASSERT_EQ(t.Outputs.size(), 2u);
  EXPECT_EQ(t.Outputs[1].Target.URL, "file:///out/b.json");
  // Each output has its own format object, so this cast checks the format that goes with the
  // second URL.
  EXPECT_TRUE(std::dynamic_pointer_cast<shared::JSONTargetDataFormat>(t.Outputs[1].Content));
  EXPECT_EQ(t.Commit.MaxRow, 10);
  EXPECT_EQ(t.Metadata.Schema, "s");
  EXPECT_EQ(t.DBConnection.Password, "pw");

  // A file source with two tables loads into the first; empty schema "public".
  auto f = OmniParseToJobConfig(
      "version: v3\ntargets:\n  - qvdb:\n      port: 1\n      tables:\n        - table: a\n        - table: b\n"
      "sources:\n  - file:\n      uri: [file:///x]\n      content:\n        json: {}\n");
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_EQ((*f)->ForeignSourceFile->Output.Table, "a");
  EXPECT_EQ((*f)->ForeignSourceFile->GetMetaSchema(), "public");
  // The text above sets no error_limit, and the limit then reads as "0".
  EXPECT_EQ((*f)->ForeignSourceFile->GetErrLimit().String(), "0");
}

// These texts get past check() and fail in the conversion, which the "V3 to jobConfig failed"
// layer shows. Several final messages match those of the upper-case bad cases, such as "missing
// match columns in update/merge mode".
TEST(V3ToConfig, ConversionErrors) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"error limit 1", Edit(kKafkaBase, "      database: db\n", "      database: db\n      error_limit: 1\n"),
       "OmniParseToJobConfig failed: V3 to jobConfig failed: error limit is invalid, can not be value 1"},
      {"update without match", Edit(kKafkaBase, "- table: t\n", "- table: t\n          mode:\n            update: {}\n"),
       "OmniParseToJobConfig failed: V3 to jobConfig failed: missing match columns in update/merge mode"},
      {"retries without interval", std::string(kKafkaBase) + "option:\n  schedule:\n    max_retries: 3\n",
       "OmniParseToJobConfig failed: V3 to jobConfig failed: V3 toSchedule failed: Invalid value for "
       "RETRY_INTERVAL: Invalid value for duration, valid units d/h/m/s/ms"},
      {"kafka port", Edit(kKafkaBase, "port: 5432", "port: 0"),
       "OmniParseToJobConfig failed: V3 to jobConfig failed: Invalid config parameter 'Port'"},
      {"no database target", Edit(kKafkaBase, "  - qvdb:\n      port: 5432\n      database: db\n      tables:\n        - table: t\n",
                                  "  - file:\n      content:\n        csv: {}\n"),
       "OmniParseToJobConfig failed: V3 to jobConfig failed: a kafka source needs a database target: the first "
       "target has no qvdb member"},
  };
  for (const auto& c : cases) {
    auto jc = OmniParseToJobConfig(c.text);
    ASSERT_FALSE(jc.ok()) << c.name;
    EXPECT_EQ(jc.status().message(), c.error) << c.name;
  }
}

// S3 jobs have an entry of their own, which returns an empty optional for everything that is not a
// usable S3 job.
TEST(Dialect, OmniParseToS3AndJobConfig) {
  std::string s3 = Fixture("v3/s3.yaml");
  auto c = OmniParseToS3(s3);
  ASSERT_TRUE(c.has_value());
  // The location, the section name and the config path are joined into one space-separated text.
  EXPECT_EQ((*c)->Source.URL, "s3://bucket/prefix section=mysec config=/x");
  EXPECT_EQ((*c)->Metadata.Schema, "meta");
  // The section name from the URL, mysec, is also the INI header here, so the two must agree. The
  // raw pointer is only lent for the call; the configuration keeps ownership.
  EXPECT_EQ(s3config::Format2Ini((*c)->Source.S3Param.get()),
            "[mysec]\nversion = 2\nsecret = s3-secret-value\ntoken = s3-token-value\nautocompress = false\n"
            "loglevel = debug\n");
  auto jc = OmniParseToJobConfig(s3);
  ASSERT_TRUE(jc.ok()) << jc.status().message();
  // The general entry succeeds for the same text but sets none of the four kinds. A caller must
  // not take an ok status as proof that one of these members exists.
  EXPECT_FALSE((*jc)->IsForeignSourceKafka() || (*jc)->IsForeignSourceFile() || (*jc)->IsForeignSourceRabbitMQ() ||
               (*jc)->IsForeignTargetFile());

  // Not S3: a V3 Kafka job, an upper-case file, a broken S3 job, a non-V3 version.
  EXPECT_FALSE(OmniParseToS3(Fixture("v3/kafka.yaml")).has_value());
  EXPECT_FALSE(OmniParseToS3(Fixture("kafka_v2.yaml")).has_value());
  // The scheme is compared with case, and a mismatch gives no error text, just an empty result.
  EXPECT_FALSE(OmniParseToS3(Edit(s3, "s3://", "S3://")).has_value());
  EXPECT_FALSE(OmniParseToS3(Edit(s3, "version: v3", "version: 3")).has_value());

  // The same entry also accepts upper-case files, so callers need not know the dialect beforehand.
  auto upper = OmniParseToJobConfig(Fixture("kafka_v2.yaml"));
  ASSERT_TRUE(upper.ok()) << upper.status().message();
  EXPECT_TRUE((*upper)->IsForeignSourceKafka());
  auto rabbit = OmniParseToJobConfig(Fixture("v3/rabbitmq.yaml"));
  ASSERT_TRUE(rabbit.ok()) << rabbit.status().message();
  EXPECT_TRUE((*rabbit)->IsForeignSourceRabbitMQ());
  EXPECT_EQ((*rabbit)->ForeignSourceRabbitMQ->GetIntervalMs(), 0);  // max_count given
}

TEST(Dialect, UpperCaseErrorsMaskEverySecret) {
  // version 3 (a number) is not the V3 dialect: the upper-case reader runs
  // and its error carries the job text.
  std::string text = Edit(Fixture("v3/s3.yaml"), "version: v3", "version: 3");
  // The added keys cover the forms a secret can take: a plain value, a quoted key, dotted names
  // and a block of several lines with an empty line inside. The final key, after, shows where
  // masking has to end.
  text += "PASSWORD: db-password\nKAFKA_X:\n  PROPERTIES:\n    \"sasl.password\": \"kafka-secret\"\n    "
          "ssl.key.password: key-pw\n    oauth.token: tok\n    ssl.truststore.password: |\n      block-secret\n"
          "\n      more-block-secret\n    after: kept\n";
  auto jc = OmniParseToJobConfig(text);
  ASSERT_FALSE(jc.ok());
  const std::string& msg = jc.status().message();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(msg.rfind("OmniParseToJobConfig failed: parseContentByConfigV1AndV2 failed, content:\n version: 3\n", 0), 0u)
      << msg;
  EXPECT_NE(msg.find("\n: ParseConfigContent failed: no sources found in config file"), std::string::npos) << msg;
  // "tok" is searched with its newline because the key names token and oauth.token stay in the
  // message and contain the same letters. "block-secret" also matches inside "more-block-secret",
  // so one entry covers both lines of the block.
  for (const char* secret : {"s3-secret-value", "s3-token-value", "db-password", "kafka-secret", "key-pw", "tok\n", "block-secret"}) {
    EXPECT_EQ(msg.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(msg.find("    \"sasl.password: ******"), std::string::npos) << msg;
  EXPECT_NE(msg.find("        secret: ******"), std::string::npos) << msg;
  // The whole block, including its empty line, shrinks to a single masked line, and the next key
  // follows directly with its value intact.
  EXPECT_NE(msg.find("    ssl.truststore.password: ******\n    after: kept\n"), std::string::npos) << msg;
}

TEST(V3Write, ClearedPasswordsAreNotWritten) {
  auto m = Read(Fixture("v3/unload.yaml"));
  ASSERT_TRUE(m->check().ok());
  // Clearing changes the model in place, so it has to happen before Yaml() is called.
  m->ClearQorvanePassword();
  auto y = m->Yaml();
  ASSERT_TRUE(y.ok());
  // The key itself must be gone, not just its value, so this searches for the word anywhere in the
  // output.
  EXPECT_EQ(y->find("password"), std::string::npos) << *y;
  // Another option is still written, which shows that the check above did not pass merely because
  // the output was empty.
  EXPECT_NE(y->find("truncate: true"), std::string::npos) << *y;
}

}  // namespace
}  // namespace qvss::parse
