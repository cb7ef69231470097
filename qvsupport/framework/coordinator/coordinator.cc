#include "qvsupport/framework/coordinator/coordinator.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <grpc/support/log.h>

#include <algorithm>
#include <mutex>
#include <cstring>
#include <regex>

#include "qv/sprintf.h"
#include "qvsupport/context/context.h"
#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/framework/rpc/rpc.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/remote.h"
#include "qvsupport/utils/strconv.h"

namespace coordinator {

using mlogger::Mlog;

namespace {
constexpr size_t kQueueRoom = 16;
std::mutex failed_mu;
std::map<std::string, std::vector<std::string>> failed = {{"start", {}}, {"heartbeat", {}}};
std::mutex range_mu;
}  // namespace

PortRange& portRange() {
  static PortRange r;
  return r;
}

std::map<std::string, std::vector<std::string>> FailedWorkers() {
  std::lock_guard lk(failed_mu);
  return failed;
}

void AddFailedWorker(const std::string& list, const std::string& id) {
  std::lock_guard lk(failed_mu);
  failed[list].push_back(id);
}

// ---------------------------------------------------------------- heartbeat

HeartbeatServer::HeartbeatServer(unsigned interval, unsigned threshold) : threshold_(threshold), interval_(interval) {
  sweeper_ = std::jthread([this](std::stop_token st) { sweepWorkers(st); });
}

HeartbeatServer::~HeartbeatServer() {
  sweeper_.request_stop();
  events_.notify_all();
}

void HeartbeatServer::AllowWorkers(const std::vector<std::string>& ids) {
  std::lock_guard lk(mu_);
  allowed_.insert(ids.begin(), ids.end());
}

qv::Status HeartbeatServer::addWorker(const std::string& id, const std::string& host) {
  Mlog()->Debugln("HB addWorker(): Entry");
  std::lock_guard lk(mu_);
  if (!allowed_.count(id)) return qv::NewError(qv::Sprintf("Worker %s is not one of this run's workers", id));
  auto it = watched_.find(id);
  if (it != watched_.end()) {
    if (it->second->workerHost != host) {
      return qv::NewError(
          qv::Sprintf("Worker(ID: %s) already exists for host %s, not %s", id, it->second->workerHost, host));
    }
    return qv::Status::OK();
  }
  auto c = std::make_unique<heartbeatClient>();
  c->workerID = id;
  c->workerHost = host;
  watched_[id] = std::move(c);
  Mlog()->Debugln("HB addWorker(): created worker for %s at %s", id, host);
  return qv::Status::OK();
}

grpc::Status HeartbeatServer::RegisterWorker(grpc::ServerContext* ctx, const rpc::WorkerID* req, rpc::Interval* rep) {
  if (auto s = rpc::CheckCaller(ctx); !s.ok()) return s;
  Mlog()->Debugln("RegisterWorker(): called for worker ID %s", req->id());
  qv::Status s = addWorker(req->id(), rpc::AddressForWorker(req->id()));
  if (!s.ok()) return rpc::ToGrpc(s);
  rep->set_seconds(interval_);
  return grpc::Status::OK;
}

grpc::Status HeartbeatServer::Heartbeat(grpc::ServerContext* ctx, const rpc::WorkerID* req, rpc::BoolReply* rep) {
  if (auto s = rpc::CheckCaller(ctx); !s.ok()) return s;
  std::lock_guard lk(mu_);
  rep->set_value(abort_);
  auto it = watched_.find(req->id());
  if (it == watched_.end()) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, qv::Sprintf("Unable to locate worker with ID: %s", req->id()));
  }
  std::lock_guard lk2(it->second->mu);
  it->second->numMissed = 0;
  return grpc::Status::OK;
}

void HeartbeatServer::pushEvent(std::deque<std::string>& q, const std::string& id, std::unique_lock<std::mutex>& lk) {
  events_.wait(lk, sweeper_.get_stop_token(), [&] { return q.size() < kQueueRoom; });
  q.push_back(id);
  events_.notify_all();
}

