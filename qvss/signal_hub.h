// Process-wide delivery of operating-system signals to the tasks that wait
// for them.
//
// A subscribed signal loses its default action: a handler installed for the
// whole process forwards it, and one delivery task hands it to every
// subscriber of that signal. This is how one SIGUSR1 reaches the progress
// loggers of all jobs at once, and why no thread needs a signal mask.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace qvss {

// Unsubscribes when dropped; once the destructor returns the callback is not
// running and will not run again.
class SignalSubscription {
 public:
  SignalSubscription() = default;
  SignalSubscription(SignalSubscription&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  SignalSubscription& operator=(SignalSubscription&& o) noexcept;
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;
  ~SignalSubscription() { Reset(); }
  void Reset();

 private:
  friend SignalSubscription SubscribeSignal(int, std::function<void(int)>);
  explicit SignalSubscription(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Calls `notify` (on the delivery task, which it must not block) each time
// `signo` arrives.
SignalSubscription SubscribeSignal(int signo, std::function<void(int)> notify);

// Sets the action of `signo` to ignore, for the whole process.
void IgnoreSignal(int signo);

// A queue with room for one pending signal: a signal that arrives while one
// is pending is dropped.
class SignalQueue {
 public:
  // Offers a signal; dropped when one is pending.
  void Offer(int signo);
  // Waits for the pending signal and takes it.
  int Take();
  // Takes the pending signal, if any, without waiting.
  std::optional<int> TryTake();

 private:
  std::mutex mu_;  // guards pending_
  std::condition_variable cv_;
  std::optional<int> pending_;
};

}  // namespace qvss
