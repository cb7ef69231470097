#include "qvss/manager/manager.h"

#include <algorithm>

#include "qv/fault.h"
#include "qv/sprintf.h"
#include "qvss/run_tag.h"

namespace manager {

using qvss::JobStatus;

namespace {

constexpr auto kPrepareTimeout = std::chrono::seconds(60);

// Event messages of the state table.
constexpr const char* kMsgInsert = "insert a job";
constexpr const char* kMsgReplace = "replace old job";
constexpr const char* kMsgPrepareFailed = "prepare a job but error happens";
constexpr const char* kMsgPrepared = "prepare and start a job";
constexpr const char* kMsgPlanStop = "schedule plan to stop";
constexpr const char* kMsgStopped = "stop by user or schedule";
constexpr const char* kMsgFinished = "job finish successfully";
constexpr const char* kMsgPlanRestart = "schedule plan to restart";
constexpr const char* kMsgStoppedBySchedule = "stop by schedule successfully";
constexpr const char* kMsgRestartedBySchedule = "restart by schedule successfully";
constexpr const char* kMsgDelete = "delete a job";

const qv::Status errNoNotifier = qv::NewError("the job manager has no notifier to watch events with");

}  // namespace

Option WithNotifier(std::shared_ptr<listener::Notifier> n) {
  return [n](ManagerSettings& s) { s.Notifier = n; };
}
Option WithBus(event::Bus* bus) {
  return [bus](ManagerSettings& s) { s.Bus = bus; };
}
Option WithQueues(std::shared_ptr<listener::Queues> q) {
  return [q](ManagerSettings& s) { s.Channels = q; };
}
Option WithLogger(std::shared_ptr<qvss::Logger> l) {
  return [l](ManagerSettings& s) { s.Logger = l; };
}
Option WithRunRecorder(std::shared_ptr<qvss::RunRecorder> r) {
  return [r](ManagerSettings& s) { s.Recorder = r; };
}

std::unique_ptr<Manager> NewManager(const std::vector<Option>& options) {
  ManagerSettings s;
  for (const auto& o : options) o(s);
  return std::unique_ptr<Manager>(new Manager(std::move(s)));
}

Manager::Manager(ManagerSettings s)
    : settings_(std::move(s)),
      bus_(settings_.Bus ? *settings_.Bus : event::DefaultBus()),
      life_(qv::WithCancel(qv::Context::Background())) {
  if (!settings_.Channels) settings_.Channels = listener::DefaultQueues();
  if (!settings_.Logger) settings_.Logger = qvss::GloggerShared();
}

Manager::~Manager() {
  life_.Cancel();
  std::thread loop;
  {
    std::lock_guard<std::mutex> lk(tasks_mu_);
    loop.swap(loop_);
  }
  if (loop.joinable()) loop.join();
  {
    std::unique_lock<std::mutex> lk(mu_);
    // A start still preparing would come back to the manager: it is let
    // finish (its run is then cancelled below).
    for (bool waited = true; waited;) {
      waited = false;
      for (auto& [id, d] : jobs) {
        if (!d->preparing()) continue;
        DescPtr keep = d;
        keep->cond.wait(lk, [&] { return !keep->preparing(); });
        waited = true;
        break;  // the registry may have changed meanwhile
      }
    }
    for (auto& [id, d] : jobs) {
      if (!d->IsRunning()) continue;
      d->readyForCancel->WaitReady();
      d->readyForCancel->cancel(qv::Status());
    }
  }
  std::list<Task> tasks;
  {
    std::lock_guard<std::mutex> lk(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void Manager::Spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lk(tasks_mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();  // finished or about to return
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

// --- descriptors

void Manager::RunHandle::Give(qv::CancelFunc f) {
  {
    std::lock_guard<std::mutex> lk(mu);
    cancel = std::move(f);
    ready = true;
  }
  cv.notify_all();
}

void Manager::RunHandle::WaitReady() {
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return ready; });
}

void Manager::JobDesc::disableRetry() {
  if (retryInfo->Exist) retryInfo->Enable = false;
}

void Manager::JobDesc::reset() {
  if (retryInfo->Exist) retryInfo->Times = 0;
}

void Manager::JobDesc::SetStatus(JobStatus st, const std::string& err_text) {
  switch (st) {
    case JobStatus::Submitted: s.Set(st, "job is submitted"); break;
    case JobStatus::Running: s.Set(st, "job is running"); break;
    case JobStatus::Stopped: s.Set(st, "job is stopped"); break;
    case JobStatus::Success: s.Set(st, err_text.empty() ? "job finished successfully" : err_text); break;
    default: s.Set(st, err_text); break;
  }
}

std::shared_ptr<event::RetryInfo> Manager::NewRetryInfo(const qvss::JobInfo& info) {
  auto r = std::make_shared<event::RetryInfo>();
  r->MaxRetries = info.MaxRetries;
  r->RetryInterval = info.RetryInterval;
  r->Exist = info.MaxRetries != 0;
  r->Enable = r->Exist;
  return r;
}

Manager::DescPtr Manager::newJobDesc(std::shared_ptr<qvss::Job> job) {
  auto d = std::make_shared<JobDesc>();
  qvss::JobInfo info = job->GetInfo();
  d->job = std::move(job);
  d->id = info.ID;
  d->name = info.Name;
  d->retryInfo = NewRetryInfo(info);
  d->timerInfo = std::make_shared<event::TimerInfo>();
  d->timerInfo->RunningDuration = info.RunningDuration;
  d->timerInfo->AutoStopRestartInterval = info.AutoStopRestartInterval;
  d->timerInfo->MaxRestartTimes = info.MaxRestartTimes;
  d->timerInfo->QuitAtEOFAfter = info.QuitAtEOFAfter;
  d->alert = std::make_shared<event::Alert>(event::Alert{info.Command, info.Workdir, info.Timeout});
  d->readyForCancel = std::make_shared<RunHandle>();
  return d;
}

Manager::DescPtr Manager::ResolveID(const std::string& id) const {
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : it->second;
}

Manager::DescPtr Manager::Resolve(const std::string& name_or_id) const {
  auto n = jobNames.find(name_or_id);
  return ResolveID(n != jobNames.end() ? n->second : name_or_id);
}

Manager::DescPtr Manager::resolveSettled(std::unique_lock<std::mutex>& lk, const std::string& name_or_id, bool by_id) {
  for (;;) {
    DescPtr d = by_id ? ResolveID(name_or_id) : Resolve(name_or_id);
    if (!d || !d->preparing()) return d;
    d->cond.wait(lk, [&] { return !d->preparing(); });
  }
}

void Manager::emit(const char* caller, const DescPtr& d, JobStatus from, JobStatus to, const std::string& msg,
                   bool committed) {
  qvss::JobInfo info = d->Info();
  qvss::JobExecSummary sum = d->job->GetJobExecSummary();
  event::StatusEvent e;
  e.JobName = info.Name;
  e.JobID = info.ID;
  e.JobYaml = info.Yaml;
  e.From = from;
  e.To = to;
  e.Message = msg;
  e.Committed = committed;
  e.TotalAffectedRows = sum.TotalAffectedRows;
  e.TotalRejectedRows = sum.TotalRejectedRows;
  e.JobRetryInfo = d->retryInfo;
  e.JobTimerInfo = d->timerInfo;
  e.JobAlert = d->alert;
  std::string text = e.Str();
  qv::Status st = bus_.Emit(std::move(e));
  if (!st.ok()) log().Warnf("%v emit event: %v failed: %v", caller, text, st);
}

// --- registration

qv::Status Manager::Upsert(const qv::Context&, std::shared_ptr<qvss::Job> job, std::string* old_name,
                           bool keep_name) {
  if (old_name) old_name->clear();
  std::unique_lock<std::mutex> lk(mu_);
  DescPtr d = newJobDesc(std::move(job));
  if (d->id.empty()) return errEmptyJobID;
  if (d->name.empty()) return errEmptyJobName;
  DescPtr old = resolveSettled(lk, d->id, true);
  if (!old) {
    if (jobNames.count(d->name)) return ErrJobNameExists;
    jobs[d->id] = d;
    jobNames[d->name] = d->id;
    d->SetStatus(JobStatus::Submitted);
    emit("Manager.insert", d, JobStatus::Unspecified, JobStatus::Submitted, kMsgInsert);
    return qv::Status();
  }
  if (old_name) *old_name = old->name;
  if (old->IsRunning()) return ErrJobWithSameIDRunning;
  if (keep_name && d->name != old->name) return ErrJobWithSameIDNamedOtherwise;
  if (d->name != old->name && jobNames.count(d->name)) return ErrJobNameExists;
  jobNames.erase(old->name);
  jobNames[d->name] = d->id;
  jobs[d->id] = d;
  d->SetStatus(JobStatus::Submitted);
  emit("Manager.update", d, old->s.Status, JobStatus::Submitted, kMsgReplace);
  return qv::Status();
}

// --- starting

qv::Result<qvss::JobInfo> Manager::Start(const qv::Context& ctx, const std::string& name_or_id,
                                         const qvss::JobInitOptions* options) {
  std::unique_lock<std::mutex> lk(mu_);
  DescPtr d = resolveSettled(lk, name_or_id);
  if (!d) return ErrJobNotFound;
  QV_RETURN_IF_ERROR(startLocked(lk, ctx, d, options));
  return d->Info();
}

qv::Status Manager::startLocked(std::unique_lock<std::mutex>& lk, const qv::Context& ctx, const DescPtr& d,
                                const qvss::JobInitOptions* options) {
  if (d->IsRunning()) return ErrJobIsRunning;
  d->retryInfo = NewRetryInfo(d->Info());
  return startByDesc(lk, ctx, d, options);
}

qv::Status Manager::startID(const std::string& id, const qvss::JobInitOptions* options) {
  std::unique_lock<std::mutex> lk(mu_);
  DescPtr d = resolveSettled(lk, id, true);
  if (!d) return ErrJobNotFound;
  return startLocked(lk, qv::Context::Background(), d, options);
}

qv::Status Manager::prepare(std::unique_lock<std::mutex>& lk, const qv::Context& ctx, const DescPtr& d,
                            const qvss::JobInitOptions* options) {
  JobStatus before = d->s.Status;
  // A retry prepares under no caller's context: the run's tag still names
  // the run's sessions.
  qv::Context named = ctx;
  if (options && options->RunCtx && !qvss::RunTagOf(ctx))
    if (auto tag = qvss::RunTagOf(*options->RunCtx)) named = qvss::WithRunTag(ctx, *tag);
  // The preparation answers to its run's guards: a run whose lease has gone
  // (a worker woken past it, retrying) must not end the sessions of the run
  // that holds the job now.
  if (options && options->RunCtx) named = qvss::WithCommitGuardsOf(named, *options->RunCtx);
  qv::ContextWithCancel pc = qv::WithTimeout(named, kPrepareTimeout);
  qvss::JobInitOptions withRecorder;
  if (settings_.Recorder) {
    if (options) withRecorder = *options;
    if (!withRecorder.Recorder) withRecorder.Recorder = settings_.Recorder;
    options = &withRecorder;
  }
  // Without the manager lock: the operations that would change this job
  // wait for the preparation to end; the others go on. A stop ends the
  // preparation through its context (stopPreparing) rather than wait.
  d->preparationStopped = false;
  d->preparationCancel = pc.cancel;
  lk.unlock();
  qv::Status st = d->job->Prepare(pc.ctx, options);
  lk.lock();
  d->preparationCancel = nullptr;
  d->cond.notify_all();
  // A preparation a stop ended is the stop's: the job is Stopped, nothing
  // ran, and the stop that ended it answers as done. One that got through
  // all the same runs, and the stop stops the run.
  if (!st.ok() && d->preparationStopped) {
    d->disableRetry();
    d->SetStatus(JobStatus::Stopped);
    emit("Manager.prepare", d, before, JobStatus::Stopped, kMsgStopped);
    d->cond.notify_all();
    pc.Cancel();
    return qv::WrapWithMessage(qvss::ErrStoppedByUser, st.message());
  }
  d->preparationStopped = false;
  if (!st.ok()) {
    d->SetStatus(JobStatus::Error, st.message());
    emit("Manager.prepare", d, before, JobStatus::Error, kMsgPrepareFailed);
    pc.Cancel();
    return st;
  }
  d->readyForCancel = std::make_shared<RunHandle>();
  d->SetStatus(JobStatus::Running);
  emit("Manager.prepare", d, before, JobStatus::Running, kMsgPrepared);
  pc.Cancel();
  return qv::Status();
}

qv::Status Manager::startByDesc(std::unique_lock<std::mutex>& lk, const qv::Context& ctx, const DescPtr& d,
                                const qvss::JobInitOptions* options) {
  // Kept before the preparation: a retry of a start whose preparation
  // failed runs under the same context.
  qv::Context run_ctx = options && options->RunCtx ? *options->RunCtx : qv::Context::Background();
  jobRunContexts.insert_or_assign(d->id, run_ctx);
  QV_RETURN_IF_ERROR(prepare(lk, ctx, d, options));
  std::shared_ptr<RunHandle> run = d->readyForCancel;
  Spawn([this, d, run, run_ctx] { runTask(d, run, run_ctx); });
  return qv::Status();
}

void Manager::runTask(DescPtr d, std::shared_ptr<RunHandle> run, qv::Context run_ctx) {
  qv::ContextWithCancel c = qv::WithCancel(run_ctx);
  run->Give(c.cancel);
  if (d->timerInfo->RunningDuration.count() != 0) {
    log().Debugf("Manager emits a job schedule plan to scheduleListener, JobName: %s", d->name);
    emit("Manager.doWithoutRetry", d, JobStatus::Unspecified, JobStatus::Unspecified, kMsgPlanStop);
  }
  // The counters cover every run of the job object: this run's rejected
  // rows are what it added.
  const int64_t rejectedBefore = std::max<int64_t>(d->job->GetJobExecSummary().TotalRejectedRows, 0);
  qv::Status st = d->job->Do(c.ctx);
  const int64_t rejected = std::max<int64_t>(d->job->GetJobExecSummary().TotalRejectedRows, 0) - rejectedBefore;
  // The run is over (its load committed or not, its teardown done) and its
  // end not yet recorded.
  qv::FaultPoint("run.before_status");
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (d->Info().NeedResetRetryTimes) d->reset();
    if (st.Is(qvss::ErrStoppedByUser)) {
      d->SetStatus(JobStatus::Stopped);
      emit("Manager.do", d, JobStatus::Running, JobStatus::Stopped, kMsgStopped);
    } else if (!st.ok()) {
      // Its rows are in the tables: a retry would load them a second time.
      const bool committed = st.Is(qvss::ErrLoadCommitted);
      if (committed) {
        d->disableRetry();
        log().Warnf("job %s will not be retried or resumed: it failed after its load was committed", d->name);
      }
      d->SetStatus(JobStatus::Error, st.message());
      emit("Manager.do", d, JobStatus::Running, JobStatus::Error, st.message(), committed);
    } else {
      // A run that rejected rows says how many: its success covers only the
      // rows it loaded.
      d->SetStatus(JobStatus::Success,
                   rejected > 0 ? qv::Sprintf("job finished successfully, %d rows rejected", rejected) : "");
      emit("Manager.do", d, JobStatus::Running, JobStatus::Success, kMsgFinished);
    }
    d->cond.notify_all();
  }
  c.Cancel();
  if (!st.ok()) log().Errorf("start job %s failed, %v", d->name, st);
}

qvss::BatchOperationResponse Manager::StartAll(const qv::Context& ctx) {
  qvss::BatchOperationResponse resp;
  std::unique_lock<std::mutex> lk(mu_);
  // Each start gives the lock up while it prepares: the registry is walked
  // by id, each job looked up again.
  std::vector<std::string> ids;
  for (auto& [id, d] : jobs) ids.push_back(id);
  for (const auto& id : ids) {
    DescPtr d = resolveSettled(lk, id, true);
    if (!d || d->IsRunning()) continue;
    qv::Status st = startByDesc(lk, ctx, d, nullptr);
    if (st.ok()) {
      resp.SuccessList.push_back({d->Info(), ""});
    } else {
      resp.FailList.push_back({d->Info(), st.message()});
    }
  }
  return resp;
}

// --- stopping and waiting

bool Manager::stopPreparing(std::unique_lock<std::mutex>& lk, const std::string& name_or_id) {
  std::vector<qv::CancelFunc> cancels;
  for (auto& [id, d] : jobs) {
    if (!d->preparing()) continue;
    if (!name_or_id.empty() && id != name_or_id && d->name != name_or_id) continue;
    d->preparationStopped = true;
    cancels.push_back(d->preparationCancel);
  }
  if (cancels.empty()) return false;
  // Cancelling reaches into the job's connection: not under the lock.
  lk.unlock();
  for (const auto& c : cancels) c(qvss::ErrStoppedByUser);
  lk.lock();
  return true;
}

qv::Status Manager::Stop(const qv::Context&, const std::string& name_or_id, qvss::JobInfo* info) {
  std::unique_lock<std::mutex> lk(mu_);
  // A preparation in progress is ended, then waited for.
  (void)stopPreparing(lk, name_or_id);
  DescPtr d = resolveSettled(lk, name_or_id);
  if (!d) return ErrJobNotFound;
  if (info) *info = d->Info();
  return stopByDesc(lk, d);
}

qv::Status Manager::stopID(const std::string& id, qvss::JobInfo* info) {
  std::unique_lock<std::mutex> lk(mu_);
  (void)stopPreparing(lk, id);
  DescPtr d = resolveSettled(lk, id, true);
  if (!d) return ErrJobNotFound;
  if (info) *info = d->Info();
  return stopByDesc(lk, d);
}

qv::Status Manager::stopByDesc(std::unique_lock<std::mutex>& lk, const DescPtr& d) {
  // Before anything can end the run: an error it ends with must not be retried.
  d->disableRetry();
  if (!d->IsRunning()) {
    // The preparation a stop ended left the job Stopped: that stop is done.
    if (d->preparationStopped && d->s.Status == JobStatus::Stopped) {
      d->preparationStopped = false;
      return qv::Status();
    }
    return ErrJobIsNotRunning;
  }
  // Kept before the run can end: a server that ends while the run winds
  // down (its teardown) must not start it again.
  if (settings_.Recorder) {
    qv::Status rec = settings_.Recorder->RecordStop(d->id);
    if (!rec.ok()) log().Errorf("the stop of job %s could not be recorded: %v", d->name, rec);
  }
  while (d->IsRunning()) {
    std::shared_ptr<RunHandle> run = d->readyForCancel;
    run->WaitReady();  // given by the run task without the manager lock
    run->cancel(qv::Status());
    d->cond.wait(lk);
  }
  if (d->s.Status != JobStatus::Stopped) return errJobIsNotStopped;
  if (d->timerInfo->AutoStopFlag && d->timerInfo->AutoStopRestartInterval.count() != 0) {
    log().Debugf("Manager emits a job schedule restart plan to scheduleListener, JobName: %s", d->name);
    emit("Manager.Stop", d, JobStatus::Unspecified, JobStatus::Unspecified, kMsgPlanRestart);
  }
  return qv::Status();
}

qvss::BatchOperationResponse Manager::StopAll(const qv::Context&) {
  std::vector<std::string> ids;
  {
    // Every preparation in progress is ended at once, not one after another.
    std::unique_lock<std::mutex> lk(mu_);
    (void)stopPreparing(lk, "");
    for (auto& [id, d] : jobs) ids.push_back(id);
  }
  qvss::BatchOperationResponse resp;
  for (const auto& id : ids) {
    qvss::JobInfo info;
    qv::Status st = stopID(id, &info);
    if (st.ok()) {
      resp.SuccessList.push_back({info, ""});
    } else {
      resp.FailList.push_back({info, st.message()});
    }
  }
  return resp;
}

qv::Result<qvss::ListResponse> Manager::Wait(const qv::Context& ctx, const std::string& name_or_id) {
  DescPtr d;
  {
    std::lock_guard<std::mutex> lk(mu_);
    d = Resolve(name_or_id);
    if (!d) return ErrJobNotFound;
  }
  // The caller's end (its call cancelled, the server stopping) ends the
  // wait; the wake-up takes the lock so that it cannot fall between the
  // check and the sleep. The registration is dropped without the lock, which
  // a running wake-up needs.
  qv::CancelRegistration reg = ctx.OnDone([this, d] {
    std::lock_guard<std::mutex> lk(mu_);
    d->cond.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  // A job still preparing is on its way to run: its run is waited for.
  d->cond.wait(lk, [&] { return !(d->IsRunning() || d->preparing()) || ctx.Done(); });
  qv::Result<qvss::ListResponse> out = ctx.Done() && (d->IsRunning() || d->preparing())
                                           ? qv::Result<qvss::ListResponse>(ctx.Err())
                                                                     : qv::Result<qvss::ListResponse>(d->toListResponse());
  lk.unlock();
  return out;
}

// --- removal

qv::Status Manager::deleteByDesc(const DescPtr& d) {
  if (d->IsRunning()) return ErrJobIsRunning;
  jobNames.erase(d->name);
  jobs.erase(d->id);
  jobRunContexts.erase(d->id);
  emit("Manager.Delete", d, d->s.Status, JobStatus::Removed, kMsgDelete);
  return qv::Status();
}

qv::Status Manager::Delete(const qv::Context&, const std::string& name_or_id, qvss::JobInfo* info) {
  std::unique_lock<std::mutex> lk(mu_);
  DescPtr d = resolveSettled(lk, name_or_id);
  if (!d) return ErrJobNotFound;
  if (info) *info = d->Info();
  return deleteByDesc(d);
}

qvss::BatchOperationResponse Manager::DeleteAll(const qv::Context&) {
  qvss::BatchOperationResponse resp;
  std::unique_lock<std::mutex> lk(mu_);
  std::vector<std::string> ids;
  for (auto& [id, d] : jobs) ids.push_back(id);
  for (const auto& id : ids) {
    DescPtr d = resolveSettled(lk, id, true);
    if (!d) continue;
    qv::Status st = deleteByDesc(d);
    if (st.ok()) {
      resp.SuccessList.push_back({d->Info(), ""});
    } else {
      resp.FailList.push_back({d->Info(), st.message()});
    }
  }
  return resp;
}

// --- listings

qv::Result<qvss::ListResponse> Manager::List(const qv::Context&, const std::string& name_or_id) {
  std::lock_guard<std::mutex> lk(mu_);
  DescPtr d = Resolve(name_or_id);
  if (!d) return ErrJobNotFound;
  return d->toListResponse();
}

qv::Result<std::vector<qvss::ListResponse>> Manager::ListBatch(const qv::Context&,
                                                               const std::vector<std::string>& names_or_ids) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<qvss::ListResponse> out;
  if (names_or_ids.empty()) {
    for (auto& [id, d] : jobs) out.push_back(d->toListResponse());
    return out;
  }
  for (const auto& n : names_or_ids) {
    DescPtr d = Resolve(n);
    if (!d) return ErrJobNotFound;
    out.push_back(d->toListResponse());
  }
  return out;
}

qv::Result<WatchResult> Manager::Watch(const qv::Context& ctx) {
  QV_ASSIGN_OR_RETURN(std::vector<qvss::ListResponse> listing, ListBatch(ctx, {}));
  if (!settings_.Notifier) return errNoNotifier;
  // Forked here rather than in the feed task: every event posted after
  // Watch returns is in the feed.
  listener::EventQueue in = settings_.Notifier->Fork();
  auto out = std::make_shared<qvss::flow::Chan<WatchResponse>>();
  Spawn([this, ctx, in, out] { feed(ctx, in, out); });
  return WatchResult{std::move(listing), out};
}

void Manager::feed(qv::Context ctx, listener::EventQueue in, WatchQueue out) {
  // Ends with the caller's context or with the manager.
  qv::ContextWithCancel fc = qv::WithCancel(life_.ctx);
  qv::CancelRegistration reg = ctx.OnDone([c = fc.cancel] { c(qv::Status()); });
  for (;;) {
    std::optional<event::StatusEvent> ev;
    if (in->Recv(fc.ctx, ev) != qvss::flow::ChanResult::kOk) break;
    WatchResponse r{std::move(*ev), qv::Status()};
    if (out->Send(fc.ctx, r) != qvss::flow::ChanResult::kOk) break;
  }
  out->Close();
  settings_.Notifier->Unfork(in);
  reg.Reset();
  fc.Cancel();
}

// --- the manager loop

void Manager::ManagerPrepare() {
  std::lock_guard<std::mutex> lk(tasks_mu_);
  if (loop_.joinable()) return;
  loop_ = std::thread([this] { loop(); });
}

void Manager::loop() {
  listener::Queues& q = *settings_.Channels;
  for (;;) {
    std::optional<listener::RetryItem> due;
    std::optional<listener::ScheduleItem> plan;
    switch (qvss::flow::RecvEither(life_.ctx, q.RetryChannel, due, q.TimeupChannel, plan)) {
      case qvss::flow::EitherResult::kFirst: retry(*due); break;
      case qvss::flow::EitherResult::kSecond:
        if (plan->Action == listener::kActionStop) {
          stopByPlan(*plan);
        } else if (plan->Action == listener::kActionStart) {
          startByPlan(*plan);
        }
        break;
      default: return;  // the manager ends
    }
  }
}

bool Manager::retryCheck(const DescPtr& found, const std::shared_ptr<event::RetryInfo>& scheduledFor) {
  if (ResolveID(found->id) != found) {
    log().Warnf("retry job %s has been replaced, stop old schedule", found->name);
    return false;
  }
  if (found->IsRunning()) {
    log().Warnf("retry job %s has been started during retry interval, stop schedule", found->name);
    return false;
  }
  // A replacement (or a start since) gives the job a new retry record: the
  // retry of the old one must not start the new configuration.
  if (scheduledFor && found->retryInfo != scheduledFor) {
    log().Warnf("retry job %s has been replaced, stop old schedule", found->name);
    return false;
  }
  return true;
}

void Manager::retry(const listener::RetryItem& item) {
  std::unique_lock<std::mutex> lk(mu_);
  const std::string& id = item.JobID;
  DescPtr d = resolveSettled(lk, id, true);
  if (!d) {
    log().Warnf("retry job doesn't exist anymore, jobID: %s", id);
    return;
  }
  if (!retryCheck(d, item.ScheduledFor)) return;
  // The run context of the last start, none of its other start options.
  std::optional<qvss::JobInitOptions> opts;
  auto rc = jobRunContexts.find(d->id);
  if (rc != jobRunContexts.end()) {
    opts.emplace();
    opts->RunCtx = rc->second;
  }
  qv::Status st = startByDesc(lk, qv::Context::Background(), d, opts ? &*opts : nullptr);
  if (!st.ok()) log().Errorf("retry job %s failed, %v", d->name, st);
}

void Manager::stopByPlan(const listener::ScheduleItem& plan) {
  DescPtr d;
  {
    std::lock_guard<std::mutex> lk(mu_);
    d = ResolveID(plan.JobID);
  }
  if (!d) return;  // removed after the plan was made
  d->timerInfo->AutoStopFlag = true;
  qv::Status st = stopID(plan.JobID, nullptr);
  if (!st.ok()) {
    log().Debugf("Schedule: failed to stop by schedule, job id no is: %s ", plan.JobID);
  } else {
    log().Infof("Schedule: stop by schedule successfully, job id no is: %s ", plan.JobID);
    emit("Manager.ManagerPrepare", d, JobStatus::Running, JobStatus::Success, kMsgStoppedBySchedule);
  }
  d->timerInfo->AutoStopFlag = false;
}

void Manager::startByPlan(const listener::ScheduleItem& plan) {
  qv::Status st = startID(plan.JobID, plan.Options ? &*plan.Options : nullptr);
  if (!st.ok()) {
    log().Debugf("Schedule: failed to start by schedule, job id no is: %s ", plan.JobID);
    return;
  }
  log().Infof("Schedule: start by schedule successfully, job id no is: %s ", plan.JobID);
  DescPtr d;
  {
    std::lock_guard<std::mutex> lk(mu_);
    d = ResolveID(plan.JobID);
  }
  if (d) emit("Manager.ManagerPrepare", d, JobStatus::Stopped, JobStatus::Running, kMsgRestartedBySchedule);
}

}  // namespace manager
