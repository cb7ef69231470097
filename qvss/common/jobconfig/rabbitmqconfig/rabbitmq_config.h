// The RabbitMQ job configuration of namespace rabbitmqconfig: read from the
// upper-case file (version 2) or built from a V3 rabbitmq source, with its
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

namespace qvss::rabbitmqconfig {

// The broker and the queue or stream.
struct ConfigRabbitmqSource {
  static constexpr std::string_view kTypeName = "rabbitmqconfig.ConfigRabbitmqSource";
  std::string Stream;
  std::string Server;  // host:port of the broker
  std::string Queue;
  std::string FallbackOffset;
  std::string VirtualHost;

  template <class V> void Fields(V& v) {
    v({"Stream", "STREAM"}, Stream);
    v({"Server", "SERVER"}, Server);
    v({"Queue", "QUEUE"}, Queue);
    v({"FallbackOffset", "FALLBACK_OFFSET"}, FallbackOffset);
    v({"VirtualHost", "VIRTUALHOST", "/"}, VirtualHost);
  }
  // FALLBACK_OFFSET is empty, "earliest" or "latest".
  qv::Status Validate() const;
};

// How a message becomes columns.
struct ConfigInput {
  std::shared_ptr<shared::SourceDataFormatter> Data;
  std::shared_ptr<shared::SourceDataFormatter> Meta;
  std::optional<shared::ConfigTransformer> Transformer;
  std::string Filter;
  std::string Encoding;
  shared::ErrorLimit ErrorLimit;
};

class ForeignSourceJobConfig;

// The configuration of a RABBITMQ job file; only version "2" exists.
qv::Result<std::shared_ptr<ForeignSourceJobConfig>> ParseConfig(const std::string& text);

class ForeignSourceJobConfig : public shared::ConfigCommonContainer {
 public:
  shared::QorvaneConnection DBConnection;
  ConfigRabbitmqSource Source;
  ConfigInput Input;
  std::shared_ptr<shared::ConfigQorvaneOutput> Output;
  std::optional<std::vector<std::shared_ptr<shared::ConfigQorvaneOutput>>> Outputs;
  shared::ConfigCommit Commit;
  shared::ConfigMetadata Metadata;
  shared::ConfigTask Task;  // a V2 file has no TASK
  std::map<std::string, std::string> Properties;
  shared::ConfigSchedule Schedule;
  shared::ConfigAlert Alert;

  void Standardize();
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

  // The digest of DATABASE, schema, table, QUEUE and STREAM (each when not
  // empty) and VIRTUALHOST.
  std::string RabbitJobHash(const std::string& schema, const std::string& table) const;
  // With OUTPUT its RabbitJobHash; with OUTPUTS the digest of DATABASE, every
  // entry's SCHEMA and TABLE, QUEUE and STREAM (no VIRTUALHOST); else "".
  std::string GetConfigKey();
  std::vector<std::string> GetConfigKeys();

  std::unique_ptr<shared::HistoryTableProvider> NewV132HistoryTableProvider();
  std::unique_ptr<shared::HistoryTableProvider> NewDefaultHistoryTableProvider();

  const shared::ErrorLimit& GetErrLimit() const { return Input.ErrorLimit; }
  const std::string& GetEncoding() const { return Input.Encoding; }
  const std::string& GetStream() const { return Source.Stream; }
  const std::string& GetQueue() const { return Source.Queue; }
  const std::string& GetServer() const { return Source.Server; }
  const std::string& GetVirtualHost() const { return Source.VirtualHost; }
  int64_t GetMaxCount() const { return Commit.MaxRow; }
  int64_t GetIntervalMs() const { return Commit.Interval; }
  const std::string& GetMetaSchema() const { return Metadata.Schema; }
  std::string GetRabbitmqOutputSchema();
  std::string GetRabbitmqOutputTable();
  std::vector<std::string> GetRabbitmqOutputTables();
};

// A commit section's checks; an absent commit passes. An empty CONSISTENCY
// becomes "at-least"; "strong" is refused for a queue job.
qv::Status validateConfigRabbitmqCommit(shared::ConfigCommit* commit, bool is_queue);

}  // namespace qvss::rabbitmqconfig
