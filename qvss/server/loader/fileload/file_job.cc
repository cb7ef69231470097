#include "qvss/server/loader/fileload/file_job.h"

#include <atomic>
#include <thread>

#include "qvss/server/api/proto/public.pb.h"
#include "qvss/server/loader/common/job_support.h"
#include "qvss/utils/db/prepare_teardown.h"
#include "qvss/utils/db/pseudo_connection.h"
#include "qvss/utils/util/util.h"
#include "qvss/version/version.h"

namespace qvss::fileload {

const qv::Status ErrEmptyJobConfig = qv::NewError("empty job config");

qv::Result<std::shared_ptr<FileJob>> NewJob(const JobOptions& options) {
  if (!options.Config) return ErrEmptyJobConfig;
  std::shared_ptr<FileJob> j(new FileJob());
  j->info_ = common::NewJobInfo(JobType::FileSource, options.Id, options.Name, options.Yaml, *options.Config,
                                options.Config->GetConfigKey());
  j->config_ = options.Config;
  j->serverConfig_ = options.ServerConfig;
  j->qvfdistServer_ = options.QvfdistServer;
  return j;
}

qv::Status FileJob::Prepare(const qv::Context& ctx, const JobInitOptions* options) {
  std::lock_guard<std::mutex> lk(mu_);
  // Before anything that can fail: see LoadTxnKeeper::Take.
  const qv::Status owned = loadTxn_.Take(options, info_.ID);
  return common::PrepareLoadJob(*this, serverConfig_.get(), info_, "File job failed to prepare", ctx,
                                [this, owned](const qv::Context& c) {
                                  QV_RETURN_IF_ERROR(owned);
                                  qv::Status st = prepare(c, false);
                                  // The run puts its own context on the connection.
                                  if (dbconn_) (void)dbconn_->SetContext(qv::Context::Background());
                                  return st;
                                },
                                [this] { clean(); });
}

qv::Status FileJob::prepare(const qv::Context& ctx, bool dry) {
  const auto& in = config_->Input;
  QV_ASSIGN_OR_RETURN(format_, common::NewInputContainer(in.Content.get(), in.Meta.get()));
  if (!dry) {
    QV_RETURN_IF_ERROR(common::OpenJobConnection(ctx, config_->DBConnection, info_.Name, serverConfig_.get(),
                                                 *connectionFactory_, &dbconn_));
    // The preparation's statements answer to its context: its bound, and a
    // stop that comes while one of them waits on a lock, cancel them.
    (void)dbconn_->SetContext(ctx);
  }
  auto cfg = std::make_shared<ext::ExternalTableEngineConfig>();
  if (dry) {
    // Dry runs of one file may run at once, beside the job itself: each
    // gets an external table and a qvfdist session of its own.
    static std::atomic<uint64_t> dryRuns{0};
    cfg->ExtTableConfig = common::ExtTableConfigFor(
        serverConfig_.get(), kPrefix, config_->GetConfigKey() + "dryrun" + std::to_string(++dryRuns), nullptr,
        qvfdistToken_);
  } else {
    cfg->ExtTableConfig = common::ExtTableConfigFor(serverConfig_.get(), kPrefix, config_->GetConfigKey(), this, qvfdistToken_);
  }
  cfg->Reuse = serverConfig_ && serverConfig_->ReuseTables();
  cfg->QvfdistServer = qvfdistServer_;
  auto eng = std::make_shared<ext::ExternalTableEngine>(dbconn_, cfg);
  eng->SetLogger(std::make_shared<services::JobLogger>(*this));
  QV_RETURN_IF_ERROR(eng->Init(*config_, *format_));
  if (!dry) QV_RETURN_IF_ERROR(eng->Check());
  loadengine_ = eng;

  flow_ = std::make_shared<flow::ChannelFlow>();
  flow_->Open();
  QV_ASSIGN_OR_RETURN(std::string id, loadengine_->GetEngineUniqueID());
  auto session = std::make_shared<qvfdist::ReadSession>(ext::SessionKey(kPrefix, id), qvfdistToken_);
  session->SetLogger(std::make_shared<services::JobLogger>(*this));
  session->SetInput(std::static_pointer_cast<flow::GetFlow>(flow_));
  QV_RETURN_IF_ERROR(qvfdistServer_->SessionAttach(session));
  session_ = session;

  FileReaderOptions ro;
  if (!config_->Source.URL.empty()) {
    const std::string pattern = config_->Source.URL.substr(std::min<size_t>(7, config_->Source.URL.size()));
    QV_ASSIGN_OR_RETURN(ro.filenames, Glob(pattern));
    if (ro.filenames.empty()) return qv::NewError("File not found: " + pattern);
    ro.isFile = true;
  } else {
    ro.filenames = {config_->Source.EXEC.Command};
    ro.workdir = config_->Source.EXEC.Workdir;
    ro.isFile = false;
  }
  if (dry)
    Infof("Job %s created to load %v files", info_.Name, ro.filenames.size());
  else
    Debugf("Job %s created to load %v files", info_.Name, ro.filenames.size());
  ro.id = info_.Name;
  ro.formatter = format_;
  ro.stream = flow_;
  ro.useMeta = in.Meta != nullptr;
  ro.stderrAsFail = !dry && config_->Source.EXEC.StderrAsFail;
  reader_ = std::make_shared<FileReader>(std::move(ro));
  reader_->SetLogger(std::make_shared<services::JobLogger>(*this));
  return qv::Status();
}

qv::Status FileJob::run(const qv::Context& ctx, std::string& start_time, bool& committed) {
  QV_ASSIGN_OR_RETURN(bool over, loadTxn_.BeginRun(*this, *dbconn_, info_.ID));
  if (over) {
    // An earlier run's load is in: only its teardown is left to run.
    committed = true;
    return qv::Status();
  }
  auto task = db::NewPrepareTeardownTask(config_->Task.PrepareSQL, config_->Task.TeardownSQL, dbconn_);
  QV_RETURN_IF_ERROR(task->ExecuteTask(ctx, db::PREPARE_TASK));
  QV_RETURN_IF_ERROR(loadengine_->Begin());
  QV_ASSIGN_OR_RETURN(start_time, dbconn_->GetDBTime());
  reader_->Start(ctx);
  Debugf("engine execution start");
  engine::ExecuteResult rows;
  qv::Status st = loadengine_->Execute(&rows);
  if (!st.ok()) {
    Debugf("load engine execute failed");
    return st;
  }
  Debugf("engine get time start");
  QV_ASSIGN_OR_RETURN(std::string end, dbconn_->GetDBTime());
  // The worker records its failure before it closes the flow, and a stop
  // interrupts its put: only once it has ended is its result final.
  reader_->Join();
  QV_RETURN_IF_ERROR(reader_->Result());
  // Counted before the commit: once the rows are committed nothing may fail
  // the run, or a retry or a resume would load them a second time.
  Debugf("engine get reject start");
  QV_ASSIGN_OR_RETURN(int64_t rejected, loadengine_->GetRejected(start_time, end));
  QV_RETURN_IF_ERROR(loadTxn_.RecordBeforeCommit(*dbconn_, info_.ID));
  // A stop that came before this point is never committed: its input may
  // have been cut short (the watcher may not have marked it yet).
  if (stopped_.load() || ctx.Done()) return ErrStoppedByUser;
  QV_RETURN_IF_ERROR(qvss::CheckCommitGuard(ctx));
  Debugf("engine commit start");
  QV_RETURN_IF_ERROR(loadTxn_.Commit(*loadengine_));
  committed = true;
  common::CountLoad(*this, info_.Name, rows, rejected, totalAffectedRows_, totalRejectedRows_);
  return qv::Status();
}

qv::Status FileJob::Do(const qv::Context& ctx0) {
  qv::Context ctx = NewContextWithLogger(ctx0);
  stopped_ = 0;
  std::string start;
  bool committed = false;
  std::jthread watcher = common::WatchStop(ctx, [this] {
    std::lock_guard<std::mutex> lk(mu_);
    // Set first: the closed reader ends the statement, and the run must
    // then find the stop, not a load that looks complete.
    stopped_ = 1;
    if (reader_) reader_->Close();
  });
  // A stop cancels the statement in progress: closing the reader alone
  // leaves the database reading on through what qvfdist had served. The
  // commit is never cancelled so (the connection runs it without the
  // context).
  (void)dbconn_->SetContext(ctx);
  qv::Status result = run(ctx, start, committed);
  watcher.request_stop();
  watcher.join();
  // The rollback and the teardown must still run after a stop.
  (void)dbconn_->SetContext(qv::Context::Background());
  // A stop before the commit is the result, whatever it made the load fail
  // with; a failing teardown still replaces it.
  result = common::EndLoadRun(*this, ctx, *loadengine_, dbconn_, config_->Task.PrepareSQL, config_->Task.TeardownSQL,
                              info_.Name, start, result, committed, stopped_.load() != 0);
  common::PrintFinalStatus(*this, info_.ID, info_.Name, result);
  {
    std::lock_guard<std::mutex> lk(mu_);
    clean();
  }
  return result;
}

void FileJob::clean() {
  if (reader_) {
    reader_->Close();
    reader_->Join();
  }
  if (session_ && qvfdistServer_) qvfdistServer_->SessionDetach(*session_);
  session_.reset();
  if (loadengine_) logIfError(loadengine_->Clean(), "File job failed to clean engine");
  if (dbconn_) logIfError(dbconn_->Close(), "File job failed to clean db connection");
  CloseLogger();
}

qv::Result<std::string> FileJob::DryRunDescription(const qv::Context& ctx) {
  auto pseudo = db::NewPseudoConnection();
  dbconn_ = pseudo;
  common::DefaultConnectionFactory factory;
  std::shared_ptr<db::QVDBConnection> real;
  QV_RETURN_IF_ERROR(common::OpenJobConnection(qv::Context::Background(), config_->DBConnection, info_.Name,
                                               serverConfig_.get(), factory, &real, false));
  struct CloseReal {
    std::shared_ptr<db::QVDBConnection> c;
    ~CloseReal() { (void)c->Close(); }
  } closeReal{real};
  QV_RETURN_IF_ERROR(pseudo->SetConnection(real));
  {
    std::lock_guard<std::mutex> lk(mu_);
    qv::Status st = prepare(ctx, true);
    if (!st.ok()) {
      if (session_) qvfdistServer_->SessionDetach(*session_);
      return st;
    }
  }
  struct Detach {
    FileJob* j;
    ~Detach() {
      if (j->reader_) {
        j->reader_->Close();
        j->reader_->Join();
      }
      if (j->session_) j->qvfdistServer_->SessionDetach(*j->session_);
    }
  } detach{this};
  QV_ASSIGN_OR_RETURN(std::string start, dbconn_->GetDBTime());
  reader_->Start(ctx);
  Debugf("dryRunDo engine execution start");
  engine::ExecuteResult rows;
  QV_RETURN_IF_ERROR(loadengine_->Execute(&rows));
  Debugf("dryRunDo engine get time start");
  QV_ASSIGN_OR_RETURN(std::string end, dbconn_->GetDBTime());
  Debugf("dryRunDo engine get reject start");
  const int64_t rejected = common::DryRunRejected(*this, *loadengine_, start, end);
  for (const auto& [t, n] : rows) Infof("Job %s finished, inserted %v, rejected %v", info_.Name, n, rejected);
  if (!config_->Task.PrepareSQL.empty()) pseudo->Append("prepare sql: %s", {config_->Task.PrepareSQL});
  if (!config_->Task.TeardownSQL.empty()) pseudo->Append("teardown sql: %s", {config_->Task.TeardownSQL});
  Description d;
  d.JobID = info_.ID;
  d.JobName = info_.Name;
  d.JobType = "FileJob";
  d.Result = pseudo->ToString();
  return d.Yaml();
}

qv::Status FileJob::DryRun(const google::protobuf::Message*, DryRunStream& stream) {
  qv::Context ctx = stream.Context();
  QV_ASSIGN_OR_RETURN(std::string yaml, DryRunDescription(ctx));
  // The description is the whole answer: the stream ends with it.
  return stream.Send(yaml);
}

qv::Result<std::shared_ptr<api::JobInfo>> FileJob::PBInfo() const {
  return common::PBInfoFor("FileJob", info_, totalAffectedRows_.load(), totalRejectedRows_.load());
}

}  // namespace qvss::fileload
