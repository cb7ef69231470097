// Selecting a job on the wire.
//
// A JobIdentifier carries one text, a job name or a job id, in either member
// of its oneof. The server derives the name-or-id text from it here; the job
// manager then looks that text up as a job name first and, when no job has
// that name, as a job id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "qvss/server/api/proto/public.pb.h"

namespace api {

// `job_name` when that member is set and not empty, else `job_id` when that
// member is set, else the empty text (also for an absent identifier, which
// reads as the default instance).
std::string JobNameOrID(const JobIdentifier& id);

// JobNameOrID of each identifier, in order.
std::vector<std::string> JobNamesOrIDs(const google::protobuf::RepeatedPtrField<JobIdentifier>& ids);

// An identifier with `job_name` set: how the client names every job that the
// user gives, whether the user typed a name or an id.
JobIdentifier JobIdentifierByName(const std::string& name);

// An identifier with `job_id` set: used only where an exact id is known.
JobIdentifier JobIdentifierByID(const std::string& id);

// The initial metadata key by which a GetCurrentProgress stream says, before
// its first record, that it follows the job asked for.
inline constexpr std::string_view kProgressOpenedKey = "qvss-progress-opened";

}  // namespace api
