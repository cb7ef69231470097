// Valve: a flow that pairs puts with gets and can be turned off. While off
// it refuses puts and answers every get with none (the end of data for a
// reading segment), counting those answers; the Kafka dry run serves its
// segments through it and waits until every segment has had its empty
// answer.
//
// Pairing happens under one lock, in arrival order on both sides.
#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "qvss/utils/flow/flow.h"
#include "qvss/utils/trigger/trigger.h"

namespace qvss::flow {

class Valve : public PutFlow, public GetFlow {
 public:
  // A valve that is on.
  Valve() = default;

  // -1 when off or when `ctx` ends before a getter takes the item; else the
  // item's RowCount.
  int64_t Put(const qv::Context& ctx, FlowDataPtr& item) override;

  // The item of a paired put; none as the empty answer while off (counted),
  // or when `ctx` ended first.
  FlowDataPtr Get(const qv::Context& ctx) override;

  // Turns the valve off: the getters waiting now and all later ones get the
  // empty answer until TurnOn. Nothing when already off.
  void Close() override;

  // Turns the valve on again. Nothing when on.
  void TurnOn();

  // A signal raised once `n` empty answers have been given that no earlier
  // WaitNilCount took (answers given before this call count).
  trigger::Signal WaitNilCount(int n);

  bool IsDrained() override { return false; }

 private:
  struct PutWaiter {
    FlowDataPtr* item = nullptr;
    bool taken = false;
    std::condition_variable cv;
  };
  struct GetWaiter {
    FlowDataPtr item;
    bool done = false;
    std::condition_variable cv;
  };
  struct NilWaiter {
    int remaining;
    trigger::Signal signal;
  };

  // Counts one empty answer. REQUIRES: mu_ held.
  void CountNil();

  std::mutex mu_;  // guards every field below and the waiters' fields
  bool on_ = true;
  std::deque<PutWaiter*> puts_;
  std::deque<GetWaiter*> gets_;
  int64_t pendingNils_ = 0;          // empty answers not yet taken by a WaitNilCount
  std::list<NilWaiter> nilWaiters_;  // oldest first
};

}  // namespace qvss::flow
