// list, list instance, status, progress and monitor: they report and change
// nothing.
#include <algorithm>

#include "qvss/cmd/qvsscli/client.h"
#include "qvss/log.h"
#include "qvss/server/api/job_identifier.h"
#include "qvss/server/api/status_code.h"

namespace cmd {

// Gathers all rows before printing, since the column widths depend on every row. Without the flag
// for all jobs, only running ones are listed.
void runListJob() {
  initDefaultQvsscliLogger();
  Connection c = grpcDial();
  auto jobs = c.Jobs();
  api::ListJobRequest req;
  api::ListJobResponse resp = CallOrExit(&*jobs, &api::JobService::Stub::ListJobs, req, "list job failed");
  std::vector<std::vector<std::string>> rows;
  // Mutable access is needed because a text fetched separately is stored back into the entry
  // before its fields are read.
  for (auto& job : *resp.mutable_job_infos()) {
    if (!S().listAll && job.status().code() != api::JOB_RUNNING) continue;
    if (job.yaml_content().empty()) {
      // A listing of many jobs leaves out the texts that would not fit in
      // one reply; the job alone carries its text.
      api::ListJobRequest one;
      *one.add_job_identifiers() = api::JobIdentifierByID(job.id());
      api::ListJobResponse r;
      // A failure of this extra call is not an error: the text stays empty, and ListJobFields then
      // lists the job without its places. The check for exactly one entry guards the access to
      // index 0.
      if (Call(&*jobs, &api::JobService::Stub::ListJobs, one, &r).ok() && r.job_infos_size() == 1) {
        job.set_yaml_content(r.job_infos(0).yaml_content());
      }
    }
    auto row = ListJobFields(job);
    if (!row.ok()) {
      // The rows gathered so far are printed before the process ends, so that one unreadable job
      // does not hide those before it.
      Printf("%s", ListJobTable(rows));
      checkErrAndLogExit(row.status(), qv::Sprintf("parse job: %v yaml failed", job.name()));
    }
    rows.push_back(std::move(*row));
  }
  Printf("%s", ListJobTable(rows));
  Exit(0);
}

void runListInstance() {
  initDefaultQvsscliLogger();
  Connection c = grpcDial();
  auto cm = c.ClusterManagement();
  api::ListInstanceRequest req;
  api::ListInstanceResponse resp = CallOrExit(&*cm, &api::ClusterManagement::Stub::ListInstances, req, "list instance failed");
  Printf("%s\n", ListInstanceHeader());
  // Pointers are sorted to avoid copying the messages. They point into resp, which must therefore
  // outlive the loop that prints them.
  std::vector<const api::Instance*> ins;
  for (const auto& i : resp.instances()) ins.push_back(&i);
  std::stable_sort(ins.begin(), ins.end(), [](const api::Instance* a, const api::Instance* b) { return a->id() < b->id(); });
  for (const auto* i : ins) Printf("%s", ListInstanceRow(*i));
  Exit(0);
}

void runStatus(const std::vector<std::string>& args) {
  initDefaultQvsscliLogger();
  Connection c = grpcDial();
  auto jobs = c.Jobs();
  api::GetJobStatusRequest req;
  *req.mutable_job_identifier() = api::JobIdentifierByName(args[0]);
  api::GetJobStatusResponse resp = CallOrExit(&*jobs, &api::JobService::Stub::GetJobStatus, req, "get job status failed");
  // A null pointer tells StatusLine that the reply had no status, which it shows as an empty one.
  qvss::Glogger().Info(StatusLine(args[0], resp.has_status() ? &resp.status() : nullptr));
  Exit(0);
}

// Prints the rows as the server streams them, then asks for the job's final state and prints a
// closing line. A job that ended in an error is still a successful result here; only a failed
// stream or wait gives an error status.
qv::Result<api::JobStatus> getProgress(const std::string& id, api::JobService::Stub* jobs, bool by_partition) {
  api::GetCurrentProgressRequest req;
  *req.mutable_job_identifier() = api::JobIdentifierByName(id);
  auto ctx = NewCallContext();
  auto stream = jobs->GetCurrentProgress(ctx.get(), req);
  // The header follows the opening of the stream; a server that cannot be
  // reached shows only when the first read fails.
  bool header = false;
  // Called from three places, it prints the header just once, and the flush makes it visible even
  // when the output is a pipe.
  auto print_header = [&] {
    if (header) return;
    Printf("%s\n", ProgressHeader(by_partition));
    fflush(stdout);
    header = true;
  };
  // A server that follows the job says so before its first record, which
  // may be a whole batch away: the header goes out then.
  stream->WaitForInitialMetadata();
  // A string_ref does not copy, so it relies on the key constant for its characters.
  const grpc::string_ref opened(api::kProgressOpenedKey.data(), api::kProgressOpenedKey.size());
  if (ctx->GetServerInitialMetadata().count(opened) > 0) print_header();
  api::GetCurrentProgressResponse reply;
  bool any = false;
  while (stream->Read(&reply)) {
    any = true;
    print_header();
    for (const auto& row : ProgressRows(reply, by_partition)) printAndLog(row);
    fflush(stdout);
  }
  grpc::Status st = stream->Finish();
  // The test for an unopened stream matters only when nothing was read; in that case the header is
  // left out and the message says that getting the progress failed.
  if (!any && StreamNotOpened(st)) return qv::NewError(qv::Sprintf("get progress failed, reason: %v", RPCError(st).message()));
  // Covers a stream that opened but brought no record, so that its header appears before any error
  // or closing line.
  print_header();
  if (!st.ok()) return qv::NewError(qv::Sprintf("progress recv failed, reason: %v", RPCError(st).message()));
  auto wait = waitJob(id, jobs);
  if (!wait.ok()) return qv::NewError(qv::Sprintf("wait job failed, reason: %v\n", wait.status().message()));
  const api::JobStatus& status = wait->status();
  const google::protobuf::Timestamp* t = status.has_time() ? &status.time() : nullptr;
  if (status.code() == api::JOB_STOPPED) {
    printAndLog(qv::Sprintf("Job %v stopped normally at %v ", id, LongTime(t)));
  } else if (status.code() == api::JOB_SUCCESS) {
    // "job finished successfully, N rows rejected" when the run rejected rows.
    const std::string done = "job finished successfully";
    // rfind with position 0 tests for a prefix. "job finished successfully, 3 rows rejected"
    // leaves ", 3 rows rejected", which is put after the time; any other message adds nothing.
    const std::string more = status.msg().rfind(done, 0) == 0 ? status.msg().substr(done.size()) : "";
    printAndLog(qv::Sprintf("Job %v finished successfully at %v%s", id, LongTime(t), more));
  } else {
    printAndLog(qv::Sprintf("Job %v stopped with error at %v, reason: %v", id, LongTime(t), status.msg()));
  }
  return status;
}

void runProgress(const std::vector<std::string>& args) {
  initDefaultQvsscliLogger();
  Connection c = grpcDial();
  auto jobs = c.Jobs();
  auto status = getProgress(args[0], jobs.get(), S().enablePartition);
  // Ends with an error only when the progress could not be followed; the job's own outcome does
  // not change the exit code.
  if (!status.ok()) checkErrAndLogExit(status.status(), "failed to get progress information");
  Exit(0);
}

// Logs events until the stream ends and has no successful exit: even an orderly end by the server
// is reported as the error "EOF".
void runMonitor() {
  initDefaultQvsscliLogger();
  Connection c = grpcDial();
  auto pub = c.Public();
  api::MonitorJobRequest req;
  auto ctx = NewCallContext();
  auto stream = pub->MonitorJob(ctx.get(), req);
  api::MonitorJobResponse reply;
  bool any = false;
  while (stream->Read(&reply)) {
    any = true;
    qvss::Glogger().Infof("get %v events", reply.job_infos_size());
    // Copies the entry, so that its text can be replaced by the masked one before the whole
    // message is written to the log.
    for (auto info : reply.job_infos()) {
      info.set_yaml_content(MaskJobSecrets(info.yaml_content()));
      qvss::Glogger().Info(info.ShortDebugString());
    }
  }
  grpc::Status st = stream->Finish();
  if (!any && StreamNotOpened(st)) checkErrAndLogExit(RPCError(st), "Monitor failed");
  qv::Status err = st.ok() ? qv::NewError("EOF") : RPCError(st);
  checkErrAndLogExit(err, "Monitor got err");
  Exit(1);
}

}  // namespace cmd
