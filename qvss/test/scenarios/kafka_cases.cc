// Kafka jobs on a mock cluster: VERSION 1, 2 and V3 files, value formats,
// key and value with META, modes, several outputs, the consistency modes,
// ERROR_LIMIT, refusals and a mid-load kill of qvss.
#include <filesystem>
#include <limits>
#include <memory>

#include <librdkafka/rdkafka.h>
#include <nlohmann/json.hpp>

#include "qvss/extensions/qvfmt_qvss/registry/test/fake_registry.h"
#include "qvss/test/scenarios/avro.h"
#include "qvss/test/scenarios/jobs.h"
#include "qvss/test/scenarios/scenario.h"

namespace scenarios {
namespace {

// The table has no unique constraint, so a message loaded twice leaves two rows that kRows and
// kDistinct both show. Cases that need a key or a further column write their own CREATE TABLE.
const char* kTable = "CREATE TABLE {name}(k int, v text)";

// Null until setup has run and again after teardown. The jobs reach it only through the {registry}
// variable, so the object has to outlive the cases that name that URL.
std::unique_ptr<qvfmt_test::FakeRegistry> registry;

// A topic of the case's name with `lines` as its messages (a key before the
// first `key_sep` when given).
std::function<std::string(Env&, const std::string&, const std::string&)> Topic(std::vector<std::string> lines,
                                                                               int partitions = 1,
                                                                               std::string key_sep = "") {
  // Captures by copy because the callable runs long after the arguments of Topic are gone. An
  // empty result means the topic is filled; other text is the reason it is not.
  return [=](Env& env, const std::string& name, const std::string&) {
    qv::Status st = env.kafka->CreateTopic(name, partitions);
    if (!st.ok()) return "create topic: " + st.message();
    // The partition is left open here, while MarkedTopic pins it to 0. With "=" as key_sep, the
    // line `ka={"k": 1}` becomes key "ka" and value `{"k": 1}`, which k_v2_key_value_meta turns
    // into 1=ka@0/0.
    auto n = env.kafka->Produce(name, lines, std::nullopt, key_sep);
    if (!n.ok()) return "produce: " + n.status().message();
    return std::string();
  };
}

// A topic of the case's name with binary messages, produced by the Kafka
// client itself (the mock's produce command takes lines).
std::function<std::string(Env&, const std::string&, const std::string&)> RawTopic(std::vector<std::string> messages) {
  // The return type is spelled out because the body returns both std::string and the char buffer
  // err, which deduction would refuse. The conversion also copies err before the buffer goes out
  // of scope.
  return [=](Env& env, const std::string& name, const std::string&) -> std::string {
    // A single partition keeps offsets in the order of `messages`. k_v2_avro_kv_nonfinite relies
    // on that: its first and third records must report offsets 0 and 2.
    qv::Status st = env.kafka->CreateTopic(name, 1);
    if (!st.ok()) return "create topic: " + st.message();
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    if (rd_kafka_conf_set(conf, "bootstrap.servers", env.kafka->bootstrap().c_str(), err, sizeof err) !=
        RD_KAFKA_CONF_OK) {
      // No producer exists yet to own conf, so it is released here before the error text is
      // returned.
      rd_kafka_conf_destroy(conf);
      return err;
    }
    // A successful call takes ownership of conf, so from then on destroying p is enough and conf
    // must not be destroyed separately.
    rd_kafka_t* p = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (!p) return err;
    std::string failed;
    for (const auto& m : messages) {
      // The payload goes in with its size, so zero bytes and newlines inside a message survive.
      // RD_KAFKA_MSG_F_COPY makes the client copy the bytes, which is why casting away const does
      // not lead to `messages` being modified. The variadic list has to end with RD_KAFKA_V_END.
      rd_kafka_resp_err_t e = rd_kafka_producev(p, RD_KAFKA_V_TOPIC(name.c_str()),
                                                RD_KAFKA_V_VALUE(const_cast<char*>(m.data()), m.size()),
                                                RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
      // This error means the message was not accepted into the local queue. The loop goes on with
      // the others, and the last such error is the one reported.
      if (e) failed = rd_kafka_err2str(e);
    }
    // Producing is asynchronous, so the flush waits up to 30 seconds for the queue to drain. It is
    // skipped after a queueing error, since the case has already failed and the first reason
    // should stand.
    if (failed.empty() && rd_kafka_flush(p, 30000) != RD_KAFKA_RESP_ERR_NO_ERROR) failed = "flush timed out";
    // Must come after the flush: destroying a producer discards what is still in its queue. Both
    // outcomes pass through here, so the handle is released either way.
    rd_kafka_destroy(p);
    return failed;
  };
}

// Two partitions as transactions leave them on a real cluster: partition 0
// holds `count` messages with a commit marker after each half and an abort
// marker after the commit at its end, partition 1 holds nothing but markers.
// Every partition's last offsets are markers.
std::function<std::string(Env&, const std::string&, const std::string&)> MarkedTopic(int count) {
  // With count 20, partition 0 receives messages 1 to 10, a commit marker, messages 11 to 20, a
  // commit marker and an abort marker. Partition 1 receives a commit and an abort marker. A reader
  // that waits for a message at the last offset would wait in vain on both.
  return [=](Env& env, const std::string& name, const std::string&) -> std::string {
    qv::Status st = env.kafka->CreateTopic(name, 2);
    if (!st.ok()) return "create topic: " + st.message();
    std::vector<std::string> lines;
    for (int i = 1; i <= count; ++i) lines.push_back(std::to_string(i) + ",v" + std::to_string(i));
    // Integer division, so an odd count puts the extra message into the second part: 5 gives 2 and
    // 3.
    const size_t half = lines.size() / 2;
    // The marker has to follow its own part within the same iteration. Producing both parts first
    // would leave no marker between messages, and the gap in the middle of the partition would go
    // untested.
    for (const auto& part : {std::vector<std::string>(lines.begin(), lines.begin() + half),
                             std::vector<std::string>(lines.begin() + half, lines.end())}) {
      auto n = env.kafka->Produce(name, part, 0);
      if (!n.ok()) return "produce: " + n.status().message();
      auto m = env.kafka->Marker(name, 0, true);
      if (!m.ok()) return "marker: " + m.status().message();
    }
    // Runs after the messages so that these markers end up last. The pairs are partition and
    // commit flag, false standing for an abort. Only the first element names std::pair; the other
    // braces take their type from it.
    for (auto [partition, commit] : {std::pair{0, false}, {1, true}, {1, false}}) {
      auto m = env.kafka->Marker(name, partition, commit);
      if (!m.ok()) return "marker: " + m.status().message();
    }
    return std::string();
  };
}

// A row message of the protobuf row format: an int32 and a string column.
std::string ProtobufRow(int k, const std::string& v) {
  // The value must fit a one-byte varint, hence the bound on k; from 128 on a second byte would be
  // needed. k = 1 gives the bytes 08 01.
  std::string key = std::string("\x08", 1) + static_cast<char>(k);  // Int32Value, k < 128
  // The length is a single byte too. As `column` wraps this in another one-byte length that also
  // counts the two bytes put in front here, v can have at most 125 bytes.
  std::string val = std::string("\x3a", 1) + static_cast<char>(v.size()) + v;  // StringValue
  auto column = [](const std::string& value) { return std::string("\x0a", 1) + static_cast<char>(value.size()) + value; };
  // Both columns carry the same tag, so their order alone tells them apart: it must be that of
  // V2Columns, k and then v. ProtobufRow(1, "a") yields 0a 02 08 01 for the key, followed by 0a 03
  // 3a 01 61 for the value.
  return column(key) + column(val);
}

// `count` messages "<i>,v<i>" for i in [1, count].
std::vector<std::string> Numbered(int count) {
  // The numbers are distinct and without gaps, which is what lets kDistinct prove that nothing was
  // lost or doubled. A count below 1 gives an empty list.
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(std::to_string(i) + ",v" + std::to_string(i));
  return out;
}

// The mode is written verbatim, so a case can pass an invalid one to provoke a refusal; an empty
// one leaves the key out. Cases about batch borders lower max_row: at 7 rows a batch, 20 messages
// need at least three batches.
std::string Commit(const std::string& consistency, int max_row = 100) {
  return "  COMMIT:\n    MAX_ROW: " + std::to_string(max_row) + "\n    MINIMAL_INTERVAL: 200\n" +
         (consistency.empty() ? "" : "    CONSISTENCY: " + consistency + "\n");
}

// A KAFKA job of VERSION 2: the INPUT lines below SOURCE (KEY, VALUE, META,
// ERROR_LIMIT), the output section, the COMMIT section.
std::string V2Kafka(const std::string& input, const std::string& output, const std::string& commit) {
  // The pieces are joined as they are, so each must end with a newline and bring its own
  // indentation: four spaces for `input`, two for `output` and `commit`. Placeholders in braces
  // stay unfilled in the result, and {name} serves as both topic and table. Reading from the
  // earliest offset picks up messages that were in the topic before the job first read it.
  return V2Head() +
         "KAFKA:\n  INPUT:\n    SOURCE:\n      BROKERS: {brokers}\n      TOPIC: {name}\n"
         "      FALLBACK_OFFSET: earliest\n" +
         input + output + commit;
}
// `lines` continue the OUTPUT mapping and need four spaces. Without a MAPPING the source columns
// have to be named like those of the table. A job with several tables writes its own OUTPUTS
// section instead.
std::string Out(const std::string& lines = "") { return "  OUTPUT:\n    TABLE: {name}\n" + lines; }
// V2Columns puts COLUMNS two spaces left of its argument, so the default of eight lands it at six,
// level with FORMAT. The VERSION 1 case passes six spaces because there the columns sit directly
// below INPUT.
std::string CsvValue() { return "    VALUE:\n" + V2Columns() + "      FORMAT: csv\n"; }
// The whole message becomes the one column doc, so the output needs a mapping such as kDocMapping
// to fill k and v.
std::string JsonValue(const std::string& type = "json") {
  return "    VALUE:\n      COLUMNS:\n        - NAME: doc\n          TYPE: " + type + "\n      FORMAT: json\n";
}
// Records of an int and two doubles, for NaN and the infinities.
const char* kDoubleSchema =
    R"({"type":"record","name":"kd","fields":[{"name":"k","type":"int"},{"name":"d","type":"double"},)"
    R"({"name":"e","type":"double"}]})";
// The ->> operator yields text, so k needs the cast. It also turns a JSON null into an SQL NULL:
// the message with k 3 and v null shows up as 3=<null> in kRows.
const char* kDocMapping = "    MAPPING:\n      k: (doc->>'k')::int\n      v: doc->>'v'\n";

// A V3 Kafka job: target table lines, value content, source lines.
std::string V3Kafka(const std::string& table, const std::string& content, const std::string& source,
                    const std::string& qvdb = "", const std::string& more_tables = "") {
  // The arguments do not appear in the order they are passed: `table`, `qvdb` and `more_tables` go
  // into the target above, `content` below value_content with eight spaces, and `source` last with
  // six, level with task. A wrong indentation would attach a setting to another part of the job.
  return V3Target(table, qvdb, more_tables) +
         "sources:\n  - kafka:\n      topic: {name}\n      brokers: {brokers}\n      fallback_offset: earliest\n"
         "      value_content:\n" +
         content + "      task:\n        batch_size:\n          max_count: 100\n          interval_ms: 200\n" + source;
}
// V3Columns starts its "columns:" line at ten spaces by default, which nests it below csv at
// eight.
std::string V3Csv() { return "        csv:\n" + V3Columns(); }

// Gives rows/distinct keys/lowest/highest. For 20 messages, 20/20/1/20 means that each number from
// 1 to 20 is there exactly once; a doubled row would give 21/20/1/20, a lost one 19/19 at the
// start. The values in v are not looked at.
const char* kDistinct = "SELECT count(*) || '/' || count(DISTINCT k) || '/' || min(k) || '/' || max(k) FROM {name}";

}  // namespace

// Prepares the payloads, then the case table, then the setup and teardown that the cases depend
// on. The lambdas in the returned group hold copies of the payloads, because these locals are gone
// when they run. A case with a refusal has no input: qvss is expected to reject the job for its
// configuration alone.
Group KafkaGroup() {
  Group g;
  g.name = "kafka";
  // Shared by the bare, container and registry cases, so all three must load the same rows. These
  // datums are sent as lines through Topic, so a value whose encoding contains a newline byte
  // would have to go through RawTopic instead.
  std::vector<std::pair<int, std::string>> rows = {{1, "a"}, {2, "b"}, {3, "c"}};
  std::vector<std::string> raw, registered;
  for (const auto& [k, v] : rows) {
    raw.push_back(avro::Datum(k, v));
    // The id 1 has to be the one under which setup registers avro::kSchema.
    registered.push_back(avro::Registry(1, avro::Datum(k, v)));
  }
  // Names no schema. An Avro container carries its own, so those cases use this text as it is;
  // cases with bare datums append an AVRO_OPTION with the path of a schema file, which still
  // belongs to VALUE because the text ends inside it.
  std::string avroColumn = "    VALUE:\n      COLUMNS:\n        - NAME: doc\n          TYPE: json\n      FORMAT: avro\n";
  // A string with a zero character cannot go into text or jsonb: its record
  // is rejected with the reason, never loaded cut short, in raw, container
  // and registry datums alike; the others load whole.
  const std::vector<std::pair<int, std::string>> zeros = {
      {1, std::string("a\0b", 3)}, {2, "b\x01\x7f\xc3\xa9"}, {3, std::string(1, '\0')}};
  std::vector<std::string> rawZeros, registeredZeros;
  for (const auto& [k, v] : zeros) {
    rawZeros.push_back(avro::Datum(k, v));
    registeredZeros.push_back(avro::Registry(1, avro::Datum(k, v)));
  }
  // Only record 2 is free of zero characters. Its control and non-ASCII bytes must come through
  // unchanged, while records 1 and 3 are rejected; two rejects stay within the error limit of 5
  // that these cases set.
  const std::string zerosWant = "2=b\x01\x7f\xc3\xa9";
  // NaN and the infinities into a jsonb column, which cannot hold them,
  // beside a float column, which can: the records whose value reaches the
  // jsonb column are rejected with the reason.
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // Fields follow the order of kDoubleSchema: k, d, e. Long works for the int k because Avro
  // encodes int and long alike. d goes to a text column through float8, e to the jsonb column, so
  // records 1 and 3 load despite NaN and Infinity in d, and record 2 is rejected for -Infinity in
  // e.
  const std::vector<std::string> rawDoubles = {avro::Long(1) + avro::Double(nan) + avro::Double(0.5),
                                               avro::Long(2) + avro::Double(2.5) + avro::Double(-inf),
                                               avro::Long(3) + avro::Double(inf) + avro::Double(1.25)};
  std::vector<std::string> registeredDoubles;
  // The id 2 must match the one kDoubleSchema gets in setup.
  for (const auto& d : rawDoubles) registeredDoubles.push_back(avro::Registry(2, d));
  // The raw datums, with the schema file the database reads them by.
  auto rawDoublesWithSchema = [rawDoubles](Env& env, const std::string& name, const std::string& dir) {
    // The name must agree with SCHEMA_PATH_ON_QVDB in the jobs, {dir}/kd.avsc. WriteFile reports
    // success by an empty string, like the topic functions, so its error can be passed on as the
    // result.
    std::string e = WriteFile(dir + "/kd.avsc", kDoubleSchema);
    return e.empty() ? RawTopic(rawDoubles)(env, name, dir) : e;
  };
  // In k_v3_update_at_most key 3 has no match and an update inserts nothing, so 2=old stays and 3
  // is absent. In k_v2_merge_2out key 1 is updated, key 2 deleted because its new v is 'gone', and
  // key 3 inserted; the log table filters on the source k > 1 and so gets 20 and 30. In
  // k_v2_error_limit_over five bad rows exceed the limit of 2, so not even the good row may be in
  // the table.
  g.cases = {
      {.name = "k_v2_json_strong",
       .sql = kTable,
       .job = V2Kafka(JsonValue(), Out(kDocMapping), Commit("strong")),
       .input = Topic({R"({"k": 1, "v": "a"})", R"({"k": 2, "v": "b"})", R"({"k": 3, "v": null})"}, 2),
       .check = kRows,
       .want = "1=a;2=b;3=<null>"},
      {.name = "k_v1_delimited",
       .sql = kTable,
       .job = V2Head("") +
              "KAFKA:\n  INPUT:\n    SOURCE:\n      BROKERS: {brokers}\n      TOPIC: {name}\n"
              "      FALLBACK_OFFSET: earliest\n" +
              V2Columns("      ") + "    FORMAT: delimited\n    DELIMITED_OPTION:\n      DELIMITER: \"|\"\n" + Out() +
              Commit(""),
       .input = Topic({"1|a", "2|b"}),
       .check = kRows,
       .want = "1=a;2=b"},
      {.name = "k_v3_csv_at_least",
       .sql = kTable,
       .job = V3Kafka("", V3Csv(), "      consistency: at-least\n"),
       .input = Topic({"1,a", "2,\"b,c\"", "3,"}, 3),
       .check = kRows,
       .want = "1=a;2=b,c;3=<null>"},
      {.name = "k_v3_update_at_most",
       .sql = "CREATE TABLE {name}(k int, v text); INSERT INTO {name} VALUES (1, 'old'), (2, 'old')",
       .job = V3Kafka("          mode:\n            update:\n              match_columns: [k]\n"
                      "              update_columns: [v]\n",
                      V3Csv(), "      consistency: at-most\n"),
       .input = Topic({"1,new", "3,new"}),
       .check = kRows,
       .want = "1=new;2=old"},
      {.name = "k_v2_key_value_meta",
       .sql = kTable,
       .job = V2Kafka("    KEY:\n      COLUMNS:\n        - NAME: key\n          TYPE: text\n      FORMAT: delimited\n"
                      "      DELIMITED_OPTION:\n        DELIMITER: \"\\t\"\n" +
                          JsonValue() +
                          "    META:\n      COLUMNS:\n        - NAME: meta\n          TYPE: json\n      FORMAT: json\n",
                      Out("    MAPPING:\n      k: (doc->>'k')::int\n"
                          "      v: key || '@' || (meta->>'partition') || '/' || (meta->>'offset')\n"),
                      Commit("at-least")),
       .input = Topic({"ka=" R"({"k": 1})", "kb=" R"({"k": 2})"}, 1, "="),
       .check = kRows,
       .want = "1=ka@0/0;2=kb@0/1"},
      {.name = "k_v2_csv_meta",
       .sql = kTable,
       .job = V2Kafka(CsvValue() + "    META:\n      COLUMNS:\n        - NAME: meta\n          TYPE: json\n"
                                   "      FORMAT: json\n",
                      Out("    MAPPING:\n      k: k\n      v: v || '@' || (meta->>'offset')\n"), Commit("strong")),
       .input = Topic({"1,a", "2,b"}),
       .check = kRows,
       .want = "1=a@0;2=b@1"},
      {.name = "k_v2_merge_2out",
       .sql = "CREATE TABLE {name}(k int, v text); INSERT INTO {name} VALUES (1, 'old'), (2, 'old'); "
              "CREATE TABLE {name}_log(k int, v text)",
       .job = V2Kafka(CsvValue(),
                      "  OUTPUTS:\n    - TABLE: {name}\n      MODE: MERGE\n      MATCH_COLUMNS: [k]\n"
                      "      UPDATE_COLUMNS: [v]\n      DELETE_CONDITION: v = 'gone'\n"
                      "    - TABLE: {name}_log\n      FILTER: k > 1\n      MAPPING:\n        k: k * 10\n        v: v\n",
                      Commit("strong")),
       .input = Topic({"1,new", "2,gone", "3,added"}),
       .check = "SELECT (" + std::string(kRows) + ") || ' | ' || (SELECT string_agg(k || '=' || v, ';' ORDER BY k) "
                "FROM {name}_log)",
       .want = "1=new;3=added | 20=gone;30=added"},
      {.name = "k_v3_merge_upsert_none",
       .sql = "CREATE TABLE {name}(k int PRIMARY KEY, v text); INSERT INTO {name} VALUES (1, 'old')",
       .job = V3Kafka("          mode:\n            merge:\n              match_columns: [k]\n", V3Csv(),
                      "      consistency: none\n"),
       .input = Topic({"1,new", "2,b"}),
       .check = kRows,
       .want = "1=new;2=b"},
      {.name = "k_v2_avro_raw",
       .sql = kTable,
       .job = V2Kafka(avroColumn + "      AVRO_OPTION:\n        SCHEMA_PATH_ON_QVDB: {dir}/kv.avsc\n",
                      Out(kDocMapping), Commit("strong")),
       .input =
           [raw](Env& env, const std::string& name, const std::string& dir) {
             std::string e = WriteFile(dir + "/kv.avsc", avro::kSchema);
             // Builds the topic function and calls it at once, but only after the schema file has
             // been written; otherwise the file error becomes the result of the case's input.
             return e.empty() ? Topic(raw)(env, name, dir) : e;
           },
       .check = kRows,
       .want = "1=a;2=b;3=c"},
      {.name = "k_v2_avro_container",
       .sql = kTable,
       .job = V2Kafka(avroColumn, Out(kDocMapping), Commit("at-least")),
       .input = Topic({avro::Container(rows), avro::Container({{4, "d"}})}),
       .check = kRows,
       .want = "1=a;2=b;3=c;4=d"},
      {.name = "k_v2_avro_raw_zero_char",
       .sql = kTable,
       .job = V2Kafka(avroColumn + "      AVRO_OPTION:\n        SCHEMA_PATH_ON_QVDB: {dir}/kv.avsc\n" +
                          "    ERROR_LIMIT: 5\n",
                      Out(kDocMapping), Commit("strong")),
       .input =
           [rawZeros](Env& env, const std::string& name, const std::string& dir) {
             std::string e = WriteFile(dir + "/kv.avsc", avro::kSchema);
             // Uses RawTopic where the plain case uses Topic, because these datums contain zero
             // bytes and are sent with an explicit length.
             return e.empty() ? RawTopic(rawZeros)(env, name, dir) : e;
           },
       .check = kRows,
       .want = zerosWant},
      {.name = "k_v2_avro_raw_nonfinite_into_jsonb",
       .sql = "CREATE TABLE {name}(k int, v text, j jsonb)",
       .job = V2Kafka(avroColumn + "      AVRO_OPTION:\n        SCHEMA_PATH_ON_QVDB: {dir}/kd.avsc\n" +
                          "    ERROR_LIMIT: 5\n",
                      Out("    MAPPING:\n      k: (doc->>'k')::int\n      v: (doc->>'d')::float8\n"
                          "      j: doc->'e'\n"),
                      Commit("strong")),
       .input = rawDoublesWithSchema,
       .check = "SELECT string_agg(k || '=' || v || ' ' || j::text, ';' ORDER BY k) FROM {name}",
       .want = "1=NaN 0.5;3=Infinity 1.25",
       .errmsg = "the double -Infinity at {e} goes into a json or jsonb column"},
      // The same through the key/value container (value and meta parts).
      {.name = "k_v2_avro_kv_nonfinite",
       .sql = "CREATE TABLE {name}(k int, v text, j jsonb)",
       .job = V2Kafka(avroColumn + "      AVRO_OPTION:\n        SCHEMA_PATH_ON_QVDB: {dir}/kd.avsc\n" +
                          "    META:\n      COLUMNS:\n        - NAME: meta\n          TYPE: json\n      FORMAT: json\n"
                          "    ERROR_LIMIT: 5\n",
                      Out("    MAPPING:\n      k: (doc->>'k')::int\n      v: (doc->>'d')::float8\n"
                          "      j: jsonb_build_object('e', doc->'e', 'offset', meta->'offset')\n"),
                      Commit("strong")),
       .input = rawDoublesWithSchema,
       .check = "SELECT string_agg(k || '=' || v || ' ' || j::text, ';' ORDER BY k) FROM {name}",
       .want = "1=NaN {\"e\": 0.5, \"offset\": 0};3=Infinity {\"e\": 1.25, \"offset\": 2}",
       .errmsg = "the double -Infinity at {e} goes into a json or jsonb column"},
      {.name = "k_v2_avro_container_zero_char",
       .sql = kTable,
       .job = V2Kafka(avroColumn + "    ERROR_LIMIT: 5\n", Out(kDocMapping), Commit("at-least")),
       .input = RawTopic({avro::Container(zeros)}),
       .check = kRows,
       .want = zerosWant},
      {.name = "k_v3_avro_registry_zero_char",
       .sql = kTable,
       .job = V3Kafka("          mapping:\n            k: (doc->>'k')::int\n            v: doc->>'v'\n",
                      "        avro:\n          source_column_name: doc\n          schema_url: {registry}\n", "",
                      "      error_limit: \"5\"\n"),
       .input = RawTopic(registeredZeros),
       .check = kRows,
       .want = zerosWant},
      {.name = "k_v3_avro_registry_nonfinite",
       .sql = "CREATE TABLE {name}(k int, v text, j jsonb)",
       .job = V3Kafka("          mapping:\n            k: (doc->>'k')::int\n            v: (doc->>'d')::float8\n"
                      "            j: doc -> 'e'\n",
                      "        avro:\n          source_column_name: doc\n          schema_url: {registry}\n", "",
                      "      error_limit: \"5\"\n"),
       .input = RawTopic(registeredDoubles),
       .check = "SELECT string_agg(k || '=' || v || ' ' || j::text, ';' ORDER BY k) FROM {name}",
       .want = "1=NaN 0.5;3=Infinity 1.25",
       .errmsg = "the double -Infinity at {e} goes into a json or jsonb column"},
      {.name = "k_v3_avro_registry",
       .sql = kTable,
       .job = V3Kafka("          mapping:\n            k: (doc->>'k')::int\n            v: doc->>'v'\n",
                      "        avro:\n          source_column_name: doc\n          schema_url: {registry}\n", ""),
       .input = Topic(registered),
       .check = kRows,
       .want = "1=a;2=b;3=c"},
      {.name = "k_v3_binary",
       .sql = kTable,
       .job = V3Kafka("          mapping:\n            k: length(b)\n            v: encode(b, 'escape')\n",
                      "        binary:\n          source_column_name: b\n", "      consistency: at-least\n"),
       .input = Topic({"ab", "cde"}),
       .check = kRows,
       .want = "2=ab;3=cde"},
      {.name = "k_v2_custom_text_in",
       .sql = kTable,
       .job = V2Kafka("    VALUE:\n" + V2Columns() +
                          "      FORMAT: custom\n      CUSTOM_OPTION:\n        NAME: text_in\n"
                          "        PARAMSTR: delimiter='|'\n",
                      Out(), Commit("strong")),
       .input = Topic({"1|a", "2|b"}),
       .check = kRows,
       .want = "1=a;2=b"},
      {.name = "k_v2_protobuf",
       .sql = kTable,
       .job = V2Kafka("    VALUE:\n" + V2Columns() + "      FORMAT: protobuf\n", Out(), Commit("at-least")),
       .input = RawTopic({ProtobufRow(1, "a"), ProtobufRow(2, "b\nc")}),
       .check = kRows,
       .want = "1=a;2=b\nc"},
      {.name = "k_v2_error_limit",
       .sql = kTable,
       .job = V2Kafka(CsvValue() + "    ERROR_LIMIT: 5\n", Out(), Commit("at-least")),
       .input = Topic({"1,a", "x,bad", "3,c"}),
       .check = kRows,
       .want = "1=a;3=c"},
      {.name = "k_v2_error_limit_over",
       .sql = kTable,
       .job = V2Kafka(CsvValue() + "    ERROR_LIMIT: 2\n", Out(), Commit("strong")),
       .input = Topic({"1,a", "x,bad", "y,bad", "z,bad", "u,bad", "w,bad"}),
       .wait = 1,
       .check = kRows,
       .want = "",
       .errlog = "u,bad|w,bad|x,bad|y,bad|z,bad"},
      // Refused configurations.
      {.name = "k_csv_key_value_refused",
       .sql = kTable,
       .job = V2Kafka("    KEY:\n" + V2Columns().substr(0) + "      FORMAT: csv\n" + CsvValue(), Out(), Commit("")),
       .refusal = "CSV is not supported when key and value are both speicified",
       .check = kRows,
       .want = ""},
      {.name = "k_bad_consistency_refused",
       .sql = kTable,
       .job = V2Kafka(CsvValue(), Out(), Commit("exactly-twice")),
       .refusal = "invalid consistency mode",
       .check = kRows,
       .want = ""},
      {.name = "k_version_refused",
       .sql = kTable,
       .job = [] {
         std::string t = V2Kafka(CsvValue(), Out(), Commit(""));
         // Overwrites the ten characters of "VERSION: 2" in the head. It relies on V2Head writing
         // exactly that text by default: if find came back empty-handed, replace would throw
         // std::out_of_range while the table is being built.
         return t.replace(t.find("VERSION: 2"), 10, "VERSION: 7");
       }(),
       .refusal = "Invalid version number 7",
       .check = kRows,
       .want = ""},
      {.name = "k_error_limit_one_refused",
       .sql = kTable,
       .job = V2Kafka(CsvValue() + "    ERROR_LIMIT: 1\n", Out(), Commit("")),
       .refusal = "error limit is invalid, can not be value 1",
       .check = kRows,
       .want = ""},
      // Transaction markers between the messages and at the end of every
      // partition, one partition of markers only: --quit-at-eof ends there.
      {.name = "k_v2_markers_at_end",
       .sql = kTable,
       .job = V2Kafka(CsvValue(), Out(), Commit("strong", 7)),
       .input = MarkedTopic(20),
       .check = kDistinct,
       .want = "20/20/1/20"},
      {.name = "k_v3_markers_at_end_at_least",
       .sql = kTable,
       .job = V3Kafka("", V3Csv(), "      consistency: at-least\n      rdkafka_prop:\n        group.id: g_{name}\n"),
       .input = MarkedTopic(20),
       .check = kDistinct,
       .want = "20/20/1/20"},
      // qvss killed between batches: the history makes every message land
      // exactly once after the restart.
      {.name = "k_restart_strong",
       .sql = kTable,
       .job = V2Kafka(CsvValue(), Out(), Commit("strong", 50)),
       .input = Topic(Numbered(10000), 2),
       .check = kDistinct,
       .want = "10000/10000/1/10000",
       .kill_when = "SELECT count(*) FROM {name}"},
  };
  // Has to succeed before a case runs: the input functions use env.kafka, and the jobs take
  // {brokers} and {registry} from env.vars. Returning false reports that the group cannot run.
  g.setup = [](Env& env) {
    auto kafka = qvtestbed::KafkaMock::Start(env.dir + "/kafka", 1, {});
    if (!kafka.ok()) {
      std::printf("kafka: %s\n", kafka.status().message().c_str());
      return false;
    }
    env.kafka = *kafka;
    env.vars["brokers"] = env.kafka->bootstrap();
    registry = std::make_unique<qvfmt_test::FakeRegistry>();
    // The registry answer is an object whose "schema" member is a string holding the schema's own
    // JSON, so dump() must escape the inner quotes. The ids 1 and 2 are those that avro::Registry
    // is given for the payloads above.
    registry->AddSchema(1, nlohmann::json({{"schema", avro::kSchema}}).dump());
    registry->AddSchema(2, nlohmann::json({{"schema", kDoubleSchema}}).dump());
    env.vars["registry"] = registry->url();
    return true;
  };
  // Copes with a setup that failed early: env.kafka is tested first, and resetting an empty
  // registry does nothing. The status of Stop is dropped on purpose, as the cases are over by
  // then.
  g.teardown = [](Env& env) {
    if (env.kafka) (void)env.kafka->Stop();
    registry.reset();
  };
  return g;
}

}  // namespace scenarios
