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
  bool IncludeErrorProcessInDryRun = false;
};

class KafkaJob : public qvss::Job, public services::JobLogger {
 public:
  ~KafkaJob() override;
  JobInfo GetInfo() const override {
    JobInfo i = info_;
    i.NeedResetRetryTimes = progressed_.load();
    return i;
  }
  JobExecSummary GetJobExecSummary() const override { return {totalAffectedRows_.load(), totalRejectedRows_.load()}; }
  qv::Status Prepare(const qv::Context& ctx, const JobInitOptions* options) override;
  qv::Status Do(const qv::Context& ctx) override;
  // Sends the statements the job would run, with notes, as one reply; then
  // serves the topic from the history offsets, one poll of all partitions at
  // a time, to whoever reads the external table, until the stream ends
  // (whose error it returns). Commits nothing, writes no history row.
  qv::Status DryRun(const google::protobuf::Message* request, DryRunStream& stream) override;
  qv::Result<std::shared_ptr<api::JobInfo>> PBInfo() const;

  // The reader's position of `partition`: (next offset, end of partition
  // seen). NotFound "Partition ID is invalid" for a negative partition,
  // "Partition not found" for one the job does not read (or no reader).
  // REQUIRES: the job mutex is held (Lock).
  qv::Result<std::pair<int64_t, bool>> GetJobPartitionStatus(int32_t partition);
  // The job's weight for scheduling: the topic's partitions, twice with a
  // transformer. Asks the brokers.
  qv::Result<int> EstimateLoad();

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
  // The load engine of a preparation or a dry run over dbconn_, initialised.
  qv::Status newEngine(bool dryRun);
  qv::Status initTransformer(const qv::Context& ctx);
  // The consumer builder and the reader (not yet initialised).
  void newReader();
  qv::Status dryrunPrepare(const qv::Context& ctx);
  qv::Status dryrunDo(const qv::Context& ctx);
  // The dry run's reader_ and history store, from the history offsets.
  qv::Status initReaderForDryRun(const qv::Context& ctx);
  // Sets the reader's quit-at-EOF trigger at QUIT_AT_EOF_AFTER today (at
  // once when past), unless `ctx` ends first.
  void triggerEOF(const qv::Context& ctx);
  qv::Result<int> countPartitions();
  int countTransformers() const;
  qv::Result<int> getRealSegmentNum();
  qv::Result<int> getExternalSegmentNum();
  qv::Result<int> getMaxExternalSegs();
  qv::Status run(const qv::Context& ctx, std::string& startTime);
  qv::Result<engine::ExecuteResult> doJobBatch(const qv::Context& ctx, int64_t n);
  // The end-of-run lines of one target table in the job log.
  void Report(const std::string& table, int64_t inserted, int64_t rejected);
  // Chooses the targets of the batch; sets *empty when the batch got no item.
  qv::Status resetEngine(const qv::Context& ctx, Batch::Channels& ch, bool* empty);
  void setHistoryInDb();
  std::vector<tableOffsets> historyToTargetOffsets(const std::map<int32_t, int64_t>& offsets);
  void closeReaderAndDB();
  void clean();
  void add(std::atomic<int64_t>& c, int64_t n);

  std::mutex mu_;  // held by Prepare, the stop watcher, the clean-up and Lock
  JobInfo info_;
  std::shared_ptr<kafkaconfig::ForeignSourceJobConfig> config_;
  std::shared_ptr<const ::common::Config> serverConfig_;
  std::shared_ptr<qvfdist::Server> qvfdistServer_;
  // The token of this job's qvfdist sessions, in every URL it gives the
  // database; the same for all its runs, so that a reused table stays valid.
  const std::string qvfdistToken_ = qvfdist::NewToken();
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
  std::atomic<bool> progressed_{false};  // the current run committed a batch with data (NeedResetRetryTimes)
  bool includeErrorProcessInDryrun_ = false;
};

qv::Result<std::shared_ptr<KafkaJob>> NewJob(const JobOptions& options);

// The key that names a job's external tables: the configuration's job key,
// or with PARTITIONS generateJobkey of it and the parsed partition list.
std::string getJobKey(kafkaconfig::ForeignSourceJobConfig& config);
// MD5 over the key's bytes followed by each partition as a 32-bit unsigned
// little-endian integer, in lower-case hexadecimal.
std::string generateJobkey(const std::string& key, const std::vector<int32_t>& partitions);

// Whether a Kafka property or job-file key holds a secret: its name ends in
// "password" or contains "secret" or "pem" (any case).
bool IsSecretKey(std::string_view key);
// `yaml` with the value of every secret key replaced by `replacement`; a
// block value (| or >) loses its lines too.
std::string MaskSecrets(std::string_view yaml, const std::string& replacement);

}  // namespace qvss::kafkaload
