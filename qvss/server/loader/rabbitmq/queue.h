// The RabbitMQ queue job: loads the messages of one queue over AMQP 0-9-1
// (librabbitmq). The reader consumes without automatic acknowledgement and,
// as a batch listener, notes the highest delivery tag that reached the
// segments; Commit acknowledges everything up to it with one multiple
// acknowledgement. The broker's acknowledgements are the only record of
// progress: unacknowledged messages return to the queue when the connection
// closes.
//
// A librabbitmq connection is not thread-safe: its own task (the pump)
// serves it all the time, under one lock that Commit and Close take in
// turn. The pump reads every frame as it comes, so that heartbeats are
// answered however long the database keeps a batch waiting, and so that the
// broker's Close is seen at once, not after the deliveries buffered ahead
// of it. Deliveries wait in a local queue for the receive loop, which hands
// them downstream; the prefetch count (twice MAX_ROW, at most 65535, unless
// the job sets one) bounds that queue, so that the next batch arrives while
// the last one commits.
//
// At the broker's Close of the channel or the connection, or when the
// connection is lost, the loop takes no more deliveries and closes its flow
// with the reason; the batch in flight is then refused: Commit fails in
// "at-most" mode and CheckSource in "at-least" mode, both before the
// database commit, and the job rolls it back. Unacknowledged messages
// return to the queue. An acknowledgement counts only once the broker has
// answered a synchronous call behind it on the channel: one sent after the
// broker's Close is dropped by the broker without an error at the client.
// A consumer that the broker cancels (its queue was deleted) ends the run
// in Error after the deliveries already received were handed over.
//
// Time the job makes the source wait is not idle time: a put that waits for
// a batch stalled on the database, and, with a prefetch count, a full window
// of deliveries in a batch not yet acknowledged (the broker sends nothing
// more until then).
#pragma once

#include <amqp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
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

class QueueSourceReader : public common::SourceReader,
                          public common::BatchListener,
                          public common::SourceCheck,
                          public RabbitMQBaseReader {
 public:
  // `prefetch`: the prefetch count asked of the broker, 0 for none;
  // `max_row`: the job's MAX_ROW, 0 for none.
  QueueSourceReader(ReaderSettings s, std::string queue, amqp_connection_state_t conn, uint16_t prefetch = 0,
                    int64_t max_row = 0);
  ~QueueSourceReader() override;

  qv::Status Start(const qv::Context& ctx) override;
  // Acknowledges everything handed over up to the highest tag and waits for
  // the broker to answer behind it; fails without a word to the broker when
  // the connection has ended.
  qv::Status Commit() override;
  void Close() override;
  qv::Status Err() override { return RabbitMQBaseReader::Err(); }
  void LinkDownstream(std::shared_ptr<flow::PutFlow> f) override { RabbitMQBaseReader::LinkDownstream(std::move(f)); }
  void AfterSentToDownstream(flow::FlowData& item) override;
  // A round trip on the channel: fails when the broker closed it or the
  // connection, or the connection is lost.
  qv::Status CheckSource() override;

 private:
  struct Delivery {
    uint64_t tag = 0;
    std::string body, meta;
  };
  // How the broker side ended.
  enum class End { kNone, kCancelled, kClosed };

  void pump(std::stop_token st);
  void run(const qv::Context& ctx, std::stop_token st);
  // The lock of the connection for tasks other than the pump: the pump
  // yields it to them at its next turn.
  std::unique_lock<std::mutex> lockConn();
  // The pump's own turn: waits while another task asks for the connection.
  std::unique_lock<std::mutex> pumpLockConn();
  // Records how the broker side ended (the first end stays; a close follows
  // a cancel). REQUIRES: connMu_ held.
  void endWith(End e, qv::Status why);
  // Reads a reply that is not normal: the broker's Close is answered and
  // recorded with its reason; anything else is a lost connection. Returns
  // the recorded reason. REQUIRES: connMu_ held.
  qv::Status failedReply(amqp_rpc_reply_t r);
  // The connection's end as a failure, or OK while it serves acknowledgements.
  qv::Status closedStatus();
  // "while the batch waited N s on the database" when a batch holds the
  // reader, else "".
  std::string waitNote() const;

  std::string queue_;
  std::mutex connMu_;  // the connection is used by one task at a time
  std::atomic<int> connWanted_{0};  // tasks other than the pump waiting for connMu_
  std::atomic<uint64_t> ackedTag_{0};  // the highest delivery tag acknowledged
  std::atomic<uint64_t> receivedTag_{0};  // the highest delivery tag received
  const uint16_t prefetch_;
  amqp_connection_state_t conn_;
  bool connClosed_ = false;  // guarded by connMu_: Close destroyed the connection
  bool brokerGone_ = false;  // guarded by connMu_: no more frames can be sent

  std::mutex qMu_;  // guards deliveries_, queuedBytes_, end_ and endWhy_
  std::condition_variable qCv_;
  std::deque<Delivery> deliveries_;
  size_t queuedBytes_ = 0;
  End end_ = End::kNone;
  qv::Status endWhy_;

  // Milliseconds since the epoch since when a batch holds the reader (a put
  // waiting, or items handed over and not yet acknowledged); 0 when none.
  std::atomic<int64_t> putWaitingSince_{0};
  std::atomic<int64_t> lastHandOver_{0};
  uint64_t currentDeliveryTag_ = 0;
  // The reader hands over what has arrived in groups of records, one flow
  // item each, so that a batch takes a group at once. A group never holds
  // more than the batch has room for: the rows handed over since the last
  // Commit (each batch ends with one) count against MAX_ROW.
  const int64_t maxRow_;
  std::atomic<int64_t> rowsSinceCommit_{0};
  std::jthread pump_;
  std::jthread loop_;
};

// Builds the generic job with a QueueJob plug-in; never fails.
std::shared_ptr<common::ForeignSourceQorvaneTargetJob> NewQueueJob(
    std::shared_ptr<rabbitmqconfig::ForeignSourceJobConfig> config, const std::string& id, const std::string& name,
    const std::string& yaml, std::shared_ptr<const ::common::Config> server_config,
    std::shared_ptr<qvfdist::Server> server);

}  // namespace qvss::rabbitmq
