// Flows: unbuffered hand-over points through which encoded records travel
// from the task that reads a source to the tasks that serve the database
// segments, and back from the segments to a target writer.
//
// A producer's Put completes only when a consumer takes the item, so a source
// is never read further ahead than the database consumes. Any number of
// tasks may put and get on one flow at once; each item goes to exactly one
// consumer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qv/context.h"
#include "qvss/server/format/fdata.h"

namespace qvss::flow {

// One item of a flow.
class FlowData {
 public:
  virtual ~FlowData() = default;
  // Gives the item's buffers back to their pools.
  virtual void Free() = 0;
  // The record buffers, in order.
  virtual std::vector<format::FDataPtr>& GetData() = 0;
  // The number of rows the item stands for.
  virtual int64_t RowCount() const = 0;
};
using FlowDataPtr = std::unique_ptr<FlowData>;

// The basic item: a list of record buffers, one row each.
class DefaultFlowData : public FlowData {
 public:
  DefaultFlowData() = default;
  explicit DefaultFlowData(std::vector<format::FDataPtr> data) : Data(std::move(data)) {}
  explicit DefaultFlowData(format::FDataPtr one) { Data.push_back(std::move(one)); }
  void Free() override { Data.clear(); }
  std::vector<format::FDataPtr>& GetData() override { return Data; }
  int64_t RowCount() const override { return static_cast<int64_t>(Data.size()); }

  std::vector<format::FDataPtr> Data;
};

// The producer side.
class PutFlow {
 public:
  virtual ~PutFlow() = default;
  virtual void Close() = 0;
  // Hands `item` to a consumer. Returns the item's RowCount when taken (the
  // item is then moved out of `item`); otherwise a result of 0 or below and
  // the item is left with the caller (see each flow for the values).
  virtual int64_t Put(const qv::Context& ctx, FlowDataPtr& item) = 0;
};

// The consumer side.
class GetFlow {
 public:
  virtual ~GetFlow() = default;
  // The next item, or null at the end of the data or when `ctx` ended first.
  virtual FlowDataPtr Get(const qv::Context& ctx) = 0;
  // The next item only when a producer holds one out right now, so that
  // taking it needs no waiting; null otherwise. A consumer that writes out
  // several items at once takes the further ones with it. The flows that do
  // not tell give null.
  virtual FlowDataPtr TryGet() { return nullptr; }
  virtual bool IsDrained() = 0;
};

}  // namespace qvss::flow
