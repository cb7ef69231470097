// What tallyhold costs a writing workload, measured as an operator's
// pgbench measures it: 8 concurrent clients of single-row INSERT statements
// into an indexed table of a schema under a 10 GB quota (its owner under one
// too, hard limit on), through the cluster's proxy as clients connect. One
// cluster, started in turn with the library preloaded (and the database
// monitored) and without it, for alternating rounds; each round prints both
// sides and their ratio, the end the median ratio. Each round also times one
// INSERT ... SELECT of 1,000,000 rows and 1,000,000 calls of the
// file-extend hook through qvhost.fire_storage_hook on either side. Last,
// the private memory of the database's worker before and after 100 further
// rounds. Run by hand:
//   build/tallyhold/bench/insert_bench [--seconds N] [--rows N] [--runs N] [--rounds N] [--dir D]
#include <libpq-fe.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qvtestbed/bench.h"
#include "qvtestbed/testbed.h"

namespace bench = qvtestbed::bench;

namespace {

std::string g_dir;  // the benchmark's directory, removed at exit

// Stops both clusters and removes their files, however the program ends.
void Cleanup() {
  if (g_dir.empty()) return;
  (void)qvtestbed::StopCluster(g_dir + "/cluster");
  std::string rm = "rm -rf '" + g_dir + "'";
  (void)std::system(rm.c_str());
}

struct Options {
  int seconds = 30;
  long rows = 1000000;
  int runs = 3;
  int rounds = 100;
  std::string dir = std::string(QV_RUN_DIR) + "/bench/tallyhold_insert";
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) o.seconds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rows") == 0) o.rows = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--runs") == 0) o.runs = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rounds") == 0) o.rounds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--dir") == 0) o.dir = argv[i + 1];
  }
  return o;
}

std::string Value(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return v;
}

PGconn* ConnectOrExit(const qvtestbed::ClusterInfo& info, const std::string& db) {
  PGconn* c = PQconnectdb(info.ConnString(db).c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(c));
    std::exit(1);
  }
  return c;
}

void MustExec(PGconn* c, const std::string& sql) {
  if (!bench::Exec(c, sql)) std::exit(1);
}

// Transactions per second of pgbench's single-row INSERTs.
double Pgbench(const qvtestbed::ClusterInfo& info, const std::string& script, int seconds) {
  std::string cmd = "pgbench -n -c 8 -j 8 -T " + std::to_string(seconds) + " -f '" + script + "' '" +
                    info.ConnString("bench") + "' 2>/dev/null | sed -n 's/^tps = \\([0-9.]*\\).*/\\1/p'";
  FILE* p = popen(cmd.c_str(), "r");
  char line[64] = {0};
  if (p == nullptr || std::fgets(line, sizeof(line), p) == nullptr) {
    std::fprintf(stderr, "pgbench gave no result\n");
    std::exit(1);
  }
  pclose(p);
  return std::atof(line);
}

long RssAnonKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == "RssAnon:") {
      in >> value;
      break;
    }
    std::getline(in, key);
  }
  return value;
}

void Prepare(PGconn* c) {
  MustExec(c, "SET qvhost.forward_ddl = on");
  MustExec(c, "CREATE EXTENSION tallyhold");
  MustExec(c, "SELECT tallyhold.init_table_size_table()");
  MustExec(c, "CREATE ROLE bench_owner");
  MustExec(c, "CREATE TABLE bench_t (a int, b text)");
  MustExec(c, "CREATE INDEX ON bench_t (a)");
  MustExec(c, "ALTER TABLE bench_t OWNER TO bench_owner");
  MustExec(c, "SELECT tallyhold.set_schema_quota('public', '10 GB')");
  MustExec(c, "SELECT tallyhold.set_role_quota('bench_owner', '10 GB')");
  MustExec(c, "SELECT tallyhold.wait_for_worker_new_epoch()");
}

// (Re)starts the benchmark's cluster with or without tallyhold preloaded.
qvtestbed::ClusterInfo Start(const Options& o, bool with, bool fresh) {
  qvtestbed::ClusterOptions opts;
  opts.dir = o.dir + "/cluster";
  opts.segments = 2;
  opts.fresh = fresh;
  opts.conf = {"max_worker_processes=16"};
  if (with) {
    opts.preload = {"tallyhold-2.3"};
    opts.conf.insert(opts.conf.end(), {"tallyhold.naptime=1", "tallyhold.hard_limit=on",
                                       "tallyhold.max_active_tables=10000", "tallyhold.max_table_segments=131072",
                                       "tallyhold.max_quota_probes=131072"});
  }
  if (!fresh) (void)qvtestbed::StopCluster(opts.dir);
  auto c = qvtestbed::StartCluster(opts);
  if (!c.ok()) {
    std::fprintf(stderr, "start cluster: %s\n", c.status().message().c_str());
    std::exit(1);
  }
  return *c;
}

