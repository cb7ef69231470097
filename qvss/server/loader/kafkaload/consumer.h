// Kafka consumers of a Kafka load job and the builder that completes the
// job's client properties.
//
// Group mode (the properties hold "group.id"): every partition read gets its
// own group consumer, assigned that one partition explicitly (no subscription,
// no rebalancing); it commits to and reads committed offsets from the group.
// Simple mode: several partitions share one simple consumer of the library's
// per-partition batch interface, and nothing is committed to Kafka.
// A metadata consumer (a group consumer without assignment) serves metadata,
// watermark and time-stamp requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvss/server/loader/kafkaload/rdkafka/rdkafka.h"
#include "qvss/services/job_logger.h"

namespace qvss::kafkaload {

struct TopicPartition {
  std::string topic;
  int32_t partition = 0;
  int64_t offset = 0;
  int err = 0;
};

struct BrokerMetadata {
  int32_t id = 0;
  std::string host;
  int port = 0;
};

struct PartitionMetadata {
  int32_t id = 0;
  int err = 0;
  std::string errText;
  int32_t leader = -1;
  std::vector<int32_t> replicas, isrs;
};

struct TopicMetadata {
  std::string topic;
  int err = 0;
  std::vector<PartitionMetadata> partitions;
};

struct Metadata {
  std::vector<BrokerMetadata> brokers;
  std::vector<TopicMetadata> topics;
};

// A partition consumer.
class kafkaConsumer {
 public:
  virtual ~kafkaConsumer() = default;
  virtual qv::Status Close() = 0;
  virtual qv::Result<std::vector<TopicPartition>> GetCommittedOffsets(const std::vector<TopicPartition>& partitions,
                                                                      int timeout_ms) = 0;
  virtual qv::Status OffsetCommit(const std::vector<TopicPartition>& offsets) = 0;
  // At most `batch_size` messages. Offsets have gaps (transaction markers,
  // aborted messages), so a poll may run past a target start offset given to
  // StartConsume: the reader splits polls by offset.
  virtual std::vector<rdkafka::Message> PollBatch(int32_t partition, int timeout_ms, int batch_size) = 0;
  // `offsets`: the partition's ascending target start offsets, at least one.
  virtual qv::Status StartConsume(int32_t partition, const std::vector<int64_t>& offsets, int batch_size) = 0;
  virtual void StopConsume(int32_t partition) = 0;
  virtual std::string String() const = 0;
  // Fetches the partition again from `offset`, after the library stopped
  // it on an out-of-range answer (rdkafka::kErrOffsetReset).
  virtual qv::Status RestartConsume(int32_t partition, int64_t offset) {
    return qv::NewError("the consumer cannot restart a partition");
  }
  // The partition's low and high watermarks, asked of the broker now.
  virtual qv::Status QueryWatermarkOffsets(int32_t partition, int timeout_ms, int64_t* low, int64_t* high) {
    return qv::NewError("the consumer cannot ask for watermarks");
  }
  // The fetch errors the client met for the partition so far.
  virtual rdkafka::FetchErrors::Seen LastFetchError(int32_t partition) const { return {}; }
};

// Metadata, watermark and time-stamp requests.
class kafkaMetadataConsumer {
 public:
  virtual ~kafkaMetadataConsumer() = default;
  virtual qv::Status Close() = 0;
  // `topic` null with `all_topics` for every topic.
  virtual qv::Result<Metadata> GetMetadata(const std::string* topic, bool all_topics, int timeout_ms) = 0;
  // The offsets of `partitions` hold time stamps in milliseconds.
  virtual qv::Result<std::vector<TopicPartition>> OffsetsForTimes(const std::vector<TopicPartition>& partitions,
                                                                  int timeout_ms) = 0;
  virtual qv::Status QueryWatermarkOffsets(const std::string& topic, int32_t partition, int timeout_ms, int64_t* low,
                                           int64_t* high) = 0;
};

// A library group consumer: the metadata consumer as it stands, and the base
// of the partition consumer of group mode.
class GroupConsumer : public kafkaMetadataConsumer {
 public:
  ~GroupConsumer() override;
  // Every property is global except "{topic}."-prefixed ones, which go
  // without the prefix into the default topic configuration. Failures carry
  // the library's text. A consumer that fetches `topic` (not empty) keeps
  // its position to itself and records its fetch errors
  // (rdkafka::PrepareFetchingConfig).
  static qv::Result<std::unique_ptr<GroupConsumer>> New(const std::map<std::string, std::string>& properties,
                                                        const std::string& topic = "");

  qv::Status Close() override;
  qv::Result<Metadata> GetMetadata(const std::string* topic, bool all_topics, int timeout_ms) override;
  qv::Result<std::vector<TopicPartition>> OffsetsForTimes(const std::vector<TopicPartition>& partitions,
                                                          int timeout_ms) override;
  qv::Status QueryWatermarkOffsets(const std::string& topic, int32_t partition, int timeout_ms, int64_t* low,
                                   int64_t* high) override;
  rd_kafka_t* handle() const { return rk_; }
  rdkafka::FetchErrors::Seen LastFetchError(int32_t partition) const {
    return errors_ ? errors_->Last(partition) : rdkafka::FetchErrors::Seen{};
  }

