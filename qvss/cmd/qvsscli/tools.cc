// dryrun, convert, shadow and load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "qvss/cmd/qvsscli/client.h"
#include "qvss/common/jobconfig/parse/property.h"
#include "qvss/log.h"
#include "qvss/server/api/job_identifier.h"
#include "qvss/server/controller/controller.h"
#include "qvss/services/job_collect.h"
#include "qvss/services/job_file_store.h"
#include "qvss/services/shadow.h"

namespace cmd {

// Two of these subcommands dial the server over gRPC and send job requests, while the other two
// build a controller inside the client process and call it directly, so they need no running
// server. Flag values and options travel through the shared S() settings, which are filled before
// any of these functions runs; file operands arrive in args, and the caller guarantees at least
// one. Each run function finishes through Exit, whose status tells a script whether the work
// succeeded. Where standard output is the product, consoleToStderr is set before the logger
// starts.
void runDryRun(const std::vector<std::string>& args) {
  initDefaultQvsscliLogger();
  std::string name = determineJobName(args[0], S().dryRunJobName);
  auto req = qvss::parse::OmniParseToDryRunRequest(args[0], &S().dryRunProperties);
  if (!req.ok()) checkErrAndLogExit(req.status(), "cli newDryRunReq failed");
  req->set_job_name(name);
  req->set_include_error_process(S().includeErrorProcess);
  Connection c = grpcDial();
  auto jobs = c.Jobs();
  auto ctx = NewCallContext();
  auto stream = jobs->Dryrun(ctx.get(), *req);
  // The two flags separate three endings: a reply that could not be parsed, a stream that broke
  // after output, and a stream that never opened. Only the last takes the early exit below.
  bool failed = false, any = false;
  api::DryrunResponse reply;
  while (stream->Read(&reply)) {
    any = true;
    auto obj = ParseDryRunObject(reply.description());
    if (!obj.ok()) {
      qvss::Glogger().Errorf("parse RPC response failed: %v", obj.status().message());
      failed = true;
      // The stream is abandoned with replies possibly still unread, so the call is cancelled
      // first; Finish could otherwise wait on a server that is still sending.
      ctx->TryCancel();
      break;
    }
    Printf("%s\n", obj->ToString());
    // Replies can be far apart, and piped output is block buffered, so each object is flushed as
    // it arrives.
    fflush(stdout);
  }
  grpc::Status st = stream->Finish();
  // After a local cancel Finish reports a cancelled call, so the failed test keeps that from being
  // logged as a second error.
  if (!failed && !st.ok()) {
    if (!any && StreamNotOpened(st)) checkErrAndLogExit(RPCError(st), "get stream from server failed");
    qvss::Glogger().Errorf("got error from Dryrun RPC: %v", RPCError(st).message());
    failed = true;
  }
  Exit(failed ? 1 : 0);
}

namespace {

// A controller that is never prepared: no listener, no stored jobs.
std::unique_ptr<controller::ServerController> newController(std::shared_ptr<const common::Config> conf,
                                                            const char* prefix) {
  controller::Options o;
  // A null configuration is accepted: runConvert passes nullptr, while runShadow passes the one it
  // loaded.
  o.Conf = std::move(conf);
  o.Intelligencer = std::make_shared<services::Intelligencer>();
  o.Collector = std::make_shared<services::PseudoJobCollector>();
  o.JobStore = std::make_shared<services::PseudoJobStore>();
  auto c = controller::ServerController::New(std::move(o));
  if (!c.ok()) checkErrAndLogExit(c.status(), prefix);
  return std::move(*c);
}

}  // namespace

void runConvert(const std::vector<std::string>& args) {
  // Standard output carries the converted text alone.
  S().consoleToStderr = true;
  // The level is error and the console already points to standard error, so redirecting standard
  // output to a file captures only YAML.
  initQvsscliLogger("", "error");
  auto c = newController(nullptr, "init controller failed");
  auto text = c->ConvertYamlToV3(qv::Context::Background(), args[0], S().editInPlace);
  if (!text.ok()) {
    qvss::Glogger().Errorf("convert pattern failed: %v\n", text.status().message());
    Exit(1);
  }
  if (S().editInPlace) {
    qvss::Glogger().Info("convert file in place successfully");
  } else {
    Printf("%s\n", *text);
  }
  Exit(0);
}

namespace {

// One line from standard input without its line end, asked for on
// standard error: standard output carries the shadowed text alone.
std::string getPassword() {
  // Stays false unless a whole line was read, so input that ends early, such as abc with no line
  // end, is refused instead of being used as a shortened password.
  bool complete = false;
  std::string line = ReadSecretLine("please input your password\n", &complete);
  if (!complete) {
    std::fill(line.begin(), line.end(), '\0');
    logAndExit("fail to input password, err: %v\n", "unexpected end of input before a line end");
  }
  return line;
}

}  // namespace

void runShadow() {
  // Standard output carries the one result line; messages and the
  // configuration's warnings go to standard error.
  S().consoleToStderr = true;
  // The configuration is loaded before the prompt, so a bad file ends the run before a password is
  // typed.
  auto conf = common::GetConfig(S().cliConfig);
  if (!conf.ok()) checkErrAndLogExit(conf.status(), "cli config file is invalid");
  initDefaultQvsscliLogger();
  std::string password = getPassword();
  auto c = newController(std::make_shared<const common::Config>(*conf), "fail to new controller");
  auto shadowed = c->Shadow(qv::Context::Background(), password);
  // The password is overwritten before the status is checked, so the success and the failure path
  // both drop it.
  std::fill(password.begin(), password.end(), '\0');
  if (!shadowed.ok()) checkErrAndLogExit(shadowed.status(), "fail to Shadow");
  // The marker is joined to the front of the text and the pair is put in double quotes: marker M
  // and text T print as "MT".
  Printf("\"%s%s\"\n", services::kShadowMarker, *shadowed);
  Exit(0);
}

void runLoad(const std::vector<std::string>& args) {
  initDefaultQvsscliLogger();
  Connection c = grpcDial();
  auto pub = c.Public();
  auto jobs = c.Jobs();
  int failures = 0;
  // The loop overwrites S().jobName for each file, so the name given by flag is saved first and
  // offered to the first file only.
  std::string given = S().jobName;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& file = args[i];
    S().jobName = determineJobName(file, i == 0 ? given : std::string());
    auto resp = submitJob(file, pub.get());
    if (!resp.ok()) {
      qvss::Glogger().Errorf("SubmitJob named %s with config %s failed, err: %v\n", S().jobName, file,
                             resp.status().message());
      ++failures;
      continue;
    }
    // The name in the server's reply replaces the local one, and the start request, the messages
    // and the progress query below all use it.
    S().jobName = resp->job_name();
    std::string id = resp->job_id();
    api::StartJobRequest req;
    qv::Status opt = newStartJobRequestByName(S().jobName, &req);
    if (!opt.ok()) {
      qvss::Glogger().Errorf("newStartJobRequestByName failed, err: %v\n", opt.message());
      ++failures;
      continue;
    }
    api::StartJobResponse start;
    grpc::Status st = Call(&*pub, &api::Public::Stub::StartJob, req, &start);
    if (!st.ok()) {
      qvss::Glogger().Errorf("start job %s failed, err: %v\n", S().jobName, RPCError(st).message());
      ++failures;
      continue;
    }
    // The RPC can succeed while jobs still fail to start; those are listed in the reply, and the
    // file counts as one failure however many are listed.
    for (const auto& f : start.failed_jobs()) {
      qvss::Glogger().Errorf("start job %s failed, reason: %s", f.job_name(), f.failed_reason());
    }
    if (!start.failed_jobs().empty()) {
      ++failures;
      continue;
    }
    if (!S().showProgress) {
      if (S().enablePartition) qvss::Glogger().Warn("flag --partition should with --show for load command");
      qvss::Glogger().Infof("job %s is started", S().jobName);
    } else if (args.size() == 1) {
      qvss::Glogger().Infof("JobID: %v", id);
      auto status = getProgress(S().jobName, jobs.get(), S().enablePartition);
      if (!status.ok()) {
        qvss::Glogger().Errorf("get progress info, err: %v", status.status().message());
        Exit(1);
      }
      // Status 3 sets a job that ended in error apart from status 1, which covers failed requests.
      if (status->code() == api::JOB_ERROR) Exit(3);
    } else {
      qvss::Glogger().Warn("do not prints progress information when submitting multiple jobs");
    }
  }
  // A failed file does not stop the later ones: with three files where the second is refused, the
  // first and third are still started and the exit status is 1.
  Exit(failures > 0 ? 1 : 0);
}

}  // namespace cmd
