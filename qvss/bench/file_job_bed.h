// What the file-job benchmarks share: a private cluster with the formatter
// extensions, a connection to its database "postgres", a qvfdist server on
// loopback and a server configuration that points at it, and the head of a
// V2 job file for that database. Open starts it all; the caller stops the
// server, closes the connection and stops the cluster (Close).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "qvss/common/config.h"
#include "qvss/server/loader/test/formatter_stand_in.h"
#include "qvss/utils/db/connection_impl.h"
#include "qvss/utils/qvfdist/server.h"
#include "qvtestbed/testbed.h"

namespace qvbench {

struct FileJobBed {
  std::string dir;
  qvtestbed::ClusterInfo cluster;
  std::shared_ptr<qvss::db::QVDBConnection> conn;
  std::shared_ptr<qvss::qvfdist::ServerImpl> server;
  std::shared_ptr<::common::Config> cfg;

  // False, with the reason printed, when a part cannot be started.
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
    server = std::make_shared<qvss::qvfdist::ServerImpl>("127.0.0.1:0");
    (void)server->Start(std::nullopt);
    cfg = std::make_shared<::common::Config>();
    cfg->Qvfdist.Host = "127.0.0.1";
    cfg->Qvfdist.Port = server->Port();
    cfg->logging->BackendLevel = cfg->logging->FrontendLevel = "warn";
    return true;
  }

  // DATABASE to VERSION 2 of a job file for the cluster's database.
  std::string JobHead() const {
    return "DATABASE: postgres\nUSER: " + cluster.user + "\nPASSWORD: " + cluster.password +
           "\nHOST: " + cluster.host + "\nPORT: " + std::to_string(cluster.port) + "\nVERSION: 2\n";
  }

  void Close() {
    if (server) (void)server->Stop();
    if (conn) (void)conn->Close();
    (void)qvtestbed::StopCluster(dir);
  }
};

}  // namespace qvbench
