/*
 * Serves the job RPCs: submitting, starting, stopping, removing, listing and following load jobs.
 * The gRPC methods at the end are thin wrappers that pass the guard, choose a context and call an
 * overload of the same name, or a helper, which works on the job manager and the job store. The
 * manager holds the live jobs, the store what survives a restart; resume reads the store and
 * submits its entries through the same path as a client. Notes on why a job was not resumed are
 * kept in memory under notesMu_ and added to listings. Long-lasting calls first take a stream
 * slot.
 */
#include "qvss/server/controller/job_server.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <thread>

#include "qvss/common/err_msg.h"
#include "qvss/log.h"
#include "qvss/server/api/job_identifier.h"
#include "qvss/server/controller/call_context.h"
#include "qvss/server/controller/controller.h"
#include "qvss/server/controller/convert.h"
#include "qvss/server/controller/guard.h"
#include "qvss/server/controller/stored_job.h"
#include "qvss/server/loader/jobs/factory.h"
#include "qvss/server/loader/kafkaload/kafka_job.h"
#include "qvss/version/version.h"

namespace controller {

const qv::Status errRawYamlEmpty = qv::NewError("raw yaml content is empty");
const qv::Status errPasswordEmpty = qv::NewError("password is empty");
const qv::Status errListEmpty = qv::NewError("list response is empty");
const qv::Status errNotKafkaJob = qv::NewError("not a kafka job");

namespace {

// Two errors for a failed Write: GetCurrentProgress answers with the coded INTERNAL one,
// MonitorJob and Dryrun with the uncoded errSendFailed.
const qv::Status errRPCSend = api::CodedError(grpc::StatusCode::INTERNAL, "RPC Send failed");
const qv::Status errSendFailed = qv::NewError("send failed");
const qv::Status errNoProgress = qv::NewError("job progress is nil");

// A template because the start, stop and remove replies are separate message types with the same
// two lists. It appends and does not clear what is already there.
template <typename Resp>
void fillLists(const JobResponseLists& l, Resp* resp) {
  for (const auto& r : l.success) *resp->add_success_jobs() = r;
  for (const auto& r : l.failed) *resp->add_failed_jobs() = r;
}

// A listing reply for the debug line: the job files masked.
std::string describeList(const api::ListJobResponse& r) {
  // Masking is done on a copy, since r is the reply that still has to go to the client.
  api::ListJobResponse copy = r;
  for (auto& j : *copy.mutable_job_infos()) j.set_yaml_content("**********");
  return copy.ShortDebugString();
}

// Lets a job's DryRun write to a gRPC stream without knowing gRPC. The writer is borrowed, so the
// object must not outlive the handler that owns the call.
class WriterDryRunStream : public qvss::DryRunStream {
 public:
  WriterDryRunStream(const qv::Context& ctx, grpc::ServerWriter<api::DryrunResponse>* w) : ctx_(ctx), w_(w) {}
  qv::Context Context() const override { return ctx_; }
  qv::Status Send(const std::string& description) override {
    api::DryrunResponse r;
    r.set_description(description);
    // Write returns false once the stream is broken, for example when the client has left; the
    // error tells the job to stop producing output.
    if (!w_->Write(r)) return errSendFailed;
    return qv::Status::OK();
  }

