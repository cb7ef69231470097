// A file load job of an Avro container into typed columns against COPY FROM
// STDIN of the same rows as CSV, into empty tables of a private cluster, in
// the same run. The records hold an int, a long, a double, a string, a
// nested record {int, string} and an array of ints; the job maps them from
// the one json column as a user writes it. Prints the times, the time of the
// same records into one json column without a mapping (what the casts of
// the mapping cost is the difference), and "ratio : <copy time / job time>"
// (3 times COPY's time is a ratio of 0.33). Then the ceilings, over the
// records already in that json table: the job's own INSERT ... SELECT (the
// statement the job ran, its external table replaced by the json table),
// which is what the database's parse and casts of the records cost without
// the formatter or the transfer, and a plain json_to_record INSERT ...
// SELECT of the same records as a user would write it by hand;
// "ceiling_ratio : <ceiling time / job time>".
//
//   avro_bench [--rows N (1000000)] [--codec null|deflate|snappy] [--dir D]
#include <avro.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "qvss/bench/bench_support.h"
#include "qvss/bench/file_job_bed.h"
#include "qvss/common/jobconfig/parse/v3.h"
#include "qvss/server/loader/fileload/file_job.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* kSchema =
    R"({"type":"record","name":"Row","fields":[{"name":"i","type":"int"},{"name":"l","type":"long"},)"
    R"({"name":"d","type":"double"},{"name":"s","type":"string"},)"
    R"({"name":"inner","type":{"type":"record","name":"Inner","fields":[{"name":"a","type":"int"},)"
    R"({"name":"b","type":"string"}]}},{"name":"arr","type":{"type":"array","items":"int"}}]})";

const char* kColumns = "i int, l bigint, d float8, s text, a int, b text, arr int[]";

// Row r of both files: the same values, as Avro and as CSV.
bool Generate(const std::string& avro_path, const std::string& csv_path, long rows, const char* codec) {
  avro_schema_t schema;
  if (avro_schema_from_json_length(kSchema, std::strlen(kSchema), &schema) != 0) return false;
  avro_file_writer_t w;
  std::remove(avro_path.c_str());
  if (avro_file_writer_create_with_codec(avro_path.c_str(), schema, &w, codec, 64 * 1024) != 0) return false;
  avro_value_iface_t* iface = avro_generic_class_from_schema(schema);
  avro_value_t v;
  avro_generic_value_new(iface, &v);
  std::ofstream csv(csv_path, std::ios::binary);
  char s[64], b[64];
  for (long r = 0; r < rows; ++r) {
    avro_value_t f, g;
    std::snprintf(s, sizeof s, "name %ld", r);
    std::snprintf(b, sizeof b, "inner %ld", r % 1000);
    const double d = static_cast<double>(r) / 7.0;
    avro_value_get_by_name(&v, "i", &f, nullptr);
    avro_value_set_int(&f, static_cast<int32_t>(r));
    avro_value_get_by_name(&v, "l", &f, nullptr);
    avro_value_set_long(&f, r * 1000003L);
    avro_value_get_by_name(&v, "d", &f, nullptr);
    avro_value_set_double(&f, d);
    avro_value_get_by_name(&v, "s", &f, nullptr);
    avro_value_set_string(&f, s);
    avro_value_get_by_name(&v, "inner", &f, nullptr);
    avro_value_get_by_name(&f, "a", &g, nullptr);
    avro_value_set_int(&g, static_cast<int32_t>(r % 1000));
    avro_value_get_by_name(&f, "b", &g, nullptr);
    avro_value_set_string(&g, b);
    avro_value_get_by_name(&v, "arr", &f, nullptr);
    avro_value_reset(&f);
    for (int k = 0; k < 3; ++k) {
      avro_value_append(&f, &g, nullptr);
      avro_value_set_int(&g, static_cast<int32_t>(r + k));
    }
    if (avro_file_writer_append_value(w, &v) != 0) return false;
    char line[256];
    std::snprintf(line, sizeof line, "%ld,%ld,%.17g,%s,%ld,%s,\"{%ld,%ld,%ld}\"\n", r, r * 1000003L, d, s, r % 1000,
                  b, r, r + 1, r + 2);
    csv << line;
  }
  avro_value_decref(&v);
  avro_value_iface_decref(iface);
  avro_file_writer_close(w);
  avro_schema_decref(schema);
  return static_cast<bool>(csv);
}

