#include "qvss/listener/mirror.h"

namespace listener {

namespace {
// Passed to every counter and store call: the listeners' work is never cut short.
const qv::Context collectorCtx = qv::Context::Background();
const qv::Context jobStoreCtx = qv::Context::Background();
}  // namespace

JobCollectorListener::JobCollectorListener(std::shared_ptr<qvss::JobCollectService> jc, std::shared_ptr<qvss::Logger> logger)
    : jc_(std::move(jc)), logger_(logger ? std::move(logger) : qvss::GloggerShared()) {}

void JobCollectorListener::Handle(event::StatusEvent e) {
  qv::Status st = HandleWithError(e);
  if (!st.ok()) logger_->Warnf("job collector handle event failed, event: %v: %v", e.Str(), st);
}

qv::Status JobCollectorListener::HandleWithError(const event::StatusEvent& e) {
  using qvss::JobStatus;
  if (!e.StatusChanged()) return qv::Status();
  if (e.IsSubmitted()) return jc_->Inc(collectorCtx, TotalReq);
  if (e.IsRemoved()) return jc_->Dec(collectorCtx, TotalReq);
  if (e.IsRunning()) return jc_->Inc(collectorCtx, RunningReq);
  if (e.IsStopRunning()) return jc_->Dec(collectorCtx, RunningReq);
  return qv::Status();
}

JobStoreListener::JobStoreListener(std::shared_ptr<qvss::JobStoreService> js, std::shared_ptr<qvss::Logger> logger)
    : js_(std::move(js)), logger_(logger ? std::move(logger) : qvss::GloggerShared()) {}

void JobStoreListener::Handle(event::StatusEvent e) {
  qv::Status st = HandleWithError(e);
  // The store now holds less than the job's state: an error, not a warning.
  if (!st.ok()) logger_->Errorf("job store listener handles event failed, event: %v: %v", e.Str(), st);
}

qv::Status JobStoreListener::HandleWithError(const event::StatusEvent& e) {
  // A job replaced while still Submitted comes as Submitted to Submitted:
  // its new text and name are written all the same.
  if (e.IsUpdated()) {
    // A stored entry that could not be read is listed without a job file:
    // what is left of it on disk stays as it is.
    if (e.JobYaml.empty()) return qv::Status();
    QV_RETURN_IF_ERROR(js_->Add(jobStoreCtx, {e.JobID, e.JobName, e.JobYaml}));
    // The store keeps an updated entry's status. A job that replaces a known
    // one is Submitted: the status it replaced (Error, which a restart would
    // resume, or a committed run's) belongs to a job that is gone. A new job,
    // a resumed one among them, keeps what the store holds.
    if (e.From == qvss::JobStatus::Unspecified) return qv::Status();
    return js_->SetStatus(jobStoreCtx, {e.JobID, static_cast<int32_t>(qvss::JobStatus::Submitted), false});
  }
  if (!e.StatusChanged()) return qv::Status();
  if (e.IsRemoved()) {
    qvss::JobStoreRemoveRequest req;
    req.IDs = {e.JobID};
    return js_->Remove(jobStoreCtx, req).status();
  }
  return js_->SetStatus(jobStoreCtx, {e.JobID, static_cast<int32_t>(e.To), e.Committed});
}

}  // namespace listener
