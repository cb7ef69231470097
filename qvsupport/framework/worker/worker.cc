#include "qvsupport/framework/worker/worker.h"

#include <thread>

#include "qv/sprintf.h"
#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/framework/mlogger/rpc_logger.h"
#include "qvsupport/framework/rpc/rpc.h"

namespace worker {

using mlogger::Mlog;

void Signal::Raise() {
  std::lock_guard lk(mu_);
  raised_ = true;
  cv_.notify_all();
}
bool Signal::Raised() {
  std::lock_guard lk(mu_);
  return raised_;
}
bool Signal::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return raised_; });
}
void Signal::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return raised_; });
}

namespace {

std::mutex entry_mu;
std::map<std::string, WorkerRoutine>& Entries() {
  static std::map<std::string, WorkerRoutine> m;
  return m;
}

class GrpcLogConnection : public mlogger::LogConnection {
 public:
  explicit GrpcLogConnection(std::shared_ptr<grpc::Channel> ch) : stub_(rpc::RPCLoggerService::NewStub(ch)) {}
  qv::Status LogMessage(const rpc::RPCLogMessage& m) override {
    rpc::LogLine req;
    req.set_worker_id(m.WorkerID);
    req.set_msg(m.Msg);
    req.set_severity(m.Severity);
    rpc::BoolReply rep;
    auto c = rpc::NewCallContext();
    return rpc::FromGrpc(stub_->LogMessage(c.get(), req, &rep));
  }

 private:
  std::unique_ptr<rpc::RPCLoggerService::Stub> stub_;
};

struct HeartbeatClient {
  std::unique_ptr<rpc::HeartbeatServer::Stub> Client;
  unsigned interval = 0;
  std::string workerID;
  unsigned numMissed = 0;
};

void runHeartbeat(std::shared_ptr<HeartbeatClient> hb, RPCWorker* w) {
  Mlog()->Debugln("runHeartbast(): starting with interval: %d", hb->interval);
  if (hb->interval == 0) return;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(hb->interval));
    rpc::WorkerID req;
    req.set_id(hb->workerID);
    rpc::BoolReply rep;
    auto c = rpc::NewCallContext();
    grpc::Status s = hb->Client->Heartbeat(c.get(), req, &rep);
    if (!s.ok()) {
      Mlog()->Errorln("Error sending heartbeat: %s", s.error_message());
      ++hb->numMissed;
    } else {
      hb->numMissed = 0;
    }
    if (hb->numMissed > 4 || (s.ok() && rep.value())) {
      w->Abort();
      return;
    }
  }
}

}  // namespace

void AddWorkerEntry(const std::string& key, WorkerRoutine r) {
  std::lock_guard lk(entry_mu);
  Entries()[key] = std::move(r);
}

void RPCWorker::Abort() {
  Mlog()->Debugln("Abort(): Call to abort rpcWorker. Signaling tasks to abort");
  std::lock_guard lk(mu_);
  for (auto& t : tasks_) t->Abrt->Raise();
  Mlog()->Debugln("Abort(): Done signaling tasks. Giving tasks a few seconds to clean up.");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  abort_->Raise();
}