// The last statement of the cluster's statement log (one JSON object a line,
// written by the proxy) that starts with `prefix`; empty when none does.
std::string LastStatement(const std::string& log, const std::string& prefix) {
  std::ifstream in(log);
  std::string line, found;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("sql") && j["sql"].is_string()) {
      const std::string sql = j["sql"].get<std::string>();
      if (sql.rfind(prefix, 0) == 0) found = sql;
    }
  }
  return found;
}

// Seconds of one statement over a new connection, -1 when it failed.
double TimeStatement(const std::string& conninfo, const std::string& sql) {
  PGconn* pg = PQconnectdb(conninfo.c_str());
  const auto t0 = Clock::now();
  const bool ok = PQstatus(pg) == CONNECTION_OK && qvbench::ExecOk(pg, sql);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  PQfinish(pg);
  return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000;
  std::string codec = "null";
  std::string dir = std::string(QV_RUN_DIR) + "/testbed/avro-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtol(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--codec") == 0) codec = argv[i + 1];
    else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  qvtestbed::ClusterOptions opts;
  opts.dir = dir;
  qvbench::FileJobBed bed;
  if (!bed.Open(opts)) return 1;
  int rc = 1;
  const std::string avroFile = bed.cluster.run_dir + "/avro_bench.avro",
                    csvFile = bed.cluster.run_dir + "/avro_bench.csv";
  if (!Generate(avroFile, csvFile, rows, codec.c_str())) {
    std::fprintf(stderr, "generate: %s\n", avro_strerror());
    bed.Close();
    return 1;
  }
  auto fresh = [&](const std::string& table) {
    (void)bed.conn->Exec("DROP TABLE IF EXISTS bench_job, bench_copy");
    (void)bed.conn->Exec("CHECKPOINT");
    (void)bed.conn->Exec("CREATE TABLE " + table + "(" + kColumns + ")");
  };

  fresh("bench_job");
  std::string text =
      bed.JobHead() + "FILE:\n  INPUT:\n    SOURCE:\n      URL: file://" + avroFile +
      "\n    VALUE:\n      COLUMNS:\n        - NAME: doc\n          TYPE: json\n      FORMAT: avro\n"
      "  OUTPUT:\n    TABLE: bench_job\n    MAPPING:\n      i: (doc->>'i')::int\n      l: (doc->>'l')::bigint\n"
      "      d: (doc->>'d')::float8\n      s: doc->>'s'\n      a: (doc#>>'{inner,a}')::int\n"
      "      b: doc#>>'{inner,b}'\n      arr: ARRAY(SELECT json_array_elements_text(doc->'arr')::int)\n";
  auto run = [&](const std::string& text, double* seconds) -> qv::Status {
    auto jc = qvss::parse::OmniParseToJobConfig(text);
    if (!jc.ok()) return jc.status();
    auto job = qvss::fileload::NewJob({(*jc)->ForeignSourceFile, bed.cfg, bed.server, "", "", text});
    auto t0 = Clock::now();
    qv::Status st = (*job)->Prepare(qv::Context::Background(), nullptr);
    if (st.ok()) st = (*job)->Do(qv::Context::Background());
    *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return st;
  };
  double jobTime = -1, docTime = -1;
  qv::Status st = run(text, &jobTime);
  std::string jobRows = "?";
  {
    PGconn* pg = PQconnectdb(bed.cluster.ConnString("postgres").c_str());
    PGresult* r = PQexec(pg, "SELECT count(*) FROM bench_job");
    if (PQresultStatus(r) == PGRES_TUPLES_OK) jobRows = PQgetvalue(r, 0, 0);
    PQclear(r);
    PQfinish(pg);
  }
  if (!st.ok()) std::fprintf(stderr, "job: %s\n", st.message().c_str());

  // The same records into one json column, without a mapping: the
  // formatter's and the insert's share of the job, without the casts.
  (void)bed.conn->Exec("DROP TABLE IF EXISTS bench_doc");
  (void)bed.conn->Exec("CREATE TABLE bench_doc(doc json)");
  qv::Status doc = run(bed.JobHead() + "FILE:\n  INPUT:\n    SOURCE:\n      URL: file://" + avroFile +
                           "\n    VALUE:\n      COLUMNS:\n        - NAME: doc\n          TYPE: json\n"
                           "      FORMAT: avro\n  OUTPUT:\n    TABLE: bench_doc\n",
                       &docTime);
  if (!doc.ok()) std::fprintf(stderr, "json job: %s\n", doc.message().c_str());

  // The ceilings over the records in bench_doc: the job's statement reading
  // that table instead of its external table, and json_to_record by hand.
  double ceiling = -1, plain = -1;
  const std::string conninfo = bed.cluster.ConnString("postgres");
  if (st.ok() && doc.ok()) {
    std::string insert = LastStatement(opts.dir + "/statements.log", "INSERT INTO \"public\".\"bench_job\"");
    static const std::regex ext(R"("public"\."qvfileloadext_[0-9a-f]+")");
    if (!insert.empty() && std::regex_search(insert, ext)) {
      insert = std::regex_replace(insert, ext, "\"public\".\"bench_doc\"");
      (void)bed.conn->Exec("TRUNCATE bench_job");
      (void)bed.conn->Exec("CHECKPOINT");
      ceiling = TimeStatement(conninfo, insert);
    } else {
      std::fprintf(stderr, "the job's statement is not in %s/statements.log\n", opts.dir.c_str());
    }
    (void)bed.conn->Exec("TRUNCATE bench_job");
    (void)bed.conn->Exec("CHECKPOINT");
    plain = TimeStatement(conninfo,
                          "INSERT INTO bench_job(i, l, d, s, a, b, arr) SELECT r.i, r.l, r.d, r.s, "
                          "(r.\"inner\"->>'a')::int, r.\"inner\"->>'b', r.arr FROM bench_doc, "
                          "json_to_record(doc) AS r(i int, l bigint, d float8, s text, \"inner\" json, arr int[])");
  }
  (void)bed.conn->Exec("DROP TABLE IF EXISTS bench_doc");

  fresh("bench_copy");
  const double copy = qvbench::CopyCsvFile(bed.cluster.ConnString("postgres"), "bench_copy", csvFile);
  if (st.ok() && copy > 0) {
    std::printf("rows: %ld (job loaded %s), codec %s\n", rows, jobRows.c_str(), codec.c_str());
    std::printf("Avro file job:   %.3f s\n", jobTime);
    if (doc.ok()) std::printf("the same into one json column, no mapping: %.3f s\n", docTime);
    std::printf("COPY FROM STDIN: %.3f s (the same rows as CSV)\n", copy);
    if (ceiling > 0)
      std::printf("ceiling (the job's INSERT ... SELECT over the records in a json table): %.3f s\n", ceiling);
    if (plain > 0) std::printf("plain json_to_record INSERT ... SELECT of them: %.3f s\n", plain);
    std::printf("ratio : %.2f (job / COPY %.2f)\n", copy / jobTime, jobTime / copy);
    if (ceiling > 0) std::printf("ceiling_ratio : %.2f (job / ceiling %.2f)\n", ceiling / jobTime, jobTime / ceiling);
    rc = 0;
  }
  (void)bed.conn->Exec("DROP TABLE IF EXISTS bench_job, bench_copy");
  std::remove(avroFile.c_str());
  std::remove(csvFile.c_str());
  bed.Close();
  return rc;
}
