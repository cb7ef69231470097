// kafkaload_run [--config SERVER.json] [--log-dir D] --job FILE [--quit-at-eof]
//   [--offset earliest|latest|<ms>] [--runs N] [--info] [--dryrun]
// Runs one Kafka job in this process, as the job manager would (Prepare,
// then Do, N times on the same job), with a qvfdist server on a free
// loopback port. SIGINT or SIGTERM cancels the run. After each run prints
// "status: <status name>, affected: N, rejected: M"; exits 0 when the last
// run succeeded or was stopped, 3 on an error. --info prints the job's
// description instead of running it; --dryrun prints the dry run's reply and
// then serves the topic to readers of the external table until SIGINT or
// SIGTERM (exit 0 when a signal ended it after the reply, 3 on a failure).
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "qvss/common/config.h"
#include "qvss/common/jobconfig/kafkaconfig/kafka_config.h"
#include "qvss/server/api/proto/public.pb.h"
#include "qvss/server/loader/kafkaload/kafka_job.h"
#include "qvss/utils/qvfdist/server.h"

namespace {
int Fail(const std::string& m) {
  std::cerr << m << "\n";
  return 3;
}
}  // namespace

int main(int argc, char** argv) {
  std::string configPath, logDir, jobPath, offset;
  bool quit = false, info = false, dryrun = false;
  int runs = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--config") configPath = next();
    else if (a == "--log-dir") logDir = next();
    else if (a == "--job") jobPath = next();
    else if (a == "--offset") offset = next();
    else if (a == "--runs") runs = std::max(1, std::atoi(next().c_str()));
    else if (a == "--quit-at-eof") quit = true;
    else if (a == "--info") info = true;
    else if (a == "--dryrun") dryrun = true;
    else return Fail("unknown argument " + a);
  }
  if (jobPath.empty()) return Fail("usage: kafkaload_run [--config F] [--log-dir D] --job FILE [--quit-at-eof] "
                                   "[--offset earliest|latest|MS] [--runs N] [--info] [--dryrun]");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::stringstream text;
  text << std::ifstream(jobPath).rdbuf();
  auto jc = qvss::kafkaconfig::ParseConfig(text.str());
  if (!jc.ok()) return Fail(jc.status().message());

  auto cfg = std::make_shared<::common::Config>();
  if (!configPath.empty()) {
    auto c = ::common::GetConfig(configPath);
    if (!c.ok()) return Fail(c.status().message());
    *cfg = *c;
  }
  if (!logDir.empty()) cfg->SetLoggingDir(logDir);
  auto server = std::make_shared<qvss::qvfdist::ServerImpl>("127.0.0.1:0");
  qv::Status st = server->Start(std::nullopt);
  if (!st.ok()) return Fail(st.message());
  cfg->Qvfdist.Host = "127.0.0.1";
  cfg->Qvfdist.Port = server->Port();

  auto j = qvss::kafkaload::NewJob({*jc, cfg, server, "", "", text.str(), nullptr});
  if (!j.ok()) return Fail(j.status().message());
  auto job = *j;
  if (info) {
    auto pb = job->PBInfo();
    if (!pb.ok()) return Fail(pb.status().message());
    std::cout << (*pb)->DebugString();
    return 0;
  }

  auto run = qv::WithCancel(qv::Context::Background());
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    run.Cancel();
  });
  signals.detach();

  if (dryrun) {
    struct Stream : qvss::DryRunStream {
      explicit Stream(qv::Context c) : ctx(std::move(c)) {}
      qv::Context ctx;
      bool sent = false;
      qv::Context Context() const override { return ctx; }
      qv::Status Send(const std::string& description) override {
        std::cout << description << std::flush;
        sent = true;
        return qv::Status();
      }
    } stream(run.ctx);
    st = job->DryRun(nullptr, stream);
    (void)server->Stop();
    // After the reply only a signal ends the dry run as intended.
    if (!stream.sent || !run.ctx.Done()) return Fail(st.message());
    return 0;
  }

  qvss::JobInitOptions opts;
  opts.QuitAtEOF = quit;
  opts.RunCtx = run.ctx;
  if (offset == "earliest") opts.OffsetType = 1;
  else if (offset == "latest") opts.OffsetType = 2;
  else if (!offset.empty()) {
    opts.OffsetType = 3;
    opts.OffsetValue = offset;
  }
  for (int r = 0; r < runs; ++r) {
    st = job->Prepare(run.ctx, &opts);
    if (st.ok()) st = job->Do(run.ctx);
    const qvss::JobExecSummary sum = job->GetJobExecSummary();
    const char* status = st.ok() ? "Success" : st.Is(qvss::ErrStoppedByUser) ? "Stopped" : "Error";
    std::cout << "status: " << status << ", affected: " << sum.TotalAffectedRows
              << ", rejected: " << sum.TotalRejectedRows << std::endl;
    if (!st.ok()) std::cout << "message: " << st.message() << std::endl;
    if (!st.ok() || run.ctx.Done()) break;
  }
  (void)server->Stop();
  return st.ok() || st.Is(qvss::ErrStoppedByUser) ? 0 : 3;
}
