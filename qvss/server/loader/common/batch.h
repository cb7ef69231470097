// Batch: cuts the stream of items of a job's throttled flow into batches.
//
// For its consumer (the qvfdist read session, or a target writer) a batch is
// a flow that ends: the consumer takes items until Get gives nothing. A
// batch ends when it holds MaxRow rows (the item that reaches the limit goes
// whole), when Interval milliseconds have passed since its first item, when
// the upstream is closed, or when its context ends. It waits for its first
// item without limit. Items are handed over one at a time without buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvss/server/loader/common/plugin.h"
#include "qvss/utils/flow/chan.h"
#include "qvss/utils/flow/flow.h"

namespace qvss::common {

enum class BatchQuitReason : int { Unknown = 0, IntervalExceeded = 1, BatchSizeExceeded = 2, UpstreamClosed = 3,
                                   Canceled = 4 };

// "unknown", "interval exceeded", "batch size exceeded", "upstream closed",
// "canceled".
std::string String(BatchQuitReason r);
inline std::string QvFormat(BatchQuitReason r, bool) { return String(r); }

class Batch : public flow::GetFlow {
 public:
  // `max_row` 0: no row limit; `interval_ms` 0 or less: no time limit.
  Batch(int64_t max_row, int64_t interval_ms) : batchSize_(max_row), intervalMs_(interval_ms) {}
  ~Batch() override;

  void LinkUpstream(std::shared_ptr<flow::GetFlow> upstream) { upstream_ = std::move(upstream); }
  // REQUIRES: before the first Start.
  void AddListener(std::shared_ptr<BatchListener> l) { listeners_.push_back(std::move(l)); }

  // Starts the worker of one batch under `ctx` and returns at once. Every
  // Start is followed by exactly one Wait.
  void Start(const qv::Context& ctx);
  // Waits for the worker of the current batch and returns why it ended.
  BatchQuitReason Wait();

  // The next item of the current batch; null once the batch has ended or
  // when `ctx` ends first. Safe from several tasks at once.
  flow::FlowDataPtr Get(const qv::Context& ctx) override;
  flow::FlowDataPtr TryGet() override;
  bool IsDrained() override { return upstream_ && upstream_->IsDrained(); }

  // The rows handed over in the current batch; final after Wait.
  int64_t Rows() const { return rows_.load(); }

 private:
  BatchQuitReason work(qv::Context ctx, std::shared_ptr<flow::Chan<flow::FlowDataPtr>> downstream);

  const int64_t batchSize_;
  const int64_t intervalMs_;
  std::shared_ptr<flow::GetFlow> upstream_;
  std::vector<std::shared_ptr<BatchListener>> listeners_;
  std::mutex mu_;  // guards downstream_ (replaced by Start while consumers call Get)
  std::shared_ptr<flow::Chan<flow::FlowDataPtr>> downstream_;
  std::atomic<int64_t> rows_{0};
  std::thread worker_;
  BatchQuitReason reason_ = BatchQuitReason::Unknown;
};

// Runs a job's batch SQL every BatchInterval batches, in a transaction of
// its own on the job's connection, between batches. Used by one task.
class BatchTask {
 public:
  BatchTask(std::string sql, int64_t interval, std::shared_ptr<db::QVDBConnection> conn)
      : BatchSQL(std::move(sql)), BatchInterval(interval), dbconn_(std::move(conn)) {}

  bool NoTaskToDo() const { return BatchSQL.empty() || BatchInterval == 0; }
  // Runs the statement when it is due after batch `n`: when n - last is a
  // multiple of the interval (last starts at -1: with interval 3 after
  // batches 2, 5, 8), and at once when n is below the last run.
  qv::Status ExecuteTaskOnBatchInterval(const qv::Context& ctx, int64_t n);
  // Runs the statement for batch `n` unless it already ran for it.
  qv::Status ExecuteTask(const qv::Context& ctx, int64_t n);

  int64_t LastBatch() const { return lastBatch_; }

  std::string BatchSQL;
  int64_t BatchInterval;

 private:
  int64_t lastBatch_ = -1;
  std::shared_ptr<db::QVDBConnection> dbconn_;
};

}  // namespace qvss::common
