// ForeignSourceQorvaneTargetJob: the generic job that loads what a source
// plug-in delivers into database tables, batch by batch, each batch in one
// database transaction.
//
// Per batch: enable every target, Begin, read the start time, Execute (a
// redirected logical error only warns), read the end time, SaveOffset of the
// batch's first and highest offsets inside the open transaction, the
// reader's Commit before the database commit in "at-most" mode, the rejected
// rows, Commit, the reader's Commit after it in "at-least" mode, the counters
// (-1 until the first count) and a Running-to-Running event. A failed batch
// is rolled back and ends the run.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "qvss/common/config.h"
#include "qvss/job.h"
#include "qvss/server/engine/engine.h"
#include "qvss/server/loader/common/batch.h"
#include "qvss/server/loader/common/plugin.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/db/prepare_teardown.h"
#include "qvss/utils/flow/throttle.h"
#include "qvss/utils/qvfdist/server.h"

namespace api {
class JobInfo;
}

namespace qvss::common {

class ForeignSourceQorvaneTargetJob : public qvss::Job, public services::JobLogger {
 public:
  ForeignSourceQorvaneTargetJob(JobInfo info, std::shared_ptr<const ::common::Config> server_config,
                                std::shared_ptr<qvfdist::Server> qvfdist_server,
                                std::shared_ptr<ForeignSourceJob> plugin);

  JobInfo GetInfo() const override { return info_; }
  qv::Status Prepare(const qv::Context& ctx, const JobInitOptions* options) override;
  qv::Status Do(const qv::Context& ctx) override;
  // This job has no dry run: nothing is sent.
  qv::Status DryRun(const google::protobuf::Message*, DryRunStream&) override { return qv::Status(); }
  JobExecSummary GetJobExecSummary() const override { return {totalAffectedRows_.load(), totalRejectedRows_.load()}; }
  qv::Result<std::shared_ptr<api::JobInfo>> PBInfo() const;
  qv::Result<int> EstimateLoad() { return plugin_->EstimateLoad(); }
  // Effective for the next Prepare.
  void SetConnectionFactory(std::shared_ptr<ConnectionFactory> f) { connectionFactory_ = std::move(f); }

 private:
  qv::Status prepare(const qv::Context& ctx, const JobInitOptions* options);
  qv::Result<engine::ExecuteResult> doJobBatch(const qv::Context& ctx, int64_t n);
  void clean();
  void add(std::atomic<int64_t>& c, int64_t n) {
    int64_t v = c.load();
    AddCount(v, n);
    c.store(v);
  }

  std::mutex mu_;  // held by Prepare, by the stop watcher and around the clean-up
  JobInfo info_;
  JobInitOptions initOptions_;
  std::shared_ptr<const ::common::Config> serverConfig_;
  std::shared_ptr<ConnectionFactory> connectionFactory_ = std::make_shared<DefaultConnectionFactory>();
  std::shared_ptr<db::QVDBConnection> databaseConnection_;
  std::shared_ptr<db::PrepareTeardownTask> prepareTeardownTask_;
  std::shared_ptr<SourceReader> sourceReader_;
  std::shared_ptr<engine::LoadEngine> loadEngine_;
  std::shared_ptr<Batch> batchFlow_;
  std::shared_ptr<OffsetRecorder> batchOffsetRecorder_ = std::make_shared<OffsetRecorder>();
  std::shared_ptr<qvfdist::Server> qvfdistServer_;
  // The token of this job's qvfdist sessions, in every URL it gives the
  // database; the same for all its runs, so that a reused table stays valid.
  const std::string qvfdistToken_ = qvfdist::NewToken();
  std::shared_ptr<OffsetHistoryStore> offsetHistoryStore_;
  std::shared_ptr<const format::Container> format_;
  std::shared_ptr<qvfdist::ReadSession> session_;  // attached by this job's Prepare
  std::atomic<int64_t> totalAffectedRows_{-1}, totalRejectedRows_{-1};
  std::atomic<int32_t> stopped_{0};
  std::shared_ptr<ForeignSourceJob> plugin_;
};

}  // namespace qvss::common
