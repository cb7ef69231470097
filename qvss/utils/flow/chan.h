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
    SendWaiter w;
    w.value = &v;
    // Registered before mu_ is taken: the callback takes mu_, and it may run
    // at once on this thread. Declared before the lock so that it is
    // unregistered only after mu_ is released.
    qv::CancelRegistration reg = WakeOnDone(ctx, w.cv);
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return ChanResult::kClosed;
    if (!receivers_.empty()) {
      RecvWaiter* r = receivers_.front();
      receivers_.pop_front();
      r->value.emplace(std::move(v));
      r->done = true;
      r->cv.notify_one();
      return ChanResult::kOk;
    }
    if (ctx.Done()) return ChanResult::kCanceled;
    senders_.push_back(&w);
    w.cv.wait(lk, [&] { return w.taken || closed_ || ctx.Done(); });
    if (w.taken) return ChanResult::kOk;
    Remove(senders_, &w);
    return closed_ ? ChanResult::kClosed : ChanResult::kCanceled;
  }

  // Takes the next value. kClosed once the channel is closed and no sender
  // waits; kCanceled when `ctx` ended first.
  ChanResult Recv(const qv::Context& ctx, std::optional<T>& out) {
    RecvWaiter w;
    qv::CancelRegistration reg = WakeOnDone(ctx, w.cv);  // see Send
    std::unique_lock<std::mutex> lk(mu_);
    if (TakeFromSender(out)) return ChanResult::kOk;
    if (closed_) return ChanResult::kClosed;
    if (ctx.Done()) return ChanResult::kCanceled;
    receivers_.push_back(&w);
    w.cv.wait(lk, [&] { return w.done || closed_ || ctx.Done(); });
    if (w.done) {
      out = std::move(w.value);
      return ChanResult::kOk;
    }
    Remove(receivers_, &w);
    return closed_ ? ChanResult::kClosed : ChanResult::kCanceled;
  }

  // Takes a value only when a sender is waiting right now.
  bool TryRecv(std::optional<T>& out) {
    std::lock_guard<std::mutex> lk(mu_);
    return TakeFromSender(out);
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto* r : receivers_) r->cv.notify_one();
    for (auto* s : senders_) s->cv.notify_one();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

 private:
  struct SendWaiter {
    T* value = nullptr;
    bool taken = false;
    std::condition_variable cv;
  };
  struct RecvWaiter {
    std::optional<T> value;
    bool done = false;
    std::condition_variable cv;
  };

  bool TakeFromSender(std::optional<T>& out) {
    if (senders_.empty()) return false;
    SendWaiter* s = senders_.front();
    senders_.pop_front();
    out.emplace(std::move(*s->value));
    s->taken = true;
    s->cv.notify_one();
    return true;
  }

  // Wakes a waiter of this channel when `ctx` ends. The waiter re-checks
  // ctx.Done() under mu_, so taking mu_ here avoids a lost wake-up.
  qv::CancelRegistration WakeOnDone(const qv::Context& ctx, std::condition_variable& cv) {
    return ctx.OnDone([this, &cv] {
      std::lock_guard<std::mutex> lk(mu_);
      cv.notify_one();
    });
  }

  template <typename W>
  static void Remove(std::deque<W*>& q, W* w) {
    for (auto it = q.begin(); it != q.end(); ++it) {
      if (*it == w) {
        q.erase(it);
        return;
      }
    }
  }

  mutable std::mutex mu_;  // guards the queues, closed_ and every waiter's fields
  bool closed_ = false;
  std::deque<SendWaiter*> senders_;
  std::deque<RecvWaiter*> receivers_;
};

}  // namespace qvss::flow
