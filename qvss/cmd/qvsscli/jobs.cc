// submit, start, stop, remove and wait.
#include "qvss/cmd/qvsscli/client.h"
#include "qvss/common/err_msg.h"
#include "qvss/common/jobconfig/parse/property.h"
#include "qvss/log.h"
#include "qvss/manager/errors.h"
#include "qvss/server/api/job_identifier.h"
#include "qvss/server/api/status_code.h"

namespace cmd {

namespace {

// A file that cannot be turned into a request ends the process here, while a refused or failed
// call is returned, because submitJob has to read its message. The file is parsed anew on each
// call.
qv::Result<api::SubmitJobResponse> trySubmit(const std::string& file, api::Public::Stub* pub) {
  auto req = qvss::parse::OmniParseToSubmitRequest(file, &S().properties);
  if (!req.ok()) checkErrAndLogExit(req.status(), "cli newSubmitReq failed");
  // Takes the name that runSubmit has put into the shared state for this file, so that state must
  // be set before the call.
  req->set_job_name(S().jobName);
  // Only --force renames a job that exists under another name.
  req->set_keep_job_name(!S().force);
  auto ctx = NewCallContext();
  api::SubmitJobResponse resp;
  grpc::Status st = pub->SubmitJob(ctx.get(), *req, &resp);
  if (!st.ok()) return RPCError(st);
  return resp;
}

// The Kafka part is always present since it carries the quit-at-end flag. The reset inside it is
// set only when one was asked for, so its absence tells the server that there is none.
qv::Result<api::ExtraOption> newStartExtraOption() {
  auto reset = newKafkaReset(S().reset);
  if (!reset.ok()) return reset.status();
  api::ExtraOption opt;
  opt.set_skip_explain(S().skipExpl);
  auto* kafka = opt.mutable_kafka();
  kafka->set_quit_at_eof(S().qeof);
  // The first star opens the result and the second the optional; the test covers the optional, as
  // an error has already returned above.
  if (*reset) *kafka->mutable_kafka_reset() = **reset;
  return opt;
}

std::string JoinNames(const google::protobuf::RepeatedPtrField<api::JobResponse>& jobs) {
  std::string out;
  for (const auto& j : jobs) {
    if (!out.empty()) out += ", ";
    out += j.job_name();
  }
  return out;
}

// Start or stop of named jobs, one after the other: `build` gives the
// method and request for a name. A failed call ends through checkRPCError
// (status 2, later names untouched); a job the server reports failed is
// logged with the first reason. True when any job failed.
template <typename Build>
bool eachNamedJob(const std::vector<std::string>& names, const char* failed_format, const char* done_format,
                  Build build, api::Public::Stub* pub) {
  bool failed = false;
  for (const auto& name : names) {
    // Made before the call, so that a failed call and a job reported as failed are logged with the
    // same text.
    std::string message = qv::Sprintf(failed_format, name);
    // The pair is returned by value, so the request built for this name is owned here until the
    // end of the round.
    auto [method, req] = build(name);
    auto resp = CallOrRPCExit(pub, method, req, message);
    if (!resp.failed_jobs().empty()) {
      // The request names one job, so the first entry is the one that tells about it. The loop
      // goes on with the next name.
      qvss::Glogger().Errorf("%s, reason: %s\n", message, resp.failed_jobs(0).failed_reason());
      failed = true;
    } else {
      qvss::Glogger().Infof(done_format, name);
    }
  }
  return failed;
}

// A stop's or remove's reason (or failed call's text) saying that the job
// is not there.
bool jobNotFound(const std::string& text) {
  // A substring search, because the known message may be wrapped in further text, such as that of
  // an RPC error. It depends on the wording of that message staying the same on both sides.
  return text.find(manager::ErrJobNotFound.message()) != std::string::npos;
}

}  // namespace

// With force set, a refusal because of a conflicting job leads to stop, remove and one more
// submit, in that order. Without force, or when the refusal names no job, the first result is
// returned unchanged.
qv::Result<api::SubmitJobResponse> submitJob(const std::string& file, api::Public::Stub* pub) {
  auto resp = trySubmit(file, pub);
  if (resp.ok() || !S().force) return resp;
  // The id of the other job is available only inside the error text, so it is taken from there.
  auto [id, found] = common::GetConflictingJobID(resp.status().message());
  if (!found) return resp;
  qvss::Glogger().Infof("JobID: A job %s with same config is already running", id);
  // Another caller may stop or remove the job between the refusal and these
  // calls: a job that is gone by then counts as removed, and the submit
  // goes on.
  bool gone = false;
  {
    // The job is addressed by id, since the conflicting job may have another name than the one
    // being submitted.
    api::StopJobRequest req;
    *req.mutable_job_identifier() = api::JobIdentifierByID(id);
    api::StopJobResponse r = CallOrExit(&*pub, &api::Public::Stub::StopJob, req, "StopJob failed");
    // This test must come before the general one for failed jobs, otherwise a job that has
    // vanished would go to the remove below.
    if (r.failed_jobs_size() > 0 && jobNotFound(r.failed_jobs(0).failed_reason())) {
      gone = true;
      qvss::Glogger().Infof("Job %s is gone already", id);
    } else if (r.failed_jobs_size() > 0) {
      // Stopped by another caller meanwhile, or not stoppable: the remove
      // says which.
      qvss::Glogger().Infof("Stop job %s: %s", id, r.failed_jobs(0).failed_reason());
    } else {
      qvss::Glogger().Infof("Stop job %s successfully", id);
    }
  }
  if (!gone) {
    api::RemoveJobRequest req;
    *req.mutable_job_identifier() = api::JobIdentifierByID(id);
    api::RemoveJobResponse r;
    // Uses the plain call and not the exiting variant, because a failed call that says "not found"
    // is an accepted outcome here. Any other failed call ends the process.
    grpc::Status st = Call(&*pub, &api::Public::Stub::RemoveJob, req, &r);
    if (!st.ok() && !jobNotFound(st.error_message())) checkErrAndLogExit(RPCError(st), "RemoveJob failed");
    // A remove that the server refuses ends the attempt with an error, as the old job would still
    // be in the way of a second submit.
    if (st.ok() && r.failed_jobs_size() > 0 && !jobNotFound(r.failed_jobs(0).failed_reason()))
      return qv::Errorf("remove of the job %s failed: %s", id, r.failed_jobs(0).failed_reason());
    qvss::Glogger().Infof(st.ok() ? "JobID: Remove job %s successfully" : "Job %s is gone already", id);
  }
  // The second attempt is final: if another job conflicts by now, that refusal goes to the caller
  // and is not handled again.
  return trySubmit(file, pub);
}

// Fails only for contradictory reset flags. The identifier is already written by then, so the
// request must not be used after an error.
qv::Status newStartJobRequestByName(const std::string& name, api::StartJobRequest* req) {
  *req->mutable_job_identifier() = api::JobIdentifierByName(name);
  auto opt = newStartExtraOption();
  if (!opt.ok()) return opt.status();
  *req->mutable_extra_option() = *opt;
  return qv::Status::OK();
}

// Each file is submitted on its own: a refused one is logged and counted, and the next follows.
// The process ends with 1 if any was refused. A file that does not parse ends it at once, inside
// trySubmit.
void runSubmit(const std::vector<std::string>& args) {
  initDefaultQvsscliLogger();
  Connection c = grpcDial();
  auto pub = c.Public();
  int failures = 0;
  for (const auto& file : args) {
    // With the name x and the files a.yaml and b.yaml, the first is submitted as x. The name is
    // cleared at the end of the round, so the second gets b from its own file name.
    S().jobName = determineJobName(file, S().jobName);
    auto resp = submitJob(file, pub.get());
    if (!resp.ok()) {
      qvss::Glogger().Errorf("SubmitJob failed, err: %v", resp.status().message());
      ++failures;
    } else if (S().jobIDOnly) {
      Printf("%s", resp->job_name());
    } else if (!resp->message().empty()) {
      qvss::Glogger().Infof("JobID: %v,JobName: %v, %v", resp->job_id(), resp->job_name(), resp->message());
    } else {
      qvss::Glogger().Infof("JobID: %v,JobName: %v", resp->job_id(), resp->job_name());
    }
    // Without this the next round would take the current name for one given by the user and submit
    // every file under it.
    S().jobName.clear();
  }
  Exit(failures > 0 ? 1 : 0);
}

// The branch for all jobs ends in Exit, so the code for named jobs runs only without that flag.
// Both ways end with 3 when a job could not be started, and 0 otherwise.
void runStart(const std::vector<std::string>& args) {
  initDefaultQvsscliLogger();
  Connection c = grpcDial();
  if (S().startAll) {
    auto jobs = c.Jobs();
    api::StartAllJobRequest req;
    api::StartJobResponse resp = CallOrExit(&*jobs, &api::JobService::Stub::StartAllJobs, req, "start all jobs failed");
    for (const auto& f : resp.failed_jobs()) qvss::Glogger().Errorf("start the following jobs failed: %s", f.job_name());
    if (resp.failed_jobs().empty()) qvss::Glogger().Info("all Jobs are started");
    printResp(&resp);
    Exit(resp.failed_jobs().empty() ? 0 : 3);
  }
  api::StartJobRequest base;
  // Built once with an empty name, so that contradictory reset flags are rejected before the first
  // job is started.
  checkErrAndLogExit(newStartJobRequestByName("", &base), "setStartJobRequestExtraOption failed");
  auto pub = c.Public();
  bool failed = eachNamedJob(args, "start job: %s failed", "Job %v is started", [&](const std::string& name) {
    // Each job gets its own copy of the prepared request, in which only the identifier is
    // replaced.
    api::StartJobRequest req = base;
    *req.mutable_job_identifier() = api::JobIdentifierByName(name);
    return std::pair(&api::Public::Stub::StartJob, req);
  }, &*pub);
  Exit(failed ? 3 : 0);
}

// Takes the same two ways as runStart, with the same exit codes. For all jobs the outcome is
// logged as two lists of names and then printed as a table.
void runStop(const std::vector<std::string>& args) {
  initDefaultQvsscliLogger();
  Connection c = grpcDial();
  if (S().stopAll) {
    auto jobs = c.Jobs();
    api::StopAllJobRequest req;
    api::StopJobResponse resp = CallOrRPCExit(&*jobs, &api::JobService::Stub::StopAllJobs, req, "RPC error on stopping jobs");
    if (!resp.success_jobs().empty()) {
      qvss::Glogger().Infof("stop the following jobs successfully: %s ", JoinNames(resp.success_jobs()));
    }
    if (!resp.failed_jobs().empty()) {
      qvss::Glogger().Infof("stop the following jobs failed: %s ", JoinNames(resp.failed_jobs()));
    }
    printResp(&resp);
    Exit(resp.failed_jobs().empty() ? 0 : 3);
  }
  auto pub = c.Public();
  bool failed = eachNamedJob(args, "stop job: %s failed", "stop job: %s success", [&](const std::string& name) {
    api::StopJobRequest req;
    *req.mutable_job_identifier() = api::JobIdentifierByName(name);
    return std::pair(&api::Public::Stub::StopJob, req);
  }, &*pub);
  Exit(failed ? 3 : 0);
}

// Collects the outcome of every name in one response and prints a single table at the end, so a
// name that fails does not keep the later ones from being tried. The exit code for failures is 1,
// unlike the 3 of start and stop.
void runRemove(const std::vector<std::string>& args) {
  initDefaultQvsscliLogger();
  Connection c = grpcDial();
  if (S().removeAll) {
    auto jobs = c.Jobs();
    if (S().removeForce) {
      // The stop has to come first, because the server refuses to remove a job that is running.
      api::StopAllJobRequest req;
      api::StopJobResponse resp = CallOrExit(&*jobs, &api::JobService::Stub::StopAllJobs, req, "RPC error on stoping all the jobs.");
      qvss::Glogger().Info("Stop all jobs successfully");
    }
    api::RemoveAllJobRequest req;
    api::RemoveJobResponse resp = CallOrRPCExit(&*jobs, &api::JobService::Stub::RemoveAllJobs, req, "RPC error on removing all jobs");
    if (resp.failed_jobs().empty()) qvss::Glogger().Info("Remove all the jobs successfully");
    printResp(&resp);
    Exit(resp.failed_jobs().empty() ? 0 : 1);
  }
  auto pub = c.Public();
  api::RemoveJobResponse all;
  for (const auto& name : args) {
    qv::Status err;
    api::RemoveJobResponse resp;
    if (S().removeForce) {
      api::StopJobRequest req;
      *req.mutable_job_identifier() = api::JobIdentifierByName(name);
      // A stop call that fails ends the process here, before the table of the names handled so far
      // is printed.
      api::StopJobResponse r = CallOrExit(&*pub, &api::Public::Stub::StopJob, req, "StopJob failed");
      qvss::Glogger().Infof("Stop job %s successfully", name);
    }
    api::RemoveJobRequest req;
    *req.mutable_job_identifier() = api::JobIdentifierByName(name);
    // The plain call returns its status, so a failure can be entered in the table and the loop can
    // continue.
    grpc::Status st = Call(&*pub, &api::Public::Stub::RemoveJob, req, &resp);
    if (st.ok()) {
      qvss::Glogger().Infof("Remove job %s successfully", name);
    } else {
      err = RPCError(st);
    }
    if (!err.ok()) {
      std::string why = err.message();
      // A running job is removed by stopping it first, which -f does.
      if (why.find(manager::ErrJobIsRunning.message()) != std::string::npos)
        why += qv::Sprintf(": stop it first, or remove it with -f (qvsscli remove -f %s)", name);
      qvss::Glogger().Infof("Error removing %s: %v", name, why);
      // A failed call brings no job entry, so one is made from the name and the error text; it
      // then appears in the table and counts for the exit code.
      auto* f = all.add_failed_jobs();
      f->set_job_name(name);
      f->set_failed_reason(why);
    } else if (resp.success_jobs_size() == 1) {
      *all.add_success_jobs() = resp.success_jobs(0);
    } else if (resp.failed_jobs_size() == 1) {
      *all.add_failed_jobs() = resp.failed_jobs(0);
    } else {
      qvss::Glogger().Infof("Error removing %s: %v", name, "");
    }
  }
  printResp(&all);
  Exit(all.failed_jobs().empty() ? 0 : 1);
}

// Shared by runWait and getProgress. It returns a failed call as a status, so that each of them
// can put its own text in front. Despite the parameter's name, the job is looked up by name.
qv::Result<api::WaitJobResponse> waitJob(const std::string& id, api::JobService::Stub* jobs) {
  api::WaitJobRequest req;
  *req.mutable_job_identifier() = api::JobIdentifierByName(id);
  api::WaitJobResponse resp;
  grpc::Status st = Call(&*jobs, &api::JobService::Stub::WaitJob, req, &resp);
  if (!st.ok()) return RPCError(st);
  return resp;
}

void runWait(const std::vector<std::string>& args) {
  initDefaultQvsscliLogger();
  Connection c = grpcDial();
  auto jobs = c.Jobs();
  auto resp = waitJob(args[0], jobs.get());
  if (!resp.ok()) checkErrAndLogExit(resp.status(), "wait job failed");
  // A reply without a status is taken as a job that stopped.
  const api::JobStatus& st = resp->status();
  qvss::Glogger().Debugf("Wait a job: %v, status %v", args[0], api::JobStatusCodeText(st.code()));
  // Only the error state makes the command fail; every other state that the reply can carry ends
  // with 0.
  if (st.code() == api::JOB_ERROR) {
    checkErrAndLogExit(qv::NewError(qv::Sprintf("wait job errMsg: %s", st.msg())), "handleWaitJobResponse");
  }
  Exit(0);
}

}  // namespace cmd
