/*
 * Supports load jobs from opening the database session to reporting the end. OpenJobConnection
 * connects and can end the sessions of the job's other runs; PrepareLoadJob wraps a job's own
 * preparation with logging and cleanup; EndLoadRun rolls back where needed and runs the teardown.
 * LoadTxnKeeper spans several runs: Take picks up an earlier run's transaction, BeginRun decides
 * whether it committed, RecordBeforeCommit stores the new one and Commit remembers it when the
 * outcome is in doubt, so the calls must come in that order. The rest mainly builds job
 * information and masked descriptions, which a shared, mutex-guarded cache keeps.
 */
#include "qvss/server/loader/common/job_support.h"

#include <openssl/sha.h>

#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include "qv/fault.h"
#include "qvss/common/jobconfig/parse/convert.h"
#include "qvss/event/event.h"
#include "qvss/server/engine/ext/ext_table_engine.h"
#include "qvss/server/api/proto/public.pb.h"
#include "qvss/utils/db/connection_impl.h"
#include "qvss/utils/db/load_txn.h"
#include "qvss/utils/db/prepare_teardown.h"
#include "qvss/utils/util/util.h"

namespace qvss::common {

qv::Result<std::shared_ptr<db::QVDBConnection>> DefaultConnectionFactory::NewConnection(const qv::Context& ctx,
                                                                                       db::DataSourceName& dsn) {
  return db::OpenDBConn(ctx, dsn);
}

const qv::Status ErrJobDatabaseUnreachable = qv::NewError("the job's database cannot be reached from this instance");

bool ConsistencyIs(const std::string& mode, const std::string& want) {
  if (mode.size() != want.size()) return false;
  for (size_t i = 0; i < mode.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(mode[i])) != std::tolower(static_cast<unsigned char>(want[i])))
      return false;
  return true;
}

// A counter of -1 means that nothing was counted yet: adding 5 gives 5 rather than 4, and adding 3
// more gives 8. Adding 0 to -1 gives 0, which tells a load without rows from no load at all.
void AddCount(int64_t& counter, int64_t n) { counter = counter == -1 ? n : counter + n; }

void OffsetRecorder::AfterSentToDownstream(flow::FlowData& item) {
  auto* s = dynamic_cast<StreamFlowData*>(&item);
  if (!s) return;
  // try_emplace keeps the first offset seen on a stream, while the end offset only moves up.
  // Offsets 7, 5, 9 give begin 7 and end 9.
  beginOffsets_.try_emplace(s->Stream, s->Offset);
  auto it = endOffsets_.find(s->Stream);
  if (it == endOffsets_.end() || it->second < s->Offset) endOffsets_[s->Stream] = s->Offset;
}

qv::Status OpenJobConnection(const qv::Context& ctx, const shared::QorvaneConnection& c, const std::string& job_name,
                             const ::common::Config* server_config, ConnectionFactory& factory,
                             std::shared_ptr<db::QVDBConnection>* conn, bool create_extensions) {
  const std::optional<RunTag> run = RunTagOf(ctx);
  // A tagged run passes its tag in place of the job name; EndOtherRuns finds sessions by that
  // tag's prefix in application_name.
  db::DataSourceName dsn = db::NewDataSourceName(c.Database, c.User, c.Password, c.Host, static_cast<int>(c.Port),
                                                 run ? run->tag : job_name);
  if (server_config) {
    if (auto ssl = server_config->GetDatabaseClientSSLConfig()) dsn.CustomSSLCerts(ssl->CertFile, ssl->KeyFile, ssl->CAFile);
  }
  auto opened = factory.NewConnection(ctx, dsn);
  // A cluster run that cannot even open its session (no password file, no
  // route) may well start on another instance: the worker says so.
  if (!opened.ok() && run && !ctx.Done()) return qv::WrapWithMessage(ErrJobDatabaseUnreachable, opened.status().message());
  if (!opened.ok()) return opened.status();
  *conn = *opened;
  QV_RETURN_IF_ERROR(db::IsDoingRecover(**conn));
  if (run && create_extensions) QV_RETURN_IF_ERROR(EndOtherRuns(ctx, **conn, *run));
  if (create_extensions) QV_RETURN_IF_ERROR((*conn)->CreateExtensions());
  return qv::Status();
}

