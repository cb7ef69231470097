// RabbitMQ queue and stream jobs on the fixture's broker: VERSION 2 and V3
// files, formats, META, modes, several outputs, the consistency modes,
// ERROR_LIMIT, refusals and a mid-load kill of qvss per source kind.
#include <cstdlib>
#include <sstream>

#include "qvss/test/scenarios/avro.h"

#include "qvss/test/scenarios/jobs.h"
#include "qvss/test/scenarios/scenario.h"

namespace scenarios {
namespace {

const char* kTable = "CREATE TABLE {name}(k int, v text)";
// The broker of the fixture the test runs under: the shared one, or the one
// that cases which close all of a broker's connections take turns on.
const std::string kBroker = std::getenv("QVRMQ_TEST_DIR") ? std::getenv("QVRMQ_TEST_DIR")
                                                          : std::string(QV_RUN_DIR) + "/rabbitmq/default";

// Publishes the lines to the case's queue or stream.
// A queue is of `queue_type` when one is given (classic otherwise).
std::function<std::string(Env&, const std::string&, const std::string&)> Publish(bool stream,
                                                                                 std::vector<std::string> lines,
                                                                                 std::string message_id = "",
                                                                                 std::string queue_type = "") {
  return [=](Env& env, const std::string&, const std::string& dir) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    std::string e = WriteFile(dir + "/pub.txt", text);
    if (!e.empty()) return e;
    int rc = 0;
    std::string out = Shell(std::string(QVRMQ_SCRIPT) + " publish --dir " + kBroker +
                                (stream ? " --stream " : " --queue ") + env.vars["queue"] +
                                (message_id.empty() ? "" : " --message-id " + message_id) +
                                (queue_type.empty() ? "" : " --queue-type " + queue_type) + " " + dir +
                                "/pub.txt 2>&1",
                            &rc);
    return rc == 0 ? std::string() : "publish: " + out;
  };
}

std::vector<std::string> Numbered(int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(std::to_string(i) + ",v" + std::to_string(i));
  return out;
}

// A RABBITMQ job of VERSION 2: DATA and further INPUT lines, the output
// section, MAX_ROW and CONSISTENCY.
std::string V2Rabbit(bool stream, const std::string& input, const std::string& output, const std::string& consistency,
                     int max_row = 100, const std::string& properties = "") {
  return V2Head() + "RABBITMQ:\n  INPUT:\n    SOURCE:\n      SERVER: " + (stream ? "{rmq_stream}" : "{rmq_amqp}") +
         "\n      " + (stream ? "STREAM" : "QUEUE") + ": {queue}\n" + input + output +
         "  COMMIT:\n    MAX_ROW: " + std::to_string(max_row) + "\n    MINIMAL_INTERVAL: 200\n" +
         (consistency.empty() ? "" : "    CONSISTENCY: " + consistency + "\n") +
         "  PROPERTIES:\n    eof.when.idle: \"1500\"\n" + properties;
}
std::string Data(const std::string& format = "csv") { return "    DATA:\n" + V2Columns() + "      FORMAT: " + format + "\n"; }
std::string Out(const std::string& lines = "") { return "  OUTPUT:\n    TABLE: {name}\n" + lines; }
const char* kMeta = "    META:\n      COLUMNS:\n        - NAME: meta\n          TYPE: json\n      FORMAT: json\n";

std::string V3Rabbit(bool stream, const std::string& table, const std::string& content, const std::string& source) {
  return V3Target(table) + "sources:\n  - rabbitmq:\n      server: " + (stream ? "{rmq_stream}" : "{rmq_amqp}") +
         "\n      " + (stream ? "stream" : "queue") + ": {queue}\n      data_content:\n" + content +
         "      task:\n        batch_size:\n          max_count: 100\n          interval_ms: 200\n"
         "      properties:\n        eof.when.idle: \"1500\"\n" +
         source;
}

const char* kDistinct = "SELECT count(DISTINCT k) || '/' || min(k) || '/' || max(k) FROM {name}";
// The messages loaded and how many of them twice; and whether at most one
// batch of 500 came twice.
const char* kOnceOrOneBatchTwice =
    "SELECT count(DISTINCT k) || '/' || (count(*) - count(DISTINCT k) <= 500) FROM {name}";
const char* kExact = "SELECT count(DISTINCT k) || '/' || (count(*) - count(DISTINCT k)) FROM {name}";

// The broker closes every connection (connection_forced) with this reason.
std::string CloseConnections(Env&, const std::string&, const std::string&) {
  int rc = 0;
  std::string out = Shell(std::string(QVRMQ_SCRIPT) + " ctl --dir " + kBroker +
                              " -- close_all_connections 'closed by the scenario' 2>&1",
                          &rc);
  return rc == 0 ? std::string() : "close_all_connections: " + out;
}

// The job started once more after its run ended, to load what is left.
std::string RunAgain(Env& env, const std::string& name, const std::string&) {
  auto [rc, out] = env.Cli({"start", "--quit-at-eof", name});
  if (rc != 0) return "start again: " + out;
  std::tie(rc, out) = env.Cli({"wait", name});
  return rc == 0 ? std::string() : "wait again: " + out;
}

}  // namespace

