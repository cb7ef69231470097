// The marker of a submission refused because a job with the same id runs.
#pragma once

#include <string>
#include <utility>

#include "qv/status.h"

namespace common {

inline constexpr const char* kConflictingRunningJobID = "CONFLICTING_RUNNING_JOBID";

// Wraps `cause` as " CONFLICTING_RUNNING_JOBID:<id> : <cause>".
qv::Status FormatConflictingJobErr(const qv::Status& cause, const std::string& job_id);

// The hexadecimal digits after the first "CONFLICTING_RUNNING_JOBID:" in an
// error text, and whether there was one.
std::pair<std::string, bool> GetConflictingJobID(const std::string& text);

}  // namespace common
