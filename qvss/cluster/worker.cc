#include "qvss/cluster/worker.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>

#include "qvss/cluster/config_informer.h"
#include "qvss/cluster/secret.h"
#include "qvss/cluster/tls.h"
#include "qvss/log.h"
#include "qvss/run_tag.h"
#include "qvss/server/api/rpc_status.h"
#include "qvss/server/api/timestamp.h"
#include "qvss/server/controller/call_context.h"
#include "qvss/server/loader/common/job_support.h"
#include "qvss/server/loader/jobs/factory.h"
#include "qvss/shutdown.h"
#include "qvss/utils/etcd/txn.h"
#include "qvss/utils/qvfdist/server.h"

namespace cluster {

namespace {

constexpr auto kGracefulStop = std::chrono::seconds(10);

// The canonical text of an IP address; empty when `text` is none.
std::string CanonicalAddress(std::string text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  char buf[INET6_ADDRSTRLEN];
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return "";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    memcpy(&v4, &v6.s6_addr[12], 4);
    return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  }
  return inet_ntop(AF_INET6, &v6, buf, sizeof buf);
}

// Every address `host` stands for: itself when it is an address, else what
// the resolver gives for the name.
std::set<std::string> Resolve(const std::string& host) {
  std::set<std::string> out;
  if (std::string a = CanonicalAddress(host); !a.empty()) {
    out.insert(a);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    const void* a = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (inet_ntop(p->ai_family, a, buf, sizeof buf)) {
      std::string c = CanonicalAddress(buf);
      if (!c.empty()) out.insert(c);
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

std::string PeerAddress(const std::string& peer) {
  std::string p = peer;
  const bool v4 = p.rfind("ipv4:", 0) == 0, v6 = p.rfind("ipv6:", 0) == 0;
  if (!v4 && !v6) return "";
  p = p.substr(5);
  // Some versions escape the brackets of an IPv6 address.
  for (auto [from, to] : {std::pair{"%5B", "["}, std::pair{"%5D", "]"}, std::pair{"%25", "%"}}) {
    for (size_t at; (at = p.find(from)) != std::string::npos;) p.replace(at, 3, to);
  }
  const size_t colon = p.rfind(':');
  if (colon == std::string::npos) return "";
  return CanonicalAddress(p.substr(0, colon));
}

Worker::Worker(std::shared_ptr<manager::ManageInterface> local, std::shared_ptr<const common::Config> server_config,
               std::shared_ptr<qvss::IntelligenceService> intelligence)
    : local_(std::move(local)),
      serverConfig_(std::move(server_config)),
      intelligence_(std::move(intelligence)),
      life_(qv::WithCancel(qv::Context::Background())) {}

std::shared_ptr<Worker> NewWorker(std::shared_ptr<manager::ManageInterface> local,
                                  std::shared_ptr<const common::Config> server_config,
                                  std::shared_ptr<qvss::IntelligenceService> intelligence) {
  return std::make_shared<Worker>(std::move(local), std::move(server_config), std::move(intelligence));
}

Worker::~Worker() {
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
  clearLocalJobs();
  life_.Cancel();
}

qv::Status Worker::Serve(std::shared_ptr<etcd::Client> client, Path path, std::string own_id,
                         std::function<std::string()> coordinator_id, int port,
                         std::shared_ptr<grpc::ServerCredentials> credentials, std::string secret) {
  etcd_ = std::move(client);
  secret_ = std::move(secret);
  path_ = std::move(path);
  ownId_ = std::move(own_id);
  coordinatorId_ = std::move(coordinator_id);
  tls_ = credentials != nullptr;
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  // A port another process holds must fail here, not be shared.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound = 0;
  builder.AddListeningPort("[::]:" + std::to_string(port),
                           credentials ? credentials : grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
  if (!server_ || bound == 0) {
    server_.reset();
    return qv::NewError(qv::Sprintf("listen tcp :%d: the port cannot be opened", port));
  }
  port_ = bound;
  std::weak_ptr<Worker> self = weak_from_this();
  qvss::AddShutdownHook([self] {
    if (auto w = self.lock()) (void)w->Close();
  });
  return qv::Status();
}

qv::Status Worker::Close() {
  qvss::Glogger().Info("shutting down cluster worker grpc server");
  if (server_) {
    // Calls still running at the deadline are cancelled.
    const auto deadline = std::chrono::system_clock::now() + kGracefulStop;
    server_->Shutdown(deadline);
    if (std::chrono::system_clock::now() < deadline)
      qvss::Glogger().Info("cluster grpc server graceful stopped");
    else
      qvss::Glogger().Info("cluster grpc server stopped");
  }
  clearLocalJobs();
  return qv::Status();
}

qv::Status Worker::Connected(const std::shared_ptr<etcd::Session>&) { return qv::Status(); }

qv::Status Worker::Disconnected(const std::shared_ptr<etcd::Session>&) {
  clearLocalJobs();
  return qv::Status();
}

// ---- the caller's checks

qv::Result<std::pair<std::string, std::set<std::string>>> Worker::coordinatorHost(const qv::Context& ctx,
                                                                                   const std::string& coordinator) {
  QV_ASSIGN_OR_RETURN(auto resp, etcd_->Get(ctx, path_.Instance(coordinator)));
  if (resp.kvs_size() == 0) return qv::NewError(qv::Sprintf("no instance record of coordinator %s", coordinator));
  QV_ASSIGN_OR_RETURN(InstanceEntity rec, DecodeInstance(resp.kvs(0).value()));
  return std::pair{rec.Host, Resolve(rec.Host)};
}

qv::Status Worker::validatePeerIsCoordinator(const qv::Context& ctx, const std::string& source_id,
                                             const std::string& target_id, const Caller& caller) {
  const std::string coordinator = coordinatorId_ ? coordinatorId_() : std::string();
  if (coordinator.empty() || source_id != coordinator)
    return qv::NewError(qv::Sprintf("reject request sent from %s, coordinator is %s", source_id, coordinator));
  if (target_id != ownId_)
    return qv::NewError(qv::Sprintf("reject request sent to %s, current instance is %s", target_id, ownId_));
  // The record is read on every call: a coordinator that comes back under
  // the same id may publish another host, and its old address may belong
  // to someone else by then.
  const std::string& peer = caller.peer;
  const std::string address = PeerAddress(peer);
  auto host = coordinatorHost(ctx, coordinator);
  if (!host.ok())
    return qv::NewError(
        qv::Sprintf("reject request from %s, coordinator host is unknown: %v", peer, host.status()));
  if (caller.tls) {
    // The certificate, not the address: a TLS connection cannot be made
    // from a socket bound to the coordinator's host.
    for (const std::string& name : caller.certificateNames) {
      if (name == host->first) return qv::Status();
      if (std::string a = CanonicalAddress(name); !a.empty() && host->second.count(a)) return qv::Status();
    }
    std::string names;
    for (const std::string& name : caller.certificateNames) names += (names.empty() ? "" : ",") + name;
    return qv::NewError(qv::Sprintf("reject request from %s with a certificate for %s, coordinator host is %s",
                                    address.empty() ? peer : address, names.empty() ? "nothing" : names,
                                    host->first));
  }
  if (address.empty() || !host->second.count(address))
    return qv::NewError(qv::Sprintf("reject request from %s, coordinator host is %s", address.empty() ? peer : address,
                                    host->first));
  if (!SecretMatches(secret_, caller.secret))
    return qv::NewError(qv::Sprintf("reject request from %s without the cluster secret", address));
  return qv::Status();
}

// ---- the calls

// Every call: the caller's checks, then `body` under the call's context.
template <typename Request, typename Body>
grpc::Status Worker::guarded(grpc::ServerContext* ctx, const Request& req, const Body& body) {
  controller::CallContext call(ctx);
  Caller caller{ctx->peer(), tls_, tls_ ? PeerCertificateNames(*ctx) : std::vector<std::string>(), {}};
  if (!tls_) {
    const auto& metadata = ctx->client_metadata();
    if (auto it = metadata.find(kSecretMetadata); it != metadata.end())
      caller.secret.assign(it->second.data(), it->second.size());
  }
  qv::Status st = validatePeerIsCoordinator(call.ctx(), req.source_instance_id(), req.target_instance_id(), caller);
  if (st.ok()) st = body(call.ctx());
  return api::ToGrpcStatus(st);
}

grpc::Status Worker::StartWorkerJob(grpc::ServerContext* ctx, const api::StartWorkerJobRequest* req,
                                    api::StartWorkerJobResponse*) {
  return guarded(ctx, *req, [&](const qv::Context& c) { return startWorkerJob(c, req->target_instance_id(), req->job_id()); });
}

grpc::Status Worker::ListWorkerJobs(grpc::ServerContext* ctx, const api::ListWorkerJobsRequest* req,
                                    api::ListWorkerJobsResponse* resp) {
  return guarded(ctx, *req, [&](const qv::Context& c) {
    QV_ASSIGN_OR_RETURN(auto jobs, listWorkerJobs(c));
    for (auto& j : jobs) *resp->add_jobs() = std::move(j);
    return qv::Status();
  });
}

grpc::Status Worker::RemoveWorkerJob(grpc::ServerContext* ctx, const api::RemoveWorkerJobRequest* req,
                                     api::RemoveWorkerJobResponse*) {
  return guarded(ctx, *req, [&](const qv::Context& c) { return removeWorkerJob(c, req->job_id()); });
}

grpc::Status Worker::RemoveWorkerJobs(grpc::ServerContext* ctx, const api::RemoveWorkerJobsRequest* req,
                                      api::RemoveWorkerJobsResponse*) {
  return guarded(ctx, *req, [&](const qv::Context& c) { return removeWorkerJobs(c); });
}

// The key JobLoad holds "<start time> txid <n>": the load that a run of the
// job's start of that time (StartTime of its record) was about to commit. A
// run placed again for the same start asks the database about it (the
// job's own PriorLoad); a new start (another StartTime) loads afresh.
namespace {

class LeaseRecorder : public qvss::RunRecorder {
 public:
  LeaseRecorder(std::shared_ptr<etcd::Client> etcd, const Path& path, int64_t start,
                std::shared_ptr<etcd::Session> session)
      : etcd_(std::move(etcd)), path_(path), start_(start), session_(session) {}

  // Written (or cleared) only while the job's lease key is on this run's
  // lease, in the transaction that checks it: a worker that lost the job
  // records nothing, and its load is then not committed.
  qv::Status RecordLoadTxn(const std::string& job_id, const qvss::LoadTxn& txn) override {
    auto s = session_.lock();
    if (!s || s->Done()) return qv::NewError(qv::Sprintf("the job lease of job %s has ended", job_id));
    etcdserverpb::TxnRequest req;
    *req.add_compare() = etcd::LeaseIs(path_.JobLease(job_id), s->Lease());
    const std::string key = path_.JobLoad(job_id);
    if (txn.empty())
      etcd::AddDelete(req.mutable_success(), key);
    else
      etcd::AddPut(req.mutable_success(), key, std::to_string(start_) + " " + txn.Text());
    auto c = qv::WithTimeout(s->Ctx(), std::chrono::seconds(10));
    auto written = etcd_->Txn(c.ctx, req);
    c.Cancel();
    if (!written.ok()) return qv::ErrWrap(written.status(), "record the load's transaction");
    if (!written->succeeded())
      return qv::NewError(qv::Sprintf("the job lease of job %s is no longer held: the load is not committed", job_id));
    return qv::Status();
  }
  // A user's stop is the cluster job record's (written by the manager that
  // took the call); nothing is kept here.
  qv::Status RecordStop(const std::string&) override { return qv::Status(); }

 private:
  std::shared_ptr<etcd::Client> etcd_;
  const Path path_;
  const int64_t start_;
  std::weak_ptr<etcd::Session> session_;
};

}  // namespace

// ---- starting

qv::Result<std::pair<std::string, int64_t>> Worker::queryJobLease(const qv::Context& ctx, const std::string& job_id) {
  auto resp = etcd_->Get(ctx, path_.JobLease(job_id));
  if (!resp.ok()) {
    qvss::Glogger().Errorf("error query job lease of job %s, err: %v", job_id, resp.status());
    return resp.status();
  }
  if (resp->kvs_size() == 0) return qv::NewError(qv::Sprintf("job lease does not exist, job: %s", job_id));
  return std::pair{resp->kvs(0).value(), resp->kvs(0).lease()};
}

int64_t Worker::jobLeaseTTL(const qv::Context& ctx) {
  int64_t ttl = 0;
  auto resp = etcd_->Get(ctx, path_.Config(String(Config::JobLeaseTimeout)));
  if (resp.ok() && resp->kvs_size() > 0 && ParseInt64(resp->kvs(0).value(), &ttl) && ttl > 0) return ttl;
  (void)ParseInt64(DefaultValue(Config::JobLeaseTimeout), &ttl);
  return ttl;
}

qv::Status Worker::startWorkerJob(const qv::Context& ctx, const std::string& target_id, const std::string& job_id) {
  std::lock_guard<std::mutex> op(opMu_);
  QV_ASSIGN_OR_RETURN(JobRecord record, queryJobById(ctx, *etcd_, path_.ClusterId, job_id));
  // The service serves from the server's construction on, the qvfdist
  // server starts a moment later: a job built before would have none.
  std::shared_ptr<qvss::qvfdist::Server> qvfdist = qvss::qvfdist::Instance();
  if (!qvfdist) return qv::NewError("qvfdist server is not started yet");
  QV_ASSIGN_OR_RETURN(auto job, qvss::jobs::Create(record.Job.Name, record.Job.Content,
                                                   {qvss::jobs::WithServerConfig(serverConfig_),
                                                    qvss::jobs::WithQvfdistServer(qvfdist),
                                                    qvss::jobs::WithIntelligence(intelligence_)}));
  QV_ASSIGN_OR_RETURN(auto lease, queryJobLease(ctx, job_id));
  if (lease.first != target_id)
    return qv::NewError(qv::Sprintf("job lease is not granted to current instance, current: %s, granted: %s",
                                    target_id, lease.first));
  QV_ASSIGN_OR_RETURN(std::shared_ptr<etcd::Session> session,
                      etcd::Session::New(etcd_, life_.ctx, jobLeaseTTL(ctx), lease.second));
  // The run's sessions carry its lease: a later run of the job, under
  // another lease, ends them before it takes its locks.
  const qvss::RunTag tag = qvss::MakeRunTag(path_.ClusterId, job_id, qv::Sprintf("%x", session->Lease()));
  qv::ContextWithCancel run = qv::WithCancel(waitingChannelCloseCtx(*session));
  // The run may commit only while the lease is surely held: a worker that
  // was paused past its lease must not commit the batch it had in flight
  // once it wakes, before its keep-alive task has noticed the loss.
  std::weak_ptr<etcd::Session> held = session;
  qv::Context guarded = qvss::WithCommitGuard(run.ctx, [held, job_id]() -> qv::Status {
    auto s = held.lock();
    if (!s || s->Done() || qv::Context::Clock::now() >= s->Deadline())
      return qv::NewError(qv::Sprintf("the job lease of job %s has run out: the batch is not committed", job_id));
    return qv::Status();
  });
  qv::Context guarded_run = qvss::WithRunTag(guarded, tag);

  // A failed start leaves no lease behind: its session is closed, unless
  // another entry still holds the same lease (a repeated start of a job
  // that runs here), whose run must go on.
  auto fail = [&](const qv::Status& err) {
    run.Cancel();
    bool shared = false;
    {
      std::lock_guard<std::mutex> l(jobLeaseSessionLock);
      for (const auto& [id, r] : jobLeaseSessions) shared = shared || r.session->Lease() == session->Lease();
    }
    if (!shared) revoke(job_id, session);
    return err;
  };
  qv::Status st = local_->Upsert(ctx, job, nullptr);
  if (!st.ok()) return fail(st);
  auto prior = priorLoad(ctx, record.Job);
  if (!prior.ok()) return fail(prior.status());
  qvss::JobInitOptions options;
  options.Recorder = std::make_shared<LeaseRecorder>(etcd_, path_, record.Job.StartTime, session);
  options.PriorLoad = *prior;
  options.QuitAtEOF = record.Job.Options.QuitAtEOF;
  options.SkipExplain = record.Job.Options.SkipExplain;
  options.RunCtx = guarded_run;
  auto started = local_->Start(qvss::WithRunTag(ctx, tag), job_id, &options);
  if (!started.ok()) {
    // A start that fails here for a cause of the job (its table is gone, its
    // broker does not answer) goes the way of any failed run: the job stays
    // under its lease, the local manager retries it as the job's SCHEDULE
    // says, and the coordinator records the failure once no retry is left.
    // A start that fails because this instance cannot reach the database at
    // all is given back at once, lease and all, so that the coordinator
    // places the job elsewhere; no stale entry of it is left behind.
    const qv::Status err = started.status();
    if (err.Is(qvss::common::ErrJobDatabaseUnreachable)) {
      (void)local_->Delete(ctx, job_id, nullptr);
      return fail(err);
    }
    auto listed = local_->List(ctx, job_id);
    qvss::Glogger().Warnf("start of job %s failed, retry pending: %t, err:%v", job_id,
                          listed.ok() && listed->RetryPending, err);
  }

  std::shared_ptr<etcd::Session> replaced;
  {
    std::lock_guard<std::mutex> l(jobLeaseSessionLock);
    auto it = jobLeaseSessions.find(job_id);
    if (it != jobLeaseSessions.end() && it->second.session->Lease() != session->Lease())
      replaced = it->second.session;
    jobLeaseSessions[job_id] = LeaseRun{session, run.cancel, {guarded, guarded_run}};
  }
  // The replaced session belongs to an earlier run of the job, which has
  // ended (the local start refuses a running job): its lease goes now
  // rather than after its time-to-live.
  if (replaced) revoke(job_id, replaced);
  return qv::Status();
}

qv::Result<qvss::LoadTxn> Worker::priorLoad(const qv::Context& ctx, const JobEntity& job) {
  auto read = etcd_->Get(ctx, path_.JobLoad(job.Id));
  if (!read.ok()) return qv::ErrWrap(read.status(), "read the job's last load");
  if (read->kvs_size() == 0) return qvss::LoadTxn{};
  const std::string& value = read->kvs(0).value();
  const size_t blank = value.find(' ');
  int64_t start = 0;
  if (blank == std::string::npos || !ParseInt64(value.substr(0, blank), &start) || start != job.StartTime)
    return qvss::LoadTxn{};
  return qvss::ParseLoadTxn(value.substr(blank + 1));
}

// ---- listing

qv::Result<std::vector<api::WorkerJob>> Worker::listWorkerJobs(const qv::Context& ctx) {
  QV_ASSIGN_OR_RETURN(auto listing, local_->ListBatch(ctx, {}));
  std::vector<api::WorkerJob> out;
  for (const auto& l : listing) {
    const qvss::JobInfo info = l.Job->GetInfo();
    api::WorkerJob w;
    w.set_id(info.ID);
    w.set_name(info.Name);
    // A run that failed with a retry left still holds its place: the local
    // manager starts it again after the retry interval, under the same
    // lease. The coordinator sees it running, so that it records Error only
    // once no retry is left.
    bool retrying = l.RetryPending && l.SD.Status == qvss::JobStatus::Error;
    if (retrying) {
      // Only while the lease lives: a retry under a lost lease never runs.
      std::lock_guard<std::mutex> lk(jobLeaseSessionLock);
      auto it = jobLeaseSessions.find(info.ID);
      retrying = it != jobLeaseSessions.end() && !it->second.session->Done();
    }
    w.set_status(static_cast<int32_t>(retrying ? qvss::JobStatus::Running : l.SD.Status));
    w.set_msg(retrying ? "retry pending: " + l.SD.Msg : l.SD.Msg);
    if (auto ts = api::ToTimestamp(l.SD.UpdatedAt); ts.ok()) *w.mutable_time() = *ts;
    out.push_back(std::move(w));
  }
  return out;
}

// ---- stopping and removing

void Worker::revoke(const std::string& job_id, const std::shared_ptr<etcd::Session>& session) {
  qv::Status st = session->Close();
  if (st.ok()) {
    qvss::Glogger().Infof("revoke job lease, job:%s, lease:%d", job_id, session->Lease());
  } else {
    qvss::Glogger().Warnf("error revoke job lease, will be expired later after ttl, job:%s, lease:%d, err:%v", job_id,
                          session->Lease(), st);
  }
}

void Worker::revokeAll(std::map<std::string, LeaseRun> runs) {
  std::vector<std::thread> tasks;
  for (auto& [id, run] : runs) tasks.emplace_back([id = id, s = run.session] { revoke(id, s); });
  for (auto& t : tasks) t.join();
}

std::map<std::string, Worker::LeaseRun> Worker::takeAll() {
  std::lock_guard<std::mutex> l(jobLeaseSessionLock);
  return std::exchange(jobLeaseSessions, {});
}

qv::Status Worker::removeWorkerJob(const qv::Context& ctx, const std::string& job_id) {
  std::lock_guard<std::mutex> op(opMu_);
  qvss::Glogger().Infof("stop and remove job from local job manager, job:%s", job_id);
  std::optional<LeaseRun> run;
  {
    std::lock_guard<std::mutex> l(jobLeaseSessionLock);
    if (auto it = jobLeaseSessions.find(job_id); it != jobLeaseSessions.end()) {
      run = std::move(it->second);
      jobLeaseSessions.erase(it);
    }
  }
  // The run ends first, then its lease: no other worker may be granted the
  // job while it still runs here.
  if (run) run->cancelRun(qv::Status());
  (void)local_->Stop(ctx, job_id, nullptr);
  if (run) revoke(job_id, run->session);
  return local_->Delete(ctx, job_id, nullptr);
}

qvss::BatchOperationResponse Worker::clearAll(const qv::Context& ctx) {
  std::map<std::string, LeaseRun> runs = takeAll();
  for (auto& [id, run] : runs) run.cancelRun(qv::Status());
  (void)local_->StopAll(ctx);
  revokeAll(std::move(runs));
  return local_->DeleteAll(ctx);
}

qv::Status Worker::removeWorkerJobs(const qv::Context& ctx) {
  std::lock_guard<std::mutex> op(opMu_);
  qvss::Glogger().Info("stop and remove all jobs from local job manager");
  auto resp = clearAll(ctx);
  if (resp.FailList.empty()) return qv::Status();
  std::string text;
  for (const auto& f : resp.FailList)
    text += qv::Sprintf("error delete job from local job manager, id:%s, name:%s, err:%s\n", f.Info.ID, f.Info.Name,
                        f.ErrMsg);
  return qv::NewError(text);
}

void Worker::clearLocalJobs() {
  std::lock_guard<std::mutex> op(opMu_);
  qvss::Glogger().Info("[cluster event] clear all local jobs on current instance");
  (void)clearAll(qv::Context::Background());
}

}  // namespace cluster
