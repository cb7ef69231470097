// The Kafka job configuration of namespace kafkaconfig: one in-memory form for
// upper-case files of version 1 and 2 and for V3 Kafka sources, with its
// checks, job keys and offset history-table names.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvss/common/jobconfig/shared/formats.h"
#include "qvss/common/jobconfig/shared/types.h"

namespace qvss::kafkaconfig {

inline const qv::Status& ErrMaxCountOrIntervalInvalid = shared::ErrMaxCountOrIntervalInvalid;
inline const qv::Status& ErrConsistencyModeInvalid = shared::ErrConsistencyModeInvalid;
inline const qv::Status& ErrFallbackOffsetInvalid = shared::ErrFallbackOffsetInvalid;
inline const qv::Status& errorBothOutputAndOutputs = shared::ErrorBothOutputAndOutputs;
extern const qv::Status ErrRecoverNeedFailingBatch;      // "recover requires save failing batch to be enabled"
extern const qv::Status ErrPartitionRangeFormatInvalid;  // "invalid partition range format"
extern const qv::Status ErrPartitionRangeIndexInvalid;   // "invalid partition range index"
extern const qv::Status ErrPartitionNumberInvalid;       // "invalid partition number"
extern const qv::Status ErrInvalidIdleDuration;          // "invalid idle duration, must be -1, 0, or positive number"

// The topic to read.
struct ConfigKafkaSource {
  static constexpr std::string_view kTypeName = "kafkaconfig.ConfigKafkaSource";
  std::string Brokers;
  std::string Topic;
  std::string Partitions;      // a selection such as "(0...3, 5)"; empty: all
  std::string FallbackOffset;  // "earliest", "latest" or empty

  template <class V> void Fields(V& v) {
    v({"Brokers", "BROKERS"}, Brokers);
    v({"Topic", "TOPIC"}, Topic);
    v({"Partitions", "PARTITIONS"}, Partitions);
    v({"FallbackOffset", "FALLBACK_OFFSET"}, FallbackOffset);
  }

  // Checks FALLBACK_OFFSET and reads PARTITIONS into the sorted numbers.
  qv::Status Validate();
  // The partition numbers computed by Validate; empty for all partitions.
  const std::vector<int32_t>& GetPartitions() const { return partNums_; }

 private:
  std::vector<int32_t> partNums_;
};

using ConfigKafkaCommit = shared::ConfigCommit;
using ConfigTask = shared::ConfigTask;

// How the Kafka client is polled.
struct ConfigPoll {
  static constexpr std::string_view kTypeName = "kafkaconfig.ConfigPoll";
  int64_t Timeout = 0;    // milliseconds
  int64_t BatchSize = 0;  // messages

  template <class V> void Fields(V& v) {
    v({"Timeout", "TIMEOUT", "200"}, Timeout);
    v({"BatchSize", "BATCHSIZE", "200"}, BatchSize);
  }
  // Each lowers its value to a positive, smaller limit.
  void setBatchSize(int64_t rows);
  void setTimeout(int64_t ms);
  void reset(int64_t rows, int64_t ms);
};

// How a Kafka message becomes columns.
struct ConfigInput {
  std::shared_ptr<shared::SourceDataFormatter> Key;
  std::shared_ptr<shared::SourceDataFormatter> Value;
  std::shared_ptr<shared::SourceDataFormatter> Meta;
  std::optional<shared::ConfigTransformer> Transformer;
  std::string Filter;
  std::string Encoding;
  shared::ErrorLimit ErrorLimit;
};

class ForeignSourceJobConfig;

// The Kafka configuration of a job file (either version), read strictly,
// defaulted, standardised and validated.
qv::Result<std::shared_ptr<ForeignSourceJobConfig>> ParseConfig(const std::string& text);

class ForeignSourceJobConfig : public shared::ConfigCommonContainer {
 public:
  shared::QorvaneConnection DBConnection;
  ConfigKafkaSource Source;
  ConfigInput Input;
  std::shared_ptr<shared::ConfigQorvaneOutput> Output;  // single-target form
  // Multi-target form; an absent list differs from an empty one.
  std::optional<std::vector<std::shared_ptr<shared::ConfigQorvaneOutput>>> Outputs;
  ConfigKafkaCommit Commit;
  shared::ConfigMetadata Metadata;
  ConfigPoll Poll;
  ConfigTask Task;
  std::map<std::string, std::string> Properties;
  shared::ConfigSchedule Schedule;
  shared::ConfigAlert Alert;

