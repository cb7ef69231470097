// A scan of a 2-million-row, 6-column table of a plain server through
// qorvane_fdw (fetch_size 100 and 10000), beside the same COPY run on the
// plain server itself, alternating, median of 5. Then the same scan, a
// grouped aggregate and a join of two remote tables through qorvane_fdw and
// through postgres_fdw of the server's own contrib, over the same remote
// with the same fetch_size (10000), alternating, median of 5; each line
// prints "ratio (postgres_fdw time / qorvane_fdw time)". Run by hand:
// With --explain 1 it prints the plans of the peer cases first.
//   build/qorvane_fdw/bench/fdw_scan_bench [--rows N] [--dir D] [--explain 1]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvtestbed/bench.h"
#include "qvtestbed/testbed.h"

namespace bench = qvtestbed::bench;

namespace {

// Starts a plain server and a one-segment local cluster, fills tables t and u on the plain server,
// and declares foreign tables on the local cluster that point at them. Connection p runs
// statements on the plain server and l on the local cluster. The first round times a direct COPY
// against ft100 and ft10000; the second times each peer case over fj and fu, then over pt and pu.
// Setup order matters: the remote tables come first, then extension, server and user mapping, then
// the foreign tables, then their ANALYZE.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Five times give index 2, the middle one. An even count would give the upper of the two middle
  // values, and an empty vector must not be passed.
  return v[v.size() / 2];
}

