// Mapping between the job manager's status and the wire status code.
//
// The manager numbers Submitted, Removed and Success differently from the
// wire (internal 4, 5, 6 travel as 6, 4, 5); every other value keeps its
// number. Only wire codes travel in job answers; the cluster's worker
// messages carry the internal number instead.
#pragma once

#include <string>

#include "qv/result.h"
#include "qv/status.h"
#include "qvss/job.h"
#include "qvss/server/api/proto/public.pb.h"

namespace api {

// A status that has no counterpart on the other side.
inline const qv::Status ErrJobStatusMapping = qv::NewError("job status mapping failed");

// The wire code of an internal status; ErrJobStatusMapping for a value
// outside the internal enumeration.
qv::Result<JobStatusCode> ToJobStatusCode(qvss::JobStatus status);

// The internal status of a wire code; ErrJobStatusMapping for a value that
// the wire enumeration does not name.
qv::Result<qvss::JobStatus> FromJobStatusCode(JobStatusCode code);

// The text form of a wire code: its name ("JOB_RUNNING"), or its decimal
// digits when it has none ("9").
std::string JobStatusCodeText(JobStatusCode code);

}  // namespace api
