/*
 * Turns a job status into the text that the notifier logs and alert programs receive in
 * QVSSJOB_STATUS, so changing a name here changes what those programs see.
 */
#include "qvss/job.h"

namespace qvss {

std::string String(JobStatus s) {
  switch (s) {
    case JobStatus::Unspecified: return "JobStatusUnspecified";
    case JobStatus::Stopped: return "JobStatusStopped";
    case JobStatus::Running: return "JobStatusRunning";
    case JobStatus::Error: return "JobStatusError";
    case JobStatus::Submitted: return "JobStatusSubmitted";
    case JobStatus::Removed: return "JobStatusRemoved";
    case JobStatus::Success: return "JobStatusSuccess";
    case JobStatus::Pending: return "JobStatusPending";
  }
  // A value without a case keeps its number: 99 would give JobStatus(99).
  return "JobStatus(" + std::to_string(static_cast<int32_t>(s)) + ")";
}

}  // namespace qvss
