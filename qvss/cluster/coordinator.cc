/*
 * Elects one instance through etcd and has it keep the jobs running on the instances in line with
 * the job records. A session starts one task that campaigns and one that follows the leader; when
 * this instance becomes leader, a third runs inspection passes until role or session ends. A pass
 * reads instances, records and running jobs, settles them one by one, starts what the scheduler
 * plans and sleeps until an event, a finished call or the interval. Single starts and removals run
 * on their own tasks, so a later pass sees their outcome.
 */
#include "qvss/cluster/coordinator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>

#include "qv/sprintf.h"
#include "qvss/cluster/secret.h"
#include "qvss/cluster/transfer.h"
#include "qvss/log.h"
#include "qvss/server/api/rpc_status.h"
#include "qvss/server/api/timestamp.h"
#include "qvss/utils/etcd/election.h"
#include "qvss/utils/etcd/txn.h"
#include "qvss/utils/etcd/watch.h"

namespace cluster {

namespace {

using namespace std::chrono_literals;

qvss::Logger& Log() { return qvss::Glogger(); }

// The longest a start (the worker prepares the job: at most 60 seconds) or a
// removal (the worker waits for the run's end) of one job may take, beyond
// "instance.rpc-timeout".
constexpr auto kJobCallLimit = std::chrono::seconds(60);

// A worker whose last starts failed this many times in a row is handed no
// job for kFailingFor after the last of them.
constexpr int kFailedStartsInARow = 2;
// With failures at 0 s and 10 s the worker is passed over until 70 s. The count is kept after
// that, so one more failure at 75 s passes it over again until 135 s, while one success clears it.
constexpr auto kFailingFor = std::chrono::seconds(60);

std::string StatusText(int64_t status) { return qvss::String(static_cast<qvss::JobStatus>(status)); }

// Sends one call of the internal service under `ctx`: its deadline becomes
// the call's, and its end cancels the call.
template <typename Req, typename Reply>
qv::Status Call(const qv::Context& ctx, ClientProxy& proxy,
                grpc::Status (ClientProxy::*method)(grpc::ClientContext*, const Req&, Reply*), const Req& request,
                Reply* reply) {
  grpc::ClientContext context;
  // gRPC takes a wall-clock deadline while the context counts on its own clock, so the time left
  // is carried over, not the time point.
  if (auto deadline = ctx.Deadline()) {
    auto left = *deadline - qv::Context::Clock::now();
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  // Declared after the gRPC context and so destroyed before it; it has to stay in place until the
  // call has returned.
  auto registration = etcd::CancelOnDone(ctx, &context);
  grpc::Status status = (proxy.*method)(&context, request, reply);
  return api::FromGrpcStatus(status);
}

// Reads every key under `prefix` in one read and decodes each value, with
// the key's modification revision. A value that does not decode is logged
// and fails the read ("deserialize <what> error, key:%s").
template <typename T>
qv::Result<std::vector<std::pair<T, int64_t>>> ReadAll(etcd::Client& client, const qv::Context& ctx,
                                                       const std::string& prefix, const char* what,
                                                       qv::Result<T> (*decode)(std::string_view)) {
  etcd::GetOptions options;
  options.RangeEnd = etcd::PrefixEnd(prefix);
  QV_ASSIGN_OR_RETURN(auto resp, client.Get(ctx, prefix, options));
  std::vector<std::pair<T, int64_t>> out;
  for (const auto& kv : resp.kvs()) {
    auto record = decode(kv.value());
    // A broken record must not pass for a missing one: its running job would then look dangling
    // and be removed.
    if (!record.ok()) {
      Log().Errorf("error deserialize %s, key:%s, error:%v", what, kv.key(), record.status());
      return qv::NewError(qv::Sprintf("deserialize %s error, key:%s", what, kv.key()));
    }
    // updateJobToStorage later compares this revision, so it has to come from the same read as the
    // value.
    out.emplace_back(std::move(*record), kv.mod_revision());
  }
  return out;
}

}  // namespace

// Starts nothing; the tasks begin with Connected, and life_ is cancelled by Stop.
Coordinator::Coordinator(std::string instance_id, Path path, std::shared_ptr<ConfigInformer> config,
                         std::shared_ptr<etcd::Client> etcd, std::shared_ptr<ClientProxy> client_proxy)
    : instanceId_(std::move(instance_id)),
      path_(std::move(path)),
      configInformer_(std::move(config)),
      etcd_(std::move(etcd)),
      clientProxy_(std::move(client_proxy)),
      life_(qv::WithCancel(qv::Context::Background())) {}

Coordinator::~Coordinator() { Stop(); }

// Cancels first, so that the tasks leave their waits, then joins them. The joins happen outside
// the lock because a running task may itself call spawn, which takes tasks_mu_. Once stopped_ is
// set spawn adds nothing, so the second turn finds the list empty and returns. Must not be called
// from one of these tasks, which would then join itself.
void Coordinator::Stop() {
  life_.Cancel();
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard<std::mutex> l(tasks_mu_);
      stopped_ = true;
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks)
      if (t.thread.joinable()) t.thread.join();
  }
}

