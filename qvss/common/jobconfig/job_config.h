// JobConfig (namespace jobconfig): a parsed job file of either dialect with
// exactly one per-kind configuration, and the reader of the upper-case
// dialect, which detects the source kind.
#pragma once

#include <memory>
#include <string>

#include "qv/result.h"
#include "qvss/common/jobconfig/fileconfig/file_config.h"
#include "qvss/common/jobconfig/kafkaconfig/kafka_config.h"
#include "qvss/common/jobconfig/rabbitmqconfig/rabbitmq_config.h"

namespace qvss::jobconfig {

extern const qv::Status ErrNoSourcesFound;  // "no sources found in config file, use one of KAFKA|FILE|RABBITMQ"
extern const qv::Status ErrTooManySources;  // "too many sources in config file, just use one of KAFKA|FILE|RABBITMQ"

class JobConfig {
 public:
  std::shared_ptr<kafkaconfig::ForeignSourceJobConfig> ForeignSourceKafka;
  std::shared_ptr<fileconfig::ForeignSourceJobConfig> ForeignSourceFile;
  std::shared_ptr<rabbitmqconfig::ForeignSourceJobConfig> ForeignSourceRabbitMQ;
  std::shared_ptr<fileconfig::ForeignTargetJobConfig> ForeignTargetFile;  // V3 unload jobs only

  // The job file text exactly as the reader got it.
  const std::string& GetYamlContent() const { return yamlContent_; }
  void SetYamlContent(std::string content) { yamlContent_ = std::move(content); }

  bool IsForeignSourceKafka() const { return ForeignSourceKafka != nullptr; }
  bool IsForeignSourceFile() const { return ForeignSourceFile != nullptr; }
  bool IsForeignSourceRabbitMQ() const { return ForeignSourceRabbitMQ != nullptr; }
  bool IsForeignTargetFile() const { return ForeignTargetFile != nullptr; }

  // The connection of the kind that is set (Kafka, file source, RabbitMQ,
  // file target); none when no kind is set.
  shared::QorvaneConnection* GetQorvaneConnection();
  // The Kafka, file source or RabbitMQ configuration; "both is empty" when
  // none of them is set.
  qv::Result<shared::ConfigCommonContainer*> GetContainer();
  // The per-kind checks of the set kinds, then exactly one kind set.
  qv::Status Validate();

 private:
  std::string yamlContent_;
};

// Reads an upper-case job file: detects KAFKA, FILE or RABBITMQ and hands the
// text to that kind's strict reader. Errors read "ParseConfigContent failed:
// <cause>".
qv::Result<std::shared_ptr<JobConfig>> ParseConfigContent(const std::string& content);

}  // namespace qvss::jobconfig
