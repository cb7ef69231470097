// A stand-in for an instance's internal Cluster service: a real gRPC server
// on a loopback address that records every call and its peer, reports the
// jobs it was given, and holds job leases the way a worker does (a start is
// accepted only when the job's lease key names this instance; the lease is
// kept alive by a session until the job is removed, which revokes it).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "qvss/cluster/entity.h"
#include "qvss/server/api/proto/cluster.grpc.pb.h"
#include "qvss/server/api/timestamp.h"
#include "qvss/utils/etcd/client.h"
#include "qvss/utils/etcd/session.h"

namespace clustertest {

// gRPC runs the overridden calls on its own threads while a test reads the accessors, so shared
// state goes through mu_. A start joins the lease already on the job's key, and a removal closes
// that session and so revokes the lease.
class StandInWorker final : public api::Cluster::Service {
 public:
  StandInWorker(std::string id, std::string host, std::shared_ptr<etcd::Client> etcd, cluster::Path path)
      : id_(std::move(id)), host_(std::move(host)), etcd_(std::move(etcd)), path_(std::move(path)) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, which is written to port_ when the server starts.
    builder.AddListeningPort(host_ + ":0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~StandInWorker() override { Shutdown(); }

  void Shutdown() {
    // Stopped before mu_ is taken: Shutdown waits for running calls, and those need the mutex to
    // finish. A second call finds no server and merely clears the jobs again. Their sessions are
    // let go without the Close that a removal makes.
    if (server_) server_->Shutdown();
    server_.reset();
    std::lock_guard<std::mutex> l(mu_);
    jobs_.clear();
  }

  const std::string& Id() const { return id_; }
  int Port() const { return port_; }
  cluster::InstanceEntity Record() const {
    cluster::InstanceEntity r;
    r.Id = id_;
    r.Host = host_;
    // Nothing in this class listens here; its gRPC port goes into ClusterPort.
    r.Port = 1;
    r.ClusterPort = port_;
    return r;
  }
  // Writes this instance's record (without a lease).
  void Register() const {
    auto put = etcd_->Put(qv::Context::Background(), path_.Instance(id_), cluster::EncodeInstance(Record()));
    EXPECT_TRUE(put.ok()) << put.status().message();
  }

  // Reports `job_id` in `status` at `millis` without having started it.
  void Report(const std::string& job_id, qvss::JobStatus status, int64_t millis, const std::string& msg = "") {
    std::lock_guard<std::mutex> l(mu_);
    // Creates the entry or updates the one there. A new one has no lease, so removing it later has
    // no session to close, while a job that was really started keeps its own.
    auto& run = jobs_[job_id];
    run.job.set_id(job_id);
    run.job.set_name("job-" + job_id);
    run.job.set_status(static_cast<int32_t>(status));
    run.job.set_msg(msg);
    *run.job.mutable_time() = *api::ToTimestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(millis)));
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  size_t Count(const std::string& call) const {
    std::lock_guard<std::mutex> l(mu_);
    // Compares whole strings, so "start 7" does not count "start 77".
    return std::count(calls_.begin(), calls_.end(), call);
  }
  // The calls that came from `host`, in order.
  std::vector<std::string> CallsFrom(const std::string& host) const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (size_t i = 0; i < calls_.size(); ++i)
      if (peers_[i].rfind("ipv4:" + host + ":", 0) == 0) out.push_back(calls_[i]);
    return out;
  }
  std::vector<std::string> Peers() const {
    std::lock_guard<std::mutex> l(mu_);
    return peers_;
  }
  std::vector<std::string> Running() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& [id, run] : jobs_) out.push_back(id);
    return out;
  }

  grpc::Status StartWorkerJob(grpc::ServerContext* c, const api::StartWorkerJobRequest* r,
                              api::StartWorkerJobResponse*) override {
    // Noted before the lease is checked, so refused starts are counted as well.
    Note(c, "start " + r->job_id());
    auto lease = etcd_->Get(qv::Context::Background(), path_.JobLease(r->job_id()));
    if (!lease.ok() || lease->kvs_size() == 0 || lease->kvs(0).value() != id_)
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no job lease for this instance");
    // Takes over the lease the key is attached to instead of granting a new one, so closing this
    // session later also removes the key.
    auto session = etcd::Session::New(etcd_, qv::Context::Background(), 10, lease->kvs(0).lease());
    if (!session.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, session.status().message());
    // The lock comes after the etcd calls, so waiting for etcd does not block the other calls.
    std::lock_guard<std::mutex> l(mu_);
    auto& run = jobs_[r->job_id()];
    run.job.set_id(r->job_id());
    run.job.set_name("job-" + r->job_id());
    run.job.set_status(static_cast<int32_t>(qvss::JobStatus::Running));
    *run.job.mutable_time() = *api::ToTimestamp(std::chrono::system_clock::now());
    run.lease = std::shared_ptr<etcd::Session>(std::move(*session));
    return grpc::Status::OK;
  }
  grpc::Status ListWorkerJobs(grpc::ServerContext* c, const api::ListWorkerJobsRequest*,
                              api::ListWorkerJobsResponse* reply) override {
    Note(c, "list");
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [id, run] : jobs_) *reply->add_jobs() = run.job;
    return grpc::Status::OK;
  }
  grpc::Status RemoveWorkerJob(grpc::ServerContext* c, const api::RemoveWorkerJobRequest* r,
                               api::RemoveWorkerJobResponse*) override {
    Note(c, "remove " + r->job_id());
    std::shared_ptr<etcd::Session> lease;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = jobs_.find(r->job_id());
      // Removing an unknown job succeeds, so a repeated removal is accepted too.
      if (it == jobs_.end()) return grpc::Status::OK;
      // The session leaves the map under the lock but is closed after it, because closing talks to
      // etcd.
      lease = it->second.lease;
      jobs_.erase(it);
    }
    if (lease) (void)lease->Close();
    return grpc::Status::OK;
  }
  grpc::Status RemoveWorkerJobs(grpc::ServerContext* c, const api::RemoveWorkerJobsRequest*,
                                api::RemoveWorkerJobsResponse*) override {
    Note(c, "remove all");
    std::map<std::string, Run> jobs;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The swap empties the map in one step; a job started during the closing below lands in the
      // fresh map and is not touched.
      jobs.swap(jobs_);
    }
    for (auto& [id, run] : jobs)
      if (run.lease) (void)run.lease->Close();
    return grpc::Status::OK;
  }

 private:
  struct Run {
    api::WorkerJob job;
    std::shared_ptr<etcd::Session> lease;
  };
  // Both lists grow under one lock, which keeps the indexes paired for CallsFrom.
  void Note(grpc::ServerContext* c, std::string call) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(call));
    peers_.push_back(c->peer());
  }

  const std::string id_, host_;
  std::shared_ptr<etcd::Client> etcd_;
  const cluster::Path path_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;  // guards jobs_, calls_ and peers_
  std::map<std::string, Run> jobs_;
  std::vector<std::string> calls_;
  std::vector<std::string> peers_;
};

}  // namespace clustertest