void Coordinator::spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(tasks_mu_);
  if (stopped_) return;
  // Tasks of sessions that have ended are joined here, so that a long-lived
  // instance that reconnects often does not pile up finished threads.
  std::erase_if(tasks_, [](Task& t) {
    // A task whose flag is set has left its function and no longer calls spawn, so joining it
    // under the lock is short and cannot deadlock.
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        })});
}

qv::Status Coordinator::Connected(const std::shared_ptr<etcd::Session>& session) {
  // The tasks end with the session, or when the coordinator stops.
  auto bound = qv::WithCancel(waitingChannelCloseCtx(*session));
  // Held by both lambdas below, so the link from life_ to the session's context lasts as long as
  // either task runs.
  auto stop = std::make_shared<qv::CancelRegistration>(life_.ctx.OnDone([cancel = bound.cancel] {
    cancel(qv::Status());
  }));
  int64_t lease = session->Lease();
  spawn([this, bound, stop, lease] { campaign(bound.ctx, lease); });
  spawn([this, bound, stop] { watchCoordinator(bound.ctx); });
  return qv::Status();
}

// Nothing to undo here: the end of the session's context stops the tasks, and watchCoordinator
// clears the coordinator id on its way out.
qv::Status Coordinator::Disconnected(const std::shared_ptr<etcd::Session>&) { return qv::Status(); }

bool Coordinator::IsCoordinator() const {
  std::lock_guard<std::mutex> l(mu_);
  return coordinatorId_ == instanceId_;
}

std::string Coordinator::CoordinatorId() const {
  std::lock_guard<std::mutex> l(mu_);
  return coordinatorId_;
}

// Runs until this instance is seen as leader or the context ends. A win is checked by reading the
// leader back: the own id ends the loop, another id leads straight to a new campaign, and an error
// or an empty answer is tried again after a second.
void Coordinator::campaign(qv::Context ctx, int64_t lease) {
  Log().Info("start campaigning coordinator");
  const std::string name = path_.Coordinator();
  while (!ctx.Done()) {
    auto won = etcd::Campaign(*etcd_, ctx, name, lease, instanceId_);
    if (!won.ok()) {
      if (ctx.Done()) break;
      Log().Errorf("error campaign coordinator, err:%v", won.status());
      (void)qv::SleepFor(ctx, 1s);
      continue;
    }
    // Uses the client's context, so the end of the session does not cut the lookup short; the loop
    // condition notices it afterwards.
    auto lookup = qv::WithTimeout(etcd_->Ctx(), 10s);
    auto leader = etcd::Leader(*etcd_, lookup.ctx, name);
    lookup.Cancel();
    if (leader.ok() && !leader->key().empty()) {
      if (leader->value() == instanceId_) break;
      continue;
    }
    Log().Errorf("error get current coordinator, err:%v", leader.ok() ? std::string() : leader.status().message());
    (void)qv::SleepFor(ctx, 1s);
  }
  Log().Info("stop campaigning coordinator");
}

void Coordinator::watchCoordinator(qv::Context ctx) {
  Log().Info("start watching coordinator");
  {
    etcd::Observer observer(etcd_, ctx, path_.Coordinator());
    mvccpb::KeyValue leader;
    while (observer.Next(&leader)) {
      if (leader.key().empty()) continue;
      if (updateCoordinatorId(leader.value())) spawn([this, ctx] { periodicInspection(ctx); });
    }
  }
  // Makes IsCoordinator false, which stops an inspection loop that is still running.
  updateCoordinatorId("");
  Log().Info("stop watching coordinator");
}

// Returns true just for the step from another leader, or none, to this instance, so a repeated
// report of the same leader starts no second inspection loop. On instance A, the leaders B, A, A,
// B give false, true, false, false. An empty id means that no leader is known.
bool Coordinator::updateCoordinatorId(const std::string& id) {
  if (!id.empty()) Log().Infof("[cluster event] coordinator changed, coordinator:%s", id);
  std::string old;
  {
    std::lock_guard<std::mutex> l(mu_);
    old = coordinatorId_;
    coordinatorId_ = id;
  }
  if (old == instanceId_ && id != instanceId_) {
    Log().Info("[cluster event] instance is demoted to worker");
    return false;
  }
  if (old != instanceId_ && id == instanceId_) {
    Log().Info("[cluster event] instance is promoted to coordinator");
    return true;
  }
  return false;
}

