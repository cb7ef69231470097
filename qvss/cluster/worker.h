// The worker side of cluster mode: the internal Cluster service that every
// instance serves on its cluster port, through which the coordinator starts,
// lists, stops and removes the jobs of this instance's local job manager.
//
// A job runs here only under its job lease: the coordinator writes the
// lease key "/qvss/<cluster>/jobs/lease/<job id>", naming this instance,
// under a fresh lease and then asks this worker to start the job. The worker
// adopts that lease with an etcd session of its own, keeps it alive while
// the job runs and runs the job under a context that ends with the session,
// so the run ends whenever the lease ends (revoked elsewhere, or expired
// while etcd was out of reach). When the worker itself ends a run (removal,
// loss of the instance's session, shutdown) it revokes the lease only after
// the local run has ended, so that no other worker can be granted the job
// while it still runs here.
//
// A start whose preparation fails for a cause of the job (a table that is
// gone) stays under its lease like a run that failed: the local manager
// retries it as the job's SCHEDULE says, and the listing shows it running
// while a retry is left and failed once none is, for the coordinator to
// record. A start that fails because this instance cannot reach the job's
// database at all is refused, its lease revoked and nothing of it kept, so
// that the coordinator places the job elsewhere. Each run's database
// sessions carry the run's tag (qvss/run_tag.h), and a run ends the sessions
// of the job's other runs before it takes a lock: those runs lost their
// lease and may never commit.
//
// Calls are accepted only from the current coordinator: the request's
// source id must be the coordinator's id, its target id must be this
// instance's id, and the caller must be the host that the coordinator's
// instance record publishes: in plain transport the caller's address must
// be one of that host's addresses and the call must carry the cluster
// secret (secret.h), since an address alone proves nothing; under mutual
// TLS the caller's verified certificate must name that host (or one of its
// addresses). Anything else is refused before it has any effect.
//
// The worker is also a handler of the instance's own etcd session: losing
// that session stops and removes every local job (the coordinator places
// them again).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_context.h>

#include "qv/context.h"
#include "qv/result.h"
#include "qv/status.h"
#include "qvss/cluster/entity.h"
#include "qvss/cluster/session.h"
#include "qvss/common/config.h"
#include "qvss/job.h"
#include "qvss/manager/manager.h"
#include "qvss/server/api/proto/cluster.grpc.pb.h"
#include "qvss/utils/etcd/client.h"
#include "qvss/utils/etcd/session.h"

namespace cluster {

class Worker : public api::Cluster::Service, public SessionHandler, public std::enable_shared_from_this<Worker> {
 public:
  Worker(std::shared_ptr<manager::ManageInterface> local, std::shared_ptr<const common::Config> server_config,
         std::shared_ptr<qvss::IntelligenceService> intelligence);
  // Stops the service if it still runs and clears the local jobs.
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Listens on `port` on every interface (0: a free port, see Port) and
  // serves the Cluster service; registers Close as a shutdown hook. Fails,
  // starting nothing, when the port cannot be opened. `coordinator_id`
  // answers the id of the current coordinator (empty while none is known);
  // `own_id` is this instance's id. `credentials` (mutual TLS, requiring a
  // client certificate) replace the plain-text default; callers are then
  // known by their certificates. Without them every call must carry
  // `secret` (the cluster secret); an empty one refuses every call. Once.
  qv::Status Serve(std::shared_ptr<etcd::Client> client, Path path, std::string own_id,
                   std::function<std::string()> coordinator_id, int port,
                   std::shared_ptr<grpc::ServerCredentials> credentials = nullptr, std::string secret = "");
  // The port the service listens on, 0 before Serve.
  int Port() const { return port_; }

  // Stops the service (gracefully, hard after 10 seconds) and clears the
  // local jobs. Always OK; calling it again only clears again.
  qv::Status Close();

  // Session handler: nothing on connect; on disconnect the local jobs are
  // stopped and removed and their leases revoked.
  qv::Status Connected(const std::shared_ptr<etcd::Session>& session) override;
  qv::Status Disconnected(const std::shared_ptr<etcd::Session>& session) override;

  grpc::Status StartWorkerJob(grpc::ServerContext* ctx, const api::StartWorkerJobRequest* req,
                              api::StartWorkerJobResponse* resp) override;
  grpc::Status ListWorkerJobs(grpc::ServerContext* ctx, const api::ListWorkerJobsRequest* req,
                              api::ListWorkerJobsResponse* resp) override;
  grpc::Status RemoveWorkerJob(grpc::ServerContext* ctx, const api::RemoveWorkerJobRequest* req,
                               api::RemoveWorkerJobResponse* resp) override;
  grpc::Status RemoveWorkerJobs(grpc::ServerContext* ctx, const api::RemoveWorkerJobsRequest* req,
                                api::RemoveWorkerJobsResponse* resp) override;

