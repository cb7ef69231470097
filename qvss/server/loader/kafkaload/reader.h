// KafkaReader: reads one topic for one Kafka load job, one ReadWorker task
// per partition.
//
// Init asks the brokers for the topic's partitions, checks that the leader of
// every partition read accepts a TCP connection (brokerDial), and fetches the
// watermarks. InitConsumers creates the partition consumers (group mode: one
// per partition; simple mode: the k-th partition of every leader shares
// consumer k, so one simple consumer holds at most one partition per broker).
// Each worker polls its partition, skips control records, notes the end of
// the partition, passes messages through the job's transformer, frames them
// with the job's record encoder and puts one KafkaFlowData per poll into the
// job's flow. With several targets at different start offsets a worker keeps
// every item on one side of each target start offset and reports when it has
// passed the largest ("aligned").
//
// The first worker failure is kept (Err) so that the job can fail its run;
// the reader stops all workers after it and closes the flow.
//
// No worker lets the client library move its position: after an
// out-of-range answer it asks the broker for the partition's watermarks and
// fetches again from its own next offset when that is still there; messages
// deleted before they were loaded are named at error level and the worker
// goes on from FALLBACK_OFFSET, as the preparation does (without one it
// fails); a next offset above the high watermark fails the worker. A
// partition that makes no progress while the broker answers its fetches with
// errors is named in a warning with the error after the stall limit, and in
// a line once it moves again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv/context.h"
#include "qv/result.h"
#include "qvss/plugin/plugin.h"
#include "qvss/server/format/container.h"
#include "qvss/server/loader/kafkaload/consumer.h"
#include "qvss/server/loader/kafkaload/errors.h"
#include "qvss/server/loader/kafkaload/flow_data.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/flow/chan.h"
#include "qvss/utils/trigger/trigger.h"

namespace qvss::kafkaload {

class KafkaReader;

// The broker check: opens a TCP connection to "host:port" within 10 seconds
// and closes it; failures read "connecting [host:port] failed: <cause>".
using BrokerDialFunc = std::function<qv::Status(const std::string& address)>;
qv::Status DefaultBrokerDial(const std::string& address);

// The stall limit: QVSS_KAFKA_STALL_WARNING (seconds), 60 when empty, unset
// or not a positive number.
std::chrono::milliseconds DefaultStallWarning();

struct readWorkerStatus {
  int32_t id = 0;
  qv::Status err;
  bool finished = false;
  bool aligned = false;
};

class ReadWorker : public services::JobLogger {
 public:
  int32_t GetPartitionID() const { return partitionID_; }
  // The next offset to deliver and whether the partition's end was seen
  // after the last delivered message.
  std::pair<int64_t, bool> GetOffsetInfo() const;
  void SetOffsetInfo(int64_t offset, bool eof);
  void SetEOF(bool eof);
  bool Aligned() const { return aligned_.load(); }
  const std::vector<int64_t>& SortedOffsets() const { return sortedOffsets_; }
  const std::shared_ptr<kafkaConsumer>& Consumer() const { return consumer_; }

  // The dry run's single poll: framed data records only.
  qv::Result<std::unique_ptr<KafkaFlowData>> consumeOnce(const format::Container& encoder);

 private:
  friend class KafkaReader;
  void run(const qv::Context& ctx, flow::PutFlow* out, flow::Chan<readWorkerStatus>* status,
           const format::Container* encoder);
  qv::Status runLoop(const qv::Context& ctx, flow::PutFlow* out, flow::Chan<readWorkerStatus>* status,
                     const format::Container* encoder);
  std::string composeMetadata(const rdkafka::Message& m) const;
  // The smallest target start offset above `offset` (INT64_MAX: none).
  int64_t nextTargetStart(int64_t offset) const;
  // After the broker refused the fetch offset `refused`: where the
  // partition is fetched again (the library has stopped it), never below
  // `next`.
  qv::Result<int64_t> refetchAfterOutOfRange(const qv::Context& ctx, int64_t next, int64_t refused);
  // The stall watch of an empty poll, and of a poll that brought something.
  void watchStall(int64_t next);
  void madeProgress(int64_t next);

  int32_t id_ = 0;
  int32_t partitionID_ = 0;
  std::vector<int64_t> sortedOffsets_;
  std::shared_ptr<kafkaConsumer> consumer_;
  int batchSize_ = 0, pollTimeout_ = 0;
  mutable std::mutex m_;  // guards nextInsertOffset_ and eof_
  int64_t nextInsertOffset_ = 0;
  bool eof_ = false;
  std::atomic<bool> aligned_{false};
  KafkaReader* kafkaReader_ = nullptr;
  // The stall watch (the worker's task only).
  std::chrono::steady_clock::time_point lastProgress_, errorsSince_;
  uint64_t errorsAtProgress_ = 0;
  bool stallWarned_ = false;
};

struct KafkaReaderOptions {
  std::string id;  // the job's name
  std::string topic;
  std::vector<int32_t> partitions;  // empty: all partitions of the topic
  int batchSize = 0;
  int pollTimeout = 0;  // milliseconds
  bool useMeta = false;
  std::shared_ptr<KafkaConsumerBuilder> builder;
  std::shared_ptr<const format::Container> format;
  std::shared_ptr<plugin::Transformer> transformer;
  std::map<std::string, std::string> transformerProperties;
  // FALLBACK_OFFSET: where a partition goes on when messages were deleted
  // before they were loaded ("earliest", "latest"; empty: the worker fails).
  std::string fallbackOffset;
  // How long a partition may make no progress while the broker answers
  // errors before a warning says so.
  std::chrono::milliseconds stallWarning = DefaultStallWarning();
};

class KafkaReader : public services::JobLogger {
 public:
  explicit KafkaReader(KafkaReaderOptions options);
  ~KafkaReader() override;
  KafkaReader(const KafkaReader&) = delete;
  KafkaReader& operator=(const KafkaReader&) = delete;