Group RabbitGroup() {
  Group g;
  g.name = "rabbitmq";
  g.cases = {
      {.name = "rq_v2_csv_at_least",
       .sql = kTable,
       .job = V2Rabbit(false, Data(), Out(), "at-least"),
       .input = Publish(false, {"1,a", "2,\"b,c\"", "3,"}),
       .check = kRows,
       .want = "1=a;2=b,c;3=<null>"},
      {.name = "rs_v2_json_strong",
       .sql = kTable,
       .job = V2Rabbit(true, "    DATA:\n      COLUMNS:\n        - NAME: doc\n          TYPE: jsonb\n      FORMAT: json\n",
                       Out("    MAPPING:\n      k: (doc->>'k')::int\n      v: doc->>'v'\n"), "strong"),
       .input = Publish(true, {R"({"k": 1, "v": "a"})", R"({"k": 2, "v": "b"})"}),
       .check = kRows,
       .want = "1=a;2=b"},
      {.name = "rq_v3_delimited_at_most",
       .sql = kTable,
       .job = V3Rabbit(false, "", "        delimited:\n" + V3Columns() + "          delimiter: \"|\"\n",
                       "      consistency: at-most\n"),
       .input = Publish(false, {"1|a", "2|b"}),
       .check = kRows,
       .want = "1=a;2=b"},
      {.name = "rs_v3_merge_delete_at_least",
       .sql = "CREATE TABLE {name}(k int, v text); INSERT INTO {name} VALUES (1, 'old'), (2, 'old'), (3, 'old')",
       .job = V3Rabbit(true,
                       "          mode:\n            merge:\n              match_columns: [k]\n"
                       "              update_columns: [v]\n              delete_condition: v = 'gone'\n",
                       "        csv:\n" + V3Columns(), "      consistency: at-least\n"),
       .input = Publish(true, {"1,new", "2,gone", "4,added"}),
       .check = kRows,
       .want = "1=new;3=old;4=added"},
      {.name = "rq_v2_meta",
       .sql = kTable,
       .job = V2Rabbit(false, Data("delimited") + "      DELIMITED_OPTION:\n        DELIMITER: \",\"\n" + kMeta,
                       Out("    MAPPING:\n      k: k\n      v: v || '@' || (meta->>'queue') || '/' || (meta->>'messageId')\n"),
                       "at-least"),
       .input = Publish(false, {"1,a", "2,b"}, "m1"),
       .check = kRows,
       .want = "1=a@{queue}/m1;2=b@{queue}/m1"},
      {.name = "rq_v2_meta_csv",
       .sql = kTable,
       .job = V2Rabbit(false, Data() + kMeta,
                       Out("    MAPPING:\n      k: k\n      v: v || '@' || (meta->>'messageId')\n"), "at-least"),
       .input = Publish(false, {"1,a", "2,b"}, "m2"),
       .check = kRows,
       .want = "1=a@m2;2=b@m2"},
      {.name = "rs_v2_meta_csv",
       .sql = kTable,
       .job = V2Rabbit(true, Data() + kMeta,
                       Out("    MAPPING:\n      k: k\n      v: v || '@' || (meta->>'offset')\n"), "strong"),
       .input = Publish(true, {"1,a", "2,b"}),
       .check = kRows,
       .want = "1=a@0;2=b@1"},
      {.name = "rs_v2_meta_update",
       .sql = "CREATE TABLE {name}(k int, v text); INSERT INTO {name} VALUES (1, 'old'), (2, 'old')",
       .job = V2Rabbit(true, Data("delimited") + "      DELIMITED_OPTION:\n        DELIMITER: \",\"\n" + kMeta,
                       Out("    MODE: update\n    MATCH_COLUMNS: [k]\n    UPDATE_COLUMNS: [v]\n"
                           "    MAPPING:\n      k: k\n      v: v || '@' || (meta->>'offset')\n"),
                       "strong"),
       .input = Publish(true, {"1,a", "2,b", "3,c"}),
       .check = kRows,
       .want = "1=a@0;2=b@1"},
      {.name = "rs_2out",
       .sql = "CREATE TABLE {name}(k int, v text); CREATE TABLE {name}_big(k int, v text)",
       .job = V2Rabbit(true, Data(),
                       "  OUTPUTS:\n    - TABLE: {name}\n    - TABLE: {name}_big\n      FILTER: k >= 2\n"
                       "      MAPPING:\n        k: k\n        v: upper(v)\n",
                       "strong"),
       .input = Publish(true, {"1,a", "2,b", "3,c"}),
       .check = "SELECT (" + std::string(kRows) + ") || ' | ' || (SELECT string_agg(k || '=' || v, ';' ORDER BY k) "
                "FROM {name}_big)",
       .want = "1=a;2=b;3=c | 2=B;3=C"},
      {.name = "rs_v2_avro_cont",
       .sql = kTable,
       .job = V2Rabbit(true, "    DATA:\n      COLUMNS:\n        - NAME: doc\n          TYPE: json\n      FORMAT: avro\n",
                       Out("    MAPPING:\n      k: (doc->>'k')::int\n      v: doc->>'v'\n"), "strong"),
       .input = Publish(true, {avro::Container({{1, "a"}, {2, "b"}}), avro::Container({{3, "c"}})}),
       .check = kRows,
       .want = "1=a;2=b;3=c"},
      {.name = "rq_v3_binary",
       .sql = kTable,
       .job = V3Rabbit(false, "          mapping:\n            k: length(b)\n            v: encode(b, 'escape')\n",
                       "        binary:\n          source_column_name: b\n", "      consistency: at-least\n"),
       .input = Publish(false, {"ab", "cde"}),
       .check = kRows,
       .want = "2=ab;3=cde"},
      {.name = "rq_v2_error_limit",
       .sql = kTable,
       .job = V2Rabbit(false, Data() + "    ERROR_LIMIT: 5\n", Out(), "at-least"),
       .input = Publish(false, {"1,a", "x,bad", "3,c"}),
       .check = kRows,
       .want = "1=a;3=c"},
      // A successful run that rejected rows says how many in its status and
      // in qvsscli progress.
      {.name = "rq_rejected_in_status",
       .sql = kTable,
       .job = V2Rabbit(false, Data() + "    ERROR_LIMIT: 5\n", Out(), "at-least"),
       .input = Publish(false, {"1,a", "x,bad", "3,c", "y,bad"}),
       .refusal = "job finished successfully, 2 rows rejected",
       .check = kRows,
       .want = "1=a;3=c",
       .after = [](Env& env, const std::string& name, const std::string&) {
         auto [rc, out] = env.Cli({"progress", name});
         if (rc != 0 || out.find("finished successfully at ") == std::string::npos ||
             out.find(", 2 rows rejected") == std::string::npos)
           return "progress exit " + std::to_string(rc) + ": " + out;
         return std::string();
       }},
      {.name = "rs_v2_errlimit_over",
       .sql = kTable,
       .job = V2Rabbit(true, Data() + "    ERROR_LIMIT: 2\n", Out(), "strong"),
       .input = Publish(true, {"1,a", "x,bad", "y,bad", "z,bad", "u,bad", "w,bad"}),
       .wait = 1,
       .check = kRows,
       .want = "",
       .errlog = "u,bad|w,bad|x,bad|y,bad|z,bad"},
      // Refused configurations.
      {.name = "rq_strong_refused",
       .sql = kTable,
       .job = V2Rabbit(false, Data(), Out(), "strong"),
       .refusal = "consistency:strong is not supported for rabbitmq queue job",
       .check = kRows,
       .want = ""},
      {.name = "rq_no_data_refused",
       .sql = kTable,
       .job = V2Rabbit(false, "", Out(), "at-least"),
       .refusal = "Must specify either Key or Value under Rabbitmq.INPUT",
       .check = kRows,
       .want = ""},
      {.name = "rs_none_refused",
       .sql = kTable,
       .job = V3Rabbit(true, "", "        csv:\n" + V3Columns(), "      consistency: none\n"),
       .refusal = "invalid consistency mode",
       .check = kRows,
       .want = ""},
      // qvss killed between batches: the stream's history loads every
      // message once; the queue redelivers what was not acknowledged.
      {.name = "rs_restart_strong",
       .sql = kTable,
       .job = V2Rabbit(true, Data(), Out(), "strong", 50),
       .input = Publish(true, Numbered(5000)),
       .check = "SELECT count(*) || '/' || count(DISTINCT k) || '/' || min(k) || '/' || max(k) FROM {name}",
       .want = "5000/5000/1/5000",
       .kill_when = "SELECT count(*) FROM {name}"},
      // A prefetch count below MAX_ROW: each batch ends by its interval and
      // is acknowledged at once, so that the broker sends the next hundred
      // and the idle end waits for them.
      {.name = "rq_prefetch_below_max_row",
       .sql = kTable,
       .job = V2Rabbit(false, Data(), Out(), "at-least", 500, "    qos.prefetch.count: \"100\"\n"),
       .input = Publish(false, Numbered(2000)),
       .check = "SELECT count(*) || '/' || count(DISTINCT k) FROM {name}",
       .want = "2000/2000"},
      // A QUEUE job over a queue of type stream would read only what arrives
      // while it runs: refused, naming the stream job's settings. A quorum
      // queue loads as a classic one.
      {.name = "rq_over_stream_refused",
       .sql = kTable,
       .job = V2Rabbit(false, Data(), Out(), "at-least"),
       .input = Publish(true, Numbered(100)),
       .refusal = "is a stream: a queue job would read only the messages that arrive while it runs",
       .check = kRows,
       .want = ""},
      {.name = "rqq_v2_at_least",
       .sql = kTable,
       .job = V2Rabbit(false, Data(), Out(), "at-least", 300),
       .input = Publish(false, Numbered(1000), "", "quorum"),
       .check = kExact,
       .want = "1000/0"},
      {.name = "rq_restart_at_least",
       .sql = kTable,
       .job = V2Rabbit(false, Data(), Out(), "at-least", 50),
       .input = Publish(false, Numbered(5000)),
       .check = kDistinct,
       .want = "5000/1/5000",
       .kill_when = "SELECT count(*) FROM {name}"},
  };
  g.setup = [](Env& env) {
    setenv("QVRMQ_PUBLISH", QVRMQ_PUBLISH, 1);
    std::istringstream vars(Shell(std::string(QVRMQ_SCRIPT) + " env --dir " + kBroker));
    std::map<std::string, std::string> v;
    for (std::string l; std::getline(vars, l);) {
      if (l.rfind("export ", 0) == 0) l = l.substr(7);
      auto eq = l.find('=');
      if (eq != std::string::npos) v[l.substr(0, eq)] = l.substr(eq + 1);
    }
    if (v["QVRMQ_AMQP_PORT"].empty()) return false;
    const std::string login = v["QVRMQ_USER"] + ":" + v["QVRMQ_PASSWORD"] + "@127.0.0.1:";
    env.vars["rmq_amqp"] = login + v["QVRMQ_AMQP_PORT"];
    env.vars["rmq_stream"] = login + v["QVRMQ_STREAM_PORT"];
    return true;
  };
  // The broker closes every connection during a load, for each kind of
  // queue and the stream, in both modes that confirm at the broker: the
  // run ends in Error with the broker's reason, the batch in flight is
  // rolled back before its commit, and a second run loads the rest:
  // every message, none twice at most once. At least once, a close
  // between a batch's database commit and the broker's taking of its
  // acknowledgement (or offset) brings that batch again: the close here
  // follows the rows' arrival in the table, so it often falls there.
  // The broker ends a stream connection without a word: its run names
  // the connection it lost.
  struct Source {
    const char* prefix;
    bool stream;
    const char* queue_type;  // "" classic (a stream has none)
    const char* refusal;
  };
  const Source sources[] = {{"rq", false, "", "CONNECTION_FORCED - closed by the scenario"},
                            {"rqq", false, "quorum", "CONNECTION_FORCED - closed by the scenario"},
                            {"rs", true, "", "to stream broker"}};
  for (const char* mode : {"at-most", "at-least"}) {
    const bool at_least = std::string(mode) == "at-least";
    for (const Source& src : sources) {
      g.cases.push_back({.name = std::string(src.prefix) + "_forced_close_" + (at_least ? "at_least" : "at_most"),
                         .sql = kTable,
                         .job = V2Rabbit(src.stream, Data(), Out(), mode, 500),
                         .input = Publish(src.stream, Numbered(20000), "", src.queue_type),
                         .wait = 1,
                         .refusal = src.refusal,
                         .check = at_least ? kOnceOrOneBatchTwice : kExact,
                         .want = at_least ? "20000/true" : "20000/0",
                         .kill_when = "SELECT (count(*) >= 1000)::int FROM {name}",
                         .fault = CloseConnections,
                         .after = RunAgain});
    }
  }
  return g;
}

}  // namespace scenarios
