// Chan: a hand-over point between tasks, unbuffered (a rendezvous) or with
// a fixed number of places.
//
// Unbuffered (capacity 0), Send completes only when a receiver has taken the
// value. With a capacity, Send completes once the value is in the buffer and
// waits only while the buffer is full; receivers take values in the order
// they were sent. Recv waits for a value. Both give up when their context
// ends. TrySend and TryRecv never wait. RecvEither waits on two channels at
// once and takes from whichever has a value first.
//
// Close wakes every receiver, which then drains what the buffer holds and
// sees the channel closed; senders must not be in progress when the channel
// is closed (the flows guarantee that), any that are see it closed too and
// keep their value.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qv/context.h"

namespace qvss::flow {

enum class ChanResult { kOk, kCanceled, kClosed };

namespace chan_detail {
// Woken whenever a channel it watches gets a value to take, or is closed.
struct Watcher {
  std::mutex mu;  // fired and canceled
  std::condition_variable cv;
  bool fired = false;
  bool canceled = false;
  void Fire() {
    {
      std::lock_guard<std::mutex> lk(mu);
      fired = true;
    }
    cv.notify_one();
  }
};
}  // namespace chan_detail

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return capacity_; }
  // Values in the buffer right now.
  size_t Len() const {
    std::lock_guard<std::mutex> lk(mu_);
    return buf_.size();
  }

  // Hands `v` to a receiver or into the buffer. On kOk `v` was moved;
  // otherwise it is left with the caller.
  ChanResult Send(const qv::Context& ctx, T& v) {
    std::shared_ptr<RecvWaiter> wake;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return ChanResult::kClosed;
      if (PlaceNow(v, &wake)) return Woken(wake);
    }
    auto w = std::make_shared<SendWaiter>();
    w->value = &v;
    // Registered before mu_ is taken: the callback takes mu_, and it may run
    // at once on this thread. Declared before the lock so that it is
    // unregistered only after mu_ is released.
    qv::CancelRegistration reg = WakeOnDone(ctx, w);
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return ChanResult::kClosed;
    if (PlaceNow(v, &wake)) {
      lk.unlock();
      return Woken(wake);
    }
    if (w->canceled) return ChanResult::kCanceled;
    senders_.push_back(w);
    FireWatchers();  // an unbuffered channel now has a value to take
    w->cv.wait(lk, [&] { return w->taken || closed_ || w->canceled; });
    if (w->taken) return ChanResult::kOk;
    Remove(senders_, w);
    return closed_ ? ChanResult::kClosed : ChanResult::kCanceled;
  }

  // Hands `v` over only when that needs no waiting: a receiver waits right
  // now or the buffer has room. False (and `v` kept) otherwise or when closed.
  bool TrySend(T& v) {
    std::shared_ptr<RecvWaiter> wake;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || !PlaceNow(v, &wake)) return false;
    }
    Woken(wake);
    return true;
  }

  // Takes the next value. kClosed once the channel is closed, drained and no
  // sender waits; kCanceled when `ctx` ended first.
  ChanResult Recv(const qv::Context& ctx, std::optional<T>& out) {
    // Without waiting first: registering with the context costs a lock of
    // the context's own, shared by every waiter on it.
    std::shared_ptr<SendWaiter> wake;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (TakeNow(out, &wake)) return Woken(wake);
      if (closed_) return ChanResult::kClosed;
    }
    auto w = std::make_shared<RecvWaiter>();
    qv::CancelRegistration reg = WakeOnDone(ctx, w);  // see Send
    std::unique_lock<std::mutex> lk(mu_);
    if (TakeNow(out, &wake)) {
      lk.unlock();
      return Woken(wake);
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

  // Takes a value only when one is buffered or a sender is waiting right now.
  bool TryRecv(std::optional<T>& out) {
    std::shared_ptr<SendWaiter> wake;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!TakeNow(out, &wake)) return false;
    }
    Woken(wake);
    return true;
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& r : receivers_) r->cv.notify_one();
    for (auto& s : senders_) s->cv.notify_one();
    FireWatchers();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

  // For RecvEither: `w` fires whenever a value may be taken.
  void AddWatcher(const std::shared_ptr<chan_detail::Watcher>& w) {
    std::lock_guard<std::mutex> lk(mu_);
    watchers_.push_back(w);
  }
  void RemoveWatcher(const std::shared_ptr<chan_detail::Watcher>& w) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
      if (*it == w) {
        watchers_.erase(it);
        return;
      }
    }
  }
  // Closed with nothing left to take.
  bool Drained() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_ && buf_.empty() && senders_.empty();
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

  template <typename W>
  static ChanResult Woken(const std::shared_ptr<W>& w) {
    if (w) w->cv.notify_one();
    return ChanResult::kOk;
  }

  // REQUIRES: mu_ held, not closed. Gives `v` to a waiting receiver (set in
  // *wake) or puts it into the buffer; false when neither can be done now.
  bool PlaceNow(T& v, std::shared_ptr<RecvWaiter>* wake) {
    if (!receivers_.empty()) {
      std::shared_ptr<RecvWaiter> r = std::move(receivers_.front());
      receivers_.pop_front();
      r->value.emplace(std::move(v));
      r->done = true;
      *wake = std::move(r);
      return true;
    }
    if (buf_.size() < capacity_) {
      buf_.push_back(std::move(v));
      FireWatchers();
      return true;
    }
    return false;
  }

  // REQUIRES: mu_ held. Takes from the buffer, refilling it from the first
  // waiting sender, or straight from a waiting sender; the sender to wake is
  // set in *wake. False when there is nothing to take.
  bool TakeNow(std::optional<T>& out, std::shared_ptr<SendWaiter>* wake) {
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      if (!senders_.empty()) {
        std::shared_ptr<SendWaiter> s = std::move(senders_.front());
        senders_.pop_front();
        buf_.push_back(std::move(*s->value));
        s->taken = true;
        *wake = std::move(s);
      }
      return true;
    }
    if (senders_.empty()) return false;
    std::shared_ptr<SendWaiter> s = std::move(senders_.front());
    senders_.pop_front();
    out.emplace(std::move(*s->value));
    s->taken = true;
    *wake = std::move(s);
    return true;
  }

  // REQUIRES: mu_ held. Watchers never take mu_ while holding their own lock.
  void FireWatchers() {
    for (auto& w : watchers_) w->Fire();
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

  const size_t capacity_;
  mutable std::mutex mu_;  // guards the buffer, the queues, closed_, watchers_ and every waiter's fields
  bool closed_ = false;
  std::deque<T> buf_;
  std::deque<std::shared_ptr<SendWaiter>> senders_;
  std::deque<std::shared_ptr<RecvWaiter>> receivers_;
  std::vector<std::shared_ptr<chan_detail::Watcher>> watchers_;
};