  // Replaceable broker check (tests use failing dials).
  BrokerDialFunc brokerDial = DefaultBrokerDial;

  // Fakes for what the mock cluster cannot show; set before Init/InitConsumers.
  void SetMetadataConsumer(std::unique_ptr<kafkaMetadataConsumer> c) { metadataConsumer_ = std::move(c); }
  void SetConsumers(std::vector<std::shared_ptr<kafkaConsumer>> c) { consumers_ = std::move(c); }

  qv::Status Init(bool quitAtEOF);
  // What Init asks of the brokers (partitions, broker checks, watermarks),
  // without touching the triggers of a run: the dry run's start.
  qv::Status initSimple();
  qv::Status InitConsumers();
  // partitionOffsets: each partition's ascending target start offsets.
  qv::Status InitWorkers(const std::map<int32_t, std::vector<int64_t>>& partitionOffsets);
  void SetFlow(flow::PutFlow* flow) { outFlow_ = flow; }
  void Start(const qv::Context& ctx);
  // Commits every worker's partition whose next offset is above 0.
  qv::Status Commit(const std::map<int32_t, int64_t>& nextOffsets);
  // The group's committed offsets; a partition without one (the library's
  // invalid offset) is left out, so that it starts from its earliest offset.
  qv::Result<std::map<int32_t, int64_t>> GetCommittedOffsets();
  std::pair<std::map<int32_t, int64_t>, std::map<int32_t, int64_t>> GetKafkaOffsets() const {
    return {earliest_, latest_};
  }
  qv::Result<std::vector<TopicPartition>> OffsetsForTimes(int64_t timestamp);
  void Close(bool withAbort);
  bool IsDone() const;
  bool IsAligned() const;
  void closeConsumers();
  // Closes the metadata consumer (the job does so at the end of its
  // preparation; OffsetsForTimes and Init need it until then).
  qv::Status CloseMetadataConsumer();
  // The same on a task of the reader's own (Wait ends it): the close of a
  // group consumer may wait on the brokers, which a run need not.
  void CloseMetadataConsumerAside();
  // Waits until every task of the reader has ended.
  void Wait();
  // Raised once all workers have ended and the flow is closed.
  trigger::Signal Done() const { return done_.Listen(); }
  // The first worker failure, OK when none failed.
  qv::Status Err() const;
  // The job's transformer, once loaded; before InitWorkers.
  void SetTransformer(std::shared_ptr<plugin::Transformer> t) { opt_.transformer = std::move(t); }
  // Sets quit-at-EOF later (the job's quit-at-EOF-after timer).
  void QuitAtEOF() { quitAtEOF_.Set(); }

  // The dry run: passes of single polls of all partitions until one brings
  // records, a worker fails or `ctx` ends (5 seconds between empty passes).
  qv::Result<std::vector<std::unique_ptr<KafkaFlowData>>> pollBatchOfAllPartitions(
      const qv::Context& ctx, const format::Container& encoder);
  void closeAllWorkers();

  // The start offset of every partition read, filled by the job before
  // InitWorkers.
  std::map<int32_t, int64_t> Offsets;

  const std::string& Topic() const { return opt_.topic; }
  const std::vector<int32_t>& consumerIndex() const { return consumerIndex_; }
  const std::vector<std::shared_ptr<kafkaConsumer>>& consumers() const { return consumers_; }
  const std::vector<std::unique_ptr<ReadWorker>>& Workers() const { return workers_; }
  const std::vector<PartitionMetadata>& PartitionList() const { return partitions_; }

 private:
  friend class ReadWorker;
  qv::Result<std::vector<PartitionMetadata>> getPartitionsMetadata(const BrokerDialFunc& dial);
  void waitReaderDone();

  KafkaReaderOptions opt_;
  std::shared_ptr<const std::string> topic_;
  std::unique_ptr<kafkaMetadataConsumer> metadataConsumer_;
  std::vector<std::shared_ptr<kafkaConsumer>> consumers_;
  std::vector<int32_t> consumerIndex_;
  std::vector<PartitionMetadata> partitions_;
  std::map<int32_t, int64_t> earliest_, latest_;
  std::vector<std::unique_ptr<ReadWorker>> workers_;
  flow::PutFlow* outFlow_ = nullptr;
  std::unique_ptr<flow::Chan<readWorkerStatus>> statusChan_;
  std::optional<qv::ContextWithCancel> runCtx_;  // its cancel is the abort operation
  trigger::Trigger quitAtEOF_, stop_, closed_, done_;
  bool initialised_ = false;
  std::atomic<bool> aligned_{false};
  std::atomic<int> finishedWorkers_{0};
  mutable std::mutex errMu_;  // guards firstErr_
  qv::Status firstErr_;
  std::vector<std::thread> tasks_;
};

}  // namespace qvss::kafkaload
