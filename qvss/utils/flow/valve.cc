/*
 * Passes items straight from a putting call to a getting one: whichever side comes second moves
 * the item and wakes the first. A blocked call's waiter lives on its own stack and is queued by
 * pointer, so it must be off its queue before the call returns. Each side queues only when the
 * other has nobody waiting.
 */
#include "qvss/utils/flow/valve.h"

namespace qvss::flow {

namespace {
// Wakes `cv` under `mu` when `ctx` ends; registered before `mu` is taken
// (the callback takes it and may run at once).
qv::CancelRegistration WakeOnDone(const qv::Context& ctx, std::mutex& mu, std::condition_variable& cv) {
  return ctx.OnDone([&mu, &cv] {
    // Taking the lock keeps the wake-up from falling between a waiter's check of its predicate and
    // its sleep.
    std::lock_guard<std::mutex> lk(mu);
    cv.notify_one();
  });
}
}  // namespace

int64_t Valve::Put(const qv::Context& ctx, FlowDataPtr& item) {
  PutWaiter w;
  w.item = &item;
  qv::CancelRegistration reg = WakeOnDone(ctx, mu_, w.cv);
  std::unique_lock<std::mutex> lk(mu_);
  if (!on_) return -1;
  // Read before the item can be moved away, here or by a getter.
  int64_t rows = item->RowCount();
  if (!gets_.empty()) {
    GetWaiter* g = gets_.front();
    gets_.pop_front();
    g->item = std::move(item);
    g->done = true;
    g->cv.notify_one();
    return rows;
  }
  if (ctx.Done()) return -1;
  puts_.push_back(&w);
  w.cv.wait(lk, [&] { return w.taken || ctx.Done(); });
  // Tested before `ctx`: once taken, the item is gone, even if `ctx` ended too.
  if (w.taken) return rows;
  std::erase(puts_, &w);
  return -1;
}

FlowDataPtr Valve::Get(const qv::Context& ctx) {
  GetWaiter w;
  qv::CancelRegistration reg = WakeOnDone(ctx, mu_, w.cv);
  std::unique_lock<std::mutex> lk(mu_);
  if (!puts_.empty()) {
    PutWaiter* p = puts_.front();
    puts_.pop_front();
    FlowDataPtr item = std::move(*p->item);
    p->taken = true;
    p->cv.notify_one();
    return item;
  }
  if (!on_) {
    CountNil();
    return nullptr;
  }
  if (ctx.Done()) return nullptr;
  gets_.push_back(&w);
  w.cv.wait(lk, [&] { return w.done || ctx.Done(); });
  if (w.done) return std::move(w.item);
  std::erase(gets_, &w);
  return nullptr;
}

void Valve::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!on_) return;
  on_ = false;
  for (GetWaiter* g : gets_) {
    g->done = true;  // the empty answer: no item
    g->cv.notify_one();
    CountNil();
  }
  gets_.clear();
}

void Valve::TurnOn() {
  std::lock_guard<std::mutex> lk(mu_);
  on_ = true;
}

void Valve::CountNil() {
  if (nilWaiters_.empty()) {
    ++pendingNils_;
    return;
  }
  NilWaiter& w = nilWaiters_.front();
  if (--w.remaining <= 0) {
    w.signal.Raise();
    nilWaiters_.pop_front();
  }
}

trigger::Signal Valve::WaitNilCount(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  trigger::Signal s;
  // With 2 answers pending, n = 3 takes both and leaves remaining = 1, so the next CountNil raises
  // the signal.
  int64_t take = std::min<int64_t>(pendingNils_, std::max(n, 0));
  pendingNils_ -= take;
  int remaining = n - static_cast<int>(take);
  if (remaining <= 0) {
    s.Raise();
  } else {
    nilWaiters_.push_back(NilWaiter{remaining, s});
  }
  return s;
}

}  // namespace qvss::flow
