/*
 * Runs a load from a foreign source into database tables as a series of batches, each in its own
 * transaction. Prepare connects the path the data takes: the reader puts items into a throttle,
 * the batch flow takes them from there and cuts them into batches, and a qvfdist session hands the
 * current batch to the external table that the engine's statement reads. Do then repeats
 * doJobBatch until the flow is drained, and ends with the teardown SQL and clean. The plug-in
 * supplies whatever depends on the source, and Prepare must have succeeded before Do, which uses
 * the objects it built without checking them.
 */
#include "qvss/server/loader/common/source_job.h"

#include <thread>

#include "qvss/event/event.h"
#include "qvss/server/api/proto/public.pb.h"
#include "qvss/server/engine/ext/ext_table_engine.h"
#include "qvss/server/loader/common/job_support.h"
#include "qvss/utils/qvfdist/session.h"
#include "qvss/utils/util/util.h"

namespace qvss::common {

ForeignSourceQorvaneTargetJob::ForeignSourceQorvaneTargetJob(JobInfo info,
                                                             std::shared_ptr<const ::common::Config> server_config,
                                                             std::shared_ptr<qvfdist::Server> qvfdist_server,
                                                             std::shared_ptr<ForeignSourceJob> plugin)
    : info_(std::move(info)),
      serverConfig_(std::move(server_config)),
      qvfdistServer_(std::move(qvfdist_server)),
      plugin_(std::move(plugin)) {}

// Wraps prepare so that a failure at any step gets a final status line and a clean of whatever was
// built up to then. The status line must come before clean, which closes the logger.
qv::Status ForeignSourceQorvaneTargetJob::Prepare(const qv::Context& ctx, const JobInitOptions* options) {
  qv::Status st;
  {
    std::lock_guard<std::mutex> lk(mu_);
    st = prepare(ctx, options);
  }
  if (st.ok()) return st;
  PrintFinalStatus(*this, info_.ID, info_.Name, st);
  qv::Status wrapped = qv::ErrWrap(st, "job failed to prepare");
  Errorf("err exec job prepare, %+v", wrapped);
  clean();
  return wrapped;
}

qv::Status ForeignSourceQorvaneTargetJob::prepare(const qv::Context& ctx0, const JobInitOptions* options) {
  qv::Status lst;
  // The result is held back until the job id is set on the logger, and only then returned.
  if (serverConfig_) lst = services::SetupJobLogger(*this, *serverConfig_, info_.Name, info_.ID);
  SetLoggerJobId(info_.ID);
  QV_RETURN_IF_ERROR(lst);
  qv::Context ctx = NewContextWithLogger(ctx0);
  plugin_->SetJobLogger(std::make_shared<services::JobLogger>(*this));
  Infof("start job, id:%s, name:%s", info_.ID, info_.Name);
  Debugf("job yml:\n%s", util::MaskJobText(info_.Yaml));
  initOptions_ = options ? *options : JobInitOptions{};

  QV_RETURN_IF_ERROR(OpenJobConnection(ctx, plugin_->GetDatabaseConnectionConfig(), info_.Name, serverConfig_.get(),
                                       *connectionFactory_, &databaseConnection_));
  shared::ConfigTask task = plugin_->GetPrepareTeardownTaskOptions();
  prepareTeardownTask_ = db::NewPrepareTeardownTask(task.PrepareSQL, task.TeardownSQL, databaseConnection_);
  QV_ASSIGN_OR_RETURN(format_, plugin_->InitFormatContainer());

  std::shared_ptr<engine::LoadEngine> eng;
  {
    auto cfg = std::make_shared<ext::ExternalTableEngineConfig>();
    cfg->ExtTableConfig =
        ExtTableConfigFor(serverConfig_.get(), plugin_->GetExternalTablePrefix(), plugin_->GetConfigKey(), this,
                          qvfdistToken_);
    cfg->Reuse = serverConfig_ && serverConfig_->ReuseTables();
    cfg->MultiOutputs = plugin_->GetConfigCommonContainer().GetQorvaneOutputs().size() > 1;
    cfg->QvfdistServer = qvfdistServer_;
    auto e = std::make_shared<ext::ExternalTableEngine>(databaseConnection_, cfg);
    e->SetLogger(std::make_shared<services::JobLogger>(*this));
    eng = e;
  }
  QV_RETURN_IF_ERROR(eng->Init(plugin_->GetConfigCommonContainer(), *format_));
  if (!initOptions_.SkipExplain) QV_RETURN_IF_ERROR(eng->Check());
  loadEngine_ = eng;

  auto [store, sst] = plugin_->InitOffsetHistoryStore(databaseConnection_);
  offsetHistoryStore_ = store;
  QV_RETURN_IF_ERROR(sst);
  QV_RETURN_IF_ERROR(offsetHistoryStore_->Lock());

  auto throttle = std::make_shared<flow::ThrottleImpl>(info_.Name, std::make_shared<services::JobLogger>(*this));
  shared::ConfigCommit commit = plugin_->GetBatchCommitOptions();
  batchFlow_ = std::make_shared<Batch>(commit.MaxRow, commit.Interval);
  batchFlow_->LinkUpstream(throttle);

  auto [reader, rst] = plugin_->InitSourceReader(initOptions_, offsetHistoryStore_);
  // Kept before the status is checked, so that clean also closes a reader that came back together
  // with an error.
  sourceReader_ = reader;
  QV_RETURN_IF_ERROR(rst);
  sourceReader_->LinkDownstream(throttle);
  // Only a reader that is itself a batch listener gets its offsets recorded. For any other reader
  // the recorder stays empty, and SaveOffset is called with two empty maps.
  if (auto l = std::dynamic_pointer_cast<BatchListener>(sourceReader_)) {
    batchFlow_->AddListener(l);
    batchFlow_->AddListener(batchOffsetRecorder_);
  }

  // The session path is the table prefix plus the engine's id: prefix "orders" and id "42" give
  // "/orders/42". The token must be the one given to the external table settings above, since both
  // ends belong to the same transfer.
  QV_ASSIGN_OR_RETURN(std::string id, loadEngine_->GetEngineUniqueID());
  auto session = std::make_shared<qvfdist::ReadSession>(
      qv::Sprintf("/%s/%s", plugin_->GetExternalTablePrefix(), id), qvfdistToken_);
  session->SetLogger(std::make_shared<services::JobLogger>(*this));
  session->SetInput(std::static_pointer_cast<flow::GetFlow>(batchFlow_));
  // Another job on the same tables may hold the key: only a session this job
  // attached is ever detached by it.
  QV_RETURN_IF_ERROR(qvfdistServer_->SessionAttach(session));
  session_ = session;
  return qv::Status();
}

// Loads one batch in one transaction. From the start of the flow on, every return before the last
// goes through finish, which settles the transaction and the batch worker.
qv::Result<engine::ExecuteResult> ForeignSourceQorvaneTargetJob::doJobBatch(const qv::Context& ctx, int64_t n) {
  Debugf("Start batch %v", n);
  qv::ContextWithCancel bc = qv::WithCancel(ctx);
  batchFlow_->Start(bc.ctx);
  bool inTx = false;
  bool committed = false;  // the database commit is done: nothing to roll back
  // Rolls back only when a transaction was begun and not yet committed, then cancels the batch
  // context and waits for the worker. Without that wait the worker could still be running when the
  // next batch resets the offset recorder.
  auto finish = [&](qv::Status err) -> qv::Status {
    if (!err.ok() && inTx) {
      Errorf("err exec job batch. %v+", err);
      if (committed) {
        Debugf("the batch %v was committed before %v", n, err);
      } else {
        qv::Status rb = loadEngine_->Rollback();
        if (!rb.ok()) Errorf("rollback failed. %v+", rb);
        Debugf("rollback the batch %v due to %v", n, err);
      }
    }
    bc.Cancel();
    BatchQuitReason r = batchFlow_->Wait();
    Debugf("batch %v finished,reason:%v", n, r);
    return err;
  };
  qv::Status st = loadEngine_->ResetExecs({});
  if (!st.ok()) return finish(st);
  st = loadEngine_->Begin();
  if (!st.ok()) return finish(st);
  inTx = true;
  // Both ends of the batch are timed by the database's clock, because they select this batch's
  // rejected rows in GetRejected.
  auto start = databaseConnection_->GetDBTime();
  if (!start.ok()) return finish(qv::ErrWrap(start.status(), "Failed to get batch start time from DB"));
  engine::ExecuteResult rows;
  st = loadEngine_->Execute(&rows);
  // An expression error that the engine reports as redirected does not fail the batch: it is
  // logged and the batch goes on to its commit.
  if (engine::IsLogicalErrorRedirected(st)) {
    Warnf("Expression error encountered job %s batch %v: %v", info_.Name, n, st);
  } else if (!st.ok()) {
    return finish(qv::ErrWrap(st, "Failed to execute batch"));
  }
  auto end = databaseConnection_->GetDBTime();
  if (!end.ok()) return finish(qv::ErrWrap(end.status(), "Failed to get batch end time from DB"));
  auto [begin, last] = batchOffsetRecorder_->GetOffsets();
  // Saved inside the open transaction, so that the offsets and the rows they stand for are
  // committed or rolled back together.
  st = offsetHistoryStore_->SaveOffset(begin, last, *start, *end);
  if (!st.ok()) return finish(st);
  const std::string mode = plugin_->GetConsistency();
  // With "at-most" the source is confirmed first: if the database commit then fails, the batch is
  // rolled back but already confirmed, so its rows can be lost. With "at-least" the order is
  // reversed, and a failed confirmation leaves committed rows that the source may deliver again.
  if (ConsistencyIs(mode, "at-most")) {
    st = sourceReader_->Commit();
    if (!st.ok()) return finish(qv::ErrWrap(st, "Failed to save history before commit"));
  }
  auto rejected = loadEngine_->GetRejected(*start, *end);
  if (!rejected.ok()) return finish(qv::ErrWrap(rejected.status(), "failed to get reject rows number"));
  add(totalRejectedRows_, *rejected);
  if (ConsistencyIs(mode, "at-least")) {
    // Confirmed only after the commit: a source that is gone already would
    // bring this batch again.
    if (auto* check = dynamic_cast<SourceCheck*>(sourceReader_.get())) {
      st = check->CheckSource();
      if (!st.ok()) return finish(qv::ErrWrap(st, "The source was lost before commit"));
    }
  }
  // The last step that can still turn the batch back; from the commit on, a failure ends the run
  // but leaves the rows in.
  st = qvss::CheckCommitGuard(ctx);
  if (!st.ok()) return finish(st);
  st = loadEngine_->Commit();
  if (!st.ok()) return finish(st);
  committed = true;
  if (ConsistencyIs(mode, "at-least")) {
    st = sourceReader_->Commit();
    if (!st.ok()) return finish(qv::ErrWrap(st, "Failed to save history after commit"));
  }
  // Counted per target table and only after the commit: 3 rows into one table and 4 into another
  // add 7.
  for (const auto& [t, c] : rows) add(totalAffectedRows_, c);
  // The event carries the job's running totals, not the figures of this batch.
  st = EmitBatchFinishedEvent(*this, info_, totalAffectedRows_.load(), totalRejectedRows_.load());
  if (!st.ok()) return finish(st);
  st = finish(qv::Status());
  return rows;
}

qv::Status ForeignSourceQorvaneTargetJob::Do(const qv::Context& ctx0) {
  qv::Context ctx = NewContextWithLogger(ctx0);
  stopped_ = 0;
  std::string startTime;
  qv::Status result;
  std::jthread watcher;
  // Collects every early failure in one result, so that the watcher, the teardown SQL and clean
  // are still dealt with below.
  auto run = [&]() -> qv::Status {
    QV_RETURN_IF_ERROR(sourceReader_->Start(ctx));
    watcher = WatchStop(ctx, [this] {
      std::lock_guard<std::mutex> lk(mu_);
      stopped_ = 1;
    });
    QV_ASSIGN_OR_RETURN(startTime, databaseConnection_->GetDBTime());
    QV_RETURN_IF_ERROR(prepareTeardownTask_->ExecuteTask(ctx, db::PREPARE_TASK));
    shared::ConfigTask t = plugin_->GetPrepareTeardownTaskOptions();
    BatchTask task(t.BatchSQL, static_cast<int64_t>(t.BatchInterval), databaseConnection_);
    int64_t n = 0;
    for (;; ++n) {
      batchOffsetRecorder_->Reset();
      auto r = doJobBatch(ctx, n);
      if (!r.ok()) return r.status();
      QV_RETURN_IF_ERROR(task.ExecuteTaskOnBatchInterval(ctx, n));
      // Asked after the batch, so the one that drains the flow is committed too. The break skips
      // the increment: if the third batch drains it, n is still 2 in the final task below.
      if (batchFlow_->IsDrained()) break;
    }
    Debugf("Data loading of job %s finished", info_.Name);
    QV_RETURN_IF_ERROR(task.ExecuteTask(ctx, n));
    QV_ASSIGN_OR_RETURN(std::string endTime, databaseConnection_->GetDBTime());
    QV_ASSIGN_OR_RETURN(int64_t rejected, loadEngine_->GetRejected(startTime, endTime));
    Infof("total rejected:%d", rejected);
    // A reader that broke off can also leave the flow drained, so its own error decides whether
    // the run succeeded. Batches committed before it stay loaded.
    return sourceReader_->Err();
  };
  result = run();
  // The watcher exists only if the reader started. It is joined before stopped_ is read, and
  // without holding mu_, which its callback locks.
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }
  if (!result.ok()) {
    Errorf("Job %s failed: %s", info_.Name,
           result.message() + ErrorLogHint(loadEngine_.get(), startTime));
  } else if (stopped_.load() || ctx.Done()) {
    result = ErrStoppedByUser;
  }
  // Runs after success, failure and stop alike, and its own failure replaces the earlier result.
  qv::Status td = prepareTeardownTask_->ExecuteTask(ctx, db::TEARDOWN_TASK);
  if (!td.ok()) result = td;
  PrintFinalStatus(*this, info_.ID, info_.Name, result);
  {
    std::lock_guard<std::mutex> lk(mu_);
    clean();
  }
  return result;
}

