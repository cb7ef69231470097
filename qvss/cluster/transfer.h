// The job state machine of cluster mode: which status an event leads to
// from a job's current status. A pure function; its callers read the record,
// ask Transfer, write the result and retry on a conflicting write.
#pragma once

#include <string>

#include "qv/result.h"
#include "qvss/job.h"

namespace cluster {

enum class JobEvent : int {
  Submit = 0,      // "submit"
  Start = 1,       // "start"
  Stop = 2,        // "stop"
  Remove = 3,      // "remove"
  Schedule = 4,    // "schedule"
  Pend = 5,        // "pend"
  RunSuccess = 6,  // "run success"
  RunError = 7,    // "run error"
};

// The event's text; "unknown job event" for any other value.
std::string String(JobEvent e);

// The next status, or the refusal "current job status:%s, can't %s" (the
// current status and the event in their text forms).
qv::Result<qvss::JobStatus> Transfer(qvss::JobStatus current, JobEvent event);

}  // namespace cluster
