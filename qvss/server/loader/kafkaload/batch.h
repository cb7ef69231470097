// Batch: the Kafka job's batch cutter.
//
// It takes flow items (one per poll of one partition) from the job's flow and
// hands them one by one to the job's qvfdist read session, whose segments
// call Get while the load statement runs. A batch ends by size (MAX_ROW), by
// time (MINIMAL_INTERVAL after its first item; IDLE_DURATION for the first
// item and, without an interval, for the whole batch), or after an item that
// is not yet aligned with all targets. No item is split or buffered.
//
// Start opens each batch and returns two unbuffered channels: `ready`, which
// gets one signal when the batch has its first item, and `first`, which then
// gets that item's description; both are closed at the end of the batch, so
// a receiver that got no signal knows the batch is empty.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "qvss/server/loader/kafkaload/flow_data.h"
#include "qvss/utils/flow/chan.h"
#include "qvss/utils/flow/flow.h"

namespace qvss::kafkaload {

struct BatchOptions {
  int64_t batchSize = 0;                  // MAX_ROW; 0: no limit
  std::chrono::milliseconds interval{0};  // MINIMAL_INTERVAL; 0 or less: none
  std::chrono::milliseconds idle{0};      // IDLE_DURATION; 0 or less: none
};

class Batch : public flow::GetFlow {
 public:
  struct Empty {};
  struct Channels {
    std::shared_ptr<flow::Chan<Empty>> ready;
    std::shared_ptr<flow::Chan<KafkaDataInfo>> first;
  };

  // `processHistory` (may be empty) sees every item taken into a batch,
  // after its hand-over and before the next item is taken.
  Batch(flow::GetFlow* batchFlow, std::function<void(const KafkaDataInfo&)> processHistory, BatchOptions options);
  ~Batch() override;

  // REQUIRES: the previous batch has ended (its channels are closed).
  Channels Start();
  // The next item of the current batch; null when `ctx` ends first or the
  // batch has ended.
  flow::FlowDataPtr Get(const qv::Context& ctx) override;
  bool IsDrained() override { return batchFlow_->IsDrained(); }

  // Read after the batch has ended.
  bool IsEmpty() const { return empty_.load(); }
  int64_t RowNum() const { return rowNum_.load(); }
  // Waits for the current batch task to end.
  void Wait();

 private:
  void run(std::shared_ptr<flow::Chan<flow::FlowDataPtr>> ch, Channels out);

  flow::GetFlow* batchFlow_;
  std::function<void(const KafkaDataInfo&)> processHistory_;
  BatchOptions opt_;
  std::atomic<int64_t> rowNum_{0};
  std::atomic<bool> empty_{true};
  std::mutex mu_;  // guards ch_
  std::shared_ptr<flow::Chan<flow::FlowDataPtr>> ch_;
  qv::ContextWithCancel life_;  // ends the batch task when the Batch goes away
  std::thread task_;
};

}  // namespace qvss::kafkaload
