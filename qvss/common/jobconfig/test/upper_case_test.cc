// The upper-case readers: kind detection, strict reading, defaults,
// standardisation and the exact error chains of bad files.
#include <gtest/gtest.h>

#include "qvss/common/jobconfig/job_config.h"
#include "qvss/common/jobconfig/kafkaconfig/job_key.h"
#include "qvss/common/jobconfig/test/test_util.h"
#include "qvss/log.h"

namespace qvss::jobconfig {
namespace {

using jobconfig_test::Edit;
using jobconfig_test::Fixture;

// Runs an unedited fixture through the whole upper-case path and compares both plain fields and
// getter results, so it pins the values a caller sees once the job is loaded.
TEST(UpperCase, KafkaV1DefaultsAndFormats) {
  std::string text = Fixture("kafka_v1.yaml");
  auto jc = ParseConfigContent(text);
  ASSERT_TRUE(jc.ok()) << jc.status().message();
  // The job keeps the text it was read from, byte for byte, rather than a rewritten form. Fixture
  // opens the file in binary mode, so no newline conversion can blur this comparison.
  EXPECT_EQ((*jc)->GetYamlContent(), text);
  // The ASSERT must come first: the next line dereferences the Kafka member, which would be null
  // for another kind of job.
  ASSERT_TRUE((*jc)->IsForeignSourceKafka());
  auto& k = *(*jc)->ForeignSourceKafka;
  EXPECT_EQ(k.DBConnection.Password, "s3cret");
  EXPECT_EQ(k.Input.Encoding, "UTF8");
  EXPECT_EQ(k.GetErrLimit().String(), "10");
  EXPECT_EQ(k.GetMetaSchema(), "public");
  // A job with a single target has it in Output and leaves Outputs unset. The V2 fixture below
  // uses Outputs, and a file that gives both is refused.
  ASSERT_TRUE(k.Output);
  EXPECT_EQ(k.Output->Schema, "public");
  EXPECT_EQ(k.Output->Mode, "insert");
  EXPECT_FALSE(k.Outputs);
  // BATCHSIZE 0 counts as not given (200), then MAX_ROW 100 lowers it.
  EXPECT_EQ(k.GetReaderPollSize(), 100);
  EXPECT_EQ(k.GetTimeout(), 200);
  EXPECT_EQ(k.GetIntervalMs(), 0);
  // The format is held through a base pointer. The cast checks which concrete format the reader
  // chose and also gives access to its fields; a different format yields null, so the ASSERT has
  // to precede the field checks.
  auto value = std::dynamic_pointer_cast<shared::DelimitedSourceDataFormat>(k.Input.Value);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->Delimiter, "|");
  EXPECT_EQ(value->Columns.size(), 2u);
  EXPECT_FALSE(k.Input.Key);
  EXPECT_EQ(k.Schedule.RetryInterval, "");  // V1 has no schedule
}

// Unlike the V1 fixture, this one lists its targets under OUTPUTS, so both entries must come out
// with schema and mode filled in.
TEST(UpperCase, KafkaV2StandardisesOutputsAndAdjustsPolling) {
  auto jc = ParseConfigContent(Fixture("kafka_v2.yaml"));
  ASSERT_TRUE(jc.ok()) << jc.status().message();
  auto& k = *(*jc)->ForeignSourceKafka;
  // The text "(0...3, 5, 2)" is expanded with both ends of the range included: 0, 1, 2, 3, then 5.
  // The separate 2 already lies in the range and appears once, and the result is in ascending
  // order.
  EXPECT_EQ(k.Source.GetPartitions(), (std::vector<int32_t>{0, 1, 2, 3, 5}));
  // This getter on the job returns the partition text as written, while the one on Source returns
  // the expanded numbers.
  EXPECT_EQ(k.GetPartitions(), "(0...3, 5, 2)");
  ASSERT_TRUE(k.Outputs);
  ASSERT_EQ(k.Outputs->size(), 2u);
  EXPECT_EQ((*k.Outputs)[0]->Mode, "merge");
  EXPECT_EQ((*k.Outputs)[1]->Schema, "public");
  // The second target ends with insert while the first keeps its own merge, so filling in one
  // entry must not touch the other.
  EXPECT_EQ((*k.Outputs)[1]->Mode, "insert");
  EXPECT_EQ(k.GetMetaSchema(), "public");  // OUTPUT's default, whatever OUTPUTS say
  EXPECT_EQ(k.GetTimeout(), 50);            // lowered to MINIMAL_INTERVAL
  EXPECT_EQ(k.GetConsistency(), "AT-LEAST");
  // The percent sign is part of the limit and survives reading; the V1 fixture's plain "10" has
  // none.
  EXPECT_EQ(k.GetErrLimit().String(), "5%");
  // The fixture's RETRY_INTERVAL of 10s becomes a typed duration. A text such as 10x is refused
  // while loading, as the bad cases show.
  EXPECT_EQ(k.Schedule.GetRetryInterval(), std::chrono::seconds(10));
  EXPECT_EQ(k.GetProperties().at("sasl.password"), "kafka-secret");
  // The size is asserted first because indexing an empty item list on the next line would be
  // undefined behaviour.
  ASSERT_EQ((*k.Outputs)[0]->Mapping.items.size(), 1u);
  EXPECT_EQ((*k.Outputs)[0]->Mapping.items[0].Expression, "(doc->>'id')::int");
  auto value = std::dynamic_pointer_cast<shared::JSONSourceDataFormat>(k.Input.Value);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->Column.Type, "JSONB");
  ASSERT_TRUE(k.Input.Meta);
  // The fixture writes this type in lower case as json, and the loaded column reports it in upper
  // case.
  EXPECT_EQ(k.Input.Meta->GetColumns()[0].Type, "JSON");
}