 private:
  std::unique_ptr<rdkafka::FetchErrors> errors_;  // outlives rk_
  rd_kafka_t* rk_ = nullptr;
};

class KafkaConsumerBuilder {
 public:
  // Completes `properties` in place (the job configuration's own map; a fresh
  // one when null) and decides the mode.
  static std::shared_ptr<KafkaConsumerBuilder> NewKafkaConsumerBuilder(const std::string& brokers,
                                                                       std::map<std::string, std::string>* properties,
                                                                       const std::string& consistency);
  const std::map<std::string, std::string>& Properties() const { return *properties_; }
  bool UseHighLevelConsumer() const { return useHighLevelConsumer_; }

  qv::Result<std::unique_ptr<GroupConsumer>> NewMetadataConsumer() const;
  qv::Result<std::unique_ptr<GroupConsumer>> NewHighLevelConsumer(const std::string& topic) const;
  qv::Result<std::unique_ptr<rdkafka::LegacyConsumer>> NewBatchConsumer(const std::string& topic) const;

 private:
  std::map<std::string, std::string> own_;
  std::map<std::string, std::string>* properties_ = &own_;
  bool useHighLevelConsumer_ = false;
};

// Group mode: one partition per consumer.
class highLevelConsumer : public kafkaConsumer, public services::JobLogger {
 public:
  highLevelConsumer(std::string topic, std::unique_ptr<GroupConsumer> consumer)
      : topic_(std::make_shared<const std::string>(std::move(topic))), consumer_(std::move(consumer)) {}
  qv::Status Close() override;
  qv::Result<std::vector<TopicPartition>> GetCommittedOffsets(const std::vector<TopicPartition>& partitions,
                                                              int timeout_ms) override;
  qv::Status OffsetCommit(const std::vector<TopicPartition>& offsets) override;
  std::vector<rdkafka::Message> PollBatch(int32_t partition, int timeout_ms, int batch_size) override;
  qv::Status StartConsume(int32_t partition, const std::vector<int64_t>& offsets, int batch_size) override;
  void StopConsume(int32_t partition) override;
  std::string String() const override { return "highLevelConsumer(" + *topic_ + ")"; }
  qv::Status RestartConsume(int32_t partition, int64_t offset) override;
  qv::Status QueryWatermarkOffsets(int32_t partition, int timeout_ms, int64_t* low, int64_t* high) override {
    return consumer_->QueryWatermarkOffsets(*topic_, partition, timeout_ms, low, high);
  }
  rdkafka::FetchErrors::Seen LastFetchError(int32_t partition) const override {
    return consumer_->LastFetchError(partition);
  }

 private:
  std::shared_ptr<const std::string> topic_;
  std::unique_ptr<GroupConsumer> consumer_;
  std::vector<TopicPartition> partitions_;
};

qv::Result<std::shared_ptr<highLevelConsumer>> newHighLevelConsumer(const std::string& topic,
                                                                    const KafkaConsumerBuilder& builder);

// Simple mode: partitions of different leaders share one library client, each
// with its own message container.
class sharedConsumer : public kafkaConsumer {
 public:
  explicit sharedConsumer(std::unique_ptr<rdkafka::LegacyConsumer> c) : consumer_(std::move(c)) {}
  ~sharedConsumer() override;
  qv::Status Close() override;
  qv::Result<std::vector<TopicPartition>> GetCommittedOffsets(const std::vector<TopicPartition>& partitions,
                                                              int timeout_ms) override;
  qv::Status OffsetCommit(const std::vector<TopicPartition>& offsets) override { return qv::Status::OK(); }
  std::vector<rdkafka::Message> PollBatch(int32_t partition, int timeout_ms, int batch_size) override;
  qv::Status StartConsume(int32_t partition, const std::vector<int64_t>& offsets, int batch_size) override;
  void StopConsume(int32_t partition) override;
  std::string String() const override;
  qv::Status RestartConsume(int32_t partition, int64_t offset) override;
  qv::Status QueryWatermarkOffsets(int32_t partition, int timeout_ms, int64_t* low, int64_t* high) override;
  rdkafka::FetchErrors::Seen LastFetchError(int32_t partition) const override;
  // The partitions it holds (for tests and log lines).
  std::vector<int32_t> Partitions() const;
  // The container size of a partition's next poll (0 when unknown).
  uint64_t NextPollSize(int32_t partition) const;

 private:
  struct Part {
    std::unique_ptr<rdkafka::MessageContainer> container;
  };
  mutable std::mutex mu_;  // guards the map itself; each partition's entry is used by its one worker
  std::map<int32_t, std::shared_ptr<Part>> partitions_;
  std::unique_ptr<rdkafka::LegacyConsumer> consumer_;
};

qv::Result<std::shared_ptr<sharedConsumer>> newSharedConsumer(const std::string& topic,
                                                              const KafkaConsumerBuilder& builder);

}  // namespace qvss::kafkaload
