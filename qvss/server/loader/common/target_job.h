// QorvaneSourceForeignTargetJob: the generic job that moves the rows of
// database tables or queries to a target plug-in's writer (an unload).
//
// Prepare builds one UNION ALL query over the configured inputs, creates a
// writable external table with that query's columns whose LOCATION is this
// job's qvfdist write session, and prepares "INSERT INTO <table> (<query>)".
// The run's QVDBSourceReader runs that statement once; the segments post
// their rows as CSV bodies to the write session, the reader decodes them
// into tuples, the job's Batch cuts them into batches and the target writer
// writes and commits each batch.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvss/common/config.h"
#include "qvss/job.h"
#include "qvss/server/engine/executor/executor.h"
#include "qvss/server/loader/common/batch.h"
#include "qvss/server/loader/common/plugin.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/db/catalog_types.h"
#include "qvss/utils/qvfdist/server.h"
#include "qvss/utils/qvfdist/session.h"

namespace api {
class JobInfo;
}

namespace qvss::common {

// The source of an unload: runs the INSERT into the writable table and turns
// the bodies the segments post into tuples. Several segments may Put at once.
class QVDBSourceReader : public SourceReader, public flow::PutFlow, public services::JobLogger {
 public:
  QVDBSourceReader(std::shared_ptr<db::QVDBConnection> conn, executor::ExecutorPtr exec,
                   std::vector<db::ColumnAttribute> columns)
      : conn_(std::move(conn)), executor_(std::move(exec)), columns_(std::move(columns)) {}
  ~QVDBSourceReader() override;

  void LinkDownstream(std::shared_ptr<flow::PutFlow> flow) override { downstream_ = std::move(flow); }
  // Starts the statement and a watcher that closes the reader when `ctx` ends.
  qv::Status Start(const qv::Context& ctx) override;
  // The rows put, or -1 when the reader is closed or a body is not CSV.
  int64_t Put(const qv::Context& ctx, flow::FlowDataPtr& item) override;
  void Close() override;
  qv::Status Err() override;
  qv::Status Commit() override { return qv::NewError("commit is not supported for QVDBSourceReader"); }

 private:
  std::shared_mutex mu_;  // Put holds it shared; Close and the statement's error exclusively
  bool closed_ = false;
  std::atomic<bool> closing_{false};  // Close ran (or runs)
  std::shared_ptr<flow::PutFlow> downstream_;
  std::shared_ptr<db::QVDBConnection> conn_;
  executor::ExecutorPtr executor_;
  std::vector<db::ColumnAttribute> columns_;
  qv::Status err_;
  std::jthread statement_, watcher_;
};

class QorvaneSourceForeignTargetJob : public qvss::Job, public services::JobLogger {
 public:
  QorvaneSourceForeignTargetJob(JobInfo info, std::shared_ptr<const ::common::Config> server_config,
                                std::shared_ptr<qvfdist::Server> qvfdist_server,
                                std::shared_ptr<ForeignTargetJob> plugin);
  ~QorvaneSourceForeignTargetJob() override;

  JobInfo GetInfo() const override { return info_; }
  qv::Status Prepare(const qv::Context& ctx, const JobInitOptions* options) override;
  qv::Status Do(const qv::Context& ctx) override;
  qv::Status DryRun(const google::protobuf::Message*, DryRunStream&) override { return qv::Status(); }
  JobExecSummary GetJobExecSummary() const override { return {totalAffectedRows_.load(), totalRejectedRows_.load()}; }
  qv::Result<std::shared_ptr<api::JobInfo>> PBInfo() const;
  void SetConnectionFactory(std::shared_ptr<ConnectionFactory> f) { connectionFactory_ = std::move(f); }

 private:
  qv::Status prepare(const qv::Context& ctx, const JobInitOptions* options);
  qv::Status buildSourceReader(const qv::Context& ctx);
  qv::Result<std::vector<db::ColumnAttribute>> createWritableTable(const qv::Context& ctx, const std::string& query);
  qv::Result<int64_t> doJobBatch(const qv::Context& ctx, int64_t n);
  void clean();

  std::mutex mu_;  // held by Prepare, by the stop watcher and around the clean-up
  JobInfo info_;
  JobInitOptions initOptions_;
  std::shared_ptr<const ::common::Config> serverConfig_;
  std::shared_ptr<ConnectionFactory> connectionFactory_ = std::make_shared<DefaultConnectionFactory>();
  std::shared_ptr<db::QVDBConnection> databaseConnection_;
  std::shared_ptr<QVDBSourceReader> sourceReader_;
  std::shared_ptr<TargetWriter> targetWriter_;
  std::shared_ptr<Batch> batchFlow_;
  std::string writableExternalTable_;
  std::shared_ptr<qvfdist::Server> qvfdistServer_;
  // The token of this job's qvfdist sessions, in every URL it gives the
  // database; the same for all its runs, so that a reused table stays valid.
  const std::string qvfdistToken_ = qvfdist::NewToken();
  std::shared_ptr<qvfdist::WriteSession> qvfdistSession_;
  std::atomic<int64_t> totalAffectedRows_{-1}, totalRejectedRows_{-1};
  std::atomic<int32_t> stopped_{0};
  std::shared_ptr<ForeignTargetJob> plugin_;
};

// "FORCE QUOTE " and the column names as quoted identifiers joined by ",".
std::string ForceQuoteOption(const std::vector<db::ColumnAttribute>& columns);

}  // namespace qvss::common
