#include "qvss/utils/flow/throttle.h"

#include <mutex>

namespace qvss::flow {

int64_t ThrottleImpl::Put(const qv::Context& ctx, FlowDataPtr& item) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  if (closed_) return -1;
  int64_t rows = item->RowCount();
  return dataChannel_.Send(ctx, item) == ChanResult::kOk ? rows : -1;
}

void ThrottleImpl::Close() {
  // A put waiting in the channel holds the lock shared: closing the channel
  // first ends it, so that the lock can be taken.
  dataChannel_.Close();
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (closed_) {
    Warnf("throttle for job:%s already closed", consumer_);
    return;
  }
  closed_ = true;
  Debugf("Channel %s is closed", consumer_);
}

FlowDataPtr ThrottleImpl::Get(const qv::Context& ctx) {
  if (drained_.Get()) return nullptr;
  std::optional<FlowDataPtr> v;
  switch (dataChannel_.Recv(ctx, v)) {
    case ChanResult::kOk: return std::move(*v);
    case ChanResult::kCanceled: return nullptr;
    case ChanResult::kClosed: drained_.Set(); return nullptr;
  }
  return nullptr;
}

}  // namespace qvss::flow
