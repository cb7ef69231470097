// Helpers of the benchmarks that load a private cluster: their command line
// (--rows N, --segments N, --dir D) and timed statements.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "qvtestbed/testbed.h"

namespace qvtestbed::bench {

struct Args {
  long rows = 1000000;
  int segments = 3;
  std::string dir;  // the private cluster's directory
};

inline Args ParseArgs(int argc, char** argv, std::string default_dir) {
  Args a;
  a.dir = std::move(default_dir);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) a.rows = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--segments") == 0) a.segments = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--dir") == 0) a.dir = argv[i + 1];
  }
  return a;
}

// Starts the private cluster in a.dir; prints why when it cannot.
inline std::optional<ClusterInfo> StartCluster(const Args& a) {
  ClusterOptions opts;
  opts.dir = a.dir;
  auto cluster = qvtestbed::StartCluster(opts);
  if (!cluster.ok()) {
    std::fprintf(stderr, "start cluster: %s\n", cluster.status().message().c_str());
    return std::nullopt;
  }
  return *cluster;
}

// A connection to the cluster's database "postgres"; prints why and returns
// null when there is none.
inline PGconn* Connect(const ClusterInfo& cluster) {
  PGconn* c = PQconnectdb(cluster.ConnString("postgres").c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(c));
    PQfinish(c);
    return nullptr;
  }
  return c;
}

// Runs one statement; prints the error and returns false when it fails.
inline bool Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

// The seconds one statement takes; ends the program when it fails.
inline double Timed(PGconn* c, const std::string& sql) {
  auto t0 = std::chrono::steady_clock::now();
  if (!Exec(c, sql)) std::exit(1);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace qvtestbed::bench
