// The coordinator of a cluster: election, the inspection loop and job
// leases.
//
// Every instance campaigns for coordinator under its etcd session (the
// election "/qvss/<cluster id>/coordinator"). The elected instance runs the
// inspection loop: each pass reads the instance and job records, asks every
// instance (itself included) for the jobs it runs, records runs that ended,
// takes back jobs whose worker is gone once their lease has expired, stops
// jobs that should not run, places waiting jobs on the workers by load and
// starts them there under a job lease. The coordinator never places a job on
// itself: a job found running on it is taken back and placed elsewhere, and
// a cluster of one instance runs no jobs. The first pass after each
// promotion re-places all jobs globally. Passes are woken by changes of the
// instance and job records, or after the inspection interval.
//
// A job lease is an etcd lease of "scheduler.job-lease-timeout" seconds with
// the key "/qvss/<cluster id>/jobs/lease/<job id>" naming the worker. It is
// created in one transaction that writes the key only while it does not
// exist, so that of two coordinators granting one job's lease at the same
// time exactly one succeeds. The worker keeps the lease alive while it runs
// the job; the coordinator never does.
//
// A pass never waits on one job's worker: the start or removal of one job
// runs on a task of its own under a deadline, the passes leave that job
// alone until the call has ended, and its end wakes the loop. The calls to
// all instances at once (listing, and stopping all for a global
// re-placement) have the deadline "instance.rpc-timeout".
//
// A worker whose starts fail twice in a row (it cannot reach the database,
// its service refuses) is handed no job for a minute after the last
// failure, while another worker is left.
//
// Every job record the loop writes is guarded by its modification revision
// (read at the start of the pass, or left by the loop's own write earlier in
// the pass), so a concurrent change by a user's call wins and the
// coordinator's write is simply not applied.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv/context.h"
#include "qv/result.h"
#include "qv/status.h"
#include "qvss/cluster/client_proxy.h"
#include "qvss/cluster/config_informer.h"
#include "qvss/cluster/entity.h"
#include "qvss/cluster/scheduler.h"
#include "qvss/cluster/session.h"
#include "qvss/utils/etcd/client.h"
#include "qvss/utils/etcd/session.h"

namespace cluster {

class Coordinator : public SessionHandler {
 public:
  // `config`, `etcd` and `client_proxy` are shared, not owned; they must
  // outlive the coordinator's tasks (Stop or the destructor ends them).
  Coordinator(std::string instance_id, Path path, std::shared_ptr<ConfigInformer> config,
              std::shared_ptr<etcd::Client> etcd, std::shared_ptr<ClientProxy> client_proxy);
  // Stops and joins every task.
  ~Coordinator() override;
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Starts campaigning and watching the leader under `session`; the tasks
  // end with the session. Always OK.
  qv::Status Connected(const std::shared_ptr<etcd::Session>& session) override;
  // Nothing to do: the tasks end by themselves with the session. Always OK.
  qv::Status Disconnected(const std::shared_ptr<etcd::Session>& session) override;

  // Whether this instance is the coordinator as it last observed.
  bool IsCoordinator() const;
  // The coordinator's id as last observed; empty when none is known.
  std::string CoordinatorId() const;

  // The cluster secret this instance holds (none under mutual TLS): while
  // coordinator, it puts the secret back at each pass when the key is gone.
  // Before Connected.
  void KeepSecret(std::string secret) { secret_ = std::move(secret); }

  // Ends every task (campaign, observation, inspection) and waits for them.
  // Afterwards Connected starts nothing. Calling it again does nothing.
  void Stop();

  // Grants `job` a fresh job lease naming `job.Schedule.Instance`: one
  // transaction writes the lease key under the new lease only when the key
  // does not exist; otherwise the new lease is revoked at once and the grant
  // fails with "can't start job%s, job lease still exists". Used by the
  // loop; public so that concurrent grants can be tested.
  qv::Status grantJobLease(const qv::Context& ctx, const JobEntity& job);

 private:
  using JobTable = std::map<std::string, JobEntity>;
  struct Instances {
    std::vector<InstanceEntity> all;
    std::vector<InstanceEntity> workers;
  };

  void campaign(qv::Context ctx, int64_t lease);
  void watchCoordinator(qv::Context ctx);
  bool updateCoordinatorId(const std::string& id);
  void periodicInspection(qv::Context ctx);
  // One pass; `force` is the loop's force flag (set or cleared here).
  qv::Status inspect(const qv::Context& ctx, uint64_t round, bool* force);
  qv::Status waitForEvents(const qv::Context& ctx);