// The two other source kinds, each loaded from a version 2 fixture. Both results are asserted
// before the members are dereferenced.
TEST(UpperCase, RabbitmqAndFileReaders) {
  auto r = ParseConfigContent(Fixture("rabbitmq_v2.yaml"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  auto& rc = *(*r)->ForeignSourceRabbitMQ;
  EXPECT_EQ(rc.GetVirtualHost(), "/");
  EXPECT_EQ(rc.Commit.Consistency, "at-least");
  // The fixture has no COMMIT section, so 5000 milliseconds is what a job gets when it sets no
  // limit of its own. The V3 RabbitMQ test expects 0 instead, because a max count is given there.
  EXPECT_EQ(rc.GetIntervalMs(), 5000);
  // An empty password is accepted for this RabbitMQ job, whereas the Kafka reader stops with
  // "missing Password" for one.
  EXPECT_EQ(rc.DBConnection.Password, "");

  auto f = ParseConfigContent(Fixture("file_v2.yaml"));
  ASSERT_TRUE(f.ok()) << f.status().message();
  auto& fc = *(*f)->ForeignSourceFile;
  EXPECT_EQ(fc.Source.GetFilePath(), "/data/in.csv");
  EXPECT_EQ(fc.GetPrepareStatement(), "truncate t");
  auto csv = std::dynamic_pointer_cast<shared::CSVSourceDataFormat>(fc.Input.Content);
  ASSERT_TRUE(csv);
  // The same option in a RabbitMQ job is an error, shown by the "csv header in a stream" case.
  EXPECT_TRUE(csv->Header);  // a file may have a header line
}

// The command is looked up while the file loads, so this test needs a cat command on the machine
// that runs it. The "file exec missing" case swaps in an unknown name and fails at load time,
// before anything is executed.
TEST(UpperCase, FileExecCommandMustBeOnThePath) {
  auto f = ParseConfigContent(Fixture("file_exec_v2.yaml"));
  ASSERT_TRUE(f.ok()) << f.status().message();
  auto cmd = (*f)->ForeignSourceFile->Source.GetCmd();
  EXPECT_EQ(cmd.first, "cat /data/in.json");
  EXPECT_EQ(cmd.second, "/tmp");
  EXPECT_EQ((*f)->ForeignSourceFile->GetMetaSchema(), "s");
}

// Validate looks at which kinds are set, not at their contents. An empty configuration fails,
// while one holding a default-constructed file target, with nothing filled in, passes.
TEST(UpperCase, ValidateCountsKinds) {
  JobConfig none;
  // The status is matched by its kind through Is, so rewording the message would not break this
  // line. The GetContainer check below does compare text.
  EXPECT_TRUE(none.Validate().Is(ErrNoSourcesFound));
  EXPECT_FALSE(none.GetContainer().ok());
  EXPECT_EQ(none.GetContainer().status().message(), "both is empty");
  JobConfig target;
  target.ForeignTargetFile = std::make_shared<fileconfig::ForeignTargetJobConfig>();
  EXPECT_TRUE(target.Validate().ok());
  // With a kind set, the connection comes from that member and must not be null, even though its
  // fields are still blank.
  EXPECT_NE(target.GetQorvaneConnection(), nullptr);
}

// Each job kind has the database on one side only. Asking for the other side is a programming
// error, so these getters raise LogPanic instead of returning a status.
TEST(UpperCase, MissingSidesStop) {
  // Turns the outcome of a call into text, so that one EXPECT_EQ covers both whether it panicked
  // and with which message. The auto&& parameter lets it take each lambda below, since every
  // lambda has its own type.
  auto panic_text = [](auto&& call) {
    try {
      call();
    } catch (const LogPanic& p) {
      return p.message;
    }
    // Reached when the call came back normally. The word differs from every expected message, so a
    // getter that stops panicking fails the comparison with a readable result.
    return std::string("returned");
  };
  kafkaconfig::ForeignSourceJobConfig k;
  rabbitmqconfig::ForeignSourceJobConfig r;
  fileconfig::ForeignSourceJobConfig f;
  fileconfig::ForeignTargetJobConfig t;
  EXPECT_EQ(panic_text([&] { (void)k.GetQorvaneInputs(); }), "unsupported by foreign source kafka job");
  EXPECT_EQ(panic_text([&] { (void)r.GetQorvaneInputs(); }), "unsupported by foreign source rabbitmq job");
  EXPECT_EQ(panic_text([&] { (void)f.GetQorvaneInputs(); }), "unsupported by foreign source file job");
  EXPECT_EQ(panic_text([&] { (void)t.GetQorvaneOutputs(); }), "unsupported by foreign target file job");
  EXPECT_EQ(panic_text([&] { (void)t.GetConfigKeyByID(0); }), "unsupported by foreign target file job");
}

// A bad variant of a good fixture and the exact message it gives.
struct BadCase {
  // Label printed on failure, which is the only way to tell which row of the table went wrong.
  const char* name;
  const char* fixture;
  // Must match the fixture byte for byte, indentation and newlines included. Only its first
  // occurrence is replaced, so a text that appears in several sections needs enough context to hit
  // the right one.
  const char* from;
  const char* to;
  // The message without the common prefix, which the test puts in front.
  const char* error;
};

// Context that ParseConfigContent adds to every error in the table below.
const char* const kCtx = "ParseConfigContent failed: ";

const BadCase kBadCases[] = {
    {"unknown key", "kafka_v2.yaml", "  COMMIT:\n", "  BOGUS: 1\n  COMMIT:\n",
     "yaml: unmarshal errors:\n  line 34: unknown key BOGUS in KAFKA (its keys: INPUT, OUTPUT, OUTPUTS, COMMIT, "
     "METADATA, POLL, TASK, PROPERTIES)"},
    {"unknown top-level key", "kafka_v2.yaml", "VERSION: 2\n", "VERSION: 2\nBOGUS: 1\n",
     "yaml: unmarshal errors:\n  line 7: unknown key BOGUS at the top of the job file (its keys: DATABASE, USER, "
     "PASSWORD, HOST, PORT, VERSION, KAFKA, SCHEDULE, ALERT)"},
    {"file unknown input key", "file_v2.yaml", "  OUTPUT:\n", "    BOGUS: 1\n  OUTPUT:\n",
     "yaml: unmarshal errors:\n  line 18: unknown key BOGUS in FILE.INPUT (its keys: SOURCE, VALUE, META, FILTER, "
     "ENCODING, ERROR_LIMIT)"},
    // A file job has no COMMIT: the error names the section, never a type.
    {"file commit section", "file_v2.yaml", "  OUTPUT:\n", "  COMMIT:\n    MAX_ROW: 1\n  OUTPUT:\n",
     "yaml: unmarshal errors:\n  line 18: unknown key COMMIT in FILE (its keys: INPUT, OUTPUT, METADATA, TASK)"},
    {"file duplicate input key", "file_v2.yaml", "  OUTPUT:\n", "    ENCODING: UTF8\n    ENCODING: GBK\n  OUTPUT:\n",
     "yaml: unmarshal errors:\n  line 19: key \"ENCODING\" already set in map"},
    {"duplicate key", "kafka_v2.yaml", "PORT: 5432\n", "PORT: 5432\nPORT: 5433\n",
     "yaml: unmarshal errors:\n  line 6: key \"PORT\" already set in map"},
    {"missing topic", "kafka_v2.yaml", "      TOPIC: k\n", "", "missing Topic"},
    {"missing database", "kafka_v1.yaml", "DATABASE: db\n", "", "missing Database"},
    {"empty password", "kafka_v2.yaml", "PASSWORD: s3cret", "PASSWORD: \"\"", "missing Password"},
    {"error limit 1", "kafka_v2.yaml", "ERROR_LIMIT: 5%", "ERROR_LIMIT: 1",
     "error limit is invalid, can not be value 1"},
    {"bad duration", "kafka_v2.yaml", "RETRY_INTERVAL: 10s", "RETRY_INTERVAL: 10x",
     "Invalid value for RETRY_INTERVAL: Invalid value for duration, valid units d/h/m/s/ms"},
    {"bad alert timeout", "kafka_v2.yaml", "  COMMAND: /bin/true", "  COMMAND: /bin/true\n  TIMEOUT: 1h30m",
     "Invalid value for TIMEOUT: Invalid value for duration, valid units d/h/m/s/ms"},
    {"bad quit time", "kafka_v2.yaml", "  MAX_RETRIES: 3", "  MAX_RETRIES: 3\n  QUIT_AT_EOF_AFTER: 24:00:00",
     "Invalid value for QUIT_AT_EOF_AFTER"},
    {"version 3", "kafka_v2.yaml", "VERSION: 2", "VERSION: 3", "Invalid version number 3"},
    {"output and outputs", "kafka_v2.yaml", "  OUTPUTS:\n", "  OUTPUT:\n    TABLE: x\n  OUTPUTS:\n",
     "only one of OUTPUT and OUTPUTS can be configured"},
    {"no target", "kafka_v1.yaml", "    TABLE: t\n", "",
     "no target table: set OUTPUT with a TABLE or list the targets in OUTPUTS"},
    {"csv key and value", "kafka_v2.yaml", "    VALUE:\n",
     "    KEY:\n      COLUMNS:\n        - NAME: k\n          TYPE: text\n      FORMAT: csv\n    VALUE:\n",
     "CSV is not supported when key and value are both speicified"},
    {"key without columns", "kafka_v2.yaml", "    VALUE:\n", "    KEY:\n      FORMAT: json\n    VALUE:\n",
     "Columns definition for key is required in version 2"},
    {"partition range", "kafka_v2.yaml", "(0...3, 5, 2)", "3...1", "invalid partition range index"},
    {"partition number", "kafka_v2.yaml", "(0...3, 5, 2)", "1,,2", "invalid partition number"},
    {"consistency", "kafka_v2.yaml", "AT-LEAST", "sometimes", "invalid consistency mode"},
    {"recover without save", "kafka_v2.yaml", "    CONSISTENCY", "    RECOVER_FAILING_BATCH: true\n    CONSISTENCY",
     "recover requires save failing batch to be enabled"},
    {"idle duration", "kafka_v2.yaml", "    CONSISTENCY", "    IDLE_DURATION: -2\n    CONSISTENCY",
     "invalid idle duration, must be -1, 0, or positive number"},
    {"fallback offset", "kafka_v2.yaml", "FALLBACK_OFFSET: earliest", "FALLBACK_OFFSET: Earliest",
     "invalid fallback reset offset option"},
    {"transformer without path", "kafka_v2.yaml", "    VALUE:\n", "    TRANSFORMER:\n      ON_INIT: init\n    VALUE:\n",
     "missing Path"},
    {"merge without match columns", "kafka_v2.yaml", "      MATCH_COLUMNS: [id]\n", "",
     "missing match columns in update/merge mode"},
    {"unknown mode", "kafka_v1.yaml", "    TABLE: t\n", "    TABLE: t\n    MODE: upsert\n", "unknown mode type"},
    {"port", "kafka_v1.yaml", "PORT: 5432", "PORT: 0", "Invalid config parameter 'Port'"},
    {"csv header in a stream", "rabbitmq_v2.yaml", "      FORMAT: csv", "      FORMAT: csv\n      CSV_OPTION:\n        HEADER: true",
     "Invalid config parameter 'Header'"},
    {"meta not json", "kafka_v2.yaml", "          TYPE: json\n      FORMAT: json", "          TYPE: json\n      FORMAT: avro",
     "format in meta is invalid, only JSON is supported"},
    {"rabbitmq without version", "rabbitmq_v2.yaml", "VERSION: \"2\"\n", "", "Invalid version number "},
    {"rabbitmq version 1", "rabbitmq_v2.yaml", "VERSION: \"2\"", "VERSION: 1", "Invalid version number 1"},
    {"rabbitmq consistency none", "rabbitmq_v2.yaml", "  OUTPUT:\n", "  COMMIT:\n    CONSISTENCY: none\n  OUTPUT:\n",
     "invalid consistency mode"},
    {"rabbitmq strong queue in commit", "rabbitmq_v2.yaml", "  OUTPUT:\n", "  COMMIT:\n    CONSISTENCY: Strong\n  OUTPUT:\n",
     "consistency:strong is not supported for rabbitmq queue job"},
    {"rabbitmq without data", "rabbitmq_v2.yaml",
     "    DATA:\n      COLUMNS:\n        - NAME: a\n          TYPE: text\n        - NAME: b\n          TYPE: int\n      FORMAT: csv\n",
     "    META:\n      COLUMNS:\n        - NAME: m\n          TYPE: jsonb\n      FORMAT: json\n",
     "Must specify either Key or Value under Rabbitmq.INPUT"},
    {"file version 1", "file_v2.yaml", "VERSION: 2", "VERSION: 1", "Invalid Version: 1"},
    {"file without version", "file_v2.yaml", "VERSION: 2\n", "", "missing Version"},
    {"file url scheme", "file_v2.yaml", "file:///data", "FILE:///data", "URL must begin with file://"},
    {"file url and exec", "file_v2.yaml", "      URL: file:///data/in.csv\n",
     "      URL: file:///data/in.csv\n      EXEC:\n        COMMAND: cat\n", "File url and EXEC can only exist one"},
    {"file exec missing", "file_exec_v2.yaml", "COMMAND: cat", "COMMAND: no-such-command-qv", "Exec command not exist"},
    {"file csv with meta", "file_v2.yaml", "  OUTPUT:\n", "    META:\n      COLUMNS:\n        - NAME: m\n          TYPE: json\n      FORMAT: json\n  OUTPUT:\n",
     "CSV is not supported with META"},
    {"no source", "kafka_v1.yaml", "KAFKA:", "KAFKA_TYPO:", "no sources found in config file, use one of KAFKA|FILE|RABBITMQ"},
    {"null source", "kafka_v1.yaml", "KAFKA:\n", "FILE:\nKAFKA_X:\n", "no sources found in config file, use one of KAFKA|FILE|RABBITMQ"},
    {"two sources", "kafka_v1.yaml", "KAFKA:\n", "RABBITMQ: {}\nKAFKA:\n",
     "too many sources in config file, just use one of KAFKA|FILE|RABBITMQ"},
};

TEST(UpperCase, BadFilesGiveExactErrors) {
  for (const auto& c : kBadCases) {
    // Each row starts from a fresh copy of its fixture, so edits never add up across rows. If the
    // text to replace is not found, Edit records a failure and returns the fixture unchanged.
    auto jc = ParseConfigContent(Edit(Fixture(c.fixture), c.from, c.to));
    // An ASSERT leaves the whole test, so the first row that loads by mistake also hides the
    // results of the rows after it.
    ASSERT_FALSE(jc.ok()) << c.name;
    // The whole message is compared, so an extra or missing layer of context fails too.
    EXPECT_EQ(jc.status().message(), std::string(kCtx) + c.error) << c.name;
  }
}

// An empty mapping still counts as a Kafka source, unlike a key with a null value, which the "null
// source" case treats as absent. The error therefore comes from the Kafka reader's own checks.
TEST(UpperCase, EmptyKafkaMappingFailsInTheKafkaReader) {
  auto jc = ParseConfigContent("DATABASE: db\nKAFKA: {}\n");
  ASSERT_FALSE(jc.ok());
  EXPECT_EQ(jc.status().message(), "ParseConfigContent failed: missing User");
}

// The limit works out as 8 bytes for "qvkafka_", 22 for the table, 1 for the underscore and 32 for
// the digest: 63. In the last name, a two-byte character occupies bytes 22 and 23 of the table
// part, so the cut falls back to the 21 letters before it.
TEST(UpperCase, LongHistoryTableNamesAreShortenedByDigest) {
  // 22 bytes of table name give a 63-byte history table: kept as it is.
  std::string ok_name(22, 'a');
  auto ok = ParseConfigContent(Edit(Fixture("kafka_v1.yaml"), "TABLE: t", "TABLE: " + ok_name));
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  // The digest covers database, schema, table and the "k" from the job. The schema counts as
  // "public" although the edit sets only the table.
  EXPECT_EQ((*ok)->ForeignSourceKafka->NewDefaultHistoryTableProvider()->GetHistoryTable(),
            "qvkafka_" + ok_name + "_" + kafkaconfig::JobKeyHash({"db", "public", ok_name, "k"}));

  // Longer: the table part is cut and the digest of the whole name follows,
  // 63 bytes; two tables that differ only past the cut get two names.
  for (size_t n : {23, 40, 63}) {
    std::string long_name(n, 'a');
    auto jc = ParseConfigContent(Edit(Fixture("kafka_v1.yaml"), "TABLE: t", "TABLE: " + long_name));
    ASSERT_TRUE(jc.ok()) << jc.status().message();
    // The name the job would have had without a limit. With 23 letters it is 64 bytes, the first
    // length that is too long.
    std::string full = "qvkafka_" + long_name + "_" + kafkaconfig::JobKeyHash({"db", "public", long_name, "k"});
    // A shortened name carries the digest of the full name instead of the job key, and is again 8
    // + 22 + 1 + 32 bytes.
    EXPECT_EQ((*jc)->ForeignSourceKafka->NewDefaultHistoryTableProvider()->GetHistoryTable(),
              "qvkafka_" + std::string(22, 'a') + "_" + kafkaconfig::JobKeyHash({full}))
        << n;
  }
  auto a = ParseConfigContent(Edit(Fixture("kafka_v1.yaml"), "TABLE: t", "TABLE: " + std::string(40, 'a') + "x"));
  auto b = ParseConfigContent(Edit(Fixture("kafka_v1.yaml"), "TABLE: t", "TABLE: " + std::string(40, 'a') + "y"));
  ASSERT_TRUE(a.ok() && b.ok());
  // Both tables share their first 22 letters, so the readable parts are identical and only the
  // digest of the full name keeps the two jobs from sharing a history table.
  EXPECT_NE((*a)->ForeignSourceKafka->NewDefaultHistoryTableProvider()->GetHistoryTable(),
            (*b)->ForeignSourceKafka->NewDefaultHistoryTableProvider()->GetHistoryTable());
  // A cut never splits a character.
  EXPECT_EQ(kafkaconfig::HistoryTableName("qvkafka", std::string(21, 'a') + "\xc3\xa9" + std::string(20, 'b'),
                                          std::string(32, '0')),
            "qvkafka_" + std::string(21, 'a') + "_" +
                kafkaconfig::JobKeyHash({"qvkafka_" + std::string(21, 'a') + "\xc3\xa9" + std::string(20, 'b') + "_" +
                                         std::string(32, '0')}));

  // A strong RabbitMQ stream job with a long target loads too.
  std::string rabbit = Edit(Fixture("rabbitmq_v2.yaml"), "TABLE: t", "TABLE: " + std::string(23, 'a'));
  EXPECT_TRUE(ParseConfigContent(rabbit).ok());
  // Both edits are needed together: strong consistency on a queue is refused, so the job must
  // first become a stream before the COMMIT section is added.
  std::string stream = Edit(Edit(rabbit, "QUEUE: q", "STREAM: s"), "  OUTPUT:\n", "  COMMIT:\n    CONSISTENCY: strong\n  OUTPUT:\n");
  EXPECT_TRUE(ParseConfigContent(stream).ok());
}

}  // namespace
}  // namespace qvss::jobconfig
