// ThrottleImpl: the per-job flow of the generic source-to-database and
// database-to-target jobs; the job's batch pulls from it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "qvss/log.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/flow/chan.h"
#include "qvss/utils/flow/flow.h"
#include "qvss/utils/trigger/trigger.h"

namespace qvss::flow {

// The flow logs as its job: it is a job logger itself.
class ThrottleImpl : public PutFlow, public GetFlow, public services::JobLogger {
 public:
  // `consumer` is the job's name, used in messages; `logger` the job's logger
  // (null: the process-wide one).
  explicit ThrottleImpl(std::string consumer, std::shared_ptr<Logger> logger = nullptr)
      : consumer_(std::move(consumer)) {
    SetLogger(logger);
  }

  // The item's RowCount when a consumer took it; -1 when the flow is closed
  // or `ctx` ended first.
  int64_t Put(const qv::Context& ctx, FlowDataPtr& item) override;

  // Waits for the puts in progress; the first call closes the queue, later
  // calls only warn.
  void Close() override;

  // Null at once once drained; else the next item, or null when `ctx` ended
  // first or the queue is closed and empty (which marks the flow drained).
  FlowDataPtr Get(const qv::Context& ctx) override;

  bool IsDrained() override { return drained_.Get(); }


 private:
  std::shared_mutex mu_;  // puts hold it shared for their whole duration, Close exclusively; guards closed_
  bool closed_ = false;
  std::string consumer_;
  Chan<FlowDataPtr> dataChannel_;
  trigger::Trigger drained_;
};

}  // namespace qvss::flow