  // The bodies of the four calls, after the caller was accepted.
  qv::Status startWorkerJob(const qv::Context& ctx, const std::string& target_id, const std::string& job_id);
  qv::Result<std::vector<api::WorkerJob>> listWorkerJobs(const qv::Context& ctx);
  qv::Status removeWorkerJob(const qv::Context& ctx, const std::string& job_id);
  qv::Status removeWorkerJobs(const qv::Context& ctx);

  // Who called: the call's peer text (such as "ipv4:127.0.0.1:40000") and,
  // under mutual TLS, the names of the caller's verified certificate.
  struct Caller {
    std::string peer;
    bool tls = false;
    std::vector<std::string> certificateNames;
    std::string secret;  // the cluster secret the call carried, if any
  };
  // The checks every call passes first: the source is the coordinator, the
  // target is this instance, and the caller is the coordinator's host (by
  // its address, or under mutual TLS by its certificate).
  qv::Status validatePeerIsCoordinator(const qv::Context& ctx, const std::string& source_id,
                                       const std::string& target_id, const Caller& caller);

 private:
  // A started job: the session on its lease and the cancel function of its
  // run context (a child of the session's context).
  struct LeaseRun {
    std::shared_ptr<etcd::Session> session;
    qv::CancelFunc cancelRun;
    // The contexts between the run context and the session's: a context
    // follows its parent's end only while the parent is held.
    std::vector<qv::Context> chain;
  };

  template <typename Request, typename Body>
  grpc::Status guarded(grpc::ServerContext* ctx, const Request& req, const Body& body);
  qv::Result<std::pair<std::string, int64_t>> queryJobLease(const qv::Context& ctx, const std::string& job_id);
  // The time-to-live the coordinator grants job leases with, as a first
  // guess for the session that adopts one.
  int64_t jobLeaseTTL(const qv::Context& ctx);
  // The load transaction an earlier run of the same start of `job` recorded
  // before its commit; none when the record names another start.
  qv::Result<qvss::LoadTxn> priorLoad(const qv::Context& ctx, const JobEntity& job);
  // Closes a session (revoking its lease) with the log lines of a revoke.
  static void revoke(const std::string& job_id, const std::shared_ptr<etcd::Session>& session);
  // Revokes the sessions, in parallel, and waits for all of them.
  static void revokeAll(std::map<std::string, LeaseRun> runs);
  // Takes every entry out of the map.
  std::map<std::string, LeaseRun> takeAll();
  // Cancels every run, stops and removes every local job, then revokes the
  // leases; the failures of the removal are returned.
  qvss::BatchOperationResponse clearAll(const qv::Context& ctx);
  void clearLocalJobs();
  // The coordinator's published host and its addresses, from its
  // instance record.
  qv::Result<std::pair<std::string, std::set<std::string>>> coordinatorHost(const qv::Context& ctx,
                                                                             const std::string& coordinator);

  std::shared_ptr<manager::ManageInterface> local_;
  std::shared_ptr<const common::Config> serverConfig_;
  std::shared_ptr<qvss::IntelligenceService> intelligence_;

  std::shared_ptr<etcd::Client> etcd_;  // set by Serve
  Path path_;
  std::string ownId_;
  std::function<std::string()> coordinatorId_;
  qv::ContextWithCancel life_;  // the lease sessions are made under it
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool tls_ = false;  // served over mutual TLS
  std::string secret_;  // without TLS: what every call must carry

  // Serialises starts, removals and clears, so that a clear never misses a
  // start that is half done. Held through a job's preparation; the local
  // manager holds its own lock through it as well.
  std::mutex opMu_;
  std::mutex jobLeaseSessionLock;  // guards jobLeaseSessions
  std::map<std::string, LeaseRun> jobLeaseSessions;
};

std::shared_ptr<Worker> NewWorker(std::shared_ptr<manager::ManageInterface> local,
                                  std::shared_ptr<const common::Config> server_config,
                                  std::shared_ptr<qvss::IntelligenceService> intelligence);

// The IP address of a gRPC peer text ("ipv4:1.2.3.4:5", "ipv6:[::1]:5"),
// IPv4-mapped IPv6 addresses given as IPv4; empty when it names none.
std::string PeerAddress(const std::string& peer);

}  // namespace cluster