enum class EitherResult { kFirst, kSecond, kCanceled, kClosed };

// Waits until `a` or `b` has a value and takes it into `oa` or `ob` (from
// `a` when both have one). kClosed once both are closed and drained;
// kCanceled when `ctx` ended first.
template <typename A, typename B>
EitherResult RecvEither(const qv::Context& ctx, Chan<A>& a, std::optional<A>& oa, Chan<B>& b, std::optional<B>& ob) {
  if (a.TryRecv(oa)) return EitherResult::kFirst;
  if (b.TryRecv(ob)) return EitherResult::kSecond;
  auto w = std::make_shared<chan_detail::Watcher>();
  qv::CancelRegistration reg = ctx.OnDone([w] {
    {
      std::lock_guard<std::mutex> lk(w->mu);
      w->canceled = true;
    }
    w->cv.notify_one();
  });
  a.AddWatcher(w);
  b.AddWatcher(w);
  EitherResult r;
  for (;;) {
    // A value that arrives after these tries fires the watcher, so the wait
    // below cannot miss it.
    if (a.TryRecv(oa)) { r = EitherResult::kFirst; break; }
    if (b.TryRecv(ob)) { r = EitherResult::kSecond; break; }
    if (a.Drained() && b.Drained()) { r = EitherResult::kClosed; break; }
    std::unique_lock<std::mutex> lk(w->mu);
    w->cv.wait(lk, [&] { return w->fired || w->canceled; });
    if (w->canceled) { r = EitherResult::kCanceled; break; }
    w->fired = false;
  }
  a.RemoveWatcher(w);
  b.RemoveWatcher(w);
  return r;
}

}  // namespace qvss::flow
