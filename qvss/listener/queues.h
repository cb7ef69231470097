// The queues through which the schedule listener hands its decisions to the
// manager loop, so that no listener ever calls the job manager from inside
// an event delivery:
//   RetryChannel     jobs due for a retry, with the retry record the retry
//                    was scheduled for; a rendezvous (the retry task waits
//                    until the manager loop takes it)
//   ScheduleChannel  new timed plans, from the listener to the schedule loop
//   TimeupChannel    due plans, from the schedule loop to the manager loop
// A server uses the process-wide set (DefaultQueues); tests make their own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "qvss/event/event.h"
#include "qvss/job.h"
#include "qvss/utils/flow/chan.h"

namespace listener {

inline constexpr const char* kActionStop = "stop";
inline constexpr const char* kActionStart = "start";

// One timed plan.
struct ScheduleItem {
  std::string JobID;
  std::string Action;  // kActionStop or kActionStart
  std::chrono::system_clock::time_point PlanTime{};
  int index = -1;  // place in the schedule heap, -1 outside it
  std::optional<qvss::JobInitOptions> Options;  // for a start; the listener leaves it empty
};

// A retry that is due: the job id and the job's retry record at the failure
// that scheduled it (a job replaced since then has another record).
struct RetryItem {
  std::string JobID;
  std::shared_ptr<event::RetryInfo> ScheduledFor;  // null: no record to compare
};

inline constexpr size_t kPlanQueueCapacity = 4096;

struct Queues {
  qvss::flow::Chan<RetryItem> RetryChannel{0};
  qvss::flow::Chan<ScheduleItem> ScheduleChannel{kPlanQueueCapacity};
  qvss::flow::Chan<ScheduleItem> TimeupChannel{kPlanQueueCapacity};
};

// The process-wide queues, made at first use and never destroyed.
std::shared_ptr<Queues> DefaultQueues();

}  // namespace listener
