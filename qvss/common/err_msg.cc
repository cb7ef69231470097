/*
 * Writes the id of a conflicting running job into an error text and reads it back, with
 * kConflictingRunningJobID as the marker that both directions share.
 */
#include "qvss/common/err_msg.h"

#include <regex>

#include "qv/sprintf.h"

namespace common {

qv::Status FormatConflictingJobErr(const qv::Status& cause, const std::string& job_id) {
  return qv::ErrWrap(cause, qv::Sprintf(" %s:%s ", kConflictingRunningJobID, job_id));
}

std::pair<std::string, bool> GetConflictingJobID(const std::string& text) {
  static const std::regex re(std::string(kConflictingRunningJobID) + ":([0-9a-fA-F]+)");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return {"", false};
  return {m[1].str(), true};
}

}  // namespace common