PGconn* ConnectOrExit(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // The format has no newline of its own because libpq ends its error messages with one.
    std::fprintf(stderr, "connect: %s", PQerrorMessage(c));
    std::exit(1);
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args = bench::ParseArgs(argc, argv, std::string(QV_RUN_DIR) + "/bench/fdw_scan");
  // A row count of exactly 1000000 becomes 2000000; others, such as 500000, stay as they are.
  if (args.rows == 1000000) args.rows = 2000000;
  bool explain = false;
  // Arguments are read as name and value pairs, so a last name without a value is skipped.
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--explain") explain = std::atoi(argv[i + 1]) != 0;
  std::string plain_dir = args.dir + "/plain";
  std::string cmd = "\"" QV_SOURCE_DIR "/testbed/qvcluster\" start --fresh --plain --dir \"" + plain_dir + "\" >/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "cannot start the plain server\n");
    return 1;
  }
  auto plain = qvtestbed::LoadCluster(plain_dir);
  qvtestbed::ClusterOptions opts;
  opts.dir = args.dir + "/local";
  opts.segments = 1;
  auto local = qvtestbed::StartCluster(opts);
  if (!plain.ok() || !local.ok()) {
    std::fprintf(stderr, "clusters: %s %s\n", plain.status().message().c_str(), local.status().message().c_str());
    return 1;
  }

  // The plain server's own port: no proxy between the two servers.
  PGconn* p = ConnectOrExit(plain->InstanceConnString(plain->instances.at(0), "postgres", false));
  // i % 1000 gives 1000 distinct dates, and i % 100000 keeps f within the keys 0 to 99999 of u, so
  // each row of t joins exactly one row of u. With 2000000 rows that makes 2000 rows per date and
  // 20 per key.
  if (!bench::Exec(p, "CREATE TABLE t (a int, b bigint, c text, d float8, e date, f numeric)") ||
      !bench::Exec(p, "INSERT INTO t SELECT i, i * 7, 'row ' || i, i / 3.0, date '2026-01-01' + i % 1000, "
                      "i % 100000 FROM generate_series(1, " + std::to_string(args.rows) + ") i") ||
      !bench::Exec(p, "CREATE TABLE u (k int PRIMARY KEY, name text)") ||
      !bench::Exec(p, "INSERT INTO u SELECT i, 'group ' || i FROM generate_series(0, 99999) i") ||
      !bench::Exec(p, "VACUUM ANALYZE t") || !bench::Exec(p, "VACUUM ANALYZE u"))
    return 1;

  PGconn* l = bench::Connect(*local);
  if (!l) return 1;
  std::string server = "CREATE SERVER plain FOREIGN DATA WRAPPER qorvane_fdw OPTIONS (host '" + plain->host +
                       "', port '" + std::to_string(plain->instances.at(0).port) + "', dbname 'postgres')";
  std::string mapping = "CREATE USER MAPPING FOR CURRENT_USER SERVER plain OPTIONS (user '" + plain->user +
                        "', password '" + plain->password + "')";
  // Both foreign tables read the same remote table and differ only in fetch_size, so a gap between
  // their times comes from the batch size.
  if (!bench::Exec(l, "CREATE EXTENSION qorvane_fdw") || !bench::Exec(l, server) || !bench::Exec(l, mapping) ||
      !bench::Exec(l, "CREATE FOREIGN TABLE ft100 (a int, b bigint, c text, d float8, e date, f numeric) "
                      "SERVER plain OPTIONS (table_name 't', fetch_size '100')") ||
      !bench::Exec(l, "CREATE FOREIGN TABLE ft10000 (a int, b bigint, c text, d float8, e date, f numeric) "
                      "SERVER plain OPTIONS (table_name 't', fetch_size '10000')"))
    return 1;

  // The peer: postgres_fdw over the same remote, same tables, same fetch size.
  std::string pg_server = "CREATE SERVER plainpg FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host '" + plain->host +
                          "', port '" + std::to_string(plain->instances.at(0).port) +
                          "', dbname 'postgres', fetch_size '10000', use_remote_estimate 'true')";
  std::string pg_mapping = "CREATE USER MAPPING FOR CURRENT_USER SERVER plainpg OPTIONS (user '" + plain->user +
                           "', password '" + plain->password + "')";
  // pt and pu inherit fetch_size and use_remote_estimate from their server, while fj and fu set
  // the same values per table. Change them on both sides together, or the comparison is no longer
  // like for like.
  if (!bench::Exec(l, "CREATE EXTENSION postgres_fdw") || !bench::Exec(l, pg_server) || !bench::Exec(l, pg_mapping) ||
      !bench::Exec(l, "CREATE FOREIGN TABLE pt (a int, b bigint, c text, d float8, e date, f numeric) "
                      "SERVER plainpg OPTIONS (table_name 't')") ||
      !bench::Exec(l, "CREATE FOREIGN TABLE pu (k int, name text) SERVER plainpg OPTIONS (table_name 'u')") ||
      !bench::Exec(l, "CREATE FOREIGN TABLE fu (k int, name text) SERVER plain OPTIONS (table_name 'u', "
                      "fetch_size '10000', use_remote_estimate 'true')") ||
      !bench::Exec(l, "CREATE FOREIGN TABLE fj (a int, b bigint, c text, d float8, e date, f numeric) "
                      "SERVER plain OPTIONS (table_name 't', fetch_size '10000', use_remote_estimate 'true')") ||
      !bench::Exec(l, "ANALYZE fj") || !bench::Exec(l, "ANALYZE fu") || !bench::Exec(l, "ANALYZE pt") ||
      !bench::Exec(l, "ANALYZE pu"))
    return 1;

  std::vector<double> direct, f100, f10000;
  for (int i = 0; i < 5; i++) {
    // COPY to a file is written by the server process, so rows are still formatted as text but
    // none travel to this client. Taking the three in turn spreads any drift in machine load over
    // all of them.
    direct.push_back(bench::Timed(p, "COPY (SELECT * FROM t) TO '/dev/null'"));
    f100.push_back(bench::Timed(l, "COPY (SELECT * FROM ft100) TO '/dev/null'"));
    f10000.push_back(bench::Timed(l, "COPY (SELECT * FROM ft10000) TO '/dev/null'"));
  }
  double d = Median(direct);
  std::printf("rows %ld, median of 5\n", args.rows);
  std::printf("direct COPY on the plain server: %.3f s\n", d);
  for (auto [size, times] : {std::pair{100, &f100}, std::pair{10000, &f10000}}) {
    double t = Median(*times);
    // Below 1 means the foreign scan is slower: 2 s direct against 4 s gives 0.50.
    std::printf("qorvane_fdw fetch_size %5d: %.3f s, ratio (direct COPY time / qorvane_fdw time) %.2f\n", size, t,
                d / t);
  }

  // Each query names the table t as {t} and the table u as {u}.
  struct PeerCase {
    const char* name;
    std::string sql;
  };
  const std::vector<PeerCase> cases = {
      {"scan", "COPY (SELECT * FROM {t}) TO '/dev/null'"},
      {"aggregate", "COPY (SELECT e, count(*), sum(b), avg(d) FROM {t} GROUP BY e) TO '/dev/null'"},
      {"join", "COPY (SELECT t.a, t.c, u.name FROM {t} t JOIN {u} u ON u.k = t.f) TO '/dev/null'"},
  };
  auto fill = [](std::string sql, const std::string& t, const std::string& u) {
    for (auto [key, value] : {std::pair{std::string("{t}"), t}, std::pair{std::string("{u}"), u}}) {
      // The search restarts from the front after each replacement, so a table name must not
      // contain its own marker, or the loop would not end.
      for (size_t at; (at = sql.find(key)) != std::string::npos;) sql.replace(at, key.size(), value);
    }
    return sql;
  };
  for (const auto& c : cases) {
    if (explain) {
      for (auto [t, u] : {std::pair{"fj", "fu"}, std::pair{"pt", "pu"}}) {
        std::string q = fill(c.sql, t, u);
        // "COPY (" is six characters long. For the scan over fj, ") TO" starts at 22, so the 16
        // characters "SELECT * FROM fj" remain.
        q = q.substr(6, q.rfind(") TO") - 6);  // the query inside COPY ( ... )
        // ANALYZE really executes the query, so with --explain both table pairs are read once
        // before the timed runs. A failed query has no rows and prints only the heading.
        PGresult* r = PQexec(l, ("EXPLAIN (VERBOSE, ANALYZE) " + q).c_str());
        std::printf("plan of %s over %s:\n", c.name, t);
        for (int i = 0; i < PQntuples(r); ++i) std::printf("  %s\n", PQgetvalue(r, i, 0));
        PQclear(r);
      }
    }
    std::vector<double> ours, peer;
    for (int i = 0; i < 5; i++) {
      ours.push_back(bench::Timed(l, fill(c.sql, "fj", "fu")));
      peer.push_back(bench::Timed(l, fill(c.sql, "pt", "pu")));
    }
    double o = Median(ours), q = Median(peer);
    // Above 1 means qorvane_fdw is faster: 3 s for postgres_fdw against 2 s gives 1.50.
    std::printf("%-9s qorvane_fdw %.3f s, postgres_fdw %.3f s, ratio (postgres_fdw time / qorvane_fdw time) %.2f\n",
                c.name, o, q, q / o);
  }
  // Both connections are closed before the servers they belong to are stopped.
  PQfinish(l);
  PQfinish(p);
  (void)qvtestbed::StopCluster(args.dir + "/local");
  (void)qvtestbed::StopCluster(plain_dir);
  return 0;
}
