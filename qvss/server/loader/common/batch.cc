/*
 * Hands items from an upstream flow to consumers in batches and runs a job's SQL between them.
 * Start gives the batch a new channel and a worker thread; work pulls from upstream, sends on that
 * channel, tells the listeners and counts rows, while Get and TryGet receive on the consumer side.
 * Closing the channel is what ends the batch for consumers, and Wait joins the worker to learn the
 * reason. BatchTask stands apart: it runs its statement in a transaction and remembers the last
 * batch it ran for.
 */
#include "qvss/server/loader/common/batch.h"

#include <chrono>
#include <optional>

#include "qvss/services/job_logger.h"

namespace qvss::common {

std::string String(BatchQuitReason r) {
  switch (r) {
    case BatchQuitReason::Unknown: return "unknown";
    case BatchQuitReason::IntervalExceeded: return "interval exceeded";
    case BatchQuitReason::BatchSizeExceeded: return "batch size exceeded";
    case BatchQuitReason::UpstreamClosed: return "upstream closed";
    case BatchQuitReason::Canceled: return "canceled";
  }
  return "unknown";
}

namespace {
// What a listener is told of an item: the item itself belongs to the
// consumer once handed over (and may already be freed), so listeners see a
// copy of its identity without buffers.
std::unique_ptr<flow::FlowData> Shadow(flow::FlowData& item) {
  if (auto* s = dynamic_cast<StreamFlowData*>(&item)) return std::make_unique<StreamFlowData>(s->Stream, s->Offset);
  if (auto* q = dynamic_cast<QueueFlowData*>(&item)) return std::make_unique<QueueFlowData>(q->DeliveryTag);
  if (auto* t = dynamic_cast<TupleFlowData*>(&item)) return std::make_unique<TupleFlowData>(t->GetTuples());
  return std::make_unique<flow::DefaultFlowData>();
}
}  // namespace

Batch::~Batch() {
  if (worker_.joinable()) worker_.join();
}

void Batch::Start(const qv::Context& ctx) {
  rows_ = 0;
  auto ch = std::make_shared<flow::Chan<flow::FlowDataPtr>>(0);
  {
    // The new channel is published before the worker starts, so a Get made after Start has
    // returned cannot see the closed channel of the batch before.
    std::lock_guard<std::mutex> lk(mu_);
    downstream_ = ch;
  }
  if (worker_.joinable()) worker_.join();
  reason_ = BatchQuitReason::Unknown;
  worker_ = std::thread([this, ctx, ch] { reason_ = work(ctx, ch); });
}

BatchQuitReason Batch::Wait() {
  if (worker_.joinable()) worker_.join();
  return reason_;
}

flow::FlowDataPtr Batch::Get(const qv::Context& ctx) {
  std::shared_ptr<flow::Chan<flow::FlowDataPtr>> ch;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ch = downstream_;
  }
  // Before the first Start there is no channel: Get blocks until ctx ends, whereas TryGet returns
  // null at once.
  if (!ch) {
    ctx.Wait();
    return nullptr;
  }
  std::optional<flow::FlowDataPtr> out;
  if (ch->Recv(ctx, out) != flow::ChanResult::kOk || !out) return nullptr;
  return std::move(*out);
}

flow::FlowDataPtr Batch::TryGet() {
  std::shared_ptr<flow::Chan<flow::FlowDataPtr>> ch;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ch = downstream_;
  }
  std::optional<flow::FlowDataPtr> out;
  if (!ch || !ch->TryRecv(out) || !out) return nullptr;
  return std::move(*out);
}

BatchQuitReason Batch::work(qv::Context ctx, std::shared_ptr<flow::Chan<flow::FlowDataPtr>> downstream) {
  BatchQuitReason reason = BatchQuitReason::Unknown;
  // The interval limits pulling alone: Send below uses ctx, so an item already taken when the time
  // runs out can still reach the consumer.
  qv::ContextWithCancel pull = qv::WithCancel(ctx);
  std::optional<qv::ContextWithCancel> timed;
  qv::Context pullCtx = pull.ctx;
  flow::FlowDataPtr item = upstream_ ? upstream_->Get(pullCtx) : nullptr;
  if (item && intervalMs_ > 0) {
    // The timer starts with the first item, not with the batch.
    timed = qv::WithTimeout(pull.ctx, std::chrono::milliseconds(intervalMs_));
    pullCtx = timed->ctx;
  }
  while (item) {
    // The row count and the shadow are taken first because Send hands the item over.
    const int64_t n = item->RowCount();
    std::unique_ptr<flow::FlowData> shadow = listeners_.empty() ? nullptr : Shadow(*item);
    if (downstream->Send(ctx, item) != flow::ChanResult::kOk) break;  // dropped, not counted
    for (auto& l : listeners_) l->AfterSentToDownstream(*shadow);
    rows_ += n;
    // The check follows the whole item: with a limit of 100 and items of 60 rows, the batch ends
    // at 120.
    if (batchSize_ != 0 && rows_.load() >= batchSize_) {
      reason = BatchQuitReason::BatchSizeExceeded;
      break;
    }
    item = upstream_->Get(pullCtx);
  }
  if (reason == BatchQuitReason::Unknown) {
    // The timed context descends from ctx and ends with it, so ctx is tested first; otherwise a
    // cancel would be reported as an exceeded interval.
    if (ctx.Done())
      reason = BatchQuitReason::Canceled;
    else if (timed && timed->ctx.Done())
      reason = BatchQuitReason::IntervalExceeded;
    else
      reason = BatchQuitReason::UpstreamClosed;
  }
  // Cancelling waits until the reason is chosen, since it would make timed->ctx look expired.
  if (timed) timed->Cancel();
  pull.Cancel();
  downstream->Close();
  return reason;
}

qv::Status BatchTask::ExecuteTaskOnBatchInterval(const qv::Context& ctx, int64_t n) {
  if (NoTaskToDo() || n == lastBatch_) return qv::Status();
  if (n > lastBatch_) {
    if ((n - lastBatch_) % BatchInterval != 0) return qv::Status();
  }
  return ExecuteTask(ctx, n);
}

qv::Status BatchTask::ExecuteTask(const qv::Context& ctx, int64_t n) {
  if (NoTaskToDo() || n == lastBatch_) return qv::Status();
  Logger& log = services::ContextEffectiveLogger(ctx);
  auto t0 = dbconn_->GetDBTime();
  if (!t0.ok()) return t0.status();
  log.Debugf("Start to execute task: %s for batches from %d to %d, %v", BatchSQL, lastBatch_ + 1, n, *t0);
  QV_RETURN_IF_ERROR(dbconn_->Begin());
  auto fail = [&](const qv::Status& err) {
    qv::Status rb = dbconn_->Rollback();
    if (!rb.ok()) log.Debugf("failed to rollback. %v+", rb);
    return err;
  };
  // A failed statement is rolled back and leaves lastBatch_ alone, so a later call with the same n
  // runs it again.
  auto r = dbconn_->Exec(BatchSQL);
  if (!r.ok())
    return fail(qv::ErrWrap(r.status(),
                            qv::Sprintf("Failed to execute task: %s for batches from %d to %d", BatchSQL, lastBatch_ + 1, n)));
  qv::Status c = dbconn_->Commit();
  if (!c.ok()) return fail(c);
  auto t1 = dbconn_->GetDBTime();
  if (!t1.ok()) return fail(t1.status());
  log.Debugf("Finish task for batches from %d to %d, %v", lastBatch_ + 1, n, *t1);
  lastBatch_ = n;
  return qv::Status();
}

}  // namespace qvss::common
