// The RabbitMQ stream job: loads the messages of one stream through the
// stream protocol (stream/client.h). Where a run resumes depends on the
// consistency: "strong" keeps the offsets in history tables written in each
// batch's transaction (history_store.h); "at-least" and "at-most" store the
// highest offset sent at the broker under the consumer's name after or
// before the database commit. A force-reset option of the client overrides
// both for that run.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "qvss/server/loader/rabbitmq/base.h"
#include "qvss/server/loader/rabbitmq/stream/client.h"

namespace qvss::rabbitmq {

extern const qv::Status ErrOffsetGapDetected;  // "offset gap detected"

class StreamJob : public RabbitMQBaseJob {
 public:
  using RabbitMQBaseJob::RabbitMQBaseJob;
  std::pair<std::shared_ptr<common::OffsetHistoryStore>, qv::Status> InitOffsetHistoryStore(
      std::shared_ptr<db::QVDBConnection> conn) override;
  std::pair<std::shared_ptr<common::SourceReader>, qv::Status> InitSourceReader(
      const JobInitOptions& options, std::shared_ptr<common::OffsetHistoryStore> store) override;

  qv::Status applyProperties(stream::Options& o);
  // The start offset the options give and whether it is forced; an
  // unreadable timestamp fails.
  qv::Result<std::pair<stream::OffsetSpec, bool>> tryForceOffset(const JobInitOptions& options);
  qv::Result<stream::OffsetSpec> initStartOffset(const JobInitOptions& options, stream::Environment& env,
                                                 common::OffsetHistoryStore& store);
  // The stream's [earliest, latest) through a separate environment.
  qv::Status queryEarliestAndLatest(int64_t* earliest, int64_t* latest);

  stream::Options envOptions;
  std::string consumerName;
};

class StreamSourceReader : public common::SourceReader,
                           public common::BatchListener,
                           public common::SourceCheck,
                           public RabbitMQBaseReader {
 public:
  StreamSourceReader(ReaderSettings s, std::shared_ptr<stream::Environment> env, std::string stream,
                     std::string name, stream::OffsetSpec spec);
  ~StreamSourceReader() override;

  qv::Status Start(const qv::Context& ctx) override;
  qv::Status Commit() override;
  void Close() override;
  qv::Status Err() override { return RabbitMQBaseReader::Err(); }
  void LinkDownstream(std::shared_ptr<flow::PutFlow> f) override { RabbitMQBaseReader::LinkDownstream(std::move(f)); }
  void AfterSentToDownstream(flow::FlowData& item) override;
  // Fails when the broker ended the subscription, and otherwise makes a
  // round trip on the connection that stores the offsets: fails when the
  // broker closed it or it was lost, so that a batch whose offset could not
  // be stored after its commit is rolled back instead.
  qv::Status CheckSource() override;

 private:
  void onMessage(const qv::Context& ctx, int64_t offset, std::string_view body);
  // Why the broker or the network ended the subscription; OK while it runs
  // or when the reader closed it.
  qv::Status subscriptionEnded();

  std::shared_ptr<stream::Environment> env_;
  std::shared_ptr<stream::Consumer> consumer_;
  std::string stream_, name_;
  stream::OffsetSpec spec_;
  int64_t currentOffset_ = -1;
  std::atomic<int64_t> lastMessage_{0};
  format::FPool pool_;
  std::jthread watcher_, stopper_;
};

std::shared_ptr<common::ForeignSourceQorvaneTargetJob> NewStreamJob(
    std::shared_ptr<rabbitmqconfig::ForeignSourceJobConfig> config, const std::string& id, const std::string& name,
    const std::string& yaml, std::shared_ptr<const ::common::Config> server_config,
    std::shared_ptr<qvfdist::Server> server);

}  // namespace qvss::rabbitmq
