// qvss_jobrun [--dryrun] [--quit-at-eof] <job file>: runs one file load,
// file unload or S3 load job in this process, with the qvfdist server in process on a
// free loopback port, as the job manager would (Prepare, then Do). SIGTERM
// or SIGINT stops the run. Prints the final status line; exit status 0 on
// success, 1 on an error, 2 when stopped. With --dryrun: prints the dry-run
// report and exits 0.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "qvss/common/jobconfig/parse/v3.h"
#include "qvss/server/loader/fileload/file_job.h"
#include "qvss/server/loader/fileunload/file_unload.h"
#include "qvss/server/loader/s3load/s3_job.h"
#include "qvss/utils/qvfdist/server.h"

int main(int argc, char** argv) {
  bool dry = false, quit = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dryrun")
      dry = true;
    else if (a == "--quit-at-eof")
      quit = true;
    else
      path = a;
  }
  if (path.empty()) {
    std::cerr << "usage: qvss_jobrun [--dryrun] [--quit-at-eof] <job file>\n";
    return 1;
  }
  // Blocked before any task starts, so that only the signal task takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  // An S3 job has no kind of the generic job configuration.
  auto s3 = qvss::parse::OmniParseToS3(text.str());
  auto jc = s3 ? qv::Result<std::shared_ptr<qvss::jobconfig::JobConfig>>(std::make_shared<qvss::jobconfig::JobConfig>())
               : qvss::parse::OmniParseToJobConfig(text.str());
  if (!jc.ok()) {
    std::cerr << jc.status().message() << "\n";
    return 1;
  }
  auto server = std::make_shared<qvss::qvfdist::ServerImpl>("127.0.0.1:0");
  qv::Status st = server->Start(std::nullopt);
  if (!st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  auto cfg = std::make_shared<::common::Config>();
  cfg->Qvfdist.Host = "127.0.0.1";
  cfg->Qvfdist.Port = server->Port();

  std::shared_ptr<qvss::Job> job;
  std::shared_ptr<qvss::fileload::FileJob> fileJob;
  if (s3) {
    auto j = qvss::s3load::NewJob({*s3, cfg, server, "", "", text.str()});
    if (!j.ok()) {
      std::cerr << j.status().message() << "\n";
      return 1;
    }
    job = *j;
  } else if ((*jc)->ForeignSourceFile) {
    auto j = qvss::fileload::NewJob({(*jc)->ForeignSourceFile, cfg, server, "", "", text.str()});
    if (!j.ok()) {
      std::cerr << j.status().message() << "\n";
      return 1;
    }
    fileJob = *j;
    job = fileJob;
  } else if ((*jc)->ForeignTargetFile) {
    job = *qvss::fileunload::NewJob({(*jc)->ForeignTargetFile, "", "", text.str()}, cfg, server);
  } else {
    std::cerr << "not a file load, file unload or S3 load job\n";
    return 1;
  }

  auto run = qv::WithCancel(qv::Context::Background());
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    run.Cancel();
  });
  signals.detach();

  if (dry) {
    if (!fileJob) {
      std::cerr << "this job has no dry run\n";
      return 1;
    }
    auto d = fileJob->DryRunDescription(run.ctx);
    if (!d.ok()) {
      std::cerr << d.status().message() << "\n";
      return 1;
    }
    std::cout << *d;
    (void)server->Stop();
    return 0;
  }
  qvss::JobInitOptions opts;
  opts.QuitAtEOF = quit;
  opts.RunCtx = run.ctx;
  st = job->Prepare(run.ctx, &opts);
  if (st.ok()) st = job->Do(run.ctx);
  (void)server->Stop();
  const qvss::JobExecSummary sum = job->GetJobExecSummary();
  const char* status = st.ok() ? "JobStatusSuccess" : st.Is(qvss::ErrStoppedByUser) ? "JobStatusStopped" : "JobStatusError";
  std::cout << "status: " << status << ", affected: " << sum.TotalAffectedRows << ", rejected: "
            << sum.TotalRejectedRows << ", message: " << (st.ok() ? "job finished successfully" : st.message())
            << std::endl;
  return st.ok() ? 0 : st.Is(qvss::ErrStoppedByUser) ? 2 : 1;
}
