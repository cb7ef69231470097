// The RabbitMQ queue job: loads the messages of one queue over AMQP 0-9-1
// (librabbitmq). The reader consumes without automatic acknowledgement and,
// as a batch listener, notes the highest delivery tag that reached the
// segments; Commit acknowledges everything up to it with one multiple
// acknowledgement. The broker's acknowledgements are the only record of
// progress: unacknowledged messages return to the queue when the connection
// closes.
//
// A librabbitmq connection is not thread-safe: the receive loop, Commit and
// Close share it under one lock, and the loop waits for deliveries with a
// short timeout so that Commit gets its turn; heartbeats go out from the
// loop, also while a put waits for the segments.
#pragma once

#include <amqp.h>

#include <memory>
#include <string>
#include <thread>

#include "qvss/server/loader/rabbitmq/base.h"

namespace qvss::rabbitmq {

class QueueJob : public RabbitMQBaseJob {
 public:
  using RabbitMQBaseJob::RabbitMQBaseJob;
  std::pair<std::shared_ptr<common::SourceReader>, qv::Status> InitSourceReader(
      const JobInitOptions& options, std::shared_ptr<common::OffsetHistoryStore> store) override;
  qv::Result<int64_t> getPrefetchCount();
  qv::Result<bool> getExclusive();
};

// The meta text of a delivery, its texts JSON-escaped.
std::string QueueMeta(const std::string& queue, const std::string& message_id, const std::string& correlation_id,
                      int64_t timestamp_ms);

class QueueSourceReader : public common::SourceReader, public common::BatchListener, public RabbitMQBaseReader {
 public:
  QueueSourceReader(ReaderSettings s, std::string queue, amqp_connection_state_t conn);
  ~QueueSourceReader() override;

  qv::Status Start(const qv::Context& ctx) override;
  qv::Status Commit() override;
  void Close() override;
  qv::Status Err() override { return RabbitMQBaseReader::Err(); }
  void LinkDownstream(std::shared_ptr<flow::PutFlow> f) override { RabbitMQBaseReader::LinkDownstream(std::move(f)); }
  void AfterSentToDownstream(flow::FlowData& item) override;

 private:
  void run(const qv::Context& ctx, std::stop_token st);

  std::string queue_;
  std::mutex connMu_;  // the connection is used by one task at a time
  amqp_connection_state_t conn_;
  bool connClosed_ = false;
  uint64_t currentDeliveryTag_ = 0;
  std::jthread loop_;
};

// Builds the generic job with a QueueJob plug-in; never fails.
std::shared_ptr<common::ForeignSourceQorvaneTargetJob> NewQueueJob(
    std::shared_ptr<rabbitmqconfig::ForeignSourceJobConfig> config, const std::string& id, const std::string& name,
    const std::string& yaml, std::shared_ptr<const ::common::Config> server_config,
    std::shared_ptr<qvfdist::Server> server);

}  // namespace qvss::rabbitmq