qv::Status EndOtherRuns(const qv::Context& ctx, db::QVDBConnection& conn, const RunTag& run) {
  // left() compares the prefix literally, where LIKE would read % and _ in it as wildcards. With
  // prefix "j1." and tag "j1.b", a session named "j1.a" matches and one named "j1.b" does not;
  // pg_backend_pid() keeps this session out whatever its name.
  constexpr const char* kOthers =
      "FROM pg_stat_activity WHERE left(application_name, length($1)) = $1 AND application_name <> $2 "
      "AND pid <> pg_backend_pid()";
  const db::SqlArgs args = {run.prefix, run.tag};
  // Only a run that still holds the job ends the others.
  if (qv::Status held = qvss::CheckCommitGuard(ctx); !held.ok())
    return qv::ErrWrap(held, "end the database sessions of the job's other runs");
  int64_t ended = 0;
  // count() takes in every non-null result, false included, so ended is the number of sessions
  // matched, not of those gone; the loop below waits until none is left.
  qv::Status st = db::GetInto(conn, &ended, std::string("SELECT count(pg_terminate_backend(pid)) ") + kOthers, args);
  if (!st.ok()) return qv::ErrWrap(st, "end the database sessions of the job's other runs");
  if (ended == 0) return qv::Status();
  qvss::Glogger().Warnf("ended %d database sessions of another run of job %s that lost its lease", ended, run.prefix);
  // A backend told to end is gone at its next interrupt check; its locks go
  // with it.
  const auto until = qv::Context::Clock::now() + std::chrono::seconds(10);
  for (;;) {
    int64_t left = 0;
    QV_RETURN_IF_ERROR(db::GetInto(conn, &left, std::string("SELECT count(*) ") + kOthers, args));
    if (left == 0) return qv::Status();
    if (qv::Context::Clock::now() >= until)
      return qv::Errorf("%d database sessions of another run of the job did not end", left);
    QV_RETURN_IF_ERROR(qv::SleepFor(ctx, std::chrono::milliseconds(100)));
  }
}

exttable::ExternalTableConfig ExtTableConfigFor(const ::common::Config* server_config, const std::string& prefix,
                                                const std::string& job_key, const qvss::Job* job,
                                                const std::string& token) {
  exttable::ExternalTableConfig e;
  e.Token = token;
  if (server_config) {
    e.QvfdistAddress = qv::Sprintf("%s:%v", server_config->Qvfdist.Host, server_config->Qvfdist.Port);
    const auto& cert = server_config->Qvfdist.Certificate;
    e.QvfdistEncrypt = cert && !cert->KeyFile.empty() && !cert->CertFile.empty();
    e.ServerID = server_config->GetServerID();
  }
  e.Prefix = prefix;
  e.JobKey = job_key;
  e.JobInfo = job;
  return e;
}

qv::Status PrepareLoadJob(services::JobLogger& job, const ::common::Config* server_config, const JobInfo& info,
                          const std::string& failure_text, const qv::Context& ctx,
                          const std::function<qv::Status(const qv::Context&)>& prepare,
                          const std::function<void()>& clean) {
  qv::Status st;
  // A failed logger setup skips prepare but takes the same failure path below, so clean runs then
  // too and must cope with nothing having been prepared.
  if (server_config) st = services::SetupJobLogger(job, *server_config, info.Name, info.ID);
  job.SetLoggerJobId(info.ID);
  if (st.ok()) {
    job.Infof("start job, id:%s, name:%s", info.ID, info.Name);
    // The masking rule covers password, secret and token values alike.
    job.Debugf("job yml:\n%s", util::MaskJobText(info.Yaml));
    st = prepare(job.NewContextWithLogger(ctx));
  }
  if (st.ok()) return st;
  PrintFinalStatus(job, info.ID, info.Name, st);
  qv::Status wrapped = qv::ErrWrap(st, failure_text);
  job.Errorf("err exec job prepare, %+v", wrapped);
  clean();
  return wrapped;
}

void CountLoad(Logger& log, const std::string& name, const engine::ExecuteResult& rows, int64_t rejected,
               std::atomic<int64_t>& affected_counter, std::atomic<int64_t>& rejected_counter) {
  // The rejected rows belong to the whole load, so they are added once, ahead of the loop; inside
  // it, a result with two tables would count them twice. With no tables they still count, and the
  // affected counter stays as it was.
  int64_t v = rejected_counter.load();
  AddCount(v, rejected);
  rejected_counter = v;
  for (const auto& [table, n] : rows) {
    log.Infof("Job %s finished, inserted %v, rejected %v", name, n, rejected);
    v = affected_counter.load();
    AddCount(v, n);
    affected_counter = v;
  }
}

