// qvss_jobrun [--dryrun] [--quit-at-eof] [--offset earliest|latest|<ms>]
//             [--kill-before-commit N | --kill-after-commit N | --fail-commit N | --lose-commit-answer N]
//             [--runs R] <job file>
// runs one file load, file unload, S3 load or RabbitMQ queue or stream job
// in this process, with the qvfdist server in process on a free loopback
// port, as the job manager would (Prepare, then Do). SIGTERM or SIGINT stops
// the run. Prints the final status line; exit status 0 on success, 1 on an
// error, 2 when stopped. With --dryrun: prints the dry-run report and exits
// 0. --offset is the client's force-reset option. For the tests of what a
// crash leaves behind, the job's database connection can end the process
// with SIGKILL right before or right after its N-th commit, fail that
// commit (rolled back instead), or commit it and answer with a failure (as
// when the answer is lost). --runs runs the same job R times (Prepare, then
// Do), a status line each; the exit status is the last run's.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

#include "qvss/common/jobconfig/parse/v3.h"
#include "qvss/server/loader/fileload/file_job.h"
#include "qvss/server/loader/fileunload/file_unload.h"
#include "qvss/server/loader/rabbitmq/queue.h"
#include "qvss/server/loader/rabbitmq/stream_job.h"
#include "qvss/utils/db/forwarding_connection.h"
#include "qvss/server/loader/s3load/s3_job.h"
#include "qvss/utils/qvfdist/server.h"

namespace {

enum class CommitFault { kNone, kKillBefore, kKillAfter, kFail, kLoseAnswer };

// Counts the job's commits, over all its connections (one per run), and
// acts at the chosen one.
class FaultyConnection : public qvss::db::ForwardingConnection {
 public:
  FaultyConnection(std::shared_ptr<qvss::db::QVDBConnection> inner, CommitFault fault, int at,
                   std::shared_ptr<int> n)
      : ForwardingConnection(std::move(inner)), fault_(fault), at_(at), n_(std::move(n)) {}
  qv::Status Commit() override {
    if (++*n_ != at_) return inner_->Commit();
    switch (fault_) {
      case CommitFault::kKillBefore: raise(SIGKILL); break;
      case CommitFault::kKillAfter: {
        qv::Status st = inner_->Commit();
        if (st.ok()) raise(SIGKILL);
        return st;
      }
      case CommitFault::kFail:
        (void)inner_->Rollback();
        return qv::NewError("commit failed: injected fault");
      case CommitFault::kLoseAnswer:
        QV_RETURN_IF_ERROR(inner_->Commit());
        return qv::NewError("commit failed: its answer was lost (injected fault)");
      case CommitFault::kNone: break;
    }
    return inner_->Commit();
  }

 private:
  CommitFault fault_;
  int at_;
  std::shared_ptr<int> n_;
};

class FaultyFactory : public qvss::common::ConnectionFactory {
 public:
  FaultyFactory(CommitFault f, int at) : fault_(f), at_(at) {}
  qv::Result<std::shared_ptr<qvss::db::QVDBConnection>> NewConnection(const qv::Context& ctx,
                                                                      qvss::db::DataSourceName& dsn) override {
    QV_ASSIGN_OR_RETURN(auto c, inner_.NewConnection(ctx, dsn));
    return std::shared_ptr<qvss::db::QVDBConnection>(std::make_shared<FaultyConnection>(c, fault_, at_, n_));
  }

 private:
  qvss::common::DefaultConnectionFactory inner_;
  CommitFault fault_;
  int at_;
  std::shared_ptr<int> n_ = std::make_shared<int>(0);
};

}  // namespace

