// FileJob: loads local files found by a path pattern, or the standard output
// of one command, into one table, the whole input in one transaction.
//
// The load engine's statement reads the job's external table while the
// segments pull the records that the FileReader puts into the job's flow.
// The job commits only after the statement returned and the reader's worker
// has ended without a failure, and after it recorded its transaction's id
// (LoadTxnKeeper); a stop before the commit or any failure rolls everything
// back. A stop cancels the statement in progress, so that it answers without
// the database reading on through what qvfdist had already served.
// A file job emits no events of its own and keeps no offsets.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "qvss/common/config.h"
#include "qvss/common/jobconfig/fileconfig/file_config.h"
#include "qvss/job.h"
#include "qvss/server/engine/ext/ext_table_engine.h"
#include "qvss/server/loader/common/job_support.h"
#include "qvss/server/loader/fileload/file_reader.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/flow/channel_flow.h"
#include "qvss/utils/qvfdist/server.h"

namespace api {
class JobInfo;
}

namespace qvss::fileload {

inline constexpr const char* kPrefix = "qvfileload";

extern const qv::Status ErrEmptyJobConfig;  // "empty job config"

struct JobOptions {
  std::shared_ptr<fileconfig::ForeignSourceJobConfig> Config;
  std::shared_ptr<const ::common::Config> ServerConfig;
  std::shared_ptr<qvfdist::Server> QvfdistServer;
  std::string Id;
  std::string Name;
  std::string Yaml;
};

class FileJob : public qvss::Job, public services::JobLogger {
 public:
  JobInfo GetInfo() const override { return info_; }
  JobExecSummary GetJobExecSummary() const override { return {totalAffectedRows_.load(), totalRejectedRows_.load()}; }
  // The start options are not used: a file job always ends with its inputs.
  qv::Status Prepare(const qv::Context& ctx, const JobInitOptions* options) override;
  qv::Status Do(const qv::Context& ctx) override;
  // Records the statements a run would send, sends the report as one reply
  // and waits for the call to end.
  qv::Status DryRun(const google::protobuf::Message* request, DryRunStream& stream) override;
  qv::Result<std::shared_ptr<api::JobInfo>> PBInfo() const;

  // How the job opens its database connection (by default the real way).
  void SetConnectionFactory(std::shared_ptr<common::ConnectionFactory> f) { connectionFactory_ = std::move(f); }

  // The dry-run report without the reply: for DryRun and for tools.
  qv::Result<std::string> DryRunDescription(const qv::Context& ctx);

 private:
  friend qv::Result<std::shared_ptr<FileJob>> NewJob(const JobOptions& options);
  FileJob() = default;

  qv::Status prepare(const qv::Context& ctx, bool dry);
  // `committed` is set once the load is committed.
  qv::Status run(const qv::Context& ctx, std::string& start_time, bool& committed);
  void clean();
  void logIfError(const qv::Status& err, const std::string& message) {
    if (!err.ok()) Debugf("%s, reason: %v", message, err);
  }

  std::mutex mu_;  // held by Prepare, the dry run's preparation, the stop watcher and the clean-up
  JobInfo info_;
  std::shared_ptr<fileconfig::ForeignSourceJobConfig> config_;
  std::shared_ptr<const ::common::Config> serverConfig_;
  std::shared_ptr<qvfdist::Server> qvfdistServer_;
  // The token of this job's qvfdist sessions, in every URL it gives the
  // database; the same for all its runs, so that a reused table stays valid.
  const std::string qvfdistToken_ = qvfdist::NewToken();
  std::shared_ptr<ext::ExternalTableEngine> loadengine_;
  std::shared_ptr<db::QVDBConnection> dbconn_;
  std::shared_ptr<FileReader> reader_;
  std::shared_ptr<flow::ChannelFlow> flow_;
  std::shared_ptr<const format::Container> format_;
  std::shared_ptr<qvfdist::ReadSession> session_;
  std::atomic<int64_t> totalAffectedRows_{-1}, totalRejectedRows_{-1};
  std::atomic<int32_t> stopped_{0};
  common::LoadTxnKeeper loadTxn_;
  std::shared_ptr<common::ConnectionFactory> connectionFactory_ = std::make_shared<common::DefaultConnectionFactory>();
};

// Fails with ErrEmptyJobConfig without a configuration.
qv::Result<std::shared_ptr<FileJob>> NewJob(const JobOptions& options);

}  // namespace qvss::fileload
