// qvsscli put of a generated CSV file through the data API against COPY FROM
// STDIN of the same file into an identical table of the same private
// cluster, in the same run. The loads run in rounds, each round the put,
// COPY and the ceiling (the database reading the same file itself into the
// same INSERT ... SELECT) in an order that turns with the round, each into an
// empty table after a checkpoint, so that no load pays for the one before
// and a busy spell of the machine falls on all three. Prints each round, the
// median rates, "ratio : <median of the rounds' put rate / COPY rate>" with
// its range, "ceiling_ratio : <median put rate / ceiling rate>" and the peak
// resident sizes (kB) of the data-API server and of qvsscli after a quarter
// of the file and after the whole file; they should stay close, as both hold
// one chunk at a time.
//
//   put_bench [--rows N] [--rounds N] [--dir D] [--stats 1 (the statements of the put)]
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "qvss/bench/bench_support.h"
#include "qvss/bench/load_support.h"
#include "qvss/bench/rounds.h"
#include "qvss/server/loader/test/formatter_stand_in.h"
#include "qvss/utils/db/connection_impl.h"
#include "qvtestbed/testbed.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// About 100 bytes a row: 2 million rows make some 200 MB.
const std::string kPad = " and some more text to fill the row up";

// Runs the program with its arguments; its exit status and peak resident
// size (kB).
std::pair<int, long> Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {-1, -1};
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ru.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 2000000;
  int rounds = 5;
  bool stats = false;
  std::string dir = std::string(QV_RUN_DIR) + "/testbed/put-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtol(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--stats") == 0) stats = std::atoi(argv[i + 1]) != 0;
  }
  const bool ownDir = dir == std::string(QV_RUN_DIR) + "/testbed/put-bench";
  qvtestbed::ClusterOptions opts;
  opts.dir = dir;
  if (stats) opts.preload.push_back("pg_stat_statements");
  auto cluster = qvtestbed::StartCluster(opts);
  if (!cluster.ok()) {
    std::fprintf(stderr, "start cluster: %s\n", cluster.status().message().c_str());
    return 1;
  }
  unsetenv("PGSSLMODE");
  int rc = 1;
  qvbench::DataApi api = qvbench::StartDataApi(DATAAPI_SERVE);
  const pid_t server = api.pid;
  const int port = api.port;
  {
    qvss::db::DataSourceName d = qvss::db::NewDataSourceName("postgres", cluster->user, cluster->password,
                                                             cluster->host, cluster->port, "bench");
    auto conn = qvss::db::OpenDBConn(qv::Context::Background(), d);
    bool installed = false;
    if (port == 0 || !conn.ok() || !qvss::loadertest::FormatterExtensions(**conn, &installed).ok()) {
      std::fprintf(stderr, "server, connection or database preparation failed\n");
      return 1;
    }
    const std::string quarter = cluster->run_dir + "/put_quarter.csv", whole = cluster->run_dir + "/put_whole.csv",
                      config = cluster->run_dir + "/put.json";
    qvbench::GenerateCsv(quarter, rows / 4, 0, kPad);
    const size_t bytes = qvbench::GenerateCsv(whole, rows, 0, kPad);

    // The put of `file` into the (empty) table; seconds and qvsscli's peak
    // resident size, or -1.
    auto put = [&](const std::string& file, const std::string& table) -> std::pair<double, long> {
      qvbench::WritePutConfig(config, port, *cluster, table, file);
      auto t0 = Clock::now();
      auto [status, rss] = Run({QVSSCLI, "put", config});
      if (status != 0) return {-1, -1};
      return {std::chrono::duration<double>(Clock::now() - t0).count(), rss};
    };

    const std::string conninfo = cluster->ConnString("postgres");
    const std::string columns = "k bigint, name text, n int, note text";
    auto fresh = [&](const std::string& table) {
      (void)(*conn)->Exec("DROP TABLE IF EXISTS " + table);
      (void)(*conn)->Exec("CREATE TABLE " + table + "(" + columns + ")");
      (void)(*conn)->Exec("CHECKPOINT");
    };
    auto count = [&](const std::string& table) {
      std::vector<std::optional<std::string>> n;
      (void)qvss::db::SelectInto(**conn, &n, "SELECT count(*) FROM " + table);
      return !n.empty() && n[0] ? *n[0] : std::string();
    };
    fresh("bench_put");
    auto [tq, cliQuarter] = put(quarter, "bench_put");
    long serverQuarter = qvbench::PeakRssKiB(server);
    long cliWhole = 0;
    bool ok = tq > 0;
    if (stats) qvbench::PrintStatementStats(conninfo, "put of a quarter of the rows");
    // One round: the three loads in the order given by the round.
    std::vector<double> tPut, tCopy, tCeiling, ratios, ceilingRatios;
    for (int r = 0; ok && r < rounds; ++r) {
      double t[3] = {-1, -1, -1};
      for (int i = 0; ok && i < 3; ++i) {
        const int which = (r + i) % 3;
        if (which == 0) {
          fresh("bench_put");
          auto [tw, rss] = put(whole, "bench_put");
          t[0] = tw;
          cliWhole = std::max(cliWhole, rss);
          ok = tw > 0 && count("bench_put") == std::to_string(rows);
        } else if (which == 1) {
          fresh("bench_copy");
          t[1] = qvbench::CopyCsvFile(conninfo, "bench_copy", whole);
          ok = t[1] > 0;
        } else {
          fresh("bench_ceiling");
          t[2] = qvbench::CeilingInsertSelect(conninfo, "bench_ceiling", columns, whole);
          ok = t[2] > 0;
        }
      }
      if (!ok) break;
      tPut.push_back(t[0]);
      tCopy.push_back(t[1]);
      tCeiling.push_back(t[2]);
      ratios.push_back(t[1] / t[0]);
      ceilingRatios.push_back(t[2] / t[0]);
      std::printf("round %d: put %.3f s, COPY %.3f s, ceiling %.3f s, ratio %.2f, ceiling_ratio %.2f\n", r + 1,
                  t[0], t[1], t[2], ratios.back(), ceilingRatios.back());
      std::fflush(stdout);
      if (stats && r == 0) qvbench::PrintStatementStats(conninfo, "round 1: put, COPY and ceiling");
    }
    long serverWhole = qvbench::PeakRssKiB(server);
    if (ok) {
      const double mb = static_cast<double>(bytes) / 1e6;
      using qvbench::SpreadOf;
      const double put = SpreadOf(tPut).median, copy = SpreadOf(tCopy).median, ceiling = SpreadOf(tCeiling).median;
      const qvbench::Spread r = SpreadOf(ratios), cr = SpreadOf(ceilingRatios);
      std::printf("put:             %.3f s for %ld rows, %.1f MB (%.1f MB/s), median of %d rounds\n", put, rows, mb,
                  mb / put, rounds);
      std::printf("COPY FROM STDIN: %.3f s (%.1f MB/s)\n", copy, mb / copy);
      std::printf("ceiling (INSERT ... SELECT from the file by the database): %.3f s\n", ceiling);
      std::printf("ratio : %.2f (rounds %.2f to %.2f)\n", r.median, r.lo, r.hi);
      std::printf("ceiling_ratio : %.2f (rounds %.2f to %.2f; ceiling / COPY %.2f)\n", cr.median, cr.lo, cr.hi,
                  copy / ceiling);
      std::printf("qvss_rss_quarter : %ld\nqvss_rss_whole : %ld\n", serverQuarter, serverWhole);
      std::printf("qvsscli_rss_quarter : %ld\nqvsscli_rss_whole : %ld\n", cliQuarter, cliWhole);
      rc = 0;
    } else {
      std::fprintf(stderr, "a load failed or the put's table is incomplete\n");
    }
    std::remove(quarter.c_str());
    std::remove(whole.c_str());
    std::remove(config.c_str());
    (void)(*conn)->Exec("DROP TABLE IF EXISTS bench_put");
    (void)(*conn)->Exec("DROP TABLE IF EXISTS bench_copy");
    (void)(*conn)->Exec("DROP TABLE IF EXISTS bench_ceiling");
    (void)(*conn)->Close();
  }
  qvbench::StopDataApi(api);
  (void)qvtestbed::StopCluster(dir);
  // The default cluster directory is the benchmark's own: leave nothing behind.
  if (ownDir) std::filesystem::remove_all(dir);
  return rc;
}