qv::Status HeartbeatServer::Done(const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = watched_.find(id);
  if (it == watched_.end()) {
    return qv::NewError(qv::Sprintf("Unable to deregister worker: %s, worker does not exist", id));
  }
  watched_.erase(it);
  pushEvent(done_, id, lk);
  return qv::Status::OK();
}

grpc::Status HeartbeatServer::WorkerDone(grpc::ServerContext* ctx, const rpc::WorkerID* req, rpc::BoolReply* rep) {
  if (auto s = rpc::CheckCaller(ctx); !s.ok()) return s;
  qv::Status s = Done(req->id());
  rep->set_value(s.ok());
  return rpc::ToGrpc(s);
}

void HeartbeatServer::sweepWorkers(std::stop_token st) {
  std::mutex sleep_mu;
  std::condition_variable_any sleeper;
  for (;;) {
    {
      std::unique_lock sl(sleep_mu);
      if (sleeper.wait_for(sl, st, std::chrono::seconds(interval_), [] { return false; }) || st.stop_requested()) break;
    }
    std::unique_lock lk(mu_);
    for (auto it = watched_.begin(); it != watched_.end();) {
      unsigned missed;
      {
        std::lock_guard lk2(it->second->mu);
        missed = ++it->second->numMissed;
      }
      if (missed >= threshold_) {
        std::string id = it->first;
        it = watched_.erase(it);
        AddFailedWorker("heartbeat", id);
        pushEvent(lost_, id, lk);
      } else {
        ++it;
      }
    }
  }
  Mlog()->Debugln("HB sweepWorkers(): Sweep completed");
}

std::pair<std::string, bool> HeartbeatServer::WaitDoneOrLost() {
  std::unique_lock lk(mu_);
  events_.wait(lk, [&] { return !done_.empty() || !lost_.empty(); });
  std::pair<std::string, bool> r;
  if (!done_.empty()) {
    r = {done_.front(), false};
    done_.pop_front();
  } else {
    r = {lost_.front(), true};
    lost_.pop_front();
  }
  events_.notify_all();
  return r;
}

// ------------------------------------------------------------ broker, logger

grpc::Status BrokerService::RegisterWorker(grpc::ServerContext* ctx, const rpc::WorkerID* req, rpc::ServiceMap* rep) {
  if (auto s = rpc::CheckCaller(ctx); !s.ok()) return s;
  auto& c = GetRPCCoordinator();
  qv::Status s = c.Heartbeat()->addWorker(req->id(), rpc::AddressForWorker(req->id()));
  if (!s.ok()) return rpc::ToGrpc(s);
  for (auto& [k, v] : c.ServicePorts()) (*rep->mutable_ports())[k] = v;
  return grpc::Status::OK;
}

void LogWorkerLine(const std::string& worker_id, const std::string& msg, unsigned severity) {
  std::string text = qv::Sprintf("[WORKER: %s (%s)] %s", worker_id, rpc::AddressForWorker(worker_id), msg);
  auto m = Mlog();
  // The text is formatted once more without arguments, which turns the
  // worker's doubled percent signs back into single ones.
  switch (severity) {
    case mlogger::DEBUG: m->Debugln(text); break;
    case mlogger::INFO: m->Infoln(text); break;
    case mlogger::WARN: m->Warnln(text); break;
    case mlogger::ERROR: m->Errorln(text); break;
    case mlogger::FATAL: m->FatalfNoExit(text); break;
    case mlogger::PANIC: m->Log(mlogger::PANIC, qv::Sprintf(text) + "\n"); break;  // logged, never raised
    default: break;
  }
}

grpc::Status RPCLoggerService::LogMessage(grpc::ServerContext* ctx, const rpc::LogLine* req, rpc::BoolReply* rep) {
  if (auto s = rpc::CheckCaller(ctx); !s.ok()) return s;
  LogWorkerLine(req->worker_id(), req->msg(), req->severity());
  rep->set_value(true);
  return grpc::Status::OK;
}

// --------------------------------------------------------------- coordinator

