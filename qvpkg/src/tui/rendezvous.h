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

namespace qvpkg::tui {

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

  void add_sender() { std::lock_guard<std::mutex> l(mu_); ++senders_; }
  void remove_sender() { std::lock_guard<std::mutex> l(mu_); --senders_; cv_.notify_all(); }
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
};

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
