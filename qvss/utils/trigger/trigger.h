// Trigger: a one-shot event that can be set, reset, read and waited on.
//
// Waiting goes through a Signal, the analogue of a channel that is closed
// once: Listen hands out the signal that the next Set raises (or one that is
// already raised while the trigger is set).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "qv/context.h"

namespace qvss::trigger {

// A signal raised at most once. Copies share one state; safe for concurrent
// use.
class Signal {
 public:
  // A fresh signal that is not raised.
  Signal();

  // The process-wide signal that is raised from the start.
  static Signal Raised();

  // Raises the signal; true when this call raised it.
  bool Raise() const;

  bool IsRaised() const;

  // Blocks until the signal is raised or `ctx` ends; true when raised.
  bool Wait(const qv::Context& ctx = qv::Context::Background()) const;

  // Blocks until the signal is raised or `d` passes; true when raised.
  bool WaitFor(std::chrono::nanoseconds d) const;

  bool SameAs(const Signal& o) const { return state_ == o.state_; }

 private:
  struct State {
    std::mutex mu;  // guards raised
    std::condition_variable cv;
    bool raised = false;
  };
  explicit Signal(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A settable, resettable event. Set and Reset take the lock exclusively,
// Listen and Get shared.
class Trigger {
 public:
  Trigger() = default;

  // Sets an unset trigger and raises its signal; false when already set.
  bool Set();

  // Clears a set trigger and gives it a fresh signal; false when not set.
  bool Reset();

  // The signal to wait on: the already raised shared signal while set, else
  // the trigger's own signal, which Set raises.
  Signal Listen() const;

  // Whether the trigger is set.
  bool Get() const;

  // Same as Set.
  bool Close() { return Set(); }

 private:
  mutable std::shared_mutex rw_;  // guards status_ and c_
  bool status_ = false;
  Signal c_;
};

}  // namespace qvss::trigger
