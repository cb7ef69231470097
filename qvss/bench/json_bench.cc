// JSON documents framed by the load service's JSON record format, served by
// one qvfdist read session to the segments of an external table and decoded
// by json_in into a jsonb column, against COPY of the same lines (CSV with
// quote and delimiter bytes that the data never holds) into an identical
// table. Starts a private cluster; best of 3 rounds each; the two tables are
// compared by a digest; also times a qv_jsonb column, and prints the
// backend's peak memory after every external-table load (it stays flat).
//
//   json_bench [--rows N] [--segments N] [--dir D]
#include <libpq-fe.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qvss/server/format/container.h"
#include "qvss/server/format/format.h"
#include "qvss/utils/flow/channel_flow.h"
#include "qvss/utils/qvfdist/server.h"
#include "qvtestbed/bench.h"
#include "qvtestbed/testbed.h"

namespace {

using qvtestbed::bench::Exec;
using qvtestbed::bench::Timed;

// Returns the first column of the first row as text. A failed query, an empty result and an SQL
// NULL all come back as an empty string, so callers can't tell them apart. The value is copied
// into v before PQclear frees the memory behind it.
std::string Value(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return v;
}

// The peak resident memory of a process in kB (VmHWM), or -1.
long PeakKb(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  // The row reads like "VmHWM:    5120 kB": atol starts after the six characters of the label,
  // skips the blanks and stops at the unit, giving 5120.
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A document of about 200 bytes.
std::string Document(long i) {
  // Everything derives from i, so each run builds the same data. For i = 100 the name is "user
  // 700", the last tag 9, the score 100.3, active false and the note 60 letters long. No value
  // needs JSON escaping, and no newline occurs, so one document stays one line of the file.
  return "{\"id\": " + std::to_string(i) + ", \"name\": \"user " + std::to_string(i * 7) +
         "\", \"tags\": [\"alpha\", \"beta\", " + std::to_string(i % 13) + "], \"score\": " +
         std::to_string(i % 1000) + "." + std::to_string(i % 97) + ", \"active\": " +
         (i % 2 ? "true" : "false") + ", \"note\": \"" + std::string(60 + i % 20, 'n') + "\", \"ref\": null}";
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = qvtestbed::bench::ParseArgs(argc, argv, std::string(QV_RUN_DIR) + "/testbed/json-bench");
  const long rows = args.rows;
  const int segments = args.segments;
  const std::string& dir = args.dir;

  auto cluster = qvtestbed::bench::StartCluster(args);
  if (!cluster) return 1;
  int rc = 0;
  {
    // The same format object frames the records in load and supplies the FORMAT clause of the
    // external tables, so writer and reader agree on the framing.
    auto format = std::make_shared<qvss::format::JSONFormat>(false, "");
    auto container = qvss::format::NewSingleFormatContainer(format, 0);
    const std::string clause = "FORMAT '" + (*container)->GetFormat() + "' (" +
                               qvss::format::GetFormatOptions(**container) + ")";
    const std::string file = cluster->run_dir + "/bench.json";
    // The documents are built once, before any timing, and kept in memory; the file for COPY and
    // the external-table loads get the same bytes.
    std::vector<std::string> docs;
    docs.reserve(rows);
    {
      std::ofstream out(file);
      for (long i = 0; i < rows; i++) {
        docs.push_back(Document(i));
        out << docs.back() << '\n';
      }
    }
    // COPY FROM a file is opened by the database server process, which may run as another user and
    // so needs read permission.
    chmod(file.c_str(), 0644);

    // Port 0 lets the system choose a free port, so the location below can be built only after
    // Start, from Port().
    auto server = std::make_shared<qvss::qvfdist::ServerImpl>("127.0.0.1:0");
    if (qv::Status st = server->Start(std::nullopt); !st.ok()) {
      std::fprintf(stderr, "qvfdist: %s\n", st.message().c_str());
      return 1;
    }
    PGconn* c = qvtestbed::bench::Connect(*cluster);
    if (c == nullptr) return 1;
    // The backend serving this connection; the loads run on the same connection, so its peak
    // covers them. The peak never falls, so growth in any round shows in the later figures.
    const std::string pid = Value(c, "SELECT pg_backend_pid()");
    const std::string token = qvss::qvfdist::NewToken();
    const std::string location =
        "qvfdist://" + token + "@127.0.0.1:" + std::to_string(server->Port()) + "/qvkafkaload/bench";
    Exec(c, "CREATE EXTENSION IF NOT EXISTS qvss");
    Exec(c, "CREATE EXTENSION IF NOT EXISTS vannet");
    for (const char* t : {"bench_copy", "bench_ext", "bench_qv"}) Exec(c, std::string("DROP TABLE IF EXISTS ") + t);
    Exec(c, "DROP EXTERNAL TABLE IF EXISTS ext_jsonb");
    Exec(c, "DROP EXTERNAL TABLE IF EXISTS ext_qv_jsonb");
    Exec(c, "CREATE TABLE bench_copy(doc jsonb)");
    Exec(c, "CREATE TABLE bench_ext(doc jsonb)");
    Exec(c, "CREATE TABLE bench_qv(doc qv_jsonb)");
    Exec(c, "CREATE EXTERNAL TABLE ext_jsonb(doc jsonb) LOCATION('" + location + "') " + clause);
    Exec(c, "CREATE EXTERNAL TABLE ext_qv_jsonb(doc qv_jsonb) LOCATION('" + location + "') " + clause);
    // SET lasts for the session, so the loads must use this same connection.
    Exec(c, "SET qvhost.ext_segments = " + std::to_string(segments));

    // One external-table load: the documents framed in items of 1000
    // records, put through one read session.
    auto load = [&](const std::string& sql) {
      // Each load needs its own channel, since the producer closes it at the end of the data. The
      // session carries the path and token named in the table's location, and is attached before
      // the query starts.
      auto channel = std::make_shared<qvss::flow::ChannelFlow>();
      channel->Open();
      auto session = std::make_shared<qvss::qvfdist::ReadSession>("/qvkafkaload/bench", token);
      session->SetInput(std::static_pointer_cast<qvss::flow::GetFlow>(channel));
      (void)server->SessionAttach(session);
      // Timed blocks this thread until the statement ends, so the records have to be fed from
      // another one.
      std::jthread producer([&] {
        qvss::format::FPool pool;
        // The inner loop advances i: 2500 rows go out as items of 1000, 1000 and 500.
        for (long i = 0; i < rows;) {
          std::vector<qvss::format::FDataPtr> batch;
          for (long end = std::min(rows, i + 1000); i < end; i++)
            batch.push_back(std::move(*format->FormatData(&pool, qvss::format::AsBytes(docs[i]))));
          qvss::flow::FlowDataPtr item = std::make_unique<qvss::flow::DefaultFlowData>(std::move(batch));
          if (channel->Put(qv::Context::Background(), item) <= 0) return;
        }
        // Marks the end of the input once every row has been put.
        channel->Close();
      });
      double t = Timed(c, sql);
      producer.join();
      server->SessionDetach("/qvkafkaload/bench");
      return t;
    };

    double best_copy = 1e9, best_ext = 1e9, best_qv = 1e9;
    for (int round = 0; round < 3; round++) {
      // Emptied once per round, so after the last round each table holds a single load for the
      // digests.
      Exec(c, "TRUNCATE bench_copy, bench_ext, bench_qv");
      // Repeated before each timed load, so that one load's dirty pages are not left to be written
      // during the next.
      Exec(c, "CHECKPOINT");
      // With these two bytes absent from the data, the commas and double quotes of the JSON are
      // ordinary characters and each line is one field.
      best_copy = std::min(best_copy, Timed(c, "COPY bench_copy FROM '" + file +
                                                   "' (FORMAT csv, DELIMITER E'\\x01', QUOTE E'\\x02')"));
      Exec(c, "CHECKPOINT");
      best_ext = std::min(best_ext, load("INSERT INTO bench_ext SELECT * FROM ext_jsonb"));
      std::printf("round %d: backend peak memory %ld kB\n", round + 1, PeakKb(pid));
      Exec(c, "CHECKPOINT");
      best_qv = std::min(best_qv, load("INSERT INTO bench_qv SELECT * FROM ext_qv_jsonb"));
      std::printf("round %d: backend peak memory %ld kB\n", round + 1, PeakKb(pid));
    }
    // Summing a hash per row makes the digest independent of row order, which may differ between
    // load paths. The sum of bigint values is numeric, so it does not overflow. On an empty table
    // it is NULL, which makes the whole string NULL.
    const char* digest = "SELECT count(*) || ' ' || sum(hashtextextended(doc::text, 0)) FROM ";
    const std::string d_copy = Value(c, std::string(digest) + "bench_copy");
    const std::string d_ext = Value(c, std::string(digest) + "bench_ext");
    const std::string d_qv = Value(c, std::string(digest) + "bench_qv");
    std::printf("digest COPY: %s\ndigest json_in: %s\ndigest qv_jsonb: %s\n", d_copy.c_str(), d_ext.c_str(),
                d_qv.c_str());
    // The empty check matters because three failed queries, or three empty tables, would otherwise
    // compare as equal.
    if (d_copy.empty() || d_copy != d_ext || d_copy != d_qv) {
      std::printf("the tables differ\n");
      rc = 1;
    }
    PQfinish(c);
    (void)server->Stop();
    std::printf("COPY csv into jsonb:             %.3f s (%.0f rows/s)\n", best_copy, rows / best_copy);
    std::printf("json_in into jsonb (%d seg):      %.3f s (%.0f rows/s)\n", segments, best_ext, rows / best_ext);
    std::printf("json_in into qv_jsonb (%d seg):   %.3f s (%.0f rows/s)\n", segments, best_qv, rows / best_qv);
    // The row count cancels out of the two rates: COPY in 2.0 s against 2.5 s gives 0.80, and a
    // value above 1 means the external table was faster.
    std::printf("ratio (json_in / COPY throughput): %.2f\n", best_copy / best_ext);
    std::filesystem::remove(file);
  }
  (void)qvtestbed::StopCluster(dir);
  // A digest mismatch still prints the timings; only the exit code and the message tell of it.
  return rc;
}