// Copes with a Prepare that stopped halfway by testing each object first. The reader is closed
// before the session and engine it feeds, the offset store is unlocked before its connection
// closes, and the logger goes last because the steps above write to it. Failures are only logged,
// so that one does not keep the later steps from running.
void ForeignSourceQorvaneTargetJob::clean() {
  if (sourceReader_) sourceReader_->Close();
  if (loadEngine_) {
    if (session_ && qvfdistServer_) qvfdistServer_->SessionDetach(*session_);
    session_.reset();
    qv::Status st = loadEngine_->Clean();
    if (!st.ok()) Errorf("job failed to clean engine, reason: %v", st);
  }
  if (databaseConnection_) {
    if (offsetHistoryStore_) {
      qv::Status st = offsetHistoryStore_->Unlock();
      if (!st.ok()) Errorf("job failed to unlock offset history store, reason: %v", st);
    }
    qv::Status st = databaseConnection_->Close();
    if (!st.ok()) Errorf("job failed to clean db connection, reason: %v", st);
  }
  CloseLogger();
}

// Loads the counters without taking mu_, so a description does not wait for a Prepare or clean
// that holds it.
qv::Result<std::shared_ptr<api::JobInfo>> ForeignSourceQorvaneTargetJob::PBInfo() const {
  return PBInfoFor("ForeignSourceQorvaneTargetJob", info_, totalAffectedRows_.load(), totalRejectedRows_.load());
}

}  // namespace qvss::common
