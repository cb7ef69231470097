#include "qvss/cmd/qvkafka/loader.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "qvss/cmd/qvsscli/client.h"
#include "qvss/common/jobconfig/parse/property.h"
#include "qvss/log.h"
#include "qvss/server/api/job_identifier.h"
#include "qvss/server/controller/controller.h"
#include "qvss/server/controller/convert.h"
#include "qvss/server/controller/endpoints.h"
#include "qvss/services/job_collect.h"
#include "qvss/services/job_file_store.h"
#include "qvss/services/shadow.h"
#include "qvss/services/log.h"
#include "qvss/signal_hub.h"

namespace cmd {

namespace {

// Whether the configuration file itself names the qvfdist bind address
// (standardising fills in "0.0.0.0" for one it leaves out).
bool namesBindAddress(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  common::Config raw;
  raw.Qvfdist.BindAddress.clear();
  return common::ParseConfigJson(text.str(), &raw).ok() && !raw.Qvfdist.BindAddress.empty();
}

}  // namespace

common::Config parseServerConfig() {
  common::Config conf;
  bool bindNamed = false;
  if (!L().config.empty()) {
    auto c = common::GetConfig(L().config);
    if (!c.ok()) checkErrAndLogExit(c.status(), "Parse qvss config failed");
    conf = *c;
    bindNamed = namesBindAddress(L().config);
  } else {
    conf = common::NewDefaultConfig();
    checkErrAndLogExit(conf.Standardize(), "qvkafka initialize config failed");
  }
  if (L().qvfdistPort != 0) conf.Qvfdist.Port = L().qvfdistPort;
  if (!L().qvfdistHost.empty()) {
    conf.Qvfdist.Host = L().qvfdistHost;
    // The qvfdist server serves the load to whoever connects and asks no
    // credentials: it listens on the host the segments are told to use,
    // and on every interface only when the configuration asks for that.
    if (!bindNamed) conf.Qvfdist.BindAddress = L().qvfdistHost;
  }
  return conf;
}

namespace {

void initQvkafkaLogger(const std::string& backend, const std::string& console) {
  services::LoggerOption opt;
  opt.ProgramName = "qvkafka";
  opt.Dir = getRootCmdFlags().logDir;
  opt.BackendLevel = backend.empty() ? "debug" : backend;
  opt.FrontendLevel = console.empty() ? "info" : console;
  opt.EnableFrontendCSVLog = getRootCmdFlags().csvLog;
  opt.EnableFrontendLogColor = getRootCmdFlags().color;
  opt.IncludeFields = true;
  opt.Header = services::LogHeaderWithJobId;
  auto logger = services::NewLogger(opt);
  if (!logger.ok()) checkErrAndLogExit(logger.status(), "initQvkafkaLogger failed");
  qvss::InitGlobalLogger(*logger);
}

// SIGINT ends the loader at once with status 0, without stopping the job.
// SIGTERM does the same with its own line: nothing else on the loader's path
// would end the process on a termination request.
void handleSignal() {
  static qvss::SignalQueue queue;
  static qvss::SignalSubscription intr = qvss::SubscribeSignal(SIGINT, [](int s) { queue.Offer(s); });
  static qvss::SignalSubscription term = qvss::SubscribeSignal(SIGTERM, [](int s) { queue.Offer(s); });
  std::thread([] {
    int s = queue.Take();
    qvss::Glogger().Info(s == SIGINT ? "qvkafka stopped by user" : "qvkafka stopped by termination request");
    Exit(0);
  }).detach();
}

// Steps after the configuration: the debug endpoint, the controller and its
// qvfdist server, submit, start, then the progress feed until it closes.
void runLoaderJob(const common::Config& conf, const std::string& yaml) {
  qv::ContextWithCancel cc = qv::WithCancel(qv::Context::Background());
  const qv::Context& ctx = cc.ctx;
  std::string debug;
  if (!L().debugPort.empty()) {
    debug = "127.0.0.1:" + L().debugPort;
  } else if (conf.GetDebugPort() > 0) {
    debug = qv::Sprintf("%s:%d", "127.0.0.1", conf.GetDebugPort());
  }
  if (!debug.empty()) controller::StartDebugServer(debug);

  controller::Options o;
  o.Conf = std::make_shared<const common::Config>(conf);
  o.Intelligencer = std::make_shared<services::Intelligencer>();
  o.Collector = std::make_shared<services::PseudoJobCollector>();
  o.JobStore = std::make_shared<services::PseudoJobStore>();
  auto ctl = controller::ServerController::New(std::move(o));
  if (!ctl.ok()) checkErrAndLogExit(ctl.status(), "fail to new controller");
  auto js = (*ctl)->GetQvkafkaServerWithQvfdistRunning();
  if (!js.ok()) checkErrAndLogExit(js.status(), "job server start failed");

  api::SubmitJobRequest sreq;
  sreq.set_yaml_content(yaml);
  sreq.set_job_name(S().jobName);
  auto submitted = (*js)->SubmitJob(ctx, sreq);
  if (!submitted.ok()) checkErrAndLogExit(submitted.status(), "qvkafka load submit job failed");
  const std::string name = submitted->job_name();

  api::StartJobRequest start;
  checkErrAndLogExit(newStartJobRequestByName(name, &start), "qvkafka load new start job request failed");
  api::StartJobResponse started = (*js)->StartJob(ctx, start);
  if (!started.failed_jobs().empty()) {
    logAndExit("qvkafka load start job failed: %s\n", started.failed_jobs(0).failed_reason());
  }
  qvss::Glogger().Info("qvkafka job has started");

  api::GetCurrentProgressRequest preq;
  *preq.mutable_job_identifier() = api::JobIdentifierByName(name);
  auto feed = (*js)->GetProgressStream(ctx, preq);
  if (!feed.ok()) checkErrAndLogExit(feed.status(), "qvkafka load show job progress fail");
  Printf("%s\n", ProgressHeader(S().enablePartition));
  fflush(stdout);
  for (;;) {
    std::optional<qvss::kafkaload::BatchProgressPtr> rec;
    if ((*feed)->Recv(ctx, rec) != qvss::flow::ChanResult::kOk || !rec) break;
    auto reply = controller::KafkaLoadBatchProgress2APIJobProgress(**rec);
    if (!reply.ok()) checkErrAndLogExit(reply.status(), "convert progress fail");
    for (const auto& row : ProgressRows(*reply, S().enablePartition)) printAndLog(row);
    fflush(stdout);
  }

  // The feed closes when the job's run ends, which can be a moment before
  // the manager records the final status: read it through a wait, so that
  // a job that failed is never reported as still running (status 0).
  api::WaitJobRequest wreq;
  *wreq.mutable_job_identifier() = api::JobIdentifierByName(name);
  auto status = (*js)->WaitJob(ctx, wreq);
  if (!status.ok()) checkErrAndLogExit(status.status(), "get job status failed");
  qvss::Glogger().Info(StatusLine(name, status->has_status() ? &status->status() : nullptr));
  // A reply without a status ends like a job that stopped.
  if (status->has_status() && status->status().code() == api::JOB_ERROR) Exit(3);
  cc.Cancel();
  Exit(0);
}

}  // namespace

void runQvkafkaLoad(const std::string& file) {
  auto yaml = qvss::parse::ProcessPropertyAndGetContent(file, &S().properties);
  if (!yaml.ok()) checkErrAndLogExit(yaml.status(), "fail to parseJobConfig");
  common::Config conf = parseServerConfig();
  conf.SetLoggingDir(getRootCmdFlags().logDir);
  initQvkafkaLogger(conf.GetBackendLogLevel(), conf.GetFrontendLogLevel());
  handleSignal();
  runLoaderJob(conf, *yaml);
}

}  // namespace cmd
