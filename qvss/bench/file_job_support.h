// One file load job of the load benchmarks, run in process: the CSV file
// (columns k bigint, name text, n int, note text) into `table`, through the
// given qvfdist server.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "qvss/common/jobconfig/parse/v3.h"
#include "qvss/server/loader/fileload/file_job.h"
#include "qvtestbed/testbed.h"

namespace qvbench {

// The job's Prepare and Do; false, with the error printed, when either fails.
inline bool RunFileJob(const qvtestbed::ClusterInfo& cluster, const std::shared_ptr<::common::Config>& cfg,
                       const std::shared_ptr<qvss::qvfdist::ServerImpl>& server, const std::string& file,
                       const std::string& table) {
  std::string text = "DATABASE: postgres\nUSER: " + cluster.user + "\nPASSWORD: " + cluster.password +
                     "\nHOST: " + cluster.host + "\nPORT: " + std::to_string(cluster.port) +
                     "\nVERSION: 2\nFILE:\n  INPUT:\n    SOURCE:\n      URL: file://" + file +
                     "\n    VALUE:\n      COLUMNS:\n        - NAME: k\n          TYPE: bigint\n"
                     "        - NAME: name\n          TYPE: text\n        - NAME: n\n          TYPE: int\n"
                     "        - NAME: note\n          TYPE: text\n      FORMAT: csv\n      CSV_OPTION:\n"
                     "        NEWLINE: LF\n        ESCAPE: '\"'\n  OUTPUT:\n    TABLE: " + table + "\n";
  auto jc = qvss::parse::OmniParseToJobConfig(text);
  if (!jc.ok()) return false;
  auto job = qvss::fileload::NewJob({(*jc)->ForeignSourceFile, cfg, server, "", "", text});
  if (!job.ok()) return false;
  qv::Status st = (*job)->Prepare(qv::Context::Background(), nullptr);
  if (st.ok()) st = (*job)->Do(qv::Context::Background());
  if (!st.ok()) std::fprintf(stderr, "file job into %s: %s\n", table.c_str(), st.message().c_str());
  return st.ok();
}

}  // namespace qvbench