int main(int argc, char** argv) {
  bool dry = false, quit = false;
  std::string path, offset;
  CommitFault fault = CommitFault::kNone;
  int faultAt = 0, runs = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dryrun") {
      dry = true;
    } else if (a == "--quit-at-eof") {
      quit = true;
    } else if (a == "--offset" && i + 1 < argc) {
      offset = argv[++i];
    } else if ((a == "--kill-before-commit" || a == "--kill-after-commit" || a == "--fail-commit" ||
                a == "--lose-commit-answer") &&
               i + 1 < argc) {
      fault = a == "--kill-before-commit"  ? CommitFault::kKillBefore
              : a == "--kill-after-commit" ? CommitFault::kKillAfter
              : a == "--fail-commit"       ? CommitFault::kFail
                                           : CommitFault::kLoseAnswer;
      faultAt = std::atoi(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      path = a;
    }
  }
  if (path.empty()) {
    std::cerr << "usage: qvss_jobrun [--dryrun] [--quit-at-eof] [--offset earliest|latest|<ms>] "
                 "[--kill-before-commit N | --kill-after-commit N | --fail-commit N | --lose-commit-answer N] "
                 "[--runs R] <job file>\n";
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
  std::shared_ptr<qvss::s3load::S3Job> s3Job;
  if (s3) {
    auto j = qvss::s3load::NewJob({*s3, cfg, server, "", "", text.str()});
    if (!j.ok()) {
      std::cerr << j.status().message() << "\n";
      return 1;
    }
    s3Job = *j;
    job = s3Job;
  } else if ((*jc)->ForeignSourceFile) {
    auto j = qvss::fileload::NewJob({(*jc)->ForeignSourceFile, cfg, server, "", "", text.str()});
    if (!j.ok()) {
      std::cerr << j.status().message() << "\n";
      return 1;
    }
    fileJob = *j;
    if (fault != CommitFault::kNone) fileJob->SetConnectionFactory(std::make_shared<FaultyFactory>(fault, faultAt));
    job = fileJob;
  } else if (auto rc = (*jc)->ForeignSourceRabbitMQ) {
    std::shared_ptr<qvss::common::ForeignSourceQorvaneTargetJob> j =
        rc->GetQueue().empty() ? qvss::rabbitmq::NewStreamJob(rc, "", "", text.str(), cfg, server)
                               : qvss::rabbitmq::NewQueueJob(rc, "", "", text.str(), cfg, server);
    if (fault != CommitFault::kNone) j->SetConnectionFactory(std::make_shared<FaultyFactory>(fault, faultAt));
    job = j;
  } else if ((*jc)->ForeignTargetFile) {
    job = *qvss::fileunload::NewJob({(*jc)->ForeignTargetFile, "", "", text.str()}, cfg, server);
  } else {
    std::cerr << "not a file load, file unload, S3 load or RabbitMQ job\n";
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
    if (!fileJob && !s3Job) {
      std::cerr << "this job has no dry run\n";
      return 1;
    }
    auto d = fileJob ? fileJob->DryRunDescription(run.ctx) : s3Job->DryRunDescription(run.ctx);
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
  if (offset == "earliest") {
    opts.OffsetType = 1;
  } else if (offset == "latest") {
    opts.OffsetType = 2;
  } else if (!offset.empty()) {
    opts.OffsetType = 3;
    opts.OffsetValue = offset;
  }
  opts.RunCtx = run.ctx;
  for (int r = 0; r < runs; ++r) {
    st = job->Prepare(run.ctx, &opts);
    if (st.ok()) st = job->Do(run.ctx);
    const qvss::JobExecSummary sum = job->GetJobExecSummary();
    const char* status =
        st.ok() ? "JobStatusSuccess" : st.Is(qvss::ErrStoppedByUser) ? "JobStatusStopped" : "JobStatusError";
    std::cout << "status: " << status << ", affected: " << sum.TotalAffectedRows << ", rejected: "
              << sum.TotalRejectedRows << ", message: " << (st.ok() ? "job finished successfully" : st.message())
              << std::endl;
  }
  (void)server->Stop();
  return st.ok() ? 0 : st.Is(qvss::ErrStoppedByUser) ? 2 : 1;
}