// The pause between passes is the wait at the end of inspect. A failed pass may return without it,
// hence the second of sleep before the next one. The force flag lives across passes and starts as
// true, so it holds until a pass gets as far as its wait.
void Coordinator::periodicInspection(qv::Context ctx) {
  uint64_t round = 0;
  bool force = true;
  qv::Status last;
  for (;;) {
    if (!last.ok()) (void)qv::SleepFor(ctx, 1s);
    // A loop whose session has ended stops at once rather than after the
    // observer has cleared the coordinator id.
    if (!IsCoordinator() || ctx.Done()) {
      Log().Info("stop periodic inspection");
      return;
    }
    ++round;
    Log().Infof("start periodic inspection, round:%d", round);
    last = inspect(ctx, round, &force);
  }
}

// An error in the reads or in settling a job ends the pass, and the loop begins a new one. Errors
// with the cluster secret or the load records are logged and do not stop it.
qv::Status Coordinator::inspect(const qv::Context& ctx, uint64_t, bool* force) {
  {
    // Cleared before anything is read: a call that ends during the pass sets it again, and the
    // wait at the end then returns at once.
    std::lock_guard<std::mutex> l(wakeMu_);
    kicked_ = false;
  }
  // Taken before the reads, so that a job whose call ends in the middle of them is not judged by
  // an old record and a newer answer from its worker.
  const Flights flights = flightsNow();
  QV_ASSIGN_OR_RETURN(auto instances, queryInstances(ctx));
  if (auto restored = RestoreClusterSecret(ctx, *etcd_, path_, secret_); !restored.ok())
    Log().Errorf("error check the cluster secret, err:%v", restored.status());
  else if (*restored)
    Log().Warnf("[cluster event] the cluster secret %s was missing: put back the one the instances hold",
                path_.Secret());
  QV_ASSIGN_OR_RETURN(auto stored, queryJobs(ctx));
  QV_ASSIGN_OR_RETURN(auto runtime, collectRuntimeJobs(ctx, instances.all));

  // A forced pass uses -1 in place of the configured percentage. The flag is also set when
  // stopping all jobs fails, so the next pass uses -1 again.
  int64_t threshold = *force ? -1 : configInformer_->GetIntConfig(Config::GlobalReschedulingThreshold);
  Scheduler scheduler(placeable(instances.workers), threshold);
  for (auto& [id, job] : stored) {
    // A job whose start or removal is under way is looked at once the call
    // has ended.
    if (leaveAlone(flights, id)) {
      // Taken out here too, since whatever is left in this table after the loop counts as dangling
      // and is removed.
      runtime.erase(id);
      continue;
    }
    auto it = runtime.find(id);
    auto schedule = it != runtime.end() ? processRunningJob(ctx, it->second, job) : processIncomingJob(ctx, job);
    if (!schedule.ok()) return schedule.status();
    // Added after it was settled, so a job just taken back to Pending reaches the scheduler
    // without its former instance and with its new revision.
    if (*schedule) scheduler.Add(job);
    runtime.erase(id);
  }
  QV_RETURN_IF_ERROR(stopDanglingJobs(ctx, runtime));
  cleanLoadRecords(ctx, stored);

  auto [global, plan] = scheduler.Schedule();
  if (global) {
    // For a global plan the instances first drop their jobs, and their answers are awaited. A
    // start whose old lease key still exists is refused by grantJobLease and comes up again in a
    // later pass.
    qv::Status stopped = stopAllRuntimeJobs(ctx, instances.all);
    *force = true;
    if (!stopped.ok()) {
      (void)qv::SleepFor(ctx, 1s);
      return stopped;
    }
  }
  QV_RETURN_IF_ERROR(applySchedulePlans(ctx, plan));

  qv::Status waited = waitForEvents(ctx);
  *force = false;
  return waited;
}

