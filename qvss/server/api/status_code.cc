/*
 * Translates job statuses between the manager's enumeration and the wire enumeration by scanning
 * one table of pairs, by the left value going out and by the right value coming in. Since both
 * scans share the rows, a status added there works in both directions at once.
 */
#include "qvss/server/api/status_code.h"

#include <array>
#include <utility>

namespace api {
namespace {

// The one table both directions read.
constexpr std::array<std::pair<qvss::JobStatus, JobStatusCode>, 8> kStatusTable = {{
    {qvss::JobStatus::Unspecified, JOB_UNSPECIFIED},
    {qvss::JobStatus::Stopped, JOB_STOPPED},
    {qvss::JobStatus::Running, JOB_RUNNING},
    {qvss::JobStatus::Error, JOB_ERROR},
    {qvss::JobStatus::Submitted, JOB_SUBMITTED},
    {qvss::JobStatus::Removed, JOB_REMOVED},
    {qvss::JobStatus::Success, JOB_SUCCESS},
    {qvss::JobStatus::Pending, JOB_PENDING},
}};

}  // namespace

qv::Result<JobStatusCode> ToJobStatusCode(qvss::JobStatus status) {
  for (const auto& [internal, wire] : kStatusTable) {
    if (internal == status) return wire;
  }
  // Reached for a number cast into the enumeration that has no row, such as 8.
  return ErrJobStatusMapping;
}

qv::Result<qvss::JobStatus> FromJobStatusCode(JobStatusCode code) {
  for (const auto& [internal, wire] : kStatusTable) {
    if (wire == code) return internal;
  }
  return ErrJobStatusMapping;
}

std::string JobStatusCodeText(JobStatusCode code) {
  // The generated name lookup yields an empty string for an unnamed value, hence the validity test
  // first.
  if (JobStatusCode_IsValid(code)) return JobStatusCode_Name(code);
  return std::to_string(static_cast<int>(code));
}

}  // namespace api
