// A multi-producer, multi-consumer queue of capacity 0: a send completes only
// when a receiver has taken the value. Ends are counted so that either side
// notices when the other has gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qvpkg::tui {

// Wakes a thread that waits over several queues (recv_any) whenever one of
// them may have changed.
struct Notifier {
  std::mutex mu;  // guards seq
  std::condition_variable cv;
  uint64_t seq = 0;
  void notify() {
    { std::lock_guard<std::mutex> l(mu); ++seq; }
    cv.notify_all();
  }
};

template <typename T>
class Rendezvous {
 public:
  enum class RecvStatus { kOk, kTimeout, kClosed };

  // Blocks until a receiver takes `v`; false when no receiver is left.
  bool send(T v) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || receivers_ == 0; });
    if (receivers_ == 0) return false;
    slot_ = std::move(v);
    uint64_t mine = ++put_seq_;
    cv_.notify_all();
    for (auto& n : watchers_) n->notify();
    cv_.wait(lock, [&] { return taken_seq_ >= mine || receivers_ == 0; });
    if (taken_seq_ < mine) {
      slot_.reset();
      cv_.notify_all();
      return false;
    }
    return true;
  }

  // Waits for a value until `deadline` (none: without limit).
  RecvStatus recv(T& out, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return slot_.has_value() || senders_ == 0; };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, ready)) return RecvStatus::kTimeout;
    } else {
      cv_.wait(lock, ready);
    }
    if (!slot_) return RecvStatus::kClosed;
    out = std::move(*slot_);
    slot_.reset();
    ++taken_seq_;
    cv_.notify_all();
    return RecvStatus::kOk;
  }

  // Takes a waiting value without blocking: kTimeout when there is none.
  RecvStatus try_recv(T& out) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!slot_) return senders_ == 0 ? RecvStatus::kClosed : RecvStatus::kTimeout;
    out = std::move(*slot_);
    slot_.reset();
    ++taken_seq_;
    cv_.notify_all();
    return RecvStatus::kOk;
  }

  // Registers a notifier told about every new value and every lost sender.
  void watch(std::shared_ptr<Notifier> n) {
    std::lock_guard<std::mutex> l(mu_);
    watchers_.push_back(std::move(n));
  }

  void add_sender() { std::lock_guard<std::mutex> l(mu_); ++senders_; }
  void remove_sender() {
    std::vector<std::shared_ptr<Notifier>> w;
    { std::lock_guard<std::mutex> l(mu_); --senders_; cv_.notify_all(); w = watchers_; }
    for (auto& n : w) n->notify();
  }
  void add_receiver() { std::lock_guard<std::mutex> l(mu_); ++receivers_; }
  void remove_receiver() { std::lock_guard<std::mutex> l(mu_); --receivers_; cv_.notify_all(); }

 private:
  std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t put_seq_ = 0;
  uint64_t taken_seq_ = 0;
  int senders_ = 0;
  int receivers_ = 0;
  std::vector<std::shared_ptr<Notifier>> watchers_;
};

// Waits until one of `queues` has a value or has lost every sender. Returns
// the index of that queue and, in `out`, the value; `closed` tells which of
// the two happened. The queues must have been watched with `notifier`.
template <typename T>
size_t recv_any(const std::vector<Rendezvous<T>*>& queues, Notifier& notifier, T& out, bool& closed) {
  for (;;) {
    uint64_t seen;
    { std::lock_guard<std::mutex> l(notifier.mu); seen = notifier.seq; }
    for (size_t i = 0; i < queues.size(); ++i) {
      auto st = queues[i]->try_recv(out);
      if (st == Rendezvous<T>::RecvStatus::kTimeout) continue;
      closed = st == Rendezvous<T>::RecvStatus::kClosed;
      return i;
    }
    std::unique_lock<std::mutex> l(notifier.mu);
    notifier.cv.wait(l, [&] { return notifier.seq != seen; });
  }
}

// A counted end of a queue: copies count as further ends.
template <typename T, bool kSender>
class End {
 public:
  explicit End(std::shared_ptr<Rendezvous<T>> q) : q_(std::move(q)) { Add(); }
  End(const End& o) : q_(o.q_) { Add(); }
  End& operator=(const End&) = delete;
  ~End() {
    if (kSender) q_->remove_sender();
    else q_->remove_receiver();
  }
  Rendezvous<T>& operator*() const { return *q_; }
  Rendezvous<T>* operator->() const { return q_.get(); }

 private:
  void Add() {
    if (kSender) q_->add_sender();
    else q_->add_receiver();
  }
  std::shared_ptr<Rendezvous<T>> q_;
};

template <typename T>
using Sender = End<T, true>;
template <typename T>
using Receiver = End<T, false>;

}  // namespace qvpkg::tui