  // Output TRANSFORM and every output's SCHEMA, MODE and TRANSFORM normalised.
  void Standardize();
  // The checks every Kafka configuration passes, whatever its file; adjusts
  // polling to the batch limits.
  qv::Status Validate();

  // ConfigCommonContainer.
  shared::ConfigAlert* GetAlert() override { return &Alert; }
  std::string GetConfigKeyByID(int i) override;
  shared::ConfigForeignInput GetForeignInput() override;
  std::vector<shared::ConfigQorvaneInput*> GetQorvaneInputs() override;
  shared::ConfigQorvaneOutput* GetQorvaneOutput() override;
  std::vector<shared::ConfigQorvaneOutput*> GetQorvaneOutputs() override;
  shared::ConfigMetadata* GetMetadata() override { return &Metadata; }
  shared::ConfigSchedule* GetSchedule() override { return &Schedule; }

  // Job keys: with OUTPUT the key of its schema and table; with OUTPUTS the
  // digest of DATABASE, every entry's SCHEMA and TABLE, and TOPIC; else "".
  std::string GetConfigKey();
  std::vector<std::string> GetConfigKeys();
  // Digests of DATABASE (not for v126), a schema, a table and TOPIC.
  std::string v132hash(const std::string& schema, const std::string& table) const;
  std::string v130Hash(const std::string& schema, const std::string& table) const;
  std::string v126Hash(const std::string& schema, const std::string& table) const;

  // Views naming the offset history tables; they see later changes.
  std::unique_ptr<shared::HistoryTableProvider> NewV126HistoryTableProvider();
  std::unique_ptr<shared::HistoryTableProvider> NewV130HistoryTableProvider();
  std::unique_ptr<shared::HistoryTableProvider> NewV131HistoryTableProvider();
  std::unique_ptr<shared::HistoryTableProvider> NewV132HistoryTableProvider();
  std::unique_ptr<shared::HistoryTableProvider> NewDefaultHistoryTableProvider();

  // Getters for the Kafka job.
  const std::string& GetTopic() const { return Source.Topic; }
  const std::string& GetBrokers() const { return Source.Brokers; }
  const std::string& GetFallbackOffset() const { return Source.FallbackOffset; }
  const std::string& GetPartitions() const { return Source.Partitions; }
  const std::map<std::string, std::string>& GetProperties() const { return Properties; }
  bool GetSaveFailingBatch() const { return Commit.SaveFailingBatch; }
  bool GetRecoverFailingBatch() const { return Commit.RecoverFailingBatch; }
  const std::string& GetConsistency() const { return Commit.Consistency; }
  int64_t GetMaxCount() const { return Commit.MaxRow; }
  int64_t GetIntervalMs() const { return Commit.Interval; }
  int64_t GetIdleDurationMs() const { return Commit.IdleDuration; }
  const std::string& GetRunningDuration() const { return Schedule.RunningDuration; }
  const std::string& GetAutoStopRestartInterval() const { return Schedule.AutoStopRestartInterval; }
  const std::string& GetQuitAtEOFAfter() const { return Schedule.QuitAtEOFAfter; }
  int64_t GetMaxRestartTimes() const { return Schedule.MaxRestartTimes; }
  const std::string& GetAlertCommand() const { return Alert.Command; }
  const std::string& GetAlertWorkdir() const { return Alert.Workdir; }
  const std::string& GetAlertTimeout() const { return Alert.Timeout; }
  uint64_t GetWindowSize() const { return Task.BatchInterval; }
  const std::string& GetWindowStatement() const { return Task.BatchSQL; }
  const std::string& GetPrepareStatement() const { return Task.PrepareSQL; }
  const std::string& GetTeardownStatement() const { return Task.TeardownSQL; }
  int64_t GetReaderPollSize() const { return Poll.BatchSize; }
  int64_t GetTimeout() const { return Poll.Timeout; }
  const shared::ErrorLimit& GetErrLimit() const { return Input.ErrorLimit; }
  const std::string& GetFilter() const { return Input.Filter; }
  const std::string& GetEncoding() const { return Input.Encoding; }
  const std::string& GetMetaSchema() const { return Metadata.Schema; }
  std::string GetOutputFilter() const { return Output ? Output->Filter : std::string(); }
  std::string GetKafkaOutputTable();
  std::string GetKafkaOutputSchema();
  std::vector<std::string> GetKafkaOutputTables();
};

// A commit section's checks; an absent commit passes. Both limits zero give a
// MINIMAL_INTERVAL of 5000.
qv::Status validateConfigKafkaCommit(ConfigKafkaCommit* commit);

}  // namespace qvss::kafkaconfig
