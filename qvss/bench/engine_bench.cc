// The load engine (insert mode, 3 segments) against COPY FROM of the same
// file into an identical table: 1 million 5-column CSV rows in 10 batches,
// best of 3 rounds each. Starts a private cluster, prints both rates, the
// ratio of their throughputs, the ceiling (the database reading the same file
// itself into the same INSERT ... SELECT, best of 3: "ratio (engine /
// ceiling throughput)") and the process's resident size after each round
// (it should stay flat).
//
//   engine_bench [--rows N] [--batches N] [--dir D]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvss/bench/bench_support.h"
#include "qvss/server/engine/test/engine_harness.h"
#include "qvss/utils/db/connection_impl.h"
#include "qvtestbed/testbed.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace et = qvss::enginetest;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool Exec(qvss::db::QVDBConnection& c, const std::string& sql) {
  auto r = c.Exec(sql);
  if (!r.ok()) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.status().message().c_str());
  return r.ok();
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000;
  int batches = 10;
  std::string dir = std::string(QV_RUN_DIR) + "/testbed/engine-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--batches") == 0) batches = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  qvtestbed::ClusterOptions opts;
  opts.dir = dir;
  auto cluster = qvtestbed::StartCluster(opts);
  if (!cluster.ok()) {
    std::fprintf(stderr, "start cluster: %s\n", cluster.status().message().c_str());
    return 1;
  }
  int rc = 0;
  {
    // One file for COPY; the same lines in blocks of 1000 (as a file job
    // serves them), cut into batches.
    const std::string file = cluster->run_dir + "/engine_bench.csv";
    std::vector<std::vector<std::string>> batch_blocks(batches);
    {
      std::ofstream out(file);
      std::string block;
      const long per_batch = (rows + batches - 1) / batches;
      for (long i = 0; i < rows; i++) {
        std::string line = std::to_string(i) + ",name " + std::to_string(i * 7) + "," + std::to_string(i % 1000) +
                           "." + std::to_string(i % 97) + ",2024-05-01 12:" + std::to_string(10 + i % 50) +
                           ":00,note " + std::to_string(i % 13) + "\n";
        out << line;
        block += line;
        if ((i + 1) % 1000 == 0 || (i + 1) % per_batch == 0 || i + 1 == rows) {
          batch_blocks[i / per_batch].push_back(std::move(block));
          block.clear();
        }
      }
    }
    chmod(file.c_str(), 0644);
    auto server = std::make_shared<qvss::qvfdist::ServerImpl>("127.0.0.1:0");
    if (qv::Status st = server->Start(std::nullopt); !st.ok()) {
      std::fprintf(stderr, "qvfdist: %s\n", st.message().c_str());
      return 1;
    }
    qvss::db::DataSourceName dsn = qvss::db::NewDataSourceName("postgres", cluster->user, cluster->password,
                                                               cluster->host, cluster->port, "engine_bench");
    auto conn = qvss::db::OpenDBConn(qv::Context::Background(), dsn);
    if (!conn.ok()) {
      std::fprintf(stderr, "connect: %s\n", conn.status().message().c_str());
      return 1;
    }
    auto& c = **conn;
    const std::string columns = "id int, name text, amount float8, at timestamp, note text";
    Exec(c, "DROP TABLE IF EXISTS bench_copy");
    Exec(c, "DROP TABLE IF EXISTS bench_engine");
    Exec(c, "CREATE TABLE bench_copy(" + columns + ")");
    Exec(c, "CREATE TABLE bench_engine(" + columns + ")");
    Exec(c, "DROP TABLE IF EXISTS bench_ceiling");
    Exec(c, "CREATE TABLE bench_ceiling(" + columns + ")");

    et::TestConfig tc;
    qvss::shared::ConfigQorvaneOutput out;
    out.Schema = "public";
    out.Table = "bench_engine";
    out.Mode = "insert";
    tc.outputs.push_back(out);
    auto cfg = std::make_shared<qvss::ext::ExternalTableEngineConfig>();
    cfg->ExtTableConfig.QvfdistAddress = "127.0.0.1:" + std::to_string(server->Port());
    cfg->ExtTableConfig.Prefix = "qvfileload";
    auto run_owner = std::make_unique<et::EngineRun>(*conn, cfg, server);
    et::EngineRun& run = *run_owner;
    auto fmt = et::CsvContainer({{"id", "int", ""}, {"name", "text", ""}, {"amount", "float8", ""},
                                 {"at", "timestamp", ""}, {"note", "text", ""}});
    if (qv::Status st = run.Init(tc, fmt, "qvfileload"); !st.ok()) {
      std::fprintf(stderr, "engine init: %s\n", st.message().c_str());
      return 1;
    }

    double best_copy = 1e9, best_engine = 1e9, best_ceiling = 1e9;
    for (int round = 0; round < 3; round++) {
      Exec(c, "TRUNCATE bench_copy");
      Exec(c, "CHECKPOINT");
      auto t0 = Clock::now();
      if (!Exec(c, "COPY bench_copy FROM '" + file + "' CSV")) return 1;
      best_copy = std::min(best_copy, std::chrono::duration<double>(Clock::now() - t0).count());

      Exec(c, "TRUNCATE bench_ceiling");
      Exec(c, "CHECKPOINT");
      const double ceiling = qvbench::CeilingInsertSelect(cluster->ConnString("postgres"), "bench_ceiling", columns, file);
      if (ceiling < 0) return 1;
      best_ceiling = std::min(best_ceiling, ceiling);

      Exec(c, "TRUNCATE bench_engine");
      Exec(c, "CHECKPOINT");
      int64_t loaded = 0;
      t0 = Clock::now();
      for (const auto& blocks : batch_blocks) {
        et::BatchOutcome o = run.Batch(blocks);
        if (!o.status.ok()) {
          std::fprintf(stderr, "batch: %s\n", o.status.message().c_str());
          return 1;
        }
        for (const auto& [t, n] : o.rows) loaded += n;
      }
      best_engine = std::min(best_engine, std::chrono::duration<double>(Clock::now() - t0).count());
      std::printf("round %d: %lld rows through the engine, RSS %ld KiB\n", round + 1,
                  static_cast<long long>(loaded), RssKiB());
      if (loaded != rows) rc = 1;
    }
    run_owner.reset();  // detaches its session
    (void)server->Stop();
    std::printf("COPY FROM file:        %.3f s (%.0f rows/s)\n", best_copy, rows / best_copy);
    std::printf("engine (%d batches):   %.3f s (%.0f rows/s)\n", batches, best_engine, rows / best_engine);
    std::printf("ceiling (INSERT ... SELECT from the file by the database): %.3f s (%.0f rows/s)\n", best_ceiling,
                rows / best_ceiling);
    std::printf("ratio (engine / COPY throughput): %.2f\n", best_copy / best_engine);
    std::printf("ratio (engine / ceiling throughput): %.2f\n", best_ceiling / best_engine);
    std::filesystem::remove(file);
  }
  (void)qvtestbed::StopCluster(dir);
  return rc;
}