namespace {

// gRPC's own log lines (a port in use gives a kilobyte-long error tree) go
// to the DEBUG log; what an operator reads is the tool's own message.
void GrpcLogToDebug(gpr_log_func_args* args) {
  Mlog()->Debugln("grpc: %s", std::string(args->message ? args->message : ""));
}

// Listens on the first free port from the moving lower end of the range.
std::unique_ptr<grpc::Server> newListener(grpc::Service* srv, int* port_out) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { gpr_set_log_function(GrpcLogToDebug); });
  std::lock_guard lk(range_mu);
  auto& r = portRange();
  for (int port = r.low; port <= r.high; ++port) {
    Mlog()->Debugln("newListener(): Testing port %d", port);
    grpc::ServerBuilder b;
    int selected = 0;
    // Without this a second coordinator could share the port and take the
    // first one's workers.
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.AddListeningPort(qv::Sprintf("0.0.0.0:%d", port), grpc::InsecureServerCredentials(), &selected);
    b.RegisterService(srv);
    auto server = b.BuildAndStart();
    if (!server || selected != port) {
      Mlog()->Debugf("newListener(): Unable to open port %d: %v\n", port, "address in use or not available");
      if (server) server->Shutdown();
      continue;
    }
    Mlog()->Debugln("newListener(): success on opening listener on port %d", port);
    r.low = port + 1;
    *port_out = port;
    return server;
  }
  return nullptr;
}

}  // namespace

RPCCoordinator::RPCCoordinator() {
  replicate = [](const std::vector<std::string>& hosts) {
    return utils::ReplicateToHosts(hosts, context::GlobalContext());
  };
  launch = [](const std::vector<std::string>& argv, const std::string& in, std::string* out) {
    utils::CommandOptions o;
    o.stdin_text = in;
    o.merge_output = true;
    utils::CommandRun r = utils::RunCommand(argv, o);
    *out = r.result.out;
    return r.status;
  };
}

qv::Status RPCCoordinator::startRPCService(const std::string& key, std::shared_ptr<grpc::Service> srv) {
  Mlog()->Debugln("StartRPCService(): Starting serice for name '%s'", key);
  std::lock_guard lk(mu_);
  if (rpcServers_.count(key)) return qv::NewError(qv::Sprintf("Service with name '%s' already exists", key));
  int port = 0;
  auto server = newListener(srv.get(), &port);
  if (!server) return qv::NewError("Unable to create a listener for RPC service");
  rpcServers_[key] = serviceInfo{std::move(srv), std::move(server), std::to_string(port)};
  return qv::Status::OK();
}

std::string RPCCoordinator::PortOf(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = rpcServers_.find(key);
  return it == rpcServers_.end() ? std::string() : it->second.port;
}

std::map<std::string, std::string> RPCCoordinator::ServicePorts() {
  std::lock_guard lk(mu_);
  std::map<std::string, std::string> m;
  for (auto& [k, v] : rpcServers_) {
    if (k != rpc::kBrokerService) m[k] = v.port;
  }
  return m;
}

HeartbeatServer* RPCCoordinator::Heartbeat() {
  std::lock_guard lk(mu_);
  auto it = rpcServers_.find(rpc::kHeartbeatService);
  return it == rpcServers_.end() ? nullptr : static_cast<HeartbeatServer*>(it->second.srv.get());
}

RPCCoordinator& GetRPCCoordinator() {
  static std::once_flag once;
  static RPCCoordinator* c = nullptr;
  Mlog()->Debugln("GetRPCCoordinator(): start");
  std::call_once(once, [] {
    Mlog()->Debugln("GetRPCCoordinator(): Creating new RPC Coordinator");
    if (rpc::RunSecret().empty()) rpc::SetRunSecret(rpc::NewSecret());
    c = new RPCCoordinator();  // lives until the process ends
    Mlog()->Debugln("startBrokerService(): Entry");
    Mlog()->Debugln("startBrokerService(): Starting new RPC service for broker server");
    if (auto s = c->startRPCService(rpc::kBrokerService, std::make_shared<BrokerService>()); !s.ok()) {
      Mlog()->Fatalln("Unable to start Broker Service: %s", s);
    }
    Mlog()->Debugln("StartHeartbeatService(): Entry");
    Mlog()->Debugln("StartHeartbeatService(): Staring RPC Service for heartbeat server");
    if (auto s = c->startRPCService(rpc::kHeartbeatService, std::make_shared<HeartbeatServer>(2, 5)); !s.ok()) {
      Mlog()->Fatalln("Unable to start Heartbeat Service: %s", s);
    }
    Mlog()->Debugln("startLoggerService: Entry");
    Mlog()->Debugln("starLoggerService(): Starting RPC service for logger server");
    if (auto s = c->startRPCService(rpc::kLoggerService, std::make_shared<RPCLoggerService>()); !s.ok()) {
      Mlog()->Fatalln("Unable to start logger service: %s", s);
    }
  });
  return *c;
}

