/*
 * Builds a resettable trigger from signals that are raised once and never lowered. Set raises the
 * current signal and Reset replaces it, so a waiter holding an earlier copy still sees that it was
 * raised. Copies share their state through a shared_ptr and may outlive the trigger.
 */
#include "qvss/utils/trigger/trigger.h"

namespace qvss::trigger {

Signal::Signal() : state_(std::make_shared<State>()) {}

Signal Signal::Raised() {
  // The object is never deleted, so it stays usable while other statics are destroyed at exit.
  static const Signal* raised = [] {
    auto* s = new Signal();
    s->Raise();
    return s;
  }();
  return *raised;
}

bool Signal::Raise() const {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->raised) return false;
    state_->raised = true;
  }
  state_->cv.notify_all();
  return true;
}

bool Signal::IsRaised() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->raised;
}

bool Signal::Wait(const qv::Context& ctx) const {
  // The context's end wakes the waiter through the same condition variable.
  auto reg = ctx.OnDone([s = state_] {
    // Taking the mutex keeps the notification from falling between a waiter's check of the
    // condition and its sleep, where it would be lost.
    std::lock_guard<std::mutex> lk(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->raised || ctx.Done(); });
  return state_->raised;
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return state_->raised; });
}

bool Trigger::Set() {
  std::unique_lock<std::shared_mutex> lk(rw_);
  if (status_) return false;
  status_ = true;
  c_.Raise();
  return true;
}

bool Trigger::Reset() {
  std::unique_lock<std::shared_mutex> lk(rw_);
  if (!status_) return false;
  status_ = false;
  c_ = Signal();
  return true;
}

Signal Trigger::Listen() const {
  std::shared_lock<std::shared_mutex> lk(rw_);
  return status_ ? Signal::Raised() : c_;
}

bool Trigger::Get() const {
  std::shared_lock<std::shared_mutex> lk(rw_);
  return status_;
}

}  // namespace qvss::trigger