  qv::Result<Instances> queryInstances(const qv::Context& ctx);
  qv::Result<JobTable> queryJobs(const qv::Context& ctx);
  qv::Result<JobTable> collectRuntimeJobs(const qv::Context& ctx, const std::vector<InstanceEntity>& instances);
  qv::Result<bool> processIncomingJob(const qv::Context& ctx, JobEntity& stored);
  qv::Result<bool> processRunningJob(const qv::Context& ctx, const JobEntity& runtime, JobEntity& stored);
  bool shouldPendAgain(const JobEntity& runtime, const JobEntity& stored);
  qv::Result<bool> tryPendSafely(const qv::Context& ctx, JobEntity& stored);
  qv::Status stopDanglingJobs(const qv::Context& ctx, const JobTable& runtime);
  qv::Status stopRuntimeJob(const qv::Context& ctx, const JobEntity& runtime);
  // Deletes the load records of jobs that no longer exist (removed while a
  // run was about to record one, or by a version that left them behind).
  void cleanLoadRecords(const qv::Context& ctx, const JobTable& stored);
  qv::Status stopAllRuntimeJobs(const qv::Context& ctx, const std::vector<InstanceEntity>& instances);
  qv::Status applySchedulePlans(const qv::Context& ctx, std::vector<JobEntity>& plan);
  qv::Status startRuntimeJob(const qv::Context& ctx, const JobEntity& job);
  // Writes `job` when its key still has `job.Revision`; an applied write
  // moves `job.Revision` to the key's new revision.
  qv::Result<bool> updateJobToStorage(const qv::Context& ctx, JobEntity& job);
  // A deadline of "instance.rpc-timeout" seconds, plus `beyond`.
  qv::ContextWithCancel buildRpcContext(const qv::Context& parent,
                                        std::chrono::seconds beyond = std::chrono::seconds(0));
  // Runs `call` for the job `job_id` on a task of its own, so that a pass
  // never waits on one worker's job: until it has ended the passes leave
  // the job alone, and its end wakes the loop. False, and nothing runs,
  // when a call for the job is already under way.
  // `call` answers whether the loop should look again at once (a start that
  // failed, a removal).
  bool dispatch(const std::string& job_id, std::function<bool()> call);
  // What a pass must leave alone: the calls under way when it began, and
  // those that end while it runs (it read the records before their effect).
  struct Flights {
    std::set<std::string> atStart;
    uint64_t seq = 0;
  };
  Flights flightsNow();
  bool leaveAlone(const Flights& since, const std::string& job_id);
  // Waits until none of `jobs` has a call under way, at most until `until`.
  void awaitCalls(const qv::Context& ctx, const std::vector<JobEntity>& jobs,
                  std::chrono::steady_clock::time_point until);
  // Wakes the loop's wait.
  void kick();

  // Runs `fn` on a task the coordinator joins when it stops.
  void spawn(std::function<void()> fn);

  mutable std::mutex mu_;  // guards coordinatorId_
  const std::string instanceId_;
  const Path path_;
  std::shared_ptr<ConfigInformer> configInformer_;
  std::shared_ptr<etcd::Client> etcd_;
  std::string coordinatorId_;
  std::shared_ptr<ClientProxy> clientProxy_;
  std::string secret_;  // set before the tasks start, then only read

  std::mutex flightMu_;  // guards flights_, ended_ and callSeq_
  std::set<std::string> flights_;  // jobs with a start or removal under way
  std::map<std::string, uint64_t> ended_;  // job -> callSeq_ when its last call ended
  uint64_t callSeq_ = 0;
  // Workers whose starts fail one after another, for a cause of their own
  // (they cannot reach the database, their service refuses): such a worker
  // is handed no job for a while, as long as another worker is left.
  struct StartFailures {
    int inARow = 0;
    std::chrono::steady_clock::time_point last;
  };
  void startEnded(const std::string& instance, bool ok);
  std::vector<InstanceEntity> placeable(const std::vector<InstanceEntity>& workers);
  std::mutex failMu_;  // guards startFailures_
  std::map<std::string, StartFailures> startFailures_;

  std::mutex wakeMu_;  // guards kicked_; wakeCv_ waits on it
  std::condition_variable wakeCv_;
  bool kicked_ = false;  // a call ended since the pass began

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;  // set when the task's function has returned
    std::jthread thread;
  };
  qv::ContextWithCancel life_;  // ends at Stop; every task runs under it
  std::mutex tasks_mu_;         // guards tasks_ and stopped_
  std::vector<Task> tasks_;
  bool stopped_ = false;
};

}  // namespace cluster