qv::Status StartService(std::shared_ptr<grpc::Service> srv, const std::string& key) {
  return GetRPCCoordinator().startRPCService(key, std::move(srv));
}

// ------------------------------------------------------------ worker launch

using utils::CheckHostName;
using utils::ShellQuote;

qv::Result<std::vector<std::string>> assignWorkerIDs(std::vector<std::string>& workers) {
  Mlog()->Debugln("assignWorkerIDs: Entry");
  std::sort(workers.begin(), workers.end());
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& w : workers) {
    Mlog()->Debugln("assignWorkerIDs: getting ID for worker '%s'", w);
    std::string id;
    if (w.find(':') != std::string::npos) {
      id = w;
    } else if (!ids.empty() && ids.back().rfind(w, 0) == 0) {
      const std::string& prev = ids.back();
      auto n = utils::Atoi(prev.substr(prev.rfind(':') + 1));
      id = w + ":" + std::to_string((n.ok() ? *n : 0) + 1);
    } else {
      id = w + ":1";
    }
    if (!seen.insert(id).second) return qv::NewError("Duplicate worker specified");
    Mlog()->Debugln("assignWorkerIDs: New Worker ID `%s`", id);
    ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> uniqueHostList(const std::vector<std::string>& workers) {
  std::vector<std::string> hosts;
  for (const auto& w : workers) {
    std::string h = rpc::AddressForWorker(w);
    if (hosts.empty() || hosts.back() != h) hosts.push_back(h);
  }
  return hosts;
}

qv::Result<std::string> parseRouteOutput(const std::string& out) {
  static const std::regex ws("\\s+");
  std::vector<std::string> f(std::sregex_token_iterator(out.begin(), out.end(), ws, -1), std::sregex_token_iterator());
  if (f.size() > 7) return f[6];
  return qv::NewError(qv::Sprintf("Error with 'ip route get' output, less data than expected.  Output: %s", out));
}

namespace {

struct LocalNet {
  int family;
  unsigned char addr[16];
  unsigned char mask[16];
  std::string text;
};

std::vector<LocalNet> localAddrs() {
  static std::vector<LocalNet> nets = [] {
    std::vector<LocalNet> v;
    struct ifaddrs* ifa = nullptr;
    if (getifaddrs(&ifa) != 0) Mlog()->Fatalln("Unable to get local interface addresses: %v", std::strerror(errno));
    for (auto* p = ifa; p; p = p->ifa_next) {
      if (!p->ifa_addr || !p->ifa_netmask) continue;
      LocalNet n{};
      n.family = p->ifa_addr->sa_family;
      char buf[INET6_ADDRSTRLEN] = {};
      if (n.family == AF_INET) {
        std::memcpy(n.addr, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, 4);
        std::memcpy(n.mask, &reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr, 4);
        inet_ntop(AF_INET, n.addr, buf, sizeof buf);
      } else if (n.family == AF_INET6) {
        std::memcpy(n.addr, &reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr, 16);
        std::memcpy(n.mask, &reinterpret_cast<sockaddr_in6*>(p->ifa_netmask)->sin6_addr, 16);
        inet_ntop(AF_INET6, n.addr, buf, sizeof buf);
      } else {
        continue;
      }
      n.text = buf;
      v.push_back(n);
    }
    freeifaddrs(ifa);
    return v;
  }();
  return nets;
}

}  // namespace

qv::Result<std::string> getInterfaceForAddr(const std::string& host) {
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
    return qv::NewError(qv::Sprintf("Unable to resolve IP address for host: %s", host));
  }
  std::vector<std::pair<int, std::array<unsigned char, 16>>> addrs;
  std::vector<std::string> texts;
  for (auto* p = res; p; p = p->ai_next) {
    std::array<unsigned char, 16> a{};
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET) {
      std::memcpy(a.data(), &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
      inet_ntop(AF_INET, a.data(), buf, sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      std::memcpy(a.data(), &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
      inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
    } else {
      continue;
    }
    if (std::find(texts.begin(), texts.end(), buf) != texts.end()) continue;
    addrs.push_back({p->ai_family, a});
    texts.push_back(buf);
  }
  freeaddrinfo(res);
  std::string list;
  for (auto& t : texts) list += (list.empty() ? "" : " ") + t;
  Mlog()->Debugln("getInterfaceForAddr() - remote address for host %s: %+v", host, "[" + list + "]");
  for (const auto& n : localAddrs()) {
    size_t len = n.family == AF_INET ? 4 : 16;
    for (const auto& [fam, a] : addrs) {
      if (fam != n.family) continue;
      bool in = true;
      for (size_t i = 0; i < len; ++i) {
        if ((a[i] & n.mask[i]) != (n.addr[i] & n.mask[i])) in = false;
      }
      if (in) return n.text;
    }
  }
  Mlog()->Debugln(
      "getInterfaceForAddr() - Unable to find local interface for remote host '%s'.  Attempting alternate method",
      host);
  Mlog()->Debugln("getInterfaceForAddr() - Found Linux OS, attempting to use 'ip route get <IP>' to find interface");
  std::string ip = texts.empty() ? std::string() : texts[0];
  Mlog()->Debugln("linuxGetInterfaceForAddrViaRoute() - testing for IP: %s", ip);
  utils::CommandRun r = utils::RunCommand({"/sbin/ip", "route", "get", ip});
  if (!r.status.ok()) return qv::NewError(qv::Sprintf("Unable to find interface address to use for host IP: %s", ip));
  Mlog()->Debugln("linuxGetInterfaceForAddrViaRoute() - found following route information:\n%s", r.result.out);
  return parseRouteOutput(r.result.out);
}

std::string RPCCoordinator::commandForWorker(const std::string& id, const std::string&) {
  std::string host = rpc::AddressForWorker(id);
  Mlog()->Debugln("commandForWorker() - remote worker address: %s", host);
  auto local = getInterfaceForAddr(host);
  if (!local.ok()) Mlog()->Fatalln("%s", local.status());
  std::string addr = rpc::JoinHostPort(*local, PortOf(rpc::kBrokerService));
  Mlog()->Debugln("commandForWorker() - coordinator  address: %s", addr);
  context::Context g = context::GlobalContext();
  std::string p = ShellQuote(g.ExecRemotePath);
  // The secret arrives on standard input and goes to a private file that the
  // worker reads and removes; the worker starts only from a regular file of
  // the login user that nobody else may write.
  return qv::Sprintf(
      "umask 077 && d=$(mktemp -d) && cat > \"$d/secret\" && p=%s && "
      "if [ -f \"$p\" ] && [ ! -L \"$p\" ] && [ -n \"$(find \"$p\" -maxdepth 0 -user \"$(id -u)\" ! -perm /022)\" ]; "
      "then nohup \"$p\" isworker -worker_id %s -coordinator_broker %s -secret_file \"$d/secret\" %s "
      "</dev/null >/dev/null 2>&1 & "
      "else rm -rf \"$d\"; echo \"refusing to start $p: not a regular file of this user without group or other "
      "write\" >&2; exit 1; fi",
      p, ShellQuote(id), ShellQuote(addr), g.VerboseEnabled ? "-verbose" : "");
}

std::vector<std::string> RPCCoordinator::launchArgv(const std::string& id) {
  return utils::SshArgv("ssh", rpc::AddressForWorker(id), commandForWorker(id));
}

qv::Status RPCCoordinator::launchWorker(const std::string& id) {
  std::string host = rpc::AddressForWorker(id);
  qv::Status s = CheckHostName(host);
  std::string out;
  if (s.ok()) {
    auto argv = launchArgv(id);
    Mlog()->Debugln("launchWorker(): Command for remote worker: %v", argv.back());
    s = launch(argv, rpc::RunSecret() + "\n", &out);
  }
  if (!s.ok()) {
    Mlog()->Errorln("LaunchWorker(): %v", out.empty() ? s.message() : out);
    AddFailedWorker("start", id);
    if (onWorkerLost) onWorkerLost(id);
    return s;
  }
  Mlog()->Debugln("launchWorker(): command succeeded for worker %s", id);
  return Heartbeat()->addWorker(id, host);
}

std::vector<std::string> RPCCoordinator::startWorkerBatch(std::vector<std::string> ids, unsigned count,
                                                           unsigned* started) {
  std::string list;
  for (auto& i : ids) list += (list.empty() ? "" : " ") + i;
  Mlog()->Debugln("startWorkerBatch(): Entry - workers: %v count: %d", "[" + list + "]", count);
  size_t n = std::min<size_t>(count, ids.size());
  Mlog()->Debugln("startWorkerBatch(): Attempting to launch %d workers", n);
  *started = 0;
  for (size_t i = 0; i < n; ++i) {
    qv::Status s = launchWorker(ids[i]);
    if (!s.ok()) {
      Mlog()->Errorln("Error launching worker `%s`: %v", ids[i], s);
    } else {
      Mlog()->Debugln("startWorkerBatch(): success launching worker %s", ids[i]);
      ++*started;
    }
  }
  ids.erase(ids.begin(), ids.begin() + static_cast<long>(n));
  return ids;
}

qv::Status RPCCoordinator::StartWorkers(std::vector<std::string>& workers) {
  for (const auto& w : workers) QV_RETURN_IF_ERROR(CheckHostName(rpc::AddressForWorker(w)));
  std::vector<std::string> sorted = workers;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> hosts = uniqueHostList(sorted);
  std::string hl;
  for (auto& h : hosts) hl += (hl.empty() ? "" : " ") + h;
  Mlog()->Debugln("StartWorkers(): replicating qvsupport to hosts: %s", "[" + hl + "]");
  if (qv::Status s = replicate(hosts); !s.ok()) {
    Mlog()->Debugln("RPCCoordinator.StartWorkers: Error replicating to hosts: %s", s);
    return s;
  }
  QV_ASSIGN_OR_RETURN(auto ids, assignWorkerIDs(workers));
  Heartbeat()->AllowWorkers(ids);
  // Workers that are never launched because every running one ended right
  // after failed refills are launched in the next round of refills.
  unsigned started = 0;
  ids = startWorkerBatch(ids, batchSize, &started);
  runningWorkers_ = started;
  Mlog()->Debugln("StartWorkers(): Initial Launch of %d workers", started);
  Mlog()->Debugln("StartWorkers(): Got channel");
  while (runningWorkers_ == 0 && !ids.empty()) {
    ids = startWorkerBatch(ids, 1, &started);
    runningWorkers_ += started;
  }
  while (runningWorkers_ > 0) {
    Mlog()->Debugln("StartWorkers(): Waiting on %d workers", runningWorkers_);
    auto [id, lost] = Heartbeat()->WaitDoneOrLost();
    if (lost) {
      Mlog()->Errorln("Worker failed heartbeat: %s", id);
      if (onWorkerLost) onWorkerLost(id);
    } else {
      Mlog()->Debugln("StartWorkers(): Worker '%s' is done", id);
    }
    --runningWorkers_;
    // Refill; a failed refill moves on to the next ID, so no worker is left
    // behind when the last running one ends.
    while (!ids.empty()) {
      ids = startWorkerBatch(ids, 1, &started);
      runningWorkers_ += started;
      if (started > 0 || runningWorkers_ > 0) break;
    }
  }
  auto f = FailedWorkers();
  if (!f["start"].empty()) {
    Mlog()->Warnln("The following workers failed to start:");
    for (auto& i : f["start"]) Mlog()->Warnln("\t%s", i);
  }
  if (!f["heartbeat"].empty()) {
    Mlog()->Warnln("The following workers failed to respond to heartbeat requests and are assumed lost:");
    for (auto& i : f["heartbeat"]) Mlog()->Warnln("\t%s", i);
  }
  return qv::Status::OK();
}

}  // namespace coordinator
