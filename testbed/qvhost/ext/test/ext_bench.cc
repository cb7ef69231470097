// Loading CSV rows through an external table (qvfdist server -> the
// stand-in's segments -> table) against COPY FROM of the same file into the
// same table. Starts a private cluster, prints both times and the ratio of
// their throughputs (external table / COPY).
//
//   qvext_bench [--rows N] [--segments N] [--dir D]
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qvss/utils/flow/channel_flow.h"
#include "qvss/utils/qvfdist/server.h"
#include "qvtestbed/bench.h"
#include "qvtestbed/testbed.h"

using qvtestbed::bench::Exec;
using qvtestbed::bench::Timed;

// Builds the CSV data once, then times COPY and the external table on one connection. Returns 1
// when the cluster, the server or the connection cannot be had, or when the final row count
// differs from the rows generated.
int main(int argc, char** argv) {
  const auto args = qvtestbed::bench::ParseArgs(argc, argv, std::string(QV_RUN_DIR) + "/testbed/ext-bench");
  const long rows = args.rows;
  const int segments = args.segments;
  const std::string& dir = args.dir;

  auto cluster = qvtestbed::bench::StartCluster(args);
  if (!cluster) return 1;
  int rc = 0;
  {
    // The data: one file for COPY, the same lines in items of 1000 for qvfdist.
    const std::string file = cluster->run_dir + "/bench.csv";
    std::vector<std::string> items;
    {
      std::ofstream out(file);
      std::string item;
      for (long i = 0; i < rows; i++) {
        // Row 1234 becomes "1234,name 8638,234.70,2024-05-01 12:44:00". The minutes run from 10 to
        // 59, so they need no zero padding to be a valid timestamp.
        std::string line = std::to_string(i) + ",name " + std::to_string(i * 7) + "," +
                           std::to_string(i % 1000) + "." + std::to_string(i % 97) + ",2024-05-01 12:" +
                           std::to_string(10 + i % 50) + ":00\n";
        out << line;
        item += line;
        // The second condition flushes a short tail: 2500 rows give items of 1000, 1000 and 500.
        // The clear() puts the moved-from string back into a known state.
        if ((i + 1) % 1000 == 0 || i + 1 == rows) {
          items.push_back(std::move(item));
          item.clear();
        }
      }
    }
    // COPY FROM a file name is carried out by the database backend, not by this client, so the
    // file must be readable for its user too.
    chmod(file.c_str(), 0644);

    // Port 0 lets the system pick a free port; the table's location asks for the real one through
    // Port() after the start.
    auto server = std::make_shared<qvss::qvfdist::ServerImpl>("127.0.0.1:0");
    if (qv::Status st = server->Start(std::nullopt); !st.ok()) {
      std::fprintf(stderr, "qvfdist: %s\n", st.message().c_str());
      return 1;
    }
    PGconn* c = qvtestbed::bench::Connect(*cluster);
    if (c == nullptr) return 1;
    // The same token has to appear in the table's location and in every ReadSession below.
    const std::string token = qvss::qvfdist::NewToken();
    Exec(c, "DROP TABLE IF EXISTS bench_t");
    Exec(c, "DROP FOREIGN TABLE IF EXISTS bench_ext");
    Exec(c, "CREATE TABLE bench_t(id int, name text, amount float8, at timestamp)");
    Exec(c, "CREATE FOREIGN TABLE bench_ext(id int, name text, amount float8, at timestamp) SERVER qv_ext "
            "OPTIONS (location 'qvfdist://" + token + "@127.0.0.1:" + std::to_string(server->Port()) +
            "/qvfileload/bench', format 'CSV')");
    Exec(c, "SET qvhost.ext_segments = " + std::to_string(segments));

    double best_copy = 1e9, best_ext = 1e9, best_scan = 1e9;
    for (int round = 0; round < 3; round++) {
      // The last round reads the external table alone, without the insert.
      const bool scan_only = round == 2;
      if (!scan_only) {
        // Emptying the table and writing out dirty pages before each timed load gives both loads
        // the same start, without leftover I/O of the one before.
        Exec(c, "TRUNCATE bench_t");
        Exec(c, "CHECKPOINT");
        best_copy = std::min(best_copy, Timed(c, "COPY bench_t FROM '" + file + "' CSV"));
        Exec(c, "TRUNCATE bench_t");
        Exec(c, "CHECKPOINT");
      }

      // The producer closes its channel at the end of the data, so each round needs a new channel
      // and a new session under the same key.
      auto channel = std::make_shared<qvss::flow::ChannelFlow>();
      channel->Open();
      auto session = std::make_shared<qvss::qvfdist::ReadSession>("/qvfileload/bench", token);
      session->SetInput(std::static_pointer_cast<qvss::flow::GetFlow>(channel));
      (void)server->SessionAttach(session);
      // The producer runs beside the timed statement, which consumes what it puts. It holds
      // references to this round's locals, so it must be joined before they go.
      std::jthread producer([&] {
        for (const auto& it : items) {
          auto d = qvss::format::FData::New();
          d->Write(it);
          qvss::flow::FlowDataPtr item = std::make_unique<qvss::flow::DefaultFlowData>(std::move(d));
          if (channel->Put(qv::Context::Background(), item) <= 0) return;
        }
        channel->Close();
      });
      if (scan_only)
        best_scan = Timed(c, "SELECT count(*) FROM bench_ext");
      else
        best_ext = std::min(best_ext, Timed(c, "INSERT INTO bench_t SELECT * FROM bench_ext"));
      producer.join();
      server->SessionDetach("/qvfileload/bench");
    }
    // The table was truncated before the last insert and the scan-only round adds nothing, so this
    // counts exactly one external load.
    PGresult* r = PQexec(c, "SELECT count(*) FROM bench_t");
    std::printf("rows loaded: %s of %ld\n", PQgetvalue(r, 0, 0), rows);
    if (std::atol(PQgetvalue(r, 0, 0)) != rows) rc = 1;
    PQclear(r);
    PQfinish(c);
    (void)server->Stop();
    std::printf("COPY FROM file:         %.3f s (%.0f rows/s)\n", best_copy, rows / best_copy);
    std::printf("external table (%d seg): %.3f s (%.0f rows/s)\n", segments, best_ext, rows / best_ext);
    std::printf("external table scan alone: %.3f s (%.0f rows/s)\n", best_scan, rows / best_scan);
    // Both loads move the same rows, so the throughput ratio is the inverse ratio of times: 2 s
    // for COPY and 4 s for the external table give 0.50.
    std::printf("ratio (external / COPY throughput): %.2f\n", best_copy / best_ext);
    std::filesystem::remove(file);
  }
  (void)qvtestbed::StopCluster(dir);
  return rc;
}