// Waits until the launcher runs with its objects made and, when `db` is
// given, until that database's worker has completed a round.
void WaitForTallyhold(const qvtestbed::ClusterInfo& info, const std::string& db) {
  PGconn* home = ConnectOrExit(info, "tallyhold");
  for (int i = 0; i < 1200 && Value(home, "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                                         "'qv_reserved_qvtallyhold' AND to_regclass("
                                         "'tallyhold_namespace.database_list') IS NOT NULL") == "0"; i++)
    usleep(100000);
  PQfinish(home);
  if (db.empty()) return;
  PGconn* c = ConnectOrExit(info, db);
  MustExec(c, "SET statement_timeout = '300s'");
  MustExec(c, "SELECT tallyhold.wait_for_worker_new_epoch()");
  PQfinish(c);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  g_dir = o.dir;
  std::atexit(Cleanup);

  // The launcher's database, made before the launcher starts again.
  qvtestbed::ClusterInfo info = Start(o, true, true);
  {
    PGconn* admin = ConnectOrExit(info, "postgres");
    MustExec(admin, "CREATE DATABASE tallyhold");
    MustExec(admin, "ALTER DATABASE tallyhold SET qvhost.forward_ddl = on");
    PQfinish(admin);
  }
  info = Start(o, true, false);
  {
    PGconn* admin = ConnectOrExit(info, "postgres");
    MustExec(admin, "SET qvhost.forward_ddl = on");
    MustExec(admin, "CREATE DATABASE bench");
    PQfinish(admin);
  }
  WaitForTallyhold(info, "");
  {
    PGconn* c = ConnectOrExit(info, "bench");
    Prepare(c);
    PQfinish(c);
  }

  std::string script = o.dir + "/insert.sql";
  {
    std::ofstream out(script);
    out << "INSERT INTO bench_t VALUES ((random() * 1000000)::int, 'row');\n";
  }
  auto cost = [](double with, double without) { return (with - without) / without * 100.0; };
  std::vector<double> tps_ratio, bulk_ratio, hook_ratio;
  std::printf("pgbench, 8 clients, %d s of single-row INSERTs through the proxy; INSERT ... SELECT of %ld rows; "
              "1,000,000 file-extend hook calls\n",
              o.seconds, o.rows);
  for (int run = 0; run < o.runs; run++) {
    double tps[2] = {0, 0}, bulk[2] = {0, 0}, hook[2] = {0, 0};
    // Alternate which side goes first, so that a drift of the machine hits both.
    for (int k = 0; k < 2; k++) {
      bool with = (run + k) % 2 == 0;
      int i = with ? 0 : 1;
      info = Start(o, with, false);
      if (with) WaitForTallyhold(info, "bench");
      tps[i] = Pgbench(info, script, o.seconds);
      PGconn* c = ConnectOrExit(info, "bench");
      bulk[i] = bench::Timed(c, "INSERT INTO bench_t SELECT g, 'row' FROM generate_series(1, " + std::to_string(o.rows) +
                                    ") g");
      hook[i] = bench::Timed(c, "SELECT qvhost.fire_storage_hook('extend', 1663, (SELECT oid FROM pg_database "
                                "WHERE datname = 'bench'), pg_relation_filenode('bench_t'), repeat => 1000000)");
      PQfinish(c);
    }
    tps_ratio.push_back(tps[0] / tps[1]);
    bulk_ratio.push_back(bulk[1] / bulk[0]);
    hook_ratio.push_back(hook[1] / hook[0]);
    std::printf("round %d: pgbench with tallyhold %.1f tps, without %.1f tps, ratio %.3f (cost %.1f %%)\n", run + 1,
                tps[0], tps[1], tps_ratio.back(), -cost(tps[0], tps[1]));
    std::printf("         INSERT ... SELECT with %.3f s, without %.3f s, cost %.1f %%; hook calls with %.3f s, "
                "without %.3f s\n",
                bulk[0], bulk[1], cost(bulk[0], bulk[1]), hook[0], hook[1]);
    std::fflush(stdout);
  }
  std::printf("median ratio with/without: pgbench tps %.3f (cost %.1f %%), INSERT ... SELECT speed %.3f (cost %.1f %%), "
              "hook calls %.3f\n",
              Median(tps_ratio), (1 - Median(tps_ratio)) * 100, Median(bulk_ratio), (1 - Median(bulk_ratio)) * 100,
              Median(hook_ratio));

  // The worker's private memory over further rounds.
  info = Start(o, true, false);
  WaitForTallyhold(info, "bench");
  PGconn* c = ConnectOrExit(info, "bench");
  std::string worker_pid = Value(c, "SELECT pid FROM pg_stat_activity WHERE backend_type = 'tallyhold bgworker' "
                                    "AND datname = 'bench'");
  long epoch0 = std::atol(Value(c, "SELECT tallyhold.show_worker_epoch()").c_str());
  long rss0 = RssAnonKb(std::atoi(worker_pid.c_str()));
  long target = epoch0 + o.rounds;
  while (std::atol(Value(c, "SELECT tallyhold.show_worker_epoch()").c_str()) < target) sleep(1);
  long rss1 = RssAnonKb(std::atoi(worker_pid.c_str()));
  std::printf("worker private memory (RssAnon): %ld kB, after %d more rounds %ld kB\n", rss0, o.rounds, rss1);
  PQfinish(c);
  return 0;
}
