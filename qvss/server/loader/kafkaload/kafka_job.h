// KafkaJob: loads one topic into one or more tables, batch by batch, each
// batch in one database transaction.
//
// Prepare builds what one run needs (connection, load engine, history store,
// reader, start offsets, workers, batch cutter, qvfdist read session); Do
// runs batches until the data is drained, the job is idle, a batch fails or
// the run is cancelled, and then closes everything again. Where the batch's
// offsets are kept depends on the consumer group and CONSISTENCY:
//   no group, or empty/"strong"  one history row per partition and target,
//                                inside the batch transaction
//   "at-most"                    group commit before the database commit
//   "at-least"                   group commit after the database commit
//   anything else                nothing (the group commits on its own)
// CONSISTENCY is compared without regard to case.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qvss/common/config.h"
#include "qvss/common/jobconfig/kafkaconfig/kafka_config.h"
#include "qvss/job.h"
#include "qvss/server/engine/ext/ext_table_engine.h"
#include "qvss/server/loader/kafkaload/batch.h"
#include "qvss/server/loader/kafkaload/history_store.h"
#include "qvss/server/loader/kafkaload/progress.h"
#include "qvss/server/loader/kafkaload/reader.h"
#include "qvss/server/loader/kafkaload/start_offsets.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/db/prepare_teardown.h"
#include "qvss/utils/flow/throttle.h"
#include "qvss/utils/qvfdist/server.h"

namespace api {
class JobInfo;
}

namespace qvss::kafkaload {

inline constexpr const char* kPrefix = "qvkafkaload";

struct JobOptions {
  std::shared_ptr<kafkaconfig::ForeignSourceJobConfig> Config;
  std::shared_ptr<const ::common::Config> ServerConfig;
  std::shared_ptr<qvfdist::Server> QvfdistServer;
  std::string Id;
  std::string Name;
  std::string Yaml;
  std::shared_ptr<db::QVDBConnection> DB;  // normally none
};

class KafkaJob : public qvss::Job, public services::JobLogger {
 public:
  ~KafkaJob() override;
  JobInfo GetInfo() const override { return info_; }
  JobExecSummary GetJobExecSummary() const override { return {totalAffectedRows_.load(), totalRejectedRows_.load()}; }
  qv::Status Prepare(const qv::Context& ctx, const JobInitOptions* options) override;
  qv::Status Do(const qv::Context& ctx) override;
  qv::Status DryRun(const google::protobuf::Message*, DryRunStream&) override { return qv::NewError("not supported"); }
  qv::Result<std::shared_ptr<api::JobInfo>> PBInfo() const;

  // The load this job puts on a server, for balancing: the topic's partition
  // count, doubled when the input has a transformer. Asks the brokers for the
  // topic's metadata (at most 5 s) on a consumer of its own.
  qv::Result<int> EstimateLoad() const;
  qv::Result<int> countPartitions() const;
  int countTransformers() const { return config_->Input.Transformer ? 1 : 0; }

  // The next offset of a partition's reader and whether it reached the end
  // of the partition. NotFound "Partition ID is invalid" for a negative id,
  // NotFound "Partition not found" when no reader of the current run serves
  // it (also before the first preparation).
  qv::Result<std::pair<int64_t, bool>> GetJobPartitionStatus(int32_t partition);

  // The current run's progress records; errJobProgressIsNil before the
  // first preparation. REQUIRES: the job mutex is held (Lock).
  qv::Result<std::shared_ptr<ProgressChan>> Subscribe(const qv::Context& ctx);
  // The progress log of the current or last run ("" without one).
  std::string ProgressLogName() const { return composeProgressName(info_.Name, info_.ID); }

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // Where a batch's offsets go (see the file comment).
  enum class CommitMode { History, AtMost, AtLeast, None };
  CommitMode commitMode() const;

 private:
  friend qv::Result<std::shared_ptr<KafkaJob>> NewJob(const JobOptions& options);
  KafkaJob() = default;

  qv::Status prepare(const qv::Context& ctx, const JobInitOptions& options);
  qv::Status run(const qv::Context& ctx, std::string& startTime);
  qv::Result<engine::ExecuteResult> doJobBatch(const qv::Context& ctx, int64_t n);
  // Chooses the targets of the batch; sets *empty when the batch got no item.
  qv::Status resetEngine(const qv::Context& ctx, Batch::Channels& ch, bool* empty);
  void setHistoryInDb();
  bool needLockHistory() const { return config_->GetPartitions().empty(); }
  std::vector<tableOffsets> historyToTargetOffsets(const std::map<int32_t, int64_t>& offsets);
  void closeReaderAndDB();
  void clean();
  void add(std::atomic<int64_t>& c, int64_t n);

  std::mutex mu_;  // held by Prepare, the stop watcher, the clean-up and Lock
  JobInfo info_;
  std::shared_ptr<kafkaconfig::ForeignSourceJobConfig> config_;
  std::shared_ptr<const ::common::Config> serverConfig_;
  std::shared_ptr<qvfdist::Server> qvfdistServer_;
  std::shared_ptr<const format::Container> format_;
  bool useMeta_ = false;
  bool multipleOutputs_ = false;
  bool historyInDB_ = true;
  JobInitOptions initOptions_;
  std::optional<jobOffsetOptions> offset_;
  std::shared_ptr<db::QVDBConnection> dbconn_;
  std::shared_ptr<ext::ExternalTableEngine> engine_;
  std::shared_ptr<plugin::Transformer> transformer_;
  std::shared_ptr<KafkaConsumerBuilder> builder_;
  std::unique_ptr<KafkaHistoryStore> historyStore_;
  std::shared_ptr<flow::ThrottleImpl> flow_;
  std::unique_ptr<KafkaReader> reader_;
  std::unique_ptr<Batch> batch_;
  std::shared_ptr<qvfdist::ReadSession> session_;
  std::shared_ptr<Logger> plogger_;  // opened by a preparation when the job has none
  std::unique_ptr<KafkaProgress> progress_;
  std::atomic<int64_t> totalAffectedRows_{-1}, totalRejectedRows_{-1};
  std::atomic<int32_t> stopped_{0};
};

qv::Result<std::shared_ptr<KafkaJob>> NewJob(const JobOptions& options);

// Whether a Kafka property or job-file key holds a secret: its name ends in
// "password" or contains "secret" or "pem" (any case).
bool IsSecretKey(std::string_view key);
// `yaml` with the value of every secret key replaced by `replacement`; a
// block value (| or >) loses its lines too.
std::string MaskSecrets(std::string_view yaml, const std::string& replacement);

}  // namespace qvss::kafkaload
