// qvtestbed::KafkaMock: a mock Kafka cluster for C++ tests, through the
// testbed/kafka-mock script (a helper process owns the cluster).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qv/status.h"

namespace qvtestbed {

struct KafkaPartitionState {
  int32_t partition = 0;
  int32_t leader = 0;
  int64_t low = 0, high = 0;
};

class KafkaMock {
 public:
  // Starts a cluster in `dir` (made when missing) with `brokers` brokers and
  // the given "NAME:PARTITIONS" topics.
  static qv::Result<KafkaMock> Start(const std::string& dir, int brokers = 3,
                                     const std::vector<std::string>& topics = {});

  const std::string& dir() const { return dir_; }
  const std::string& bootstrap() const { return bootstrap_; }

  qv::Status Stop() const;
  qv::Status CreateTopic(const std::string& name, int partitions) const;
  // The next `count` requests of `api` fail with `error` (number or name);
  // `count` 0 drops the failures still pending for `api`.
  qv::Status Fail(const std::string& api, int count, const std::string& error) const;
  // One message per line; returns the count produced.
  qv::Result<int64_t> Produce(const std::string& topic, const std::vector<std::string>& lines,
                              std::optional<int32_t> partition = std::nullopt,
                              const std::string& key_sep = "") const;
  // Through a transactional producer: transactions of `abort_every` lines,
  // each followed by an aborted one with the same lines (0: all lines in one
  // committed transaction). Returns the count of committed lines.
  qv::Result<int64_t> ProduceTransactional(const std::string& topic, const std::vector<std::string>& lines,
                                           int abort_every) const;
  // Appends `count` transaction markers (commit or abort) to a partition, as
  // a broker writes them at the end of a transaction; their offsets.
  qv::Result<std::vector<int64_t>> Marker(const std::string& topic, int32_t partition, bool commit,
                                          int count = 1) const;
  qv::Result<std::vector<KafkaPartitionState>> Describe(const std::string& topic) const;
  qv::Result<std::map<int32_t, int64_t>> Committed(const std::string& group, const std::string& topic) const;

 private:
  qv::Result<std::string> Run(const std::vector<std::string>& args, const std::string& input = "") const;
  std::string dir_, bootstrap_;
};

// Runs a program with `input` on standard input; its standard output, or an
// error with its standard error when it fails.
qv::Result<std::string> RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace qvtestbed
