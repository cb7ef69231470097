// What every benchmark that runs jobs against a database starts first: a
// private cluster with the formatter extensions and a connection to its
// database "postgres", and the head of a V2 job file for that database.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "qvss/server/loader/test/formatter_stand_in.h"
#include "qvss/utils/db/connection_impl.h"
#include "qvtestbed/testbed.h"

namespace qvbench {

// DATABASE to VERSION 2 of a job file for the cluster's database "postgres".
inline std::string JobHead(const qvtestbed::ClusterInfo& cluster) {
  return "DATABASE: postgres\nUSER: " + cluster.user + "\nPASSWORD: \"" + cluster.password + "\"\nHOST: " +
         cluster.host + "\nPORT: " + std::to_string(cluster.port) + "\nVERSION: 2\n";
}

struct BenchDatabase {
  std::string dir;
  qvtestbed::ClusterInfo cluster;
  std::shared_ptr<qvss::db::QVDBConnection> conn;

  // False, with the reason printed, when the cluster does not start or its
  // database cannot be prepared; Close stops whatever did start.
  bool Open(const qvtestbed::ClusterOptions& opts) {
    dir = opts.dir;
    auto c = qvtestbed::StartCluster(opts);
    if (!c.ok()) {
      std::fprintf(stderr, "start cluster: %s\n", c.status().message().c_str());
      return false;
    }
    cluster = *c;
    unsetenv("PGSSLMODE");
    qvss::db::DataSourceName d = qvss::db::NewDataSourceName("postgres", cluster.user, cluster.password,
                                                             cluster.host, cluster.port, "bench");
    auto opened = qvss::db::OpenDBConn(qv::Context::Background(), d);
    bool installed = false;
    if (!opened.ok() || !qvss::loadertest::FormatterExtensions(**opened, &installed).ok()) {
      std::fprintf(stderr, "connect or prepare the database failed\n");
      return false;
    }
    conn = *opened;
    return true;
  }

  // DATABASE to VERSION 2 of a job file for the cluster's database.
  std::string JobHead() const { return qvbench::JobHead(cluster); }

  void Close() {
    if (conn) (void)conn->Close();
    conn.reset();
    if (!dir.empty()) (void)qvtestbed::StopCluster(dir);
  }
};

}  // namespace qvbench