 private:
  qv::Context ctx_;
  grpc::ServerWriter<api::DryrunResponse>* w_;
};

// The most a listing of several jobs carries: gRPC clients take messages
// of 4 MiB by default, less what the other fields may need.
constexpr size_t kListReplyLimit = 4 * 1024 * 1024 - 64 * 1024;

// Leaves out job texts, the biggest first, until the listing fits in
// kListReplyLimit; a job whose text was left out is listed with an empty
// text, which no submitted job has, and a listing of that one job carries
// it. One job is always listed with its whole text.
void fitListing(google::protobuf::RepeatedPtrField<api::JobInfo>* infos) {
  if (infos->size() < 2) return;
  size_t total = 0;
  // The 8 bytes allow for the tag and length prefix that an entry costs inside the repeated field,
  // beyond its own size.
  for (const auto& i : *infos) total += i.ByteSizeLong() + 8;
  if (total <= kListReplyLimit) return;
  std::vector<api::JobInfo*> bySize;
  // Only pointers are sorted, so the listing keeps its order. They stay valid because no entry is
  // added or removed below.
  for (auto& i : *infos) bySize.push_back(&i);
  std::stable_sort(bySize.begin(), bySize.end(), [](const api::JobInfo* a, const api::JobInfo* b) {
    return a->yaml_content().size() > b->yaml_content().size();
  });
  size_t left = 0;
  for (api::JobInfo* i : bySize) {
    if (total <= kListReplyLimit) break;
    // With texts of 3, 1 and 0.5 MiB the total of about 4.5 MiB exceeds the limit of 4128768
    // bytes; dropping the first leaves about 1.5 MiB and the loop stops. The text's own length
    // prefix is not subtracted, so total never falls below the real size.
    total -= i->yaml_content().size();
    i->clear_yaml_content();
    ++left;
  }
  qvss::Glogger().Debugf("a listing of %d jobs leaves out %d job texts to stay within %d bytes",
                         static_cast<int64_t>(infos->size()), static_cast<int64_t>(left),
                         static_cast<int64_t>(kListReplyLimit));
}

}  // namespace

qv::Status JobServer::checkTextSize(const std::string& text) const {
  // The server may have no configuration, in which case the built-in default applies. The bound is
  // inclusive: a text of exactly that many bytes is accepted.
  const int64_t most = conf_ ? conf_->GetMaxJobTextSize() : common::Config::kDefaultMaxJobTextSize;
  const int64_t size = static_cast<int64_t>(text.size());
  if (size <= most) return qv::Status::OK();
  return api::CodedError(grpc::StatusCode::INVALID_ARGUMENT,
                         qv::Sprintf("job text is %d bytes, more than the %d allowed (maxjobtextsize)", size, most));
}

qv::Result<std::unique_ptr<StreamLimit::Slot>> JobServer::openStream(const char* what) {
  // Callers keep the returned slot in a local variable for the whole call, so that its lifetime
  // spans the stream. Dropping it early would stop it from standing for the stream.
  return streams_.Open(conf_ ? conf_->GetMaxJobStreams() : common::Config::kDefaultMaxJobStreams, what);
}

JobServer::JobServer(JobServerOptions o)
    : jm_(std::move(o.JobManager)),
      jobStore_(std::move(o.JobStore)),
      conf_(std::move(o.ServerConfig)),
      intelligencer_(std::move(o.Ins)),
      notifier_(std::move(o.Notifier)) {}

qv::Result<std::shared_ptr<JobServer>> JobServer::New(JobServerOptions options) {
  auto& log = qvss::Glogger();
  log.Infof("qvss version: %s", std::string(version::Version));
  // The number is printed in hex because librdkafka packs its version by byte: 20300ff reads as
  // 2.3.0.
  log.Infof("librdkafka version: %s(%x)", std::string(rd_kafka_version_str()),
            static_cast<int64_t>(rd_kafka_version()));
  return std::shared_ptr<JobServer>(new JobServer(std::move(options)));
}

void JobServer::SetQvfdistServer(std::shared_ptr<qvss::qvfdist::Server> s) {
  std::lock_guard<std::mutex> lk(qvfdistMu_);
  qvfdistServer_ = std::move(s);
}

std::shared_ptr<qvss::qvfdist::Server> JobServer::QvfdistServer() const {
  // The pointer is copied under the lock, so the caller's server stays alive even if
  // SetQvfdistServer replaces it right afterwards.
  std::lock_guard<std::mutex> lk(qvfdistMu_);
  return qvfdistServer_;
}

qv::Result<std::shared_ptr<qvss::Job>> JobServer::build(const std::string& name, const std::string& yaml) {
  // The qvfdist server is looked up at each build, so a job gets the one set at that moment; jobs
  // have to be built after SetQvfdistServer to receive it.
  return qvss::jobs::Create(name, yaml,
                            {qvss::jobs::WithServerConfig(conf_), qvss::jobs::WithQvfdistServer(QvfdistServer()),
                             qvss::jobs::WithIntelligence(intelligencer_)});
}

// Parses, checks and registers a job, in that order, so a text that cannot be built touches
// neither manager nor store. `stored` is true for an entry read back from the store at start,
// which skips the checks meant for new submissions.
qv::Result<api::SubmitJobResponse> JobServer::submitJob(const qv::Context& ctx, const api::SubmitJobRequest& req,
                                                         bool stored) {
  if (req.yaml_content().empty()) return errRawYamlEmpty;
  QV_ASSIGN_OR_RETURN(auto job, build(req.job_name(), req.yaml_content()));
  const qvss::JobInfo info = job->GetInfo();
  // Only a new submission is turned away for this. A stored job with the same setting is still
  // accepted, so a restart does not lose it.
  if (!stored && info.RetryIntervalWithoutRetries)
    return api::CodedError(grpc::StatusCode::INVALID_ARGUMENT,
                           "SCHEDULE: RETRY_INTERVAL (retry_interval) is set without MAX_RETRIES (max_retries), so the "
                           "job would never be retried: set MAX_RETRIES (-1 for no limit) or leave RETRY_INTERVAL out");
  std::string old;
  qv::Status st;
  // A job the store cannot hold would be gone after a restart: refused
  // before it is registered. A resumed job is in the store already.
  if (!stored) st = jobStore_->CheckAdd(ctx, {info.ID, info.Name, req.yaml_content()});
  // Upsert fills `old` with the name of a job it replaced or collided with; it stays empty when
  // there was none, and the reply then carries no message.
  if (st.ok()) st = jm_->Upsert(ctx, job, &old, req.keep_job_name());
  if (!st.ok()) {
    if (st.Is(manager::ErrJobWithSameIDRunning)) st = common::FormatConflictingJobErr(st, info.ID);
    if (st.Is(manager::ErrJobWithSameIDNamedOtherwise)) {
      // If "daily" exists and the same load is submitted as "nightly", the user reads both names
      // and how to rename, instead of a bare conflict.
      st = qv::ErrWrap(st, qv::Sprintf("job %s (id %s) has the same database, tables and source; submit with "
                                       "--force to rename it to %s",
                                       old, info.ID, info.Name));
    }
    return qv::ErrWrap(st, "submitJob failed");
  }
  // A fresh submission makes an earlier "not resumed" note obsolete. For a stored job resume sets
  // the note itself after this returns.
  if (!stored) setNote(info.ID, "");
  api::SubmitJobResponse resp;
  resp.set_job_id(info.ID);
  resp.set_job_name(info.Name);
  // Names the job replaced: under a new name, the job renamed.
  if (!old.empty()) resp.set_message(qv::Sprintf("found job %v, and its configuration is updated successfully", old));
  return resp;
}

// Used by the RPC and by resume. The text size is not tested here: both call checkTextSize first,
// and a new caller has to do the same.
qv::Result<api::SubmitJobResponse> JobServer::SubmitJob(const qv::Context& ctx, const api::SubmitJobRequest& req,
                                                         bool stored) {
  auto r = submitJob(ctx, req, stored);
  if (!r.ok()) return qv::ErrWrap(r.status(), "SubmitJob failed");
  qvss::Glogger().Infof("submit successfully, job name %v", req.job_name());
  return r;
}

api::StartJobResponse JobServer::StartJob(const qv::Context& ctx, const api::StartJobRequest& req) {
  std::optional<qvss::JobInitOptions> opts = pbToInitJobOptions(req);
  auto r = jm_->Start(ctx, api::JobNameOrID(req.job_identifier()), opts ? &*opts : nullptr);
  api::StartJobResponse resp;
  // A failed start is reported in the reply's failed list, not as a failed call, so the client has
  // to look at the lists. Without a result there is no job info, and an empty one is passed.
  fillLists(toSuccessAndFailList(r.ok() ? qv::Status::OK() : r.status(), r.ok() ? *r : qvss::JobInfo{}), &resp);
  return resp;
}

api::StopJobResponse JobServer::StopJob(const qv::Context& ctx, const api::StopJobRequest& req) {
  qvss::JobInfo info;
  qv::Status st = jm_->Stop(ctx, api::JobNameOrID(req.job_identifier()), &info);
  api::StopJobResponse resp;
  fillLists(toSuccessAndFailList(st, info), &resp);
  return resp;
}

qv::Status JobServer::removeStored(const qv::Context& ctx, const std::string& id) {
  setNote(id, "");
  // The store listener removes the entry too; whichever comes second finds
  // nothing left. Done here as well so that the caller learns what stays.
  qvss::JobStoreRemoveRequest r;
  r.IDs = {id};
  auto removed = jobStore_->Remove(ctx, r);
  if (!removed.ok()) return qv::ErrWrap(removed.status(), "the job's store entry could not be removed");
  // Remove can succeed as a whole and still list the id as failed; either way the entry is still
  // in the store and would come back at the next start.
  if (!removed->FailedIDs.empty())
    return qv::NewError("the job's store entry could not be removed (see the server log)");
  return qv::Status();
}

qv::Result<api::RemoveJobResponse> JobServer::RemoveJob(const qv::Context& ctx, const api::RemoveJobRequest& req) {
  qvss::JobInfo info;
  qv::Status st = jm_->Delete(ctx, api::JobNameOrID(req.job_identifier()), &info);
  // A job the manager cannot delete fails the call. Past this point the job is gone from the
  // manager, and a store failure puts it in the failed list of a successful reply.
  if (!st.ok()) return qv::ErrWrap(st, "Remove rpc failed");
  st = removeStored(ctx, info.ID);
  api::RemoveJobResponse resp;
  fillLists(toSuccessAndFailList(st, info), &resp);
  return resp;
}

qvss::BatchOperationResponse JobServer::RemoveAll(const qv::Context& ctx) {
  qvss::BatchOperationResponse r = jm_->DeleteAll(ctx);
  qvss::BatchOperationResponse out;
  out.FailList = std::move(r.FailList);
  for (auto& ok : r.SuccessList) {
    // The manager's successes are sorted again by whether the store let go of them. If three jobs
    // were deleted and one entry could not be removed, the caller sees two successes and one
    // failure with the store's message.
    qv::Status st = removeStored(ctx, ok.Info.ID);
    if (st.ok()) {
      out.SuccessList.push_back(std::move(ok));
    } else {
      out.FailList.push_back({ok.Info, st.message()});
    }
  }
  return out;
}

void JobServer::setNote(const std::string& id, const std::string& note) {
  std::lock_guard<std::mutex> lk(notesMu_);
  // An empty note means no note, so the map holds entries only for jobs that have something to
  // tell.
  if (note.empty()) {
    notes_.erase(id);
  } else {
    notes_[id] = note;
  }
}

void JobServer::annotate(api::JobInfo& info) const {
  api::JobStatus* st = info.mutable_status();
  {
    // The lock covers just the lookup and is released before the job store is asked below, so
    // notesMu_ is not held while the store does its work.
    std::lock_guard<std::mutex> lk(notesMu_);
    auto it = notes_.find(info.id());
    // Only until the job is started, replaced or removed.
    if (it != notes_.end() && st->code() == api::JOB_SUBMITTED)
      st->set_msg(st->msg() + "; not resumed: " + it->second);
  }
  // Checked independently of the note, so one status message can end with both remarks.
  std::string unrecorded = jobStore_ ? jobStore_->Unrecorded(info.id()) : "";
  if (!unrecorded.empty()) st->set_msg(st->msg() + "; not recorded in the job store: " + unrecorded);
}

qv::Result<api::ListJobResponse> JobServer::ListJobs(const qv::Context& ctx, const api::ListJobRequest& req) {
  auto wrap = [](const qv::Status& s) { return qv::ErrWrap(s, "ListJobs failed"); };
  auto ls = jm_->ListBatch(ctx, api::JobNamesOrIDs(req.job_identifiers()));
  if (!ls.ok()) return wrap(ls.status());
  auto infos = batchToJobInfoPB(*ls);
  if (!infos.ok()) return wrap(infos.status());
  api::ListJobResponse resp;
  for (auto& i : *infos) {
    annotate(i);
    *resp.add_job_infos() = std::move(i);
  }
  // Has to come after annotate, which lengthens the status messages; measured earlier, the listing
  // could still grow past the limit.
  fitListing(resp.mutable_job_infos());
  return resp;
}

qv::Result<api::GetJobStatusResponse> JobServer::GetJobStatus(const qv::Context& ctx,
                                                              const api::GetJobStatusRequest& req) {
  // Goes through ListJobs with a single identifier so that the status carries the same remarks as
  // in a listing.
  api::ListJobRequest lr;
  *lr.add_job_identifiers() = req.job_identifier();
  auto listed = ListJobs(ctx, lr);
  if (!listed.ok() && listed.status().Is(manager::ErrJobNotFound)) {
    // The one job asked for is not there: a caller reads that, not which
    // listing call failed.
    return api::CodedError(grpc::StatusCode::NOT_FOUND,
                           qv::Sprintf("job %s not found", api::JobNameOrID(req.job_identifier())));
  }
  // Other failures keep the "ListJobs failed" wrapping they arrived with; only the missing job was
  // translated above.
  QV_ASSIGN_OR_RETURN(api::ListJobResponse l, std::move(listed));
  if (l.job_infos().empty()) return errListEmpty;
  api::GetJobStatusResponse resp;
  *resp.mutable_status() = l.job_infos(0).status();
  return resp;
}

qv::Result<api::WaitJobResponse> JobServer::WaitJob(const qv::Context& ctx, const api::WaitJobRequest& req) {
  auto wrap = [](const qv::Status& s) { return qv::ErrWrap(s, "WaitJob rpc failed"); };
  auto l = jm_->Wait(ctx, api::JobNameOrID(req.job_identifier()));
  if (!l.ok()) return wrap(l.status());
  // Built straight from the manager's record, so the remarks annotate adds to a listing are not
  // part of this reply.
  auto st = toStatusPB(l->SD.Status, l->SD.UpdatedAt, l->SD.Msg);
  if (!st.ok()) return wrap(st.status());
  api::WaitJobResponse resp;
  *resp.mutable_status() = *st;
  return resp;
}

qv::Result<api::GetJobPartitionStatusResponse> JobServer::GetJobPartitionStatus(
    const qv::Context& ctx, const api::GetJobPartitionStatusRequest& req) {
  auto wrap = [](const qv::Status& s) { return qv::ErrWrap(s, "GetJobPartitionStatus failed"); };
  auto l = jm_->List(ctx, req.job_id());
  if (!l.ok()) return wrap(l.status());
  // The cast gives null for another kind of job, and both the type and the cast have to agree
  // before k is used.
  auto* k = dynamic_cast<qvss::kafkaload::KafkaJob*>(l->Job.get());
  if (l->Job->GetInfo().Type != qvss::JobType::KafkaSource || !k) return wrap(errNotKafkaJob);
  k->Lock();  // the job's readers change while it runs
  auto pos = k->GetJobPartitionStatus(req.partition_id());
  // Unlocked before the result is examined, so the error return below cannot leave the job locked.
  k->Unlock();
  if (!pos.ok()) return wrap(pos.status());
  api::GetJobPartitionStatusResponse resp;
  resp.set_offset(pos->first);
  resp.set_eof(pos->second);
  return resp;
}

qv::Result<std::shared_ptr<qvss::kafkaload::ProgressChan>> JobServer::GetProgressStream(
    const qv::Context& ctx, const api::GetCurrentProgressRequest& req) {
  auto wrap = [](const qv::Status& s) { return qv::ErrWrap(s, "GetProgressStream failed"); };
  const std::string nameOrID = api::JobNameOrID(req.job_identifier());
  auto l = jm_->List(ctx, nameOrID);
  if (!l.ok()) return wrap(l.status());
  if (l->Job->GetInfo().Type == qvss::JobType::KafkaSource) {
    auto* k = dynamic_cast<qvss::kafkaload::KafkaJob*>(l->Job.get());
    if (!k) return wrap(errNoProgress);
    // Subscribing changes what the running job also uses, so it happens under the job's lock; as
    // above, the lock is released before the result is read.
    k->Lock();
    auto ch = k->Subscribe(ctx);
    k->Unlock();
    if (!ch.ok()) return wrap(ch.status());
    return *ch;
  }
  // Nothing to report: a feed that closes once the job no longer runs. The
  // task holds the manager (and so the job) alive until then.
  auto ch = std::make_shared<qvss::kafkaload::ProgressChan>(0);
  // The thread is detached and may outlive this call, so it captures by value and never touches
  // `this`. It is handed the caller's context, so the caller's cancel reaches the Wait.
  std::thread([jm = jm_, ctx, nameOrID, ch] {
    (void)jm->Wait(ctx, nameOrID);
    // Closed whatever Wait returned: an error or a cancelled wait also ends the feed, otherwise
    // its reader would block on it.
    ch->Close();
  }).detach();
  return ch;
}

qv::Result<std::string> JobServer::shadow(const qv::Context& ctx, const qvss::KeyText& kt) {
  if (kt.GetText().empty()) return errPasswordEmpty;
  return intelligencer_->Encrypt(ctx, kt);
}

namespace {
// Why the resume leaves a stored job Submitted.
const std::string kUntrusted = "its stored state cannot be trusted: ";
constexpr const char* kCommitted = "its last run committed its load, then failed; a start loads it again";
}  // namespace

void JobServer::resume(const qv::Context& ctx) {
  auto& log = qvss::Glogger();
  // Failing to read the store is logged and ends the resume; the server goes on with no stored job
  // registered.
  auto list = jobStore_->List(ctx);
  if (!list.ok()) {
    log.Errorf("Failed to list stored jobs. %v", list.status());
    return;
  }
  if (list->Entities.empty()) {
    log.Info("'JobStore' is empty. No job will be resumed.");
  } else {
    log.Info("Start resuming jobs...");
  }
  // An entry whose job cannot be built is still listed, with why, and can
  // be removed; it never runs.
  auto keepUnreadable = [&](const qvss::JobEntity& e, const std::string& damage, const std::string& note) {
    auto job = std::make_shared<UnreadableStoredJob>(e.ID, e.Name, damage);
    qv::Status st = jm_->Upsert(ctx, job, nullptr);
    // The entry's name may already belong to another job. It is then registered without a name, so
    // that it can still be found and removed by its id.
    if (st.Is(manager::ErrJobNameExists))
      st = jm_->Upsert(ctx, std::make_shared<UnreadableStoredJob>(e.ID, "", damage), nullptr);
    if (!st.ok()) {
      log.Errorf("Failed to list stored job '%s': %v", e.ID, st);
      return;
    }
    // Reached only when the placeholder was registered; a note for an id that is not listed would
    // never be shown.
    setNote(e.ID, note);
  };
  for (const auto& e : list->Entities) {
    if (e.YmlContent.empty()) {
      log.Errorf("Failed to resume job '%s': invalid config.", e.ID);
      const std::string damage = e.Damage.empty() ? "the job file is empty" : e.Damage;
      keepUnreadable(e, damage, kUntrusted + damage);
      continue;
    }
    // A text stored before the bound was set (or lowered) is not read: the
    // entry stays listed with why, and can be removed or submitted again
    // within the bound.
    if (qv::Status big = checkTextSize(e.YmlContent); !big.ok()) {
      log.Errorf("Failed to resume job '%s': %v", e.ID, big);
      keepUnreadable(e, big.message(), big.message() + "; raise maxjobtextsize to resume it");
      continue;
    }
    api::SubmitJobRequest req;
    req.set_yaml_content(e.YmlContent);
    req.set_job_name(e.Name);
    // Passing true skips the store check and the retry check, since the entry was accepted earlier
    // and already has its place in the store.
    auto r = SubmitJob(ctx, req, true);
    if (!r.ok()) {
      log.Errorf("Failed to submit stored job '%s', %v", e.ID, r.status());
      // Damage found by the store comes first, then the reason the submission failed, joined by ";
      // ", so neither hides the other.
      const std::string damage = e.Damage.empty() ? r.status().message() : e.Damage + "; " + r.status().message();
      keepUnreadable(e, damage, kUntrusted + damage);
      continue;
    }
    bool started = false;
    // Running and Error count as unfinished work. A job stored with another status is submitted
    // but not started.
    const bool runs = e.StatusCode == static_cast<int32_t>(qvss::JobStatus::Running) ||
                      e.StatusCode == static_cast<int32_t>(qvss::JobStatus::Error);
    // The order of the branches is the rule: damage outweighs a commit, and a commit outweighs the
    // status. A job stored as Error with Committed set therefore only gets a note, while the same
    // job without Committed is started.
    if (!e.Damage.empty()) {
      // What the store says of its last run cannot be trusted: starting it
      // again could load a finished run a second time.
      setNote(r->job_id(), kUntrusted + e.Damage);
    } else if (e.Committed) {
      // Its rows are in the tables: only the user starts it again.
      setNote(r->job_id(), kCommitted);
    } else if (runs) {
      // A recorded load transaction is the last run's, whose end the store
      // never saw: the job asks the database whether it committed before
      // it loads anything.
      qvss::JobInitOptions prior;
      prior.PriorLoad = e.Load;
      // Null options are passed when no load transaction was recorded, as there is nothing to ask
      // the database about. `prior` is local to this block, so its address is good just for this
      // call.
      auto s = jm_->Start(ctx, e.ID, e.Load.empty() ? nullptr : &prior);
      if (!s.ok()) {
        log.Errorf("Failed to start stored job '%s', %v.", e.ID, s.status());
      } else {
        started = true;
      }
    }
    // A job whose start failed falls through to the last branch and is logged as submitted; its
    // start error was logged above.
    if (started) {
      log.Infof("Job '%s'('%s') has been submitted and started.", r->job_id(), r->job_name());
    } else if (!e.Damage.empty()) {
      log.Warnf("Job '%s'('%s') has been submitted, not resumed: its stored state cannot be trusted.", r->job_id(),
                r->job_name());
    } else if (e.Committed) {
      log.Warnf("Job '%s'('%s') has been submitted, not resumed: %s.", r->job_id(), r->job_name(), kCommitted);
    } else {
      log.Infof("Job '%s'('%s') has been submitted.", r->job_id(), r->job_name());
    }
  }
  log.Info("Finished resuming jobs.");
}

// The RPCs.

grpc::Status JobServer::SubmitJob(grpc::ServerContext* ctx, const api::SubmitJobRequest* req,
                                  api::SubmitJobResponse* resp) {
  return Unary(ctx, "/api.Public/SubmitJob", [&]() -> qv::Status {
    QV_RETURN_IF_ERROR(checkTextSize(req->yaml_content()));
    // Runs on the background context, so a client that disconnects does not cancel a submission
    // between the manager and the store.
    QV_ASSIGN_OR_RETURN(*resp, SubmitJob(qv::Context::Background(), *req));
    return qv::Status::OK();
  }, [&] { return resp->ShortDebugString(); });
}

grpc::Status JobServer::StartJob(grpc::ServerContext* ctx, const api::StartJobRequest* req,
                                 api::StartJobResponse* resp) {
  return Unary(ctx, "/api.Public/StartJob", [&] {
    // Starting follows the call's own context, unlike submitting, stopping and removing, which use
    // the background one.
    CallContext cc(ctx);
    *resp = StartJob(cc.ctx(), *req);
    return qv::Status::OK();
  }, [&] { return resp->ShortDebugString(); });
}

grpc::Status JobServer::StopJob(grpc::ServerContext* ctx, const api::StopJobRequest* req, api::StopJobResponse* resp) {
  // The body has no failing path of its own: a job that could not be stopped shows up in the
  // reply's failed list while the call itself ends OK.
  return Unary(ctx, "/api.Public/StopJob", [&] {
    *resp = StopJob(qv::Context::Background(), *req);
    return qv::Status::OK();
  }, [&] { return resp->ShortDebugString(); });
}

grpc::Status JobServer::RemoveJob(grpc::ServerContext* ctx, const api::RemoveJobRequest* req,
                                  api::RemoveJobResponse* resp) {
  return Unary(ctx, "/api.Public/RemoveJob", [&]() -> qv::Status {
    QV_ASSIGN_OR_RETURN(*resp, RemoveJob(qv::Context::Background(), *req));
    return qv::Status::OK();
  }, [&] { return resp->ShortDebugString(); });
}

qv::Status JobServer::monitor(const qv::Context& ctx, grpc::ServerWriter<api::MonitorJobResponse>* writer) {
  auto wc = qv::WithCancel(ctx);
  // Cancels the watch on every way out, including the early returns hidden in the macros below;
  // otherwise the manager's feed could go on with nobody reading it.
  struct Cancel {
    qv::ContextWithCancel& c;
    ~Cancel() { c.Cancel(); }
  } cancelAtEnd{wc};
  // Listing and feed come from one call, and the listing is sent first, so a client starts from
  // the present jobs and then applies the events to them.
  QV_ASSIGN_OR_RETURN(manager::WatchResult w, jm_->Watch(wc.ctx));
  QV_ASSIGN_OR_RETURN(auto infos, batchToJobInfoPB(w.Listing));
  api::MonitorJobResponse first;
  for (auto& i : infos) *first.add_job_infos() = std::move(i);
  fitListing(first.mutable_job_infos());
  if (!writer->Write(first)) return errSendFailed;
  for (;;) {
    std::optional<manager::WatchResponse> item;
    // A closed feed and a cancelled context are both the ordinary end of the stream and give OK. A
    // failure of the watch itself arrives as an item with Err set.
    if (w.Feed->Recv(wc.ctx, item) != qvss::flow::ChanResult::kOk) return qv::Status::OK();
    if (!item->Err.ok()) return item->Err;
    auto m = eventToMonitorResponse(item->Event);
    if (!m.ok()) {
      qvss::Glogger().Errorf("Monitor eventToMonitorResponse failed, err: %v", m.status());
      return m.status();
    }
    if (!writer->Write(*m)) return errSendFailed;
  }
}

grpc::Status JobServer::MonitorJob(grpc::ServerContext* ctx, const api::MonitorJobRequest*,
                                   grpc::ServerWriter<api::MonitorJobResponse>* writer) {
  return Streaming(ctx, [&]() -> qv::Status {
    // The slot is taken before anything is watched, so a call over the limit costs little.
    // Declared first, it is also destroyed last, after monitor has returned and its context is
    // gone.
    QV_ASSIGN_OR_RETURN(auto slot, openStream("MonitorJob"));
    CallContext cc(ctx);
    return monitor(cc.ctx(), writer);
  });
}

grpc::Status JobServer::ListJobs(grpc::ServerContext* ctx, const api::ListJobRequest* req,
                                 api::ListJobResponse* resp) {
  return Unary(ctx, "/api.JobService/ListJobs", [&]() -> qv::Status {
    QV_ASSIGN_OR_RETURN(*resp, ListJobs(qv::Context::Background(), *req));
    return qv::Status::OK();
  }, [&] { return describeList(*resp); });
}

grpc::Status JobServer::StartAllJobs(grpc::ServerContext* ctx, const api::StartAllJobRequest*,
                                     api::StartJobResponse* resp) {
  return Unary(ctx, "/api.JobService/StartAllJobs", [&] {
    CallContext cc(ctx);
    fillLists(batchRespToJobResponse(jm_->StartAll(cc.ctx())), resp);
    return qv::Status::OK();
  }, [&] { return resp->ShortDebugString(); });
}

grpc::Status JobServer::StopAllJobs(grpc::ServerContext* ctx, const api::StopAllJobRequest*,
                                    api::StopJobResponse* resp) {
  return Unary(ctx, "/api.JobService/StopAllJobs", [&] {
    qvss::BatchOperationResponse all = jm_->StopAll(qv::Context::Background());
    // A job that was not running (never started, finished, ended in error)
    // is stopped already: stopping all jobs did not fail for it. The
    // cluster manager lists such jobs the same way.
    std::vector<qvss::OperationResponse> failed;
    for (auto& f : all.FailList) {
      // Compared by text because the batch result carries the message of an error and not the
      // error itself. With five jobs of which two ran and three had finished, the reply lists five
      // successes.
      if (f.ErrMsg == manager::ErrJobIsNotRunning.message()) {
        all.SuccessList.push_back({f.Info, ""});
      } else {
        failed.push_back(std::move(f));
      }
    }
    // Must replace the old list: the remaining entries were moved out of it, and the stopped ones
    // are now counted as successes.
    all.FailList = std::move(failed);
    fillLists(batchRespToJobResponse(all), resp);
    return qv::Status::OK();
  }, [&] { return resp->ShortDebugString(); });
}

grpc::Status JobServer::RemoveAllJobs(grpc::ServerContext* ctx, const api::RemoveAllJobRequest*,
                                      api::RemoveJobResponse* resp) {
  return Unary(ctx, "/api.JobService/RemoveAllJobs", [&] {
    fillLists(batchRespToJobResponse(RemoveAll(qv::Context::Background())), resp);
    return qv::Status::OK();
  }, [&] { return resp->ShortDebugString(); });
}

grpc::Status JobServer::GetJobStatus(grpc::ServerContext* ctx, const api::GetJobStatusRequest* req,
                                     api::GetJobStatusResponse* resp) {
  return Unary(ctx, "/api.JobService/GetJobStatus", [&]() -> qv::Status {
    QV_ASSIGN_OR_RETURN(*resp, GetJobStatus(qv::Context::Background(), *req));
    return qv::Status::OK();
  }, [&] { return resp->ShortDebugString(); });
}

grpc::Status JobServer::WaitJob(grpc::ServerContext* ctx, const api::WaitJobRequest* req, api::WaitJobResponse* resp) {
  return Unary(ctx, "/api.JobService/WaitJob", [&]() -> qv::Status {
    // A unary call, but it can last as long as the job runs, so it counts against the same limit
    // as the streams.
    QV_ASSIGN_OR_RETURN(auto slot, openStream("WaitJob"));
    CallContext cc(ctx);
    QV_ASSIGN_OR_RETURN(*resp, WaitJob(cc.ctx(), *req));
    return qv::Status::OK();
  }, [&] { return resp->ShortDebugString(); });
}

grpc::Status JobServer::GetJobPartitionStatus(grpc::ServerContext* ctx, const api::GetJobPartitionStatusRequest* req,
                                              api::GetJobPartitionStatusResponse* resp) {
  return Unary(ctx, "/api.JobService/GetJobPartitionStatus", [&]() -> qv::Status {
    QV_ASSIGN_OR_RETURN(*resp, GetJobPartitionStatus(qv::Context::Background(), *req));
    return qv::Status::OK();
  }, [&] { return resp->ShortDebugString(); });
}

qv::Status JobServer::progress(grpc::ServerContext* call, const api::GetCurrentProgressRequest& req,
                               grpc::ServerWriter<api::GetCurrentProgressResponse>* writer) {
  // A context of its own, not the call's: a client that went away is seen
  // at the next send.
  auto own = qv::WithCancel(ServerLife());
  // Leaving the function for any reason cancels `own`, the context the feed was opened with, so
  // neither a subscription nor the waiting task has to rely on another signal to end.
  struct Cancel {
    qv::ContextWithCancel& c;
    ~Cancel() { c.Cancel(); }
  } cancelAtEnd{own};
  // Done before the header is sent, so a job that is missing or cannot be followed fails the call
  // without the key that says the stream is open.
  QV_ASSIGN_OR_RETURN(auto ch, GetProgressStream(own.ctx, req));
  // The job is followed from here on: the client learns so at once (and
  // shows its header), not when the first batch ends.
  call->AddInitialMetadata(std::string(api::kProgressOpenedKey), "1");
  // The metadata has to be added before this line, since headers can be sent only once. Left to
  // itself, gRPC would hold them back until the first Write.
  writer->SendInitialMetadata();
  const std::string id = api::JobNameOrID(req.job_identifier());
  for (;;) {
    std::optional<qvss::kafkaload::BatchProgressPtr> p;
    if (ch->Recv(own.ctx, p) != qvss::flow::ChanResult::kOk) return qv::Status::OK();
    // A received item may hold a null pointer; it carries no progress and is skipped, not treated
    // as the end.
    if (!*p) continue;
    auto r = KafkaLoadBatchProgress2APIJobProgress(**p);
    qvss::Glogger().Debugf("get progress of job %s: %v, %v", id, r.ok() ? r->ShortDebugString() : std::string(),
                           r.ok() ? qv::Status::OK() : r.status());
    // One batch that cannot be converted ends the stream with that error instead of being passed
    // over.
    if (!r.ok()) return r.status();
    if (!writer->Write(*r)) return errRPCSend;
  }
}

grpc::Status JobServer::GetCurrentProgress(grpc::ServerContext* ctx, const api::GetCurrentProgressRequest* req,
                                           grpc::ServerWriter<api::GetCurrentProgressResponse>* writer) {
  return Streaming(ctx, [&]() -> qv::Status {
    QV_ASSIGN_OR_RETURN(auto slot, openStream("GetCurrentProgress"));
    return progress(ctx, *req, writer);
  });
}

grpc::Status JobServer::Dryrun(grpc::ServerContext* ctx, const api::DryrunRequest* req,
                               grpc::ServerWriter<api::DryrunResponse>* writer) {
  return Streaming(ctx, [&]() -> qv::Status {
    if (req->yaml_content().empty()) return errRawYamlEmpty;
    QV_RETURN_IF_ERROR(checkTextSize(req->yaml_content()));
    // The job is built as for a submission but handed to neither the manager nor the store, so a
    // dry run leaves nothing behind in them and the job is released when the handler returns.
    QV_ASSIGN_OR_RETURN(auto job, build(req->job_name(), req->yaml_content()));
    CallContext cc(ctx);
    WriterDryRunStream stream(cc.ctx(), writer);
    return job->DryRun(req, stream);
  });
}

}  // namespace controller