// Sleeps until a watch reports, a call kicks, the interval is over or the context ends. The
// content of an event is not looked at, because the next pass reads everything again; just a watch
// error is passed on.
qv::Status Coordinator::waitForEvents(const qv::Context& ctx) {
  int64_t interval = configInformer_->GetIntConfig(Config::InspectionInterval);
  auto child = qv::WithCancel(ctx);
  etcd::Watcher jobs(etcd_, child.ctx, path_.Jobs(), etcd::PrefixEnd(path_.Jobs()), 0);
  etcd::Watcher instances(etcd_, child.ctx, path_.Instances(), etcd::PrefixEnd(path_.Instances()), 0);

  std::mutex& mu = wakeMu_;  // guards woken, source and response
  std::condition_variable& cv = wakeCv_;
  bool woken = false;
  int source = 0;  // 1 the job records, 2 the instance records
  etcd::WatchResponse response;
  // Runs on one thread for each watcher. The first to return decides and the other's response is
  // dropped. A watcher that ends without a response wakes the wait but leaves source at 0, which
  // counts as success.
  auto follow = [&](etcd::Watcher& watcher, int which) {
    etcd::WatchResponse r;
    bool got = watcher.Next(&r);
    std::lock_guard<std::mutex> l(mu);
    if (!woken) {
      woken = true;
      if (got) {
        source = which;
        response = std::move(r);
      }
    }
    cv.notify_all();
  };
  std::jthread job_task([&] { follow(jobs, 1); });
  std::jthread instance_task([&] { follow(instances, 2); });
  {
    // Declared before the lock and so destroyed after it: the callback takes the same mutex, which
    // is free by then.
    auto wake = child.ctx.OnDone([&] {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(mu);
    // An interval of 0 or less does not sleep. A kick that came during the pass already satisfies
    // the condition.
    cv.wait_for(l, std::chrono::seconds(std::max<int64_t>(interval, 0)),
                [&] { return woken || kicked_ || child.ctx.Done(); });
  }
  // Both threads use locals of this function, so they are made to end and joined before it
  // returns. After that, source and response can be read without the lock.
  child.Cancel();
  jobs.Close();
  instances.Close();
  job_task.join();
  instance_task.join();

  if (source == 1 && !response.Err.ok()) {
    Log().Errorf("error watch job events, err:%v", response.Err);
    return response.Err;
  }
  if (source == 2 && !response.Err.ok()) {
    Log().Errorf("error watch instance events, err:%v", response.Err);
    return response.Err;
  }
  return qv::Status();
}

qv::Result<Coordinator::Instances> Coordinator::queryInstances(const qv::Context& ctx) {
  auto read = [&]() -> qv::Result<Instances> {
    QV_ASSIGN_OR_RETURN(auto records, ReadAll(*etcd_, ctx, path_.Instances(), "instance", DecodeInstance));
    Instances out;
    for (auto& [instance, revision] : records) out.all.push_back(std::move(instance));
    std::string coordinator = CoordinatorId();
    // The coordinator stays in the full list, which is asked for running jobs and told to stop
    // them, but is not a place for new jobs.
    for (const auto& i : out.all)
      if (i.Id != coordinator) out.workers.push_back(i);
    return out;
  };
  auto result = read();
  if (!result.ok()) Log().Errorf("error query all instances and workers, err:%v", result.status());
  return result;
}

qv::Result<Coordinator::JobTable> Coordinator::queryJobs(const qv::Context& ctx) {
  auto read = [&]() -> qv::Result<JobTable> {
    QV_ASSIGN_OR_RETURN(auto records, ReadAll(*etcd_, ctx, path_.Jobs(), "job", DecodeJob));
    JobTable out;
    for (auto& [job, revision] : records) {
      job.Revision = revision;
      std::string id = job.Id;
      out[id] = std::move(job);
    }
    return out;
  };
  auto result = read();
  if (!result.ok()) Log().Errorf("error query all jobs, err:%v", result.status());
  return result;
}

// Asks the instances in parallel under a common time limit. The result is all or nothing: if a
// silent instance were taken for an idle one, its jobs would look as if they had stopped.
qv::Result<Coordinator::JobTable> Coordinator::collectRuntimeJobs(const qv::Context& ctx,
                                                                  const std::vector<InstanceEntity>& instances) {
  struct Answer {
    std::string id;
    api::ListWorkerJobsResponse reply;
    qv::Status err;
  };
  auto rpc = buildRpcContext(ctx);
  std::mutex mu;  // guards answers
  std::vector<Answer> answers;  // in the order they came in
  {
    std::vector<std::jthread> tasks;
    for (const auto& instance : instances) {
      tasks.emplace_back([&, id = instance.Id] {
        api::ListWorkerJobsRequest request;
        request.set_source_instance_id(instanceId_);
        request.set_target_instance_id(id);
        Answer a{id, {}, {}};
        a.err = Call(rpc.ctx, *clientProxy_, &ClientProxy::ListWorkerJobs, request, &a.reply);
        // One failure makes the whole result unusable, so the other calls are cut short.
        if (!a.err.ok()) rpc.Cancel();
        std::lock_guard<std::mutex> l(mu);
        answers.push_back(std::move(a));
      });
    }
  }
  rpc.Cancel();
  // The threads were joined when the block above ended, so the answers are read without the lock.
  for (const auto& a : answers) {
    if (!a.err.ok()) {
      Log().Errorf("error collect all jobs, err:%v", a.err);
      return a.err;
    }
  }
  JobTable out;
  for (const auto& a : answers) {
    for (const auto& w : a.reply.jobs()) {
      JobEntity job;
      job.Id = w.id();
      job.Name = w.name();
      job.Status = w.status();
      job.StatusUpdateTime = api::TimestampMillis(w.time());
      // The instance that answered, which may differ from the one in the record; shouldPendAgain
      // compares the two.
      job.Schedule.Instance = a.id;
      job.Message = w.msg();
      out[job.Id] = std::move(job);
    }
  }
  return out;
}

// Handles a job that no instance reports. True hands it to the scheduler: a Pending one directly,
// a Running one once it has been taken back to Pending. Other statuses need nothing.
qv::Result<bool> Coordinator::processIncomingJob(const qv::Context& ctx, JobEntity& stored) {
  qv::Result<bool> answer = false;
  if (stored.IsRunning())
    answer = tryPendSafely(ctx, stored);
  else if (stored.IsPending())
    answer = true;
  if (!answer.ok()) Log().Errorf("error process incoming job, err:%v", answer.status());
  return answer;
}

// Compares the worker's status R with the record's status S. Returns true just where both are
// Running on a fitting worker, so that the scheduler takes the job into account; in the other
// cases it stays out of this pass's plan.
qv::Result<bool> Coordinator::processRunningJob(const qv::Context& ctx, const JobEntity& runtime,
                                                JobEntity& stored) {
  const int64_t R = runtime.Status;
  const int64_t S = stored.Status;
  Log().Infof("process running job%s, runtime:%s, stored:%s", stored.String(), StatusText(R), StatusText(S));
  for (JobEvent event : {JobEvent::RunSuccess, JobEvent::RunError}) {
    auto next = Transfer(static_cast<qvss::JobStatus>(S), event);
    // If the event is not allowed from S, N falls back to S. A record that already holds the
    // reported status then matches as well: it is written again and the removal repeated, which
    // covers a removal that failed before.
    int64_t N = next.ok() ? static_cast<int64_t>(*next) : S;
    if (R != N) continue;
    Log().Infof("update job %s from %s to %s", stored.String(), StatusText(S), StatusText(R));
    stored.Status = R;
    stored.StatusUpdateTime = runtime.StatusUpdateTime;
    // The outcome is recorded before the worker is told to drop the job; in the other order a
    // failed write could lose it.
    QV_ASSIGN_OR_RETURN(bool applied, updateJobToStorage(ctx, stored));
    if (!applied) {
      Log().Infof("job%s is not updated, skip and wait next loop", stored.String());
      return false;
    }
    QV_RETURN_IF_ERROR(stopRuntimeJob(ctx, runtime));
    return false;
  }
  const int64_t running = static_cast<int64_t>(qvss::JobStatus::Running);
  if (R == running && S == running) {
    if (!shouldPendAgain(runtime, stored)) return true;
    // Taken back to Pending by a later pass, once the removal has ended and
    // its lease is gone.
    QV_RETURN_IF_ERROR(stopRuntimeJob(ctx, runtime));
    return false;
  }
  // The record does not ask for a running job. A start that succeeded but whose write of Running
  // failed can lead here: the job is stopped and placed again later.
  if (R == running) {
    QV_RETURN_IF_ERROR(stopRuntimeJob(ctx, runtime));
    return false;
  }
  if (S == running) {
    Log().Warnf("[cluster event] unexpected job status detected, runtime:%s, stored:%s", StatusText(R),
                StatusText(S));
    return false;
  }
  QV_RETURN_IF_ERROR(stopRuntimeJob(ctx, runtime));
  return false;
}

// Recorded and running on A gives false. Running on B instead gives true, and so does running on A
// when A has since become the coordinator.
bool Coordinator::shouldPendAgain(const JobEntity& runtime, const JobEntity& stored) {
  if (runtime.Schedule.Instance == stored.Schedule.Instance) {
    if (runtime.Schedule.Instance == CoordinatorId()) {
      Log().Infof("job %s is running on coordinator %s, pend it", stored.String(), runtime.Schedule.Instance);
      return true;
    }
    return false;
  }
  Log().Infof("job %s is running on unexpected instance, current:%s, expected:%s, pend it", stored.String(),
              runtime.Schedule.Instance, stored.Schedule.Instance);
  return true;
}

// While the lease key exists a worker may still be running the job, so the record stays Running
// and the job is not started a second time elsewhere. Also false when the record changed after it
// was read; a later pass then decides anew.
qv::Result<bool> Coordinator::tryPendSafely(const qv::Context& ctx, JobEntity& stored) {
  auto lease = etcd_->Get(ctx, path_.JobLease(stored.Id));
  if (!lease.ok()) {
    Log().Errorf("error query job lease of job%s, err: %v", stored.String(), lease.status());
    return lease.status();
  }
  if (lease->kvs_size() > 0) {
    Log().Infof("can't pend job%s safely, job lease still exists", stored.String());
    return false;
  }
  stored.SetStatus(qvss::JobStatus::Pending);
  stored.Schedule.Instance.clear();
  return updateJobToStorage(ctx, stored);
}

qv::Status Coordinator::stopDanglingJobs(const qv::Context& ctx, const JobTable& runtime) {
  for (const auto& [id, job] : runtime) {
    qv::Status s = stopRuntimeJob(ctx, job);
    if (!s.ok()) {
      Log().Errorf("error process dangling jobs, err:%v", s);
      return s;
    }
  }
  return qv::Status();
}

// Returns OK before the removal is done. A failure is just logged, and a later pass that still
// finds the job tries again. The task outlives this call, so it copies the context and the
// request. If the job already has a call under way, nothing is sent.
qv::Status Coordinator::stopRuntimeJob(const qv::Context& ctx, const JobEntity& runtime) {
  Log().Infof("stop runtime job%s on worker:%s", runtime.String(), runtime.Schedule.Instance);
  api::RemoveWorkerJobRequest request;
  request.set_source_instance_id(instanceId_);
  request.set_target_instance_id(runtime.Schedule.Instance);
  request.set_job_id(runtime.Id);
  (void)dispatch(runtime.Id, [this, ctx, request] {
    auto call = buildRpcContext(ctx, kJobCallLimit);
    api::RemoveWorkerJobResponse reply;
    qv::Status s = Call(call.ctx, *clientProxy_, &ClientProxy::RemoveWorkerJob, request, &reply);
    call.Cancel();
    if (!s.ok()) Log().Errorf("error stop runtime job, err:%v", s);
    return true;
  });
  return qv::Status();
}

// Waits for the answers, unlike the removal of a single job, because the plan is applied right
// afterwards. The first failure cancels the remaining calls, so some instances may have dropped
// their jobs and others not.
qv::Status Coordinator::stopAllRuntimeJobs(const qv::Context& ctx, const std::vector<InstanceEntity>& instances) {
  auto rpc = buildRpcContext(ctx);
  std::mutex mu;  // guards errors
  std::vector<qv::Status> errors;  // in the order they came in
  {
    std::vector<std::jthread> tasks;
    for (const auto& instance : instances) {
      tasks.emplace_back([&, id = instance.Id] {
        Log().Infof("stop all runtime jobs on instance %s", id);
        api::RemoveWorkerJobsRequest request;
        request.set_source_instance_id(instanceId_);
        request.set_target_instance_id(id);
        api::RemoveWorkerJobsResponse reply;
        qv::Status s = Call(rpc.ctx, *clientProxy_, &ClientProxy::RemoveWorkerJobs, request, &reply);
        if (s.ok()) return;
        rpc.Cancel();
        std::lock_guard<std::mutex> l(mu);
        errors.push_back(s);
      });
    }
  }
  rpc.Cancel();
  if (errors.empty()) return qv::Status();
  Log().Errorf("error stop all runtime jobs, err:%v", errors.front());
  return errors.front();
}

qv::Status Coordinator::applySchedulePlans(const qv::Context& ctx, std::vector<JobEntity>& plan) {
  // Each start runs on its own task: a worker that is slow to prepare one
  // job (or does not answer) holds up neither the other starts nor the next
  // pass. A start that fails leaves the record as it was; a later pass
  // places the job again.
  size_t refused = 0;
  for (const auto& planned : plan) {
    Log().Infof("try to apply schedule plan, job %s -> instance [%s]", planned.String(), planned.Schedule.Instance);
    // The task changes status and revision, so it works on its own copy. Returning true after a
    // failure brings the next pass forward; after a success there is nothing to repeat.
    bool sent = dispatch(planned.Id, [this, ctx, job = planned]() mutable {
      if (!startRuntimeJob(ctx, job).ok()) return true;
      job.SetStatus(qvss::JobStatus::Running);
      auto written = updateJobToStorage(ctx, job);
      if (!written.ok()) {
        Log().Errorf("error apply schedule plans, err:%v", written.status());
        return true;
      }
      Log().Info("apply schedule plan success");
      return false;
    });
    if (!sent) ++refused;
  }
  // Starts that are quick end within the pass, as if made one by one; the
  // pass waits no longer than one round of calls for the slow ones.
  awaitCalls(ctx, plan,
             std::chrono::steady_clock::now() +
                 std::chrono::seconds(configInformer_->GetIntConfig(Config::InstanceRpcTimeout)));
  // The error count covers jobs that dispatch refused because a call was under way, not starts
  // that failed; those are logged by their tasks.
  if (!plan.empty()) Log().Infof("apply schedule plan finished, total:%d, error:%d", plan.size(), refused);
  return qv::Status();
}

// The lease key has to exist before the worker is called, since tryPendSafely relies on it. After
// a failed call the lease is not revoked, as the worker may have begun the job although no answer
// arrived; while the key remains, a new start is refused.
qv::Status Coordinator::startRuntimeJob(const qv::Context& ctx, const JobEntity& job) {
  Log().Infof("start runtime job%s on worker:%s", job.String(), job.Schedule.Instance);
  qv::Status s = grantJobLease(ctx, job);
  if (s.ok()) {
    api::StartWorkerJobRequest request;
    request.set_source_instance_id(instanceId_);
    request.set_target_instance_id(job.Schedule.Instance);
    request.set_job_id(job.Id);
    api::StartWorkerJobResponse reply;
    auto call = buildRpcContext(ctx, kJobCallLimit);
    s = Call(call.ctx, *clientProxy_, &ClientProxy::StartWorkerJob, request, &reply);
    call.Cancel();
    // Just the call itself counts for or against the worker; a failed lease grant says nothing
    // about it.
    startEnded(job.Schedule.Instance, s.ok());
  }
  if (!s.ok()) Log().Errorf("error start runtime job, err:%v", s);
  return s;
}

qv::Status Coordinator::grantJobLease(const qv::Context& ctx, const JobEntity& job) {
  int64_t ttl = configInformer_->GetIntConfig(Config::JobLeaseTimeout);
  auto granted = etcd_->Grant(ctx, ttl);
  if (!granted.ok()) {
    Log().Errorf("error grant job lease of job%s, err: %v", job.String(), granted.status());
    return granted.status();
  }
  const int64_t lease = granted->id();
  // The key is written only while it does not exist, in the same request
  // that checks it: of two coordinators granting at once one wins.
  const std::string key = path_.JobLease(job.Id);
  etcdserverpb::TxnRequest txn;
  auto* cmp = txn.add_compare();
  cmp->set_key(key);
  cmp->set_target(etcdserverpb::Compare::CREATE);
  cmp->set_result(etcdserverpb::Compare::EQUAL);
  // In etcd a create revision of 0 means that the key does not exist.
  cmp->set_create_revision(0);
  auto* put = txn.add_success()->mutable_request_put();
  put->set_key(key);
  put->set_value(job.Schedule.Instance);
  // Tied to the lease, the key is deleted by etcd when the lease ends, which is what tryPendSafely
  // checks for.
  put->set_lease(lease);
  auto written = etcd_->Txn(ctx, txn);
  if (!written.ok() || !written->succeeded()) {
    // A lease that holds no key (or whose put may have landed without an
    // answer) is revoked at once rather than left to expire.
    auto revoke = qv::WithTimeout(etcd_->Ctx(), std::chrono::seconds(std::max<int64_t>(ttl, 1)));
    // Sent under the client's context, so it still goes out when ctx has ended. The limit is the
    // lease's own time to live, at least one second. A failure here does not change the result.
    qv::Status revoked = etcd_->Revoke(revoke.ctx, lease);
    revoke.Cancel();
    if (!revoked.ok()) Log().Errorf("error revoke job lease of job%s, err: %v", job.String(), revoked);
    if (!written.ok()) {
      Log().Errorf("error grant job lease of job%s, err: %v", job.String(), written.status());
      return written.status();
    }
    std::string text = qv::Sprintf("can't start job%s, job lease still exists", job.String());
    Log().Info(text);
    return qv::NewError(text);
  }
  Log().Infof("grant job lease to instance, job%s, instance:%s, lease:%d, ttl:%ds", job.String(),
              job.Schedule.Instance, lease, ttl);
  return qv::Status();
}

// Needs the revision from queryJobs or from an earlier write. If the record was read at revision
// 120 and changed by someone else at 125, the comparison fails, nothing is written and the answer
// is false. A deleted record fails it too and is not brought back. The caller's job keeps its
// altered fields in that case and no longer mirrors the stored record.
qv::Result<bool> Coordinator::updateJobToStorage(const qv::Context& ctx, JobEntity& job) {
  etcdserverpb::TxnRequest txn;
  const std::string key = path_.Job(job.Id);
  auto* cmp = txn.add_compare();
  cmp->set_key(key);
  cmp->set_target(etcdserverpb::Compare::MOD);
  cmp->set_result(etcdserverpb::Compare::EQUAL);
  cmp->set_mod_revision(job.Revision);
  auto* put = txn.add_success()->mutable_request_put();
  put->set_key(key);
  put->set_value(EncodeJob(job));
  auto written = etcd_->Txn(ctx, txn);
  if (!written.ok()) {
    Log().Errorf("error update job status to etcd, err:%v", written.status());
    return written.status();
  }
  if (!written->succeeded()) return false;
  // The transaction's one put gives the key the revision of the answer: a
  // later write of this record in the same pass (a job taken back and placed
  // at once) is guarded by the record as it now stands.
  job.Revision = written->header().revision();
  return true;
}

// With the setting at 3 and 60 seconds beyond it, the call may take 63 seconds.
qv::ContextWithCancel Coordinator::buildRpcContext(const qv::Context& parent, std::chrono::seconds beyond) {
  int64_t seconds = configInformer_->GetIntConfig(Config::InstanceRpcTimeout);
  return qv::WithTimeout(parent, std::chrono::seconds(seconds) + beyond);
}

// Housekeeping that cannot fail the pass. The job id is what follows the prefix in the key.
void Coordinator::cleanLoadRecords(const qv::Context& ctx, const JobTable& stored) {
  const std::string prefix = path_.JobLoad("");
  etcd::GetOptions options;
  options.RangeEnd = etcd::PrefixEnd(prefix);
  auto read = etcd_->Get(ctx, prefix, options);
  if (!read.ok()) {
    Log().Errorf("error query load records, err:%v", read.status());
    return;
  }
  for (const auto& kv : read->kvs()) {
    const std::string id = kv.key().substr(prefix.size());
    if (stored.count(id)) continue;
    // Deleted only while the job's record is absent: a job submitted since
    // the pass read the records keeps its load record.
    etcdserverpb::TxnRequest txn;
    *txn.add_compare() = etcd::CreateRevisionIs(path_.Job(id), 0);
    etcd::AddDelete(txn.mutable_success(), kv.key());
    auto deleted = etcd_->Txn(ctx, txn);
    if (!deleted.ok())
      Log().Errorf("error delete the load record of job %s, err:%v", id, deleted.status());
    else if (deleted->succeeded())
      Log().Infof("delete the load record of removed job %s", id);
  }
}

void Coordinator::startEnded(const std::string& instance, bool ok) {
  std::lock_guard<std::mutex> l(failMu_);
  if (ok) {
    startFailures_.erase(instance);
    return;
  }
  auto& f = startFailures_[instance];
  ++f.inARow;
  f.last = std::chrono::steady_clock::now();
}

std::vector<InstanceEntity> Coordinator::placeable(const std::vector<InstanceEntity>& workers) {
  std::vector<InstanceEntity> out;
  std::lock_guard<std::mutex> l(failMu_);
  const auto now = std::chrono::steady_clock::now();
  for (const auto& w : workers) {
    auto it = startFailures_.find(w.Id);
    // Both parts count: a worker with a single failure stays in, and one with many is tried again
    // after the pause.
    if (it != startFailures_.end() && it->second.inARow >= kFailedStartsInARow && now - it->second.last < kFailingFor) {
      Log().Warnf("[cluster event] instance %s is handed no job for now, its last %d starts failed", w.String(),
                  it->second.inARow);
      continue;
    }
    out.push_back(w);
  }
  // Forget instances that have left.
  std::erase_if(startFailures_, [&](const auto& e) {
    return std::none_of(workers.begin(), workers.end(), [&](const InstanceEntity& w) { return w.Id == e.first; });
  });
  // No worker is better: the failing ones are tried again.
  return out.empty() ? workers : out;
}

// Allows one call at a time for a job; returns false, without running the new one, if another is
// under way. The id is entered before the task starts, so a pass beginning right afterwards sees
// it.
bool Coordinator::dispatch(const std::string& job_id, std::function<bool()> call) {
  {
    std::lock_guard<std::mutex> l(flightMu_);
    if (!flights_.insert(job_id).second) return false;
  }
  spawn([this, job_id, call = std::move(call)] {
    const bool again = call();
    {
      // Both tables change under one lock, so leaveAlone sees the call either as under way or as
      // ended, with no gap between.
      std::lock_guard<std::mutex> l(flightMu_);
      flights_.erase(job_id);
      ended_[job_id] = ++callSeq_;
    }
    if (again) {
      kick();
    } else {
      // Locked although no flag changes: awaitCalls checks its condition under this mutex, so the
      // notification cannot fall between its check and its sleep.
      std::lock_guard<std::mutex> l(wakeMu_);
      wakeCv_.notify_all();
    }
  });
  return true;
}

// With callSeq_ at 7, a call that ends after this snapshot gets 8, which is how leaveAlone tells
// it apart.
Coordinator::Flights Coordinator::flightsNow() {
  std::lock_guard<std::mutex> l(flightMu_);
  // Calls that ended before this pass began are seen in its reads.
  std::erase_if(ended_, [&](const auto& e) { return e.second <= callSeq_; });
  return Flights{flights_, callSeq_};
}

// True if a call for the job was under way when the pass began, is under way now, or ended in
// between. In the last case the pass may have read the record before the call wrote it.
bool Coordinator::leaveAlone(const Flights& since, const std::string& job_id) {
  if (since.atStart.count(job_id)) return true;
  std::lock_guard<std::mutex> l(flightMu_);
  if (flights_.count(job_id)) return true;
  auto it = ended_.find(job_id);
  return it != ended_.end() && it->second > since.seq;
}

// Running out of time is no error: the calls go on, and later passes leave their jobs alone until
// they end.
void Coordinator::awaitCalls(const qv::Context& ctx, const std::vector<JobEntity>& jobs,
                             std::chrono::steady_clock::time_point until) {
  // Takes flightMu_ while the wait holds wakeMu_. This is why dispatch releases flightMu_ before
  // it takes wakeMu_; nesting them the other way round could deadlock.
  auto anyUnderWay = [&] {
    std::lock_guard<std::mutex> l(flightMu_);
    for (const auto& j : jobs)
      if (flights_.count(j.Id)) return true;
    return false;
  };
  auto wake = ctx.OnDone([&] {
    std::lock_guard<std::mutex> l(wakeMu_);
    wakeCv_.notify_all();
  });
  std::unique_lock<std::mutex> l(wakeMu_);
  wakeCv_.wait_until(l, until, [&] { return ctx.Done() || !anyUnderWay(); });
}

// The flag keeps a kick that comes while no pass is waiting, because waitForEvents checks it
// before sleeping.
void Coordinator::kick() {
  std::lock_guard<std::mutex> l(wakeMu_);
  kicked_ = true;
  wakeCv_.notify_all();
}

}  // namespace cluster