std::string ErrorLogHint(engine::LoadEngine* engine, const std::string& start_time) {
  auto* ext = dynamic_cast<ext::ExternalTableEngine*>(engine);
  if (ext != nullptr && !ext->LogsErrors())
    return "\nNo rows are logged as rejected: without an error limit the load stops at its first bad row.\n";
  return "\nUse following query to access the detailed error:\n" +
         (engine ? engine->GetErrorLogSQL(start_time, "") : std::string()) + "\n";
}

qv::Status EndLoadRun(Logger& log, const qv::Context& ctx, engine::LoadEngine& engine,
                      std::shared_ptr<db::QVDBConnection> conn, const std::string& prepare_sql,
                      const std::string& teardown_sql, const std::string& name, const std::string& start_time,
                      qv::Status result, bool committed, bool stopped) {
  // When the load committed before the stop took hold, this branch is skipped and the result is
  // not turned into ErrStoppedByUser.
  if (stopped && !committed) {
    qv::Status rb = engine.Rollback();
    if (!rb.ok()) log.Debugf("LoadEngine Rollback failed. %v+", rb);
    if (!result.ok() && !result.Is(ErrStoppedByUser))
      log.Infof("Job %s stopped: its load is rolled back (%v)", name, result);
    result = ErrStoppedByUser;
  } else if (!result.ok()) {
    qv::Status rb = engine.Rollback();
    if (!rb.ok()) log.Debugf("LoadEngine Rollback failed. %v+", rb);
    std::string msg = result.message() + ErrorLogHint(&engine, start_time);
    log.Errorf("Job: %v failed: %s", name, msg);
  }
  auto task = db::NewPrepareTeardownTask(prepare_sql, teardown_sql, conn);
  qv::Status td = task->ExecuteTask(ctx, db::TEARDOWN_TASK);
  if (!td.ok()) {
    // ErrLoadCommitted tells the caller that the rows are in the database despite the error, so a
    // teardown failure cannot pass for a load that left nothing behind.
    result = committed ? qv::WrapWithMessage(ErrLoadCommitted, "the load is committed, but the teardown failed: " +
                                                                   td.message())
                       : td;
  }
  return result;
}

qv::Status LoadTxnKeeper::Take(const JobInitOptions* options, const std::string& job_id) {
  recorder_ = options ? options->Recorder : nullptr;
  if (options && !options->PriorLoad.empty()) prior_ = options->PriorLoad;
  cleared_ = false;
  // With a prior load pending, its record is kept, as it may be the only trace of a load whose
  // outcome is still open. cleared_ stays false, and BeginRun clears the record once it knows that
  // the load did not commit.
  if (!prior_.empty() || !recorder_) return qv::Status();
  if (qv::Status st = recorder_->RecordLoadTxn(job_id, {}); !st.ok())
    return qv::ErrWrap(st, "clear the record of an earlier run's load");
  cleared_ = true;
  return qv::Status();
}

// Returns true when the earlier load turned out to be committed and the caller must not load
// again, false when loading may start.
qv::Result<bool> LoadTxnKeeper::BeginRun(Logger& log, db::QVDBConnection& conn, const std::string& job_id) {
  current_ = {};
  if (!prior_.empty()) {
    // Both error returns below leave prior_ set, so the next BeginRun asks the database again
    // instead of risking the same rows twice.
    auto outcome = db::DecideLoadTxn(conn, prior_);
    if (!outcome.ok())
      return qv::ErrWrapf(outcome.status(), "cannot tell whether the earlier run's load (%s) committed; nothing is "
                                            "loaded until it can be told",
                          prior_.Text());
    if (*outcome == db::TxnOutcome::Unknown)
      return qv::NewError(qv::Sprintf("cannot tell whether the earlier run's load (%s) committed: the database "
                                      "answers %s; nothing is loaded until it can be told",
                                      prior_.Text(), db::TxnOutcomeName(*outcome)));
    if (*outcome == db::TxnOutcome::Committed) {
      log.Warnf("the earlier run's load (%s) committed before its end was recorded: it is not loaded again",
                prior_.Text());
      prior_ = {};
      return true;
    }
    log.Infof("the earlier run's load (%s) did not commit: loading", prior_.Text());
    prior_ = {};
  }
  // A record left by an earlier run that ended must never stand for this one.
  if (recorder_ && !cleared_) QV_RETURN_IF_ERROR(recorder_->RecordLoadTxn(job_id, {}));
  cleared_ = true;
  return false;
}

// Must run inside the load's open transaction, before Commit. Storing the identity first means
// that if the process dies around the commit, the next run can ask the database for the outcome.
// An error here has to keep the caller from committing, or the load would go in unrecorded.
qv::Status LoadTxnKeeper::RecordBeforeCommit(db::QVDBConnection& conn, const std::string& job_id) {
  QV_ASSIGN_OR_RETURN(current_, db::CurrentLoadTxn(conn));
  if (recorder_) QV_RETURN_IF_ERROR(recorder_->RecordLoadTxn(job_id, current_));
  return qv::Status();
}

