// Many loads at once: N file load jobs started together (each a job of its
// own on one shared qvfdist server, as the server runs them) and N
// concurrent `qvsscli put` through one data-API server, against N parallel
// psql `\copy` sessions of the same files, for each N of --jobs. Every load
// goes into a table of its own in a private cluster. Prints per N the times
// and "ratio : <\copy time / load time>" for file jobs and puts, for N > 8
// also the N files in 8 `\copy` sessions, and the ceilings: one job's own
// (the database reading the file into the same INSERT ... SELECT) and N
// such statements at once, which is what the stand-in's external-table path
// allows N loads together. --conf name=value adds a server setting (again
// for more).
//
//   concurrent_bench [--jobs 8,40] [--rows N (per file job)] [--put-rows N] [--dir D] [--conf name=value]...
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvss/bench/bench_support.h"
#include "qvss/bench/file_job_bed.h"
#include "qvss/bench/load_support.h"
#include "qvss/server/loader/test/formatter_stand_in.h"
#include "qvss/utils/db/connection_impl.h"
#include "qvtestbed/testbed.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kColumns = "k bigint, name text, n int, note text";

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Starts every command at once and waits for all; the seconds, or -1 when
// one failed.
double RunAll(const std::vector<std::vector<std::string>>& commands) {
  auto t0 = Clock::now();
  std::vector<pid_t> pids;
  for (const auto& c : commands) pids.push_back(Spawn(c));
  bool ok = true;
  for (pid_t p : pids) {
    int st = 0;
    if (p < 0 || waitpid(p, &st, 0) != p || !WIFEXITED(st) || WEXITSTATUS(st) != 0) ok = false;
  }
  return ok ? Since(t0) : -1;
}

// Runs `n` tasks in threads at once; the seconds, or -1 when one failed.
double AllAtOnce(int n, const std::function<bool(int)>& task) {
  std::atomic<bool> ok{true};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back([&, i] {
    if (!task(i)) ok = false;
  });
  for (auto& t : ts) t.join();
  return ok ? Since(t0) : -1;
}

