// qvsscli put of a generated CSV file through the data API against COPY FROM
// STDIN of the same file into an identical table of the same private
// cluster, in the same run. Prints both rates, "ratio : <put rate / COPY
// rate>", the ceiling (the database reading the same file itself into the
// same INSERT ... SELECT: "ceiling_ratio : <put rate / ceiling rate>") and
// the peak resident sizes (kB) of the data-API server and of
// qvsscli after a quarter of the file and after the whole file; they should
// stay close, as both hold one chunk at a time.
//
//   put_bench [--rows N] [--dir D]
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "qvss/bench/bench_support.h"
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
  std::string dir = std::string(QV_RUN_DIR) + "/testbed/put-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtol(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  const bool ownDir = dir == std::string(QV_RUN_DIR) + "/testbed/put-bench";
  qvtestbed::ClusterOptions opts;
  opts.dir = dir;
  auto cluster = qvtestbed::StartCluster(opts);
  if (!cluster.ok()) {
    std::fprintf(stderr, "start cluster: %s\n", cluster.status().message().c_str());
    return 1;
  }
  unsetenv("PGSSLMODE");
  int rc = 1;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* serveArgv[] = {const_cast<char*>(DATAAPI_SERVE), nullptr};
  pid_t server = 0;
  if (posix_spawn(&server, DATAAPI_SERVE, &fa, nullptr, serveArgv, environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  const int port = line.rfind("port ", 0) == 0 ? std::atoi(line.c_str() + 5) : 0;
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

    auto put = [&](const std::string& file, const std::string& table) -> std::pair<double, long> {
      (void)(*conn)->Exec("DROP TABLE IF EXISTS " + table);
      (void)(*conn)->Exec("CREATE TABLE " + table + "(k bigint, name text, n int, note text)");
      nlohmann::json cols = nlohmann::json::array();
      for (auto [n, t] : {std::pair{"k", "bigint"}, {"name", "text"}, {"n", "int"}, {"note", "text"}})
        cols.push_back({{"Name", n}, {"Type", t}});
      nlohmann::json j = {
          {"Qvsshost", "127.0.0.1"},
          {"Qvssport", port},
          {"Qvdb",
           {{"Host", cluster->host}, {"Port", cluster->port}, {"Username", cluster->user},
            {"Password", cluster->password}, {"Database", "postgres"}}},
          {"WriteParam",
           {{"Schema", "public"},
            {"Table", table},
            {"InsertColumns", {"k", "name", "n", "note"}},
            {"Format",
             {{"FormatType", "CSV"},
              {"CsvOption",
               {{"Columns", cols}, {"Delimiter", ","}, {"Quote", "\""}, {"Escape", "\""}, {"Newline", "LF"}}}}},
            {"SplitFileOption", {{"FileChunkSize", 2000000}, {"FilePath", file}}}}}};
      std::ofstream(config) << j.dump();
      auto t0 = Clock::now();
      auto [status, rss] = Run({QVSSCLI, "put", config});
      if (status != 0) return {-1, -1};
      return {std::chrono::duration<double>(Clock::now() - t0).count(), rss};
    };

    auto [tq, cliQuarter] = put(quarter, "bench_put");
    long serverQuarter = qvbench::PeakRssKiB(server);
    auto [tw, cliWhole] = put(whole, "bench_put");
    long serverWhole = qvbench::PeakRssKiB(server);

    (void)(*conn)->Exec("DROP TABLE IF EXISTS bench_copy");
    (void)(*conn)->Exec("CREATE TABLE bench_copy(k bigint, name text, n int, note text)");
    const double copy = qvbench::CopyCsvFile(cluster->ConnString("postgres"), "bench_copy", whole);
    const bool copied = copy >= 0;
    (void)(*conn)->Exec("DROP TABLE IF EXISTS bench_ceiling");
    (void)(*conn)->Exec("CREATE TABLE bench_ceiling(k bigint, name text, n int, note text)");
    const double ceiling = qvbench::CeilingInsertSelect(cluster->ConnString("postgres"), "bench_ceiling",
                                                        "k bigint, name text, n int, note text", whole);
    std::vector<std::optional<std::string>> n;
    (void)qvss::db::SelectInto(**conn, &n, "SELECT count(*) FROM bench_put");
    const bool complete = !n.empty() && n[0] == std::to_string(rows);
    if (tq > 0 && tw > 0 && copied && complete) {
      const double mb = static_cast<double>(bytes) / 1e6;
      std::printf("put:             %.3f s for %ld rows, %.1f MB (%.1f MB/s)\n", tw, rows, mb, mb / tw);
      std::printf("COPY FROM STDIN: %.3f s (%.1f MB/s)\n", copy, mb / copy);
      std::printf("ceiling (INSERT ... SELECT from the file by the database): %.3f s\n", ceiling);
      std::printf("ratio : %.2f\n", copy / tw);
      std::printf("ceiling_ratio : %.2f (ceiling / COPY %.2f)\n", ceiling / tw, copy / ceiling);
      std::printf("qvss_rss_quarter : %ld\nqvss_rss_whole : %ld\n", serverQuarter, serverWhole);
      std::printf("qvsscli_rss_quarter : %ld\nqvsscli_rss_whole : %ld\n", cliQuarter, cliWhole);
      rc = 0;
    } else {
      std::fprintf(stderr, "a load failed (put %s, COPY %s)\n", complete ? "complete" : "incomplete",
                   copied ? "done" : "failed");
    }
    std::remove(quarter.c_str());
    std::remove(whole.c_str());
    std::remove(config.c_str());
    (void)(*conn)->Exec("DROP TABLE IF EXISTS bench_put");
    (void)(*conn)->Exec("DROP TABLE IF EXISTS bench_copy");
    (void)(*conn)->Exec("DROP TABLE IF EXISTS bench_ceiling");
    (void)(*conn)->Close();
  }
  ::close(in[1]);
  waitpid(server, nullptr, 0);
  (void)qvtestbed::StopCluster(dir);
  // The default cluster directory is the benchmark's own: leave nothing behind.
  if (ownDir) std::filesystem::remove_all(dir);
  return rc;
}