qv::Status LoadTxnKeeper::Commit(engine::LoadEngine& engine) {
  qv::FaultPoint("load.before_commit");
  if (qv::Status c = engine.Commit(); !c.ok()) {
    // A failed commit does not prove that nothing was written: the connection can break after the
    // database has committed. Keeping the transaction as prior_ makes the next BeginRun find out
    // first.
    prior_ = current_;
    return c;
  }
  qv::FaultPoint("load.after_commit");
  return qv::Status();
}

int64_t DryRunRejected(Logger& log, engine::LoadEngine& engine, const std::string& start, const std::string& end) {
  auto counted = engine.GetRejected(start, end);
  if (counted.ok()) return *counted;
  log.Debugf("dry run has no error log to count: %v", counted.status());
  return 0;
}

void PrintFinalStatus(Logger& log, const std::string& id, const std::string& name, const qv::Status& result) {
  if (result.ok()) {
    log.Infof("job finished, id: %s, name: %s, status: %s, message: %s", id, name, "JobStatusSuccess",
              "job finished successfully");
  } else if (result.Is(ErrStoppedByUser)) {
    log.Infof("job finished, id: %s, name: %s, status: %s, message: %v", id, name, "JobStatusStopped", result);
  } else {
    log.Errorf("job finished, id: %s, name: %s, status: %s, message: %v", id, name, "JobStatusError", result);
  }
}

qv::Result<std::shared_ptr<const format::Container>> NewInputContainer(const shared::SourceDataFormatter* data,
                                                                       const shared::SourceDataFormatter* meta) {
  if (meta) {
    QV_ASSIGN_OR_RETURN(auto c, format::NewMultiFormatContainer(nullptr, data, meta));
    return std::shared_ptr<const format::Container>(c);
  }
  if (dynamic_cast<const shared::CustomSourceDataFormat*>(data)) {
    QV_ASSIGN_OR_RETURN(auto c, format::NewMultiFormatContainerFromSingleSource(nullptr, data));
    return std::shared_ptr<const format::Container>(c);
  }
  QV_ASSIGN_OR_RETURN(auto c, format::NewSingleFormatContainer(data, format::kLocationValue));
  return std::shared_ptr<const format::Container>(c);
}

namespace {

// The descriptions made last, by the digest of their job text: a listing
// describes every job, and a job's text never changes, so each text is
// converted once while it is among the recent ones. Bounded in bytes.
class describedTexts {
 public:
  static constexpr size_t kMostBytes = 32 << 20;

