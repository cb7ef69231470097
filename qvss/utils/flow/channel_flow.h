// ChannelFlow: the plain flow that can be closed and opened again. The file
// load job and the data API feed their qvfdist sessions through it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "qvss/utils/flow/chan.h"
#include "qvss/utils/flow/flow.h"

namespace qvss::flow {

class ChannelFlow : public PutFlow, public GetFlow {
 public:
  // Made closed and not drained; Open it before use.
  ChannelFlow() = default;

  // When closed: a fresh queue, the flow open and not drained. An open flow
  // is left as it is.
  void Open();

  // The item's RowCount when a consumer took it; 0 when `ctx` ended first;
  // -1 when the flow is closed.
  int64_t Put(const qv::Context& ctx, FlowDataPtr& item) override;

  // Marks the flow closed, waits until every put in progress has finished,
  // then closes the queue.
  void Close() override;

  // The next item; null when `ctx` ended first, or when the queue is closed
  // and empty (which marks the flow drained). A flow that was never opened
  // has no queue: Get then waits for `ctx`.
  FlowDataPtr Get(const qv::Context& ctx) override;
  FlowDataPtr TryGet() override;

  bool IsDrained() override;

 private:
  std::mutex mu_;  // guards closed_, puts_ and channel_; puts_ changes are signalled on idle_
  std::condition_variable idle_;
  bool closed_ = true;
  int puts_ = 0;
  std::shared_ptr<Chan<FlowDataPtr>> channel_;

  std::shared_mutex drained_mu_;  // guards drained_
  bool drained_ = false;
};

}  // namespace qvss::flow
