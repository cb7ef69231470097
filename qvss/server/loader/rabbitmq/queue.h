// The RabbitMQ queue job: loads the messages of one queue over AMQP 0-9-1
// (librabbitmq). The reader consumes without automatic acknowledgement and,
// as a batch listener, notes the highest delivery tag that reached the
// segments; Commit acknowledges everything up to it with one multiple
// acknowledgement. The broker's acknowledgements are the only record of
// progress: unacknowledged messages return to the queue when the connection
// closes.
//
// A librabbitmq connection is not thread-safe: the receive loop, Commit and
// Close share it under one lock. The loop waits for deliveries with a short
// timeout and steps aside whenever another task asks for the connection, so
// a batch is acknowledged right after its commit whether or not another
// message comes; heartbeats go out from the loop, also while a put waits for
// the segments.
//
// Time the job makes the source wait is not idle time: a put that waits for
// a batch stalled on the database, and, with a prefetch count, a full window
// of deliveries in a batch not yet acknowledged (the broker sends nothing
// more until then).
#pragma once

#include <amqp.h>

#include <atomic>
#include <memory>
#include <mutex>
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
  // `prefetch`: the prefetch count asked of the broker, 0 for none.
  QueueSourceReader(ReaderSettings s, std::string queue, amqp_connection_state_t conn, uint16_t prefetch = 0);
  ~QueueSourceReader() override;

  qv::Status Start(const qv::Context& ctx) override;
  qv::Status Commit() override;
  void Close() override;
  qv::Status Err() override { return RabbitMQBaseReader::Err(); }
  void LinkDownstream(std::shared_ptr<flow::PutFlow> f) override { RabbitMQBaseReader::LinkDownstream(std::move(f)); }
  void AfterSentToDownstream(flow::FlowData& item) override;

 private:
  void run(const qv::Context& ctx, std::stop_token st);
  // The lock of the connection for tasks other than the loop: the loop
  // yields it to them at its next turn.
  std::unique_lock<std::mutex> lockConn();
  // The loop's own turn: waits while another task asks for the connection.
  std::unique_lock<std::mutex> loopLockConn();

  std::string queue_;
  std::mutex connMu_;  // the connection is used by one task at a time
  std::atomic<int> connWanted_{0};  // tasks other than the loop waiting for connMu_
  std::atomic<uint64_t> ackedTag_{0};  // the highest delivery tag acknowledged
  const uint16_t prefetch_;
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
