// What the file-job benchmarks share: a private cluster with the formatter
// extensions, a connection to its database "postgres", a qvfdist server on
// loopback and a server configuration that points at it, the head of a V2
// job file for that database, and one file load job of the benchmarks' CSV
// shape run in process. Open starts it all; the caller stops the server,
// closes the connection and stops the cluster (Close).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "qvss/bench/bench_database.h"
#include "qvss/common/config.h"
#include "qvss/common/jobconfig/parse/v3.h"
#include "qvss/server/loader/fileload/file_job.h"
#include "qvss/utils/qvfdist/server.h"

namespace qvbench {

// One file load job, run in process: the CSV file (columns k bigint, name
// text, n int, note text) into `table`, through the given qvfdist server.
// False, with the error printed, when the job cannot be made or its Prepare
// or Do fails; `seconds`, when given, gets the time of Prepare and Do.
inline bool RunFileJob(const qvtestbed::ClusterInfo& cluster, const std::shared_ptr<::common::Config>& cfg,
                       const std::shared_ptr<qvss::qvfdist::ServerImpl>& server, const std::string& file,
                       const std::string& table, double* seconds = nullptr) {
  std::string text = JobHead(cluster) + "FILE:\n  INPUT:\n    SOURCE:\n      URL: file://" + file +
                     "\n    VALUE:\n      COLUMNS:\n        - NAME: k\n          TYPE: bigint\n"
                     "        - NAME: name\n          TYPE: text\n        - NAME: n\n          TYPE: int\n"
                     "        - NAME: note\n          TYPE: text\n      FORMAT: csv\n      CSV_OPTION:\n"
                     "        NEWLINE: LF\n        ESCAPE: '\"'\n  OUTPUT:\n    TABLE: " + table + "\n";
  auto jc = qvss::parse::OmniParseToJobConfig(text);
  if (!jc.ok()) {
    std::fprintf(stderr, "file job into %s: %s\n", table.c_str(), jc.status().message().c_str());
    return false;
  }
  auto job = qvss::fileload::NewJob({(*jc)->ForeignSourceFile, cfg, server, "", "", text});
  if (!job.ok()) {
    std::fprintf(stderr, "file job into %s: %s\n", table.c_str(), job.status().message().c_str());
    return false;
  }
  const auto t0 = std::chrono::steady_clock::now();
  qv::Status st = (*job)->Prepare(qv::Context::Background(), nullptr);
  if (st.ok()) st = (*job)->Do(qv::Context::Background());
  if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!st.ok()) std::fprintf(stderr, "file job into %s: %s\n", table.c_str(), st.message().c_str());
  return st.ok();
}

struct FileJobBed : BenchDatabase {
  std::shared_ptr<qvss::qvfdist::ServerImpl> server;
  std::shared_ptr<::common::Config> cfg;

  // False, with the reason printed, when a part cannot be started.
  bool Open(const qvtestbed::ClusterOptions& opts) {
    if (!BenchDatabase::Open(opts)) return false;
    server = std::make_shared<qvss::qvfdist::ServerImpl>("127.0.0.1:0");
    (void)server->Start(std::nullopt);
    cfg = std::make_shared<::common::Config>();
    cfg->Qvfdist.Host = "127.0.0.1";
    cfg->Qvfdist.Port = server->Port();
    cfg->logging->BackendLevel = cfg->logging->FrontendLevel = "warn";
    return true;
  }

  void Close() {
    if (server) (void)server->Stop();
    BenchDatabase::Close();
  }
};

}  // namespace qvbench
