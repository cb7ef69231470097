/*
 * Prepare, Do and DryRun all answer with refusal(), which puts the stored damage text into one
 * error, while PBInfo still succeeds from the id and name kept in info_.
 */
#include "qvss/server/controller/stored_job.h"

#include "qv/sprintf.h"

namespace controller {

UnreadableStoredJob::UnreadableStoredJob(std::string id, std::string name, std::string damage)
    : damage_(std::move(damage)) {
  info_.ID = std::move(id);
  // Reads info_.ID because id has been moved from by now, so the order of the two assignments
  // matters.
  info_.Name = name.empty() ? info_.ID : std::move(name);
}

qv::Status UnreadableStoredJob::refusal() const {
  return qv::NewError(qv::Sprintf("the stored job cannot be read: %s", damage_));
}

qv::Status UnreadableStoredJob::Prepare(const qv::Context&, const qvss::JobInitOptions*) { return refusal(); }
qv::Status UnreadableStoredJob::Do(const qv::Context&) { return refusal(); }
qv::Status UnreadableStoredJob::DryRun(const google::protobuf::Message*, qvss::DryRunStream&) { return refusal(); }

qv::Result<std::shared_ptr<api::JobInfo>> UnreadableStoredJob::PBInfo() const {
  auto out = std::make_shared<api::JobInfo>();
  out->set_id(info_.ID);
  out->set_name(info_.Name);
  out->set_total_affected_rows(-1);
  out->set_total_rejected_rows(-1);
  return out;
}

}  // namespace controller