std::vector<int> ParseList(const char* s) {
  std::vector<int> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(std::atoi(part.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> jobs = {8, 40};
  long rows = 250000, putRows = 200000;
  std::string dir = std::string(QV_RUN_DIR) + "/testbed/concurrent-bench";
  std::vector<std::string> conf;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--jobs") == 0) jobs = ParseList(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtol(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--put-rows") == 0) putRows = std::strtol(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--conf") == 0) conf.push_back(argv[i + 1]);
  }
  const int most = *std::max_element(jobs.begin(), jobs.end());
  qvtestbed::ClusterOptions opts;
  opts.dir = dir;
  opts.conf.push_back("max_connections=" + std::to_string(4 * most + 50));
  // The memory of a database that takes many loads at once. With the test
  // clusters' 32 MB of shared buffers the WAL buffers are 1 MB, and N
  // row-at-a-time inserts (every INSERT ... SELECT, the file jobs' too) then
  // queue for the WAL write lock to make room, while \copy's batched
  // inserts write a fraction of the records; with 64 MB they wait, at 40,
  // for the server's eight WAL insertion locks instead.
  opts.conf.push_back("shared_buffers=256MB");
  opts.conf.push_back("wal_buffers=64MB");
  opts.conf.insert(opts.conf.end(), conf.begin(), conf.end());  // the last of a name holds
  auto cluster = qvtestbed::StartCluster(opts);
  if (!cluster.ok()) {
    std::fprintf(stderr, "start cluster: %s\n", cluster.status().message().c_str());
    return 1;
  }
  std::printf("server settings:");
  for (const auto& c : opts.conf) std::printf(" %s", c.c_str());
  std::printf("\n");
  unsetenv("PGSSLMODE");
  const std::string conninfo = cluster->ConnString("postgres");
  // The data API in a process of its own, as in put_bench.
  qvbench::DataApi api = qvbench::StartDataApi(DATAAPI_SERVE);
  const int apiPort = api.port;
  int rc = 1;
  {
    qvss::db::DataSourceName d = qvss::db::NewDataSourceName("postgres", cluster->user, cluster->password,
                                                             cluster->host, cluster->port, "bench");
    auto conn = qvss::db::OpenDBConn(qv::Context::Background(), d);
    bool installed = false;
    if (apiPort == 0 || !conn.ok() || !qvss::loadertest::FormatterExtensions(**conn, &installed).ok()) {
      std::fprintf(stderr, "data API, connection or database preparation failed\n");
      return 1;
    }
    auto server = std::make_shared<qvss::qvfdist::ServerImpl>("127.0.0.1:0");
    (void)server->Start(std::nullopt);
    auto cfg = std::make_shared<::common::Config>();
    cfg->Qvfdist.Host = "127.0.0.1";
    cfg->Qvfdist.Port = server->Port();
    cfg->logging->BackendLevel = cfg->logging->FrontendLevel = "warn";

    const std::string file = cluster->run_dir + "/concurrent_job.csv", putFile = cluster->run_dir + "/concurrent_put.csv";
    qvbench::GenerateCsv(file, rows, 0);
    qvbench::GenerateCsv(putFile, putRows, 0);
    ::chmod(file.c_str(), 0644);
    ::chmod(putFile.c_str(), 0644);

    auto table = [](const char* kind, int i) { return std::string("cb_") + kind + "_" + std::to_string(i); };
    auto fresh = [&](const char* kind, int n) {
      std::string sql;
      for (int i = 0; i < most; ++i) sql += "DROP TABLE IF EXISTS " + table(kind, i) + ";";
      for (int i = 0; i < n; ++i) sql += "CREATE TABLE " + table(kind, i) + "(" + kColumns + ");";
      (void)(*conn)->Exec(sql);
      (void)(*conn)->Exec("CHECKPOINT");
    };
    auto fileJob = [&](int i) { return qvbench::RunFileJob(*cluster, cfg, server, file, table("job", i)); };
    auto putCommand = [&](int i) -> std::vector<std::string> {
      const std::string config = cluster->run_dir + "/concurrent_put_" + std::to_string(i) + ".json";
      qvbench::WritePutConfig(config, apiPort, *cluster, table("put", i), putFile);
      return {QVSSCLI, "put", config};
    };
    // `files` loads of `path` into tables cb_copy_<i>, spread over `sessions`
    // psql processes (each \copy-ing its share one after another).
    auto copies = [&](const std::string& path, int files, int sessions) {
      std::vector<std::vector<std::string>> cmds;
      for (int s = 0; s < sessions; ++s) {
        std::vector<std::string> cmd = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", conninfo};
        for (int i = s; i < files; i += sessions) {
          cmd.push_back("-c");
          cmd.push_back("\\copy " + table("copy", i) + " from '" + path + "' csv");
        }
        cmds.push_back(cmd);
      }
      return RunAll(cmds);
    };
    auto ceilings = [&](const std::string& path, int n) {
      return AllAtOnce(n, [&](int i) {
        return qvbench::CeilingInsertSelect(conninfo, table("ceiling", i), kColumns, path) > 0;
      });
    };

    bool ok = true;
    fresh("job", 1);
    const double oneJob = AllAtOnce(1, fileJob);
    fresh("ceiling", 1);
    const double oneCeiling = ceilings(file, 1);
    fresh("copy", 1);
    const double oneCopy = copies(file, 1, 1);
    ok = oneJob > 0 && oneCeiling > 0 && oneCopy > 0;
    if (ok) {
      std::printf("one file job of %ld rows: %.3f s; one \\copy %.3f s; one-job ceiling (INSERT ... SELECT from the "
                  "file by the database) %.3f s\n", rows, oneJob, oneCopy, oneCeiling);
    }
    for (int n : jobs) {
      if (!ok) break;
      fresh("job", n);
      const double tJobs = AllAtOnce(n, fileJob);
      fresh("copy", n);
      const double tCopy = copies(file, n, n);
      double tCopy8 = -1;
      if (n > 8) {
        fresh("copy", n);
        tCopy8 = copies(file, n, 8);
      }
      fresh("ceiling", n);
      const double tCeiling = ceilings(file, n);
      fresh("put", n);
      std::vector<std::vector<std::string>> puts;
      for (int i = 0; i < n; ++i) puts.push_back(putCommand(i));
      const double tPuts = RunAll(puts);
      fresh("copy", n);
      const double tPutCopy = copies(putFile, n, n);
      ok = tJobs > 0 && tCopy > 0 && tCeiling > 0 && tPuts > 0 && tPutCopy > 0 && (n <= 8 || tCopy8 > 0);
      if (!ok) break;
      std::printf("N=%d file jobs at once: %.3f s (%.2fx the one job's time; %.2fx faster than %d one after "
                  "another would be)\n", n, tJobs, tJobs / oneJob, n * oneJob / tJobs, n);
      std::printf("N=%d \\copy sessions of the same file: %.3f s\n", n, tCopy);
      std::printf("N=%d file_ratio : %.2f (\\copy time / jobs time)\n", n, tCopy / tJobs);
      if (n > 8) {
        std::printf("N=%d files in 8 \\copy sessions: %.3f s\n", n, tCopy8);
        std::printf("N=%d file_ratio_8_sessions : %.2f\n", n, tCopy8 / tJobs);
      }
      std::printf("N=%d ceiling (N INSERT ... SELECT from the file at once): %.3f s; ceiling_ratio : %.2f "
                  "(ceiling / jobs), ceiling / \\copy %.2f\n", n, tCeiling, tCeiling / tJobs, tCeiling / tCopy);
      std::printf("N=%d puts of %ld rows at once: %.3f s; N \\copy sessions %.3f s; put_ratio : %.2f\n", n, putRows,
                  tPuts, tPutCopy, tPutCopy / tPuts);
      std::fflush(stdout);
    }
    if (ok) rc = 0;
    else std::fprintf(stderr, "a load failed\n");
    for (const char* kind : {"job", "copy", "ceiling", "put"}) fresh(kind, 0);
    std::remove(file.c_str());
    std::remove(putFile.c_str());
    for (int i = 0; i < most; ++i) std::remove((cluster->run_dir + "/concurrent_put_" + std::to_string(i) + ".json").c_str());
    (void)server->Stop();
    (void)(*conn)->Close();
  }
  qvbench::StopDataApi(api);
  (void)qvtestbed::StopCluster(dir);
  std::filesystem::remove_all(dir);
  return rc;
}
