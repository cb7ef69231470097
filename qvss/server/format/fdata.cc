/*
 * Hands out record buffers and takes them back through the FDataPtr deleter, with a mutex around
 * each pool's list of idle buffers.
 */
#include "qvss/server/format/fdata.h"

namespace qvss::format {

void FDataFree::operator()(FData* d) const { FData::Free(d); }

FDataPtr FData::New() { return FDataPtr(new FData()); }

FData& FData::Write(std::span<const uint8_t> b) {
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

void FData::Free(FData* d) {
  if (d == nullptr) return;
  d->info_.clear();
  // Moving the owner out breaks the cycle of list and buffer owning each other, and the local
  // keeps the mutex alive until the lock is released.
  std::shared_ptr<internal::PoolState> owner = std::move(d->belongs_to_);
  if (owner == nullptr || d->buf_.capacity() > kMaxPooledCapacity) {
    delete d;
    return;
  }
  // Idle buffers hold no reference to their pool, so that a dropped pool
  // frees them.
  d->buf_.clear();
  std::lock_guard<std::mutex> lk(owner->mu);
  owner->free_list.emplace_back(d);
}

FPool::FPool() : state_(std::make_shared<internal::PoolState>()) {}

FDataPtr FPool::Get() const {
  std::unique_ptr<FData> d;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (!state_->free_list.empty()) {
      d = std::move(state_->free_list.back());
      state_->free_list.pop_back();
    }
  }
  if (d == nullptr) d.reset(new FData());
  // Set on each Get, since Free cleared it when the buffer went idle.
  d->belongs_to_ = state_;
  return FDataPtr(d.release());
}

size_t FPool::Idle() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->free_list.size();
}

const FPool& DefaultPool() {
  // Never deleted, so it remains usable during static destruction.
  static const FPool* pool = new FPool();
  return *pool;
}

}  // namespace qvss::format
