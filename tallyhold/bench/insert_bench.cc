// What tallyhold costs a writing workload: pgbench with 8 clients running
// single-row INSERTs into an indexed table for 30 s, then one INSERT ...
// SELECT of 1,000,000 rows, on a cluster that preloads tallyhold and
// monitors the database (quotas set but not exceeded, hard limit on) and on
// an identical cluster without it, alternating, in the same run. The
// storage hook fires once per statement in the stand-in cluster, so the
// hook's own cost is timed apart: 1,000,000 calls through
// qvhost.fire_storage_hook on either cluster. Last, the private memory of
// the database's worker before and after 100 further rounds. Run by hand:
//   build/tallyhold/bench/insert_bench [--seconds N] [--rows N] [--runs N] [--rounds N] [--dir D]
#include <libpq-fe.h>

#include <unistd.h>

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
  (void)qvtestbed::StopCluster(g_dir + "/tallyhold");
  (void)qvtestbed::StopCluster(g_dir + "/plain");
  std::string rm = "rm -rf '" + g_dir + "'";
  (void)std::system(rm.c_str());
}

struct Options {
  int seconds = 30;
  long rows = 1000000;
  int runs = 2;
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

void Prepare(PGconn* c, bool tallyhold) {
  MustExec(c, "SET qvhost.forward_ddl = on");
  if (tallyhold) {
    MustExec(c, "CREATE EXTENSION tallyhold");
    MustExec(c, "SELECT tallyhold.init_table_size_table()");
  }
  MustExec(c, "CREATE ROLE bench_owner");
  MustExec(c, "CREATE TABLE bench_t (a int, b text)");
  MustExec(c, "CREATE INDEX ON bench_t (a)");
  MustExec(c, "ALTER TABLE bench_t OWNER TO bench_owner");
  if (tallyhold) {
    MustExec(c, "SELECT tallyhold.set_schema_quota('public', '10 TB')");
    MustExec(c, "SELECT tallyhold.set_role_quota('bench_owner', '10 TB')");
    MustExec(c, "SELECT tallyhold.wait_for_worker_new_epoch()");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  g_dir = o.dir;
  std::atexit(Cleanup);
  std::vector<qvtestbed::ClusterInfo> clusters;
  for (bool with : {true, false}) {
    qvtestbed::ClusterOptions opts;
    opts.dir = o.dir + (with ? "/tallyhold" : "/plain");
    opts.segments = 2;
    opts.conf = {"max_worker_processes=16"};
    if (with) {
      opts.preload = {"tallyhold-2.3"};
      opts.conf.insert(opts.conf.end(), {"tallyhold.naptime=1", "tallyhold.hard_limit=on",
                                         "tallyhold.max_active_tables=10000", "tallyhold.max_table_segments=131072",
                                         "tallyhold.max_quota_probes=131072"});
    }
    auto c = qvtestbed::StartCluster(opts);
    if (!c.ok()) {
      std::fprintf(stderr, "start cluster: %s\n", c.status().message().c_str());
      return 1;
    }
    clusters.push_back(*c);
  }

  // The launcher's database, made before the launcher starts again.
  {
    PGconn* admin = ConnectOrExit(clusters[0], "postgres");
    MustExec(admin, "CREATE DATABASE tallyhold");
    MustExec(admin, "ALTER DATABASE tallyhold SET qvhost.forward_ddl = on");
    PQfinish(admin);
    (void)qvtestbed::StopCluster(o.dir + "/tallyhold");
    qvtestbed::ClusterOptions again;
    again.dir = o.dir + "/tallyhold";
    again.fresh = false;
    auto c = qvtestbed::StartCluster(again);
    if (!c.ok()) {
      std::fprintf(stderr, "restart cluster: %s\n", c.status().message().c_str());
      return 1;
    }
    clusters[0] = *c;
  }
  std::vector<PGconn*> conns;
  for (auto& info : clusters) {
    PGconn* admin = ConnectOrExit(info, "postgres");
    MustExec(admin, "CREATE DATABASE bench");
    PQfinish(admin);
    conns.push_back(ConnectOrExit(info, "bench"));
  }
  // The launcher answers once it runs with its objects made; one that
  // started before the segments is restarted by the server a minute later.
  {
    PGconn* home = ConnectOrExit(clusters[0], "tallyhold");
    for (int i = 0; i < 1200 && Value(home, "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                                           "'qv_reserved_qvtallyhold' AND to_regclass("
                                           "'tallyhold_namespace.database_list') IS NOT NULL") != "1"; i++)
      usleep(100000);
    PQfinish(home);
  }
  Prepare(conns[0], true);
  Prepare(conns[1], false);

  std::string worker_pid = Value(conns[0], "SELECT pid FROM pg_stat_activity WHERE backend_type = 'tallyhold bgworker' "
                                           "AND datname = 'bench'");
  long epoch0 = std::atol(Value(conns[0], "SELECT tallyhold.show_worker_epoch()").c_str());
  long rss0 = RssAnonKb(std::atoi(worker_pid.c_str()));

  std::string script = o.dir + "/insert.sql";
  {
    std::ofstream out(script);
    out << "INSERT INTO bench_t VALUES ((random() * 1000000)::int, 'row');\n";
  }
  double tps[2] = {0, 0}, bulk[2] = {0, 0}, hook[2] = {0, 0};
  for (int run = 0; run < o.runs; run++) {
    for (int i = 0; i < 2; i++) tps[i] += Pgbench(clusters[i], script, o.seconds) / o.runs;
    for (int i = 0; i < 2; i++) {
      bulk[i] += bench::Timed(conns[i], "INSERT INTO bench_t SELECT g, 'row' FROM generate_series(1, " +
                                            std::to_string(o.rows) + ") g") / o.runs;
    }
    for (int i = 0; i < 2; i++) {
      hook[i] += bench::Timed(conns[i], "SELECT qvhost.fire_storage_hook('extend', 1663, (SELECT oid FROM pg_database "
                                        "WHERE datname = 'bench'), pg_relation_filenode('bench_t'), repeat => 1000000)") /
                 o.runs;
    }
  }
  auto overhead = [](double with, double without) { return (with - without) / without * 100.0; };
  std::printf("pgbench, 8 clients, %d s of single-row INSERTs, mean of %d runs\n", o.seconds, o.runs);
  std::printf("  with tallyhold: %.1f tps, without: %.1f tps, overhead %.1f %%\n", tps[0], tps[1],
              overhead(tps[1], tps[0]));
  std::printf("INSERT ... SELECT of %ld rows\n", o.rows);
  std::printf("  with tallyhold: %.3f s, without: %.3f s, overhead %.1f %%\n", bulk[0], bulk[1],
              overhead(bulk[0], bulk[1]));
  std::printf("1,000,000 file-extend hook calls\n");
  std::printf("  with tallyhold: %.3f s, without: %.3f s, overhead %.1f %%\n", hook[0], hook[1],
              overhead(hook[0], hook[1]));

  // The worker's private memory over further rounds.
  long target = epoch0 + o.rounds;
  while (std::atol(Value(conns[0], "SELECT tallyhold.show_worker_epoch()").c_str()) < target) sleep(1);
  long rss1 = RssAnonKb(std::atoi(worker_pid.c_str()));
  std::printf("worker private memory (RssAnon): %ld kB, after %d more rounds %ld kB\n", rss0, o.rounds, rss1);

  for (PGconn* c : conns) PQfinish(c);
  return 0;
}
