/*
 * Moves items from Put to Get through an unbuffered Chan held in channel_, which Open replaces
 * with a fresh one when the flow is closed. Put, Get, TryGet and Close copy that pointer under mu_
 * and use the copy after releasing it, so a caller waiting on the queue holds no lock and keeps
 * its queue alive. Put counts itself in puts_, and Close waits for that count to reach zero before
 * it closes the queue.
 */
#include "qvss/utils/flow/channel_flow.h"

namespace qvss::flow {

void ChannelFlow::Open() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!closed_) return;
  channel_ = std::make_shared<Chan<FlowDataPtr>>();
  closed_ = false;
  std::unique_lock<std::shared_mutex> dl(drained_mu_);
  drained_ = false;
}

int64_t ChannelFlow::Put(const qv::Context& ctx, FlowDataPtr& item) {
  std::shared_ptr<Chan<FlowDataPtr>> ch;
  {
    // The closed test and the registration of this put are one step with
    // respect to Close, so the queue is never closed under a put.
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return -1;
    ++puts_;
    ch = channel_;
  }
  // Read before Send, which on success moves the item out and leaves the caller's pointer null.
  int64_t rows = item->RowCount();
  ChanResult r = ch->Send(ctx, item);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (--puts_ == 0) idle_.notify_all();
  }
  switch (r) {
    case ChanResult::kOk: return rows;
    case ChanResult::kCanceled: return 0;
    case ChanResult::kClosed: return -1;
  }
  return -1;
}

void ChannelFlow::Close() {
  std::shared_ptr<Chan<FlowDataPtr>> ch;
  {
    std::unique_lock<std::mutex> lk(mu_);
    closed_ = true;
    // The wait releases mu_, which a finishing Put needs to lower puts_. closed_ is set first so
    // that newcomers are turned away instead of prolonging the wait.
    idle_.wait(lk, [&] { return puts_ == 0; });
    ch = channel_;
  }
  if (ch) ch->Close();
}

FlowDataPtr ChannelFlow::Get(const qv::Context& ctx) {
  std::shared_ptr<Chan<FlowDataPtr>> ch;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ch = channel_;
  }
  if (!ch) {
    ctx.Wait();
    return nullptr;
  }
  std::optional<FlowDataPtr> v;
  switch (ch->Recv(ctx, v)) {
    case ChanResult::kOk: return std::move(*v);
    case ChanResult::kCanceled: return nullptr;
    case ChanResult::kClosed: {
      std::unique_lock<std::shared_mutex> dl(drained_mu_);
      drained_ = true;
      return nullptr;
    }
  }
  return nullptr;
}

FlowDataPtr ChannelFlow::TryGet() {
  std::shared_ptr<Chan<FlowDataPtr>> ch;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ch = channel_;
  }
  std::optional<FlowDataPtr> v;
  if (!ch || !ch->TryRecv(v) || !v) return nullptr;
  return std::move(*v);
}

bool ChannelFlow::IsDrained() {
  std::shared_lock<std::shared_mutex> dl(drained_mu_);
  return drained_;
}

}  // namespace qvss::flow
