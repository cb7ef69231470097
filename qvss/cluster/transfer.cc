/*
 * Decides job status changes from a fixed table of current status and event, and keeps no state.
 * Transfer looks the pair up through Next and turns a missing entry into an error. Running is
 * reached only by Schedule from Pending, so a start merely queues the job.
 */
#include "qvss/cluster/transfer.h"

#include <optional>

#include "qv/sprintf.h"

namespace cluster {

using qvss::JobStatus;

std::string String(JobEvent e) {
  switch (e) {
    case JobEvent::Submit: return "submit";
    case JobEvent::Start: return "start";
    case JobEvent::Stop: return "stop";
    case JobEvent::Remove: return "remove";
    case JobEvent::Schedule: return "schedule";
    case JobEvent::Pend: return "pend";
    case JobEvent::RunSuccess: return "run success";
    case JobEvent::RunError: return "run error";
  }
  return "unknown job event";
}

namespace {
std::optional<JobStatus> Next(JobStatus s, JobEvent e) {
  switch (s) {
    // These four share one set of moves; stopping a job that is already Stopped succeeds and gives
    // Stopped again.
    case JobStatus::Stopped:
    case JobStatus::Error:
    case JobStatus::Submitted:
    case JobStatus::Success:
      switch (e) {
        case JobEvent::Submit: return JobStatus::Submitted;
        case JobEvent::Start: return JobStatus::Pending;
        case JobEvent::Stop: return JobStatus::Stopped;
        case JobEvent::Remove: return JobStatus::Removed;
        default: return std::nullopt;
      }
    // Remove is refused here and in Pending: the job must be stopped first.
    case JobStatus::Running:
      switch (e) {
        case JobEvent::Stop: return JobStatus::Stopped;
        case JobEvent::Pend: return JobStatus::Pending;
        case JobEvent::RunSuccess: return JobStatus::Success;
        case JobEvent::RunError: return JobStatus::Error;
        default: return std::nullopt;
      }
    case JobStatus::Pending:
      switch (e) {
        case JobEvent::Stop: return JobStatus::Stopped;
        case JobEvent::Schedule: return JobStatus::Running;
        default: return std::nullopt;
      }
    // A Removed job lands here, so no event brings it back.
    default:
      return std::nullopt;
  }
}
}  // namespace

qv::Result<JobStatus> Transfer(JobStatus current, JobEvent event) {
  if (auto next = Next(current, event)) return *next;
  // Remove on a Running job, for example, ends the text with "can't remove".
  return qv::NewError(qv::Sprintf("current job status:%s, can't %s", qvss::String(current), String(event)));
}

}  // namespace cluster
