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
// Every job record the loop writes is guarded by its modification revision
// (read at the start of the pass, or left by the loop's own write earlier in
// the pass), so a concurrent change by a user's call wins and the
// coordinator's write is simply not applied.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  qv::Status stopAllRuntimeJobs(const qv::Context& ctx, const std::vector<InstanceEntity>& instances);
  qv::Status applySchedulePlans(const qv::Context& ctx, std::vector<JobEntity>& plan);
  qv::Status startRuntimeJob(const qv::Context& ctx, const JobEntity& job);
  // Writes `job` when its key still has `job.Revision`; an applied write
  // moves `job.Revision` to the key's new revision.
  qv::Result<bool> updateJobToStorage(const qv::Context& ctx, JobEntity& job);
  qv::ContextWithCancel buildRpcContext(const qv::Context& parent);

  // Runs `fn` on a task the coordinator joins when it stops.
  void spawn(std::function<void()> fn);

  mutable std::mutex mu_;  // guards coordinatorId_
  const std::string instanceId_;
  const Path path_;
  std::shared_ptr<ConfigInformer> configInformer_;
  std::shared_ptr<etcd::Client> etcd_;
  std::string coordinatorId_;
  std::shared_ptr<ClientProxy> clientProxy_;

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