qv::Status StartWorker(context::Context ctx) {
  if (!context::IsWorker) {
    return qv::Errorf("Trying to standup a worker when not running as a worker (hint: run with the -%s flag",
                      "isworker");
  }
  if (context::FlagWorkerID.empty()) return qv::NewError("No WorkerID specified");
  if (context::FlagBrokerAddr.empty()) return qv::NewError("No Broker address provided");
  if (context::FlagSecretFile.empty()) return qv::NewError("No secret file provided");
  QV_ASSIGN_OR_RETURN(std::string secret, rpc::ReadSecretFile(context::FlagSecretFile));
  rpc::SetRunSecret(secret);

  static RPCWorker w;  // the process's worker, alive until exit
  w.ID = context::FlagWorkerID;
  w.coordinatorAddr = rpc::HostOfHostPort(context::FlagBrokerAddr);
  auto broker = rpc::BrokerService::NewStub(rpc::Dial(context::FlagBrokerAddr));

  rpc::WorkerID id;
  id.set_id(w.ID);
  rpc::ServiceMap services;
  {
    auto c = rpc::NewCallContext();
    c->set_wait_for_ready(true);
    grpc::Status s = broker->RegisterWorker(c.get(), id, &services);
    if (!s.ok()) {
      Mlog()->Errorln("Error registering with Broker: %s", s.error_message());
      return rpc::FromGrpc(s);
    }
  }
  std::map<std::string, std::string> ports(services.ports().begin(), services.ports().end());
  std::string pm;
  for (auto& [k, v] : ports) pm += (pm.empty() ? "" : " ") + k + ":" + v;
  Mlog()->Debugln("registerWithBroker: Returned Services: %v", "map[" + pm + "]");

  Mlog()->Debugln("StartWorker(): Starting HB Client");
  auto hb = std::make_shared<HeartbeatClient>();
  hb->workerID = w.ID;
  {
    std::string addr = rpc::JoinHostPort(w.coordinatorAddr, ports[rpc::kHeartbeatService]);
    Mlog()->Debugln("startHeartbeatClient: dialing server with address: %s", addr);
    hb->Client = rpc::HeartbeatServer::NewStub(rpc::Dial(addr));
    Mlog()->Debugln("startHeartbeatClient: Registering with HB server: %s", w.ID);
    rpc::Interval iv;
    auto c = rpc::NewCallContext();
    grpc::Status s = hb->Client->RegisterWorker(c.get(), id, &iv);
    if (!s.ok()) {
      Mlog()->Debugln("startHEartbeatClient(): error registering for HB: %s", s.error_message());
      Mlog()->Errorln("Error starting Heartbeat client: %s", s.error_message());
      return rpc::FromGrpc(s);
    }
    Mlog()->Debugln("startHEartbeatClient(): Successfully called %s", "HeartbeatServer.RegisterWorker");
    hb->interval = iv.seconds();
    std::thread(runHeartbeat, hb, &w).detach();
  }
  ports.erase(rpc::kHeartbeatService);
  Mlog()->Debugln("setupFrameworkServices(): HB Client setup complete.  Service map is: %+v", "map[...]");

  auto logger = mlogger::SetupRPCLogger(
      mlogger::INFO, mlogger::PANIC, w.ID, rpc::JoinHostPort(w.coordinatorAddr, ports[rpc::kLoggerService]),
      [](const std::string& a) -> qv::Result<std::shared_ptr<mlogger::LogConnection>> {
        return std::shared_ptr<mlogger::LogConnection>(std::make_shared<GrpcLogConnection>(rpc::Dial(a)));
      });
  if (!logger.ok()) {
    Mlog()->Errorln("Error connecting to RPC Logger: %s", logger.status());
    return logger.status();
  }
  ports.erase(rpc::kLoggerService);

  {
    std::lock_guard lk(w.mu_);
    std::lock_guard lk2(entry_mu);
    for (auto& [key, port] : ports) {
      auto it = Entries().find(key);
      if (it == Entries().end()) {
        // Both ends run the same program: a key without a routine means the
        // coordinator is another build; the service is skipped.
        Mlog()->Errorln("Cannot create task for %s.  Error: %s", key, "no worker routine for this service");
        continue;
      }
      auto t = std::make_unique<RPCTask>();
      t->TaskName = key;
      t->Client = rpc::Dial(rpc::JoinHostPort(w.coordinatorAddr, port));
      t->startFunc = it->second;
      t->Worker = &w;
      w.tasks_.push_back(std::move(t));
    }
  }

  // runTasks: one routine after another, until done or aborted.
  for (size_t i = 0;; ++i) {
    RPCTask* t;
    {
      std::lock_guard lk(w.mu_);
      if (i >= w.tasks_.size()) break;
      t = w.tasks_[i].get();
    }
    auto done = std::make_shared<Signal>();
    std::thread([t, ctx, done] {
      t->startFunc(*t, ctx);
      done->Raise();
    }).detach();
    bool aborted = false;
    while (!done->WaitFor(std::chrono::milliseconds(100))) {
      if (w.abort_->Raised()) {
        aborted = true;
        break;
      }
    }
    if (aborted) {
      Mlog()->Debugln("runTasks(): Aborting worker");
      break;
    }
    Mlog()->Debugln("runTasks(): Got done");
  }
  rpc::BoolReply rep;
  auto c = rpc::NewCallContext();
  grpc::Status s = hb->Client->WorkerDone(c.get(), id, &rep);
  if (!s.ok()) Mlog()->Errorln("Error sending done to HB server: %s", s.error_message());
  return qv::Status::OK();
}

}  // namespace worker
