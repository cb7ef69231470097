// The step gate of every worker: a request to run a step waits until the
// coordinator has allowed that step (or a later one).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "qvpkg/src/logger.h"

namespace qvpkg::executer::local {

// Runs one step of an operation on this host. `Step` is an ordered type
// with a free `std::string StepName(Step)`; `Out` is the step's result.
template <typename Step, typename Out>
class SingleThreadExecuter {
 public:
  virtual ~SingleThreadExecuter() = default;
  virtual Out execute(Step step) = 0;
};

template <typename Step, typename Out>
class GateControlExecuter {
 public:
  virtual ~GateControlExecuter() = default;
  virtual Out execute(Step step) = 0;
  virtual qv::Status unblock(Step step) = 0;
};

// The gate in front of a one-host executer. The allowed step starts at the
// creator's first step and is set (not raised) by unblock; execute waits
// while the allowed step is lower than the requested one. The mutex guards
// the allowed step only: steps themselves run outside it.
template <typename Step, typename Out, typename Exe>
class BlockingExecuterImpl : public GateControlExecuter<Step, Out> {
 public:
  BlockingExecuterImpl(Exe& executer, Step first)
      : executer_(executer), gate_(std::make_shared<Gate>()) { gate_->allowed = first; }

  Out execute(Step step) override {
    {
      std::unique_lock<std::mutex> lock(gate_->mu);
      while (gate_->allowed < step) {
        QVPKG_INFO("qvpkg::executer::local", "current allowed step is {} want to execute {}. blocking now.",
                   StepName(gate_->allowed), StepName(step));
        gate_->cv.wait(lock);
      }
      QVPKG_DEBUG("qvpkg::executer::local", "starting to execute {}", StepName(step));
    }
    return executer_.execute(step);
  }

  qv::Status unblock(Step step) override {
    {
      std::lock_guard<std::mutex> lock(gate_->mu);
      gate_->allowed = step;
      QVPKG_INFO("qvpkg::executer::local", "unblocking step {}", StepName(step));
    }
    gate_->cv.notify_all();
    return qv::Status::OK();
  }

 private:
  struct Gate {
    std::mutex mu;  // guards `allowed`
    std::condition_variable cv;
    Step allowed{};
  };
  Exe& executer_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace qvpkg::executer::local