  std::optional<std::string> Find(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // splice relinks the node without copying it, so the iterator held in index_ stays valid. The
    // text is returned as a copy because another thread may evict the node once the lock is
    // released.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void Put(const std::string& key, const std::string& text) {
    std::lock_guard<std::mutex> lk(mu_);
    // Two callers can miss the same key and both convert the text; the second Put finds the key
    // and changes nothing. A text above the limit is refused, since the loop below would evict all
    // the others and then the text itself.
    if (index_.count(key) || text.size() > kMostBytes) return;
    order_.emplace_front(key, text);
    index_[key] = order_.begin();
    bytes_ += text.size();
    // The least recently used entries go first: with 31 MiB held, adding 3 MiB makes 34 MiB, and
    // entries leave from the back until at most 32 MiB remain. Size and key are read before
    // pop_back destroys the node.
    while (bytes_ > kMostBytes) {
      bytes_ -= order_.back().second.size();
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  std::mutex mu_;  // guards order_, index_ and bytes_
  std::list<std::pair<std::string, std::string>> order_;  // most recent first
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index_;
  size_t bytes_ = 0;
};

describedTexts& described() {
  // The cache is never destroyed, so threads that still run while the process exits can go on
  // using it.
  static auto* d = new describedTexts;
  return *d;
}

std::string Digest(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

qv::Result<std::string> describeJobText(const std::string& yaml);

}  // namespace

qv::Result<std::string> DescribeJobText(const std::string& yaml) {
  const std::string key = Digest(yaml);
  if (auto hit = described().Find(key)) return *hit;
  // An error returns before Put, so a text that fails to convert is tried again on the next call.
  // The cache gets the digest and the masked result, not the job text as it came in.
  QV_ASSIGN_OR_RETURN(std::string text, describeJobText(yaml));
  described().Put(key, text);
  return text;
}

namespace {

qv::Result<std::string> describeJobText(const std::string& yaml) {
  auto v3 = parse::OmniParseToV3(yaml);
  if (!v3.ok()) {
    // A job in an unknown data format cannot be rewritten as V3, so its original text is masked
    // and returned; other parse errors go back to the caller.
    if (v3.status().Is(shared::ErrorUnknownDataFormat)) return util::MaskJobText(yaml, "\"\"");
    return v3.status();
  }
  (*v3)->ClearQorvanePassword();
  // The s3 credentials are shown no more than the database passwords.
  for (auto& src : (*v3)->sources) {
    if (src.s3 && src.s3->s3param) {
      src.s3->s3param->Secret.clear();
      src.s3->s3param->Token.clear();
    }
    // A user and password in a broker address are shown no more either.
    if (src.rabbitmq) src.rabbitmq->server = util::MaskServerCredentials(src.rabbitmq->server);
  }
  QV_ASSIGN_OR_RETURN(std::string text, (*v3)->Yaml());
  return util::MaskJobText(text, "\"\"");
}

}  // namespace

qv::Result<std::shared_ptr<api::JobInfo>> PBInfoFor(const std::string& kind, const JobInfo& info, int64_t affected,
                                                    int64_t rejected) {
  const std::string what = kind + " GetPBInfo failed";
  auto text = DescribeJobText(info.Yaml);
  if (!text.ok()) return qv::ErrWrap(text.status(), what);
  auto out = std::make_shared<api::JobInfo>();
  out->set_id(info.ID);
  out->set_name(info.Name);
  out->set_yaml_content(*text);
  out->set_total_affected_rows(affected);
  out->set_total_rejected_rows(rejected);
  return out;
}

JobInfo NewJobInfo(JobType type, const std::string& id, const std::string& name, const std::string& yaml,
                   shared::ConfigCommonContainer& config, const std::string& job_key) {
  JobInfo i;
  i.Type = type;
  // The name falls back on i.ID, so the ID must be settled first: with id and name both empty and
  // job_key "k1", both become "k1".
  i.ID = id.empty() ? job_key : id;
  i.Name = name.empty() ? i.ID : name;
  i.Yaml = yaml;
  if (shared::ConfigSchedule* s = config.GetSchedule()) {
    i.MaxRetries = s->MaxRetries;
    i.RetryInterval = s->GetRetryInterval();
    i.RetryIntervalWithoutRetries = s->RetryIntervalWithoutRetries();
    i.RunningDuration = s->GetRunningDuration();
    i.AutoStopRestartInterval = s->GetAutoStopRestartInterval();
    i.MaxRestartTimes = s->GetMaxRestartTimes();
    i.QuitAtEOFAfter = s->GetQuitAtEOFAfter();
  }
  if (shared::ConfigAlert* a = config.GetAlert()) {
    i.Command = a->Command;
    i.Workdir = a->Workdir;
    i.Timeout = a->GetAlertTimeout();
  }
  return i;
}

qv::Status EmitBatchFinishedEvent(Logger& log, const JobInfo& info, int64_t affected, int64_t rejected) {
  event::StatusEvent e;
  e.JobName = info.Name;
  e.JobID = info.ID;
  e.JobYaml = info.Yaml;
  // From and To are both Running because a finished batch does not change the job's state.
  e.From = e.To = JobStatus::Running;
  e.TotalAffectedRows = affected;
  e.TotalRejectedRows = rejected;
  qv::Status st = event::EmitStatusEvent(e);
  if (!st.ok()) log.Warnf("emit event: %v failed: %v", e.Str(), st);
  return st;
}

// The caller must keep the returned thread for as long as it wants the watch: destroying a jthread
// requests a stop and joins, which ends the watch without on_stop unless ctx has ended. on_stop
// runs on the watcher's thread.
std::jthread WatchStop(const qv::Context& ctx, std::function<void()> on_stop) {
  return std::jthread([ctx, on_stop = std::move(on_stop)](std::stop_token tok) {
    // Wakes at once on either: the run's end or the owner's stop request,
    // so that joining the watcher never waits out a poll.
    qv::ContextWithCancel wake = qv::WithCancel(ctx);
    // If the stop was requested already, the callback runs inside this constructor, so no request
    // is lost. woken is declared after wake and so destroyed before it, which keeps the captured
    // reference valid.
    std::stop_callback woken(tok, [&wake] { wake.Cancel(); });
    wake.ctx.Wait();
    if (ctx.Done()) on_stop();
  });
}

}  // namespace qvss::common
