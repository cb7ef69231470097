/*
 * Turns the oneof of a JobIdentifier into one lookup text, and builds identifiers from such texts.
 */
#include "qvss/server/api/job_identifier.h"

namespace api {

std::string JobNameOrID(const JobIdentifier& id) {
  // An empty name falls through; since a oneof holds one member, the result is then "".
  if (id.has_job_name() && !id.job_name().empty()) return id.job_name();
  if (id.has_job_id()) return id.job_id();
  return "";
}

std::vector<std::string> JobNamesOrIDs(const google::protobuf::RepeatedPtrField<JobIdentifier>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(JobNameOrID(id));
  return out;
}

JobIdentifier JobIdentifierByName(const std::string& name) {
  JobIdentifier id;
  id.set_job_name(name);
  return id;
}

JobIdentifier JobIdentifierByID(const std::string& id) {
  JobIdentifier out;
  out.set_job_id(id);
  return out;
}

}  // namespace api
