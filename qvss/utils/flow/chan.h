// Chan: an unbuffered hand-over point between tasks (a rendezvous).
//
// Send completes only when a receiver has taken the value; Recv waits for a
// sender. Both give up when their context ends. Close wakes every receiver,
// which then sees the channel closed; senders must not be in progress when
// the channel is closed (the flows guarantee that), any that are see it
// closed too and keep their value.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qv/context.h"

namespace qvss::flow {

enum class ChanResult { kOk, kCanceled, kClosed };

template <typename T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Hands `v` to a receiver. On kOk `v` was moved to the receiver; otherwise
  // it is left with the caller.
  ChanResult Send(const qv::Context& ctx, T& v) {
    std::shared_ptr<RecvWaiter> wake;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return ChanResult::kClosed;
      wake = HandToReceiver(v);
    }
    if (wake) {
      wake->cv.notify_one();
      return ChanResult::kOk;
    }
    auto w = std::make_shared<SendWaiter>();
    w->value = &v;
    // Registered before mu_ is taken: the callback takes mu_, and it may run
    // at once on this thread. Declared before the lock so that it is
    // unregistered only after mu_ is released.
    qv::CancelRegistration reg = WakeOnDone(ctx, w);
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return ChanResult::kClosed;
    if ((wake = HandToReceiver(v))) {
      lk.unlock();
      wake->cv.notify_one();
      return ChanResult::kOk;
    }
    if (w->canceled) return ChanResult::kCanceled;
    senders_.push_back(w);
    w->cv.wait(lk, [&] { return w->taken || closed_ || w->canceled; });
    if (w->taken) return ChanResult::kOk;
    Remove(senders_, w);
    return closed_ ? ChanResult::kClosed : ChanResult::kCanceled;
  }

  // Takes the next value. kClosed once the channel is closed and no sender
  // waits; kCanceled when `ctx` ended first.
  ChanResult Recv(const qv::Context& ctx, std::optional<T>& out) {
    // Without waiting first: registering with the context costs a lock of
    // the context's own, shared by every waiter on it.
    std::shared_ptr<SendWaiter> wake;
    {
      std::lock_guard<std::mutex> lk(mu_);
      wake = TakeFromSender(out);
      if (!wake && closed_) return ChanResult::kClosed;
    }
    if (wake) {
      wake->cv.notify_one();
      return ChanResult::kOk;
    }
    auto w = std::make_shared<RecvWaiter>();
    qv::CancelRegistration reg = WakeOnDone(ctx, w);  // see Send
    std::unique_lock<std::mutex> lk(mu_);
    if ((wake = TakeFromSender(out))) {
      lk.unlock();
      wake->cv.notify_one();
      return ChanResult::kOk;
    }
    if (closed_) return ChanResult::kClosed;
    if (w->canceled) return ChanResult::kCanceled;
    receivers_.push_back(w);
    w->cv.wait(lk, [&] { return w->done || closed_ || w->canceled; });
    if (w->done) {
      out = std::move(w->value);
      return ChanResult::kOk;
    }
    Remove(receivers_, w);
    return closed_ ? ChanResult::kClosed : ChanResult::kCanceled;
  }

  // Takes a value only when a sender is waiting right now.
  bool TryRecv(std::optional<T>& out) {
    std::shared_ptr<SendWaiter> wake;
    {
      std::lock_guard<std::mutex> lk(mu_);
      wake = TakeFromSender(out);
    }
    if (wake) wake->cv.notify_one();
    return wake != nullptr;
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& r : receivers_) r->cv.notify_one();
    for (auto& s : senders_) s->cv.notify_one();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

 private:
  // Waiters are shared with the task that hands over to them, so that it can
  // wake them after releasing mu_ (a woken task then finds mu_ free).
  struct SendWaiter {
    T* value = nullptr;
    bool taken = false;
    bool canceled = false;  // the waiter's context ended
    std::condition_variable cv;
  };
  struct RecvWaiter {
    std::optional<T> value;
    bool done = false;
    bool canceled = false;
    std::condition_variable cv;
  };

  // REQUIRES: mu_ held. The receiver to wake, or null when none waits.
  std::shared_ptr<RecvWaiter> HandToReceiver(T& v) {
    if (receivers_.empty()) return nullptr;
    std::shared_ptr<RecvWaiter> r = std::move(receivers_.front());
    receivers_.pop_front();
    r->value.emplace(std::move(v));
    r->done = true;
    return r;
  }

  // REQUIRES: mu_ held. The sender to wake, or null when none waits.
  std::shared_ptr<SendWaiter> TakeFromSender(std::optional<T>& out) {
    if (senders_.empty()) return nullptr;
    std::shared_ptr<SendWaiter> s = std::move(senders_.front());
    senders_.pop_front();
    out.emplace(std::move(*s->value));
    s->taken = true;
    return s;
  }

  // Marks a waiter canceled and wakes it when `ctx` ends (at once when it
  // has ended already). The mark is set under mu_, where the waiter reads it.
  template <typename W>
  qv::CancelRegistration WakeOnDone(const qv::Context& ctx, const std::shared_ptr<W>& w) {
    return ctx.OnDone([this, w] {
      {
        std::lock_guard<std::mutex> lk(mu_);
        w->canceled = true;
      }
      w->cv.notify_one();
    });
  }

  template <typename W>
  static void Remove(std::deque<std::shared_ptr<W>>& q, const std::shared_ptr<W>& w) {
    for (auto it = q.begin(); it != q.end(); ++it) {
      if (*it == w) {
        q.erase(it);
        return;
      }
    }
  }

  mutable std::mutex mu_;  // guards the queues, closed_ and every waiter's fields
  bool closed_ = false;
  std::deque<std::shared_ptr<SendWaiter>> senders_;
  std::deque<std::shared_ptr<RecvWaiter>> receivers_;
};

}  // namespace qvss::flow
