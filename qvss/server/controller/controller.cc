/*
 * Assembles the server's parts, opens its RPC port and shuts it down again. The order is New,
 * Prepare, Serve: New builds the job manager, the listeners and the job services, Prepare starts
 * the qvfdist server and then the RPC server over them, and Serve blocks until a shutdown. In
 * cluster mode the job services get an etcd-backed manager, while the local one works behind the
 * cluster worker. Handlers can follow the process-wide context of ServerLife, which Stop cancels
 * at once and stopHook only after the grace period.
 */
#include "qvss/server/controller/controller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "qvss/cluster/coordinator.h"
#include "qvss/cluster/instance.h"
#include "qvss/cluster/manager.h"
#include "qvss/cluster/tls.h"
#include "qvss/cluster/worker.h"
#include "qvss/common/jobconfig/parse/convert.h"
#include "qvss/log.h"
#include "qvss/server/api/tls.h"
#include "qvss/server/controller/guard.h"
#include "qvss/services/job_collect.h"
#include "qvss/services/job_file_store.h"
#include "qvss/shutdown.h"
#include "qvss/version/version.h"

namespace controller {

namespace {

// Used when the configuration sets no limit and the port has no TLS; with TLS and no setting,
// gRPC's own default stays in force.
constexpr int64_t kPlainMaxRecvMsgSize = 128000000;
// Serves both as the deadline given to gRPC's Shutdown and as the time stopHook waits before it
// cancels ServerLife.
constexpr auto kGracefulStopLimit = std::chrono::seconds(10);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kDefaultConnectionIdle = std::chrono::minutes(30);

// One context for the whole process, made on first use. It is never freed, so it stays valid for
// threads still running at exit, and once cancelled it stays cancelled for every controller
// created later.
qv::ContextWithCancel& serverLife() {
  static auto* life = new qv::ContextWithCancel(qv::WithCancel(qv::Context::Background()));
  return *life;
}

}  // namespace

// Binds and listens on each address the host resolves to until one succeeds, then closes that
// socket. Success therefore says the port was free a moment ago; it does not reserve it.
qv::Status ProbeListen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host this flag makes the lookup return the wildcard addresses instead of loopback.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string portText = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res);
  if (rc != 0) return qv::NewError(std::string("listen tcp: lookup ") + host + ": " + gai_strerror(rc));
  // Stays the answer when no socket could be opened for any address; otherwise the latest bind or
  // listen failure replaces it.
  qv::Status out = qv::NewError("listen tcp: no address");
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    // Lets the bind succeed while closed connections of a previous run still linger on the port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 1) == 0) {
      close(fd);
      out = qv::Status::OK();
      break;
    }
    // The message is built before close, which may overwrite errno.
    out = qv::NewError(std::string("listen tcp ") + host + ":" + portText + ": bind: " + std::strerror(errno));
    close(fd);
  }
  freeaddrinfo(res);
  return out;
}

qv::Context ServerLife() { return serverLife().ctx; }

// Fails only when joining the cluster or creating the job services fails. No RPC port of the
// public server is opened here; that is left to Prepare.
qv::Result<std::unique_ptr<ServerController>> ServerController::New(Options options) {
  std::unique_ptr<ServerController> c(new ServerController(std::move(options)));
  auto conf = c->options.Conf ? c->options.Conf : std::make_shared<const common::Config>(common::NewDefaultConfig());
  // Stored back because joinCluster and the later methods read options.Conf without a null test.
  c->options.Conf = conf;
  if (!c->options.Collector) c->options.Collector = std::make_shared<services::PseudoJobCollector>();
  if (!c->options.JobStore) c->options.JobStore = std::make_shared<services::PseudoJobStore>();

  c->collectorListener = std::make_shared<listener::JobCollectorListener>(c->options.Collector);
  c->jobStoreListener = std::make_shared<listener::JobStoreListener>(c->options.JobStore);
  c->notifier_ = std::make_shared<listener::Notifier>();
  listener::ScheduleListenerOptions so;
  so.AlertLimit = conf->GetAlertTimeout();
  c->scheduleListener = std::make_shared<listener::JobScheduleListener>(so);

  std::vector<manager::Option> mo = {manager::WithNotifier(c->notifier_)};
  // A store that keeps runs' records (the file store) gets them as they go.
  if (auto rec = std::dynamic_pointer_cast<qvss::RunRecorder>(c->options.JobStore))
    mo.push_back(manager::WithRunRecorder(rec));
  c->manager_ = manager::NewManager(mo);
  c->manager_->ManagerPrepare();
  // The job services see only this interface. It is the local manager unless joinCluster replaces
  // it below.
  std::shared_ptr<manager::ManageInterface> jm = c->manager_;
  if (conf->cluster) {
    QV_ASSIGN_OR_RETURN(jm, c->joinCluster());
  } else {
    // Prepare registers this service in either mode, so the pointer must be set without a cluster
    // too.
    c->clusterManagementServer = std::make_shared<cluster::DummyManagementServer>();
  }

  JobServerOptions jo;
  jo.ServerConfig = conf;
  jo.Ins = c->options.Intelligencer;
  jo.JobStore = c->options.JobStore;
  jo.JobManager = jm;
  jo.Notifier = c->notifier_;
  QV_ASSIGN_OR_RETURN(c->js_, JobServer::New(std::move(jo)));
  c->manageServer = std::make_shared<Management>(version::Version);
  return c;
}

// Cluster mode: the worker over the local manager, the instance (with the
// worker as its session handler), the etcd-backed manager for the job
// services, the worker's internal service on the cluster port and the
// instance list.
qv::Result<std::shared_ptr<manager::ManageInterface>> ServerController::joinCluster() {
  auto& log = qvss::Glogger();
  const common::Config& conf = *options.Conf;
  worker_ = cluster::NewWorker(manager_, options.Conf, options.Intelligencer);
  cluster::InstanceOptions io;
  io.Intelligencer = options.Intelligencer;
  auto ins = cluster::NewInstance(conf, {worker_}, io);
  if (!ins.ok()) return ins.status();
  instance_ = *ins;
  std::shared_ptr<manager::ManageInterface> jm = cluster::NewManager(instance_->Etcd, instance_->Path);
  // The callback goes to the worker and to the management service; holding the coordinator weakly,
  // it does not prolong its life. Once the coordinator is gone the id reads as an empty string.
  std::weak_ptr<cluster::Coordinator> weak = instance_->Coordinator;
  auto coordinatorId = [weak] {
    auto c = weak.lock();
    return c ? c->CoordinatorId() : std::string();
  };
  // Without TLS the credentials argument is null, and the instance's secret is passed in both
  // cases. A failure here makes New fail, so no controller exists without its internal service in
  // cluster mode.
  qv::Status served = worker_->Serve(instance_->Etcd, instance_->Path, instance_->Id, coordinatorId,
                                     conf.cluster->GetPort(),
                                     instance_->TLS ? instance_->TLS->ServerCredentials() : nullptr,
                                     instance_->Secret);
  if (!served.ok()) {
    log.Errorf("error start cluster internal grpc server, err:%v", served);
    return served;
  }
  if (instance_->TLS) {
    log.Infof("the internal cluster service on port %d is served over mutual TLS: instances are verified by the "
              "cluster CA",
              static_cast<int64_t>(conf.cluster->GetPort()));
  } else {
    log.Warnf("the internal cluster service on port %d is served without TLS: job texts, their passwords included, "
              "cross the network between instances in clear; set the cluster section's certificate (CertFile, "
              "KeyFile, CAFile) for mutual TLS",
              static_cast<int64_t>(conf.cluster->GetPort()));
  }
  clusterManagementServer = cluster::NewManagementServer(instance_->Etcd, instance_->Path, coordinatorId);
  return jm;
}

ServerController::~ServerController() {
  // A deadline of now cancels running calls instead of waiting for them. The pointer is null if
  // Prepare was never reached.
  if (grpcServer) grpcServer->Shutdown(std::chrono::system_clock::now());
}

// Prepare calls this ahead of js_->resume, so resume meets the store after the removal.
void ServerController::clearJobStore(const qv::Context& ctx) {
  if (!options.ClearJobStore) return;
  qvss::JobStoreRemoveRequest req;
  req.All = true;
  auto r = options.JobStore->Remove(ctx, req);
  if (!r.ok()) return;
  qvss::Glogger().Infof("%d jobs were removed from store. Failed to remove %d jobs.",
                        static_cast<int64_t>(r->RemovedIDs.size()), static_cast<int64_t>(r->FailedIDs.size()));
}

// Shared by Prepare and GetQvkafkaServerWithQvfdistRunning. It returns the started server without
// storing it; each caller keeps it in qvfdist_ and passes it to the job services.
qv::Result<std::shared_ptr<qvss::qvfdist::Server>> ServerController::startQvfdistServer() {
  const auto& q = options.Conf->Qvfdist;
  auto s = std::make_shared<qvss::qvfdist::ServerImpl>(options.Conf->QvfdistBindAddress());
  std::optional<qvss::qvfdist::TlsConfig> tls;
  // TLS settings are filled in only when both the key file and the certificate file are named.
  if (q.Certificate && !q.Certificate->KeyFile.empty() && !q.Certificate->CertFile.empty()) {
    tls = qvss::qvfdist::TlsConfig{q.Certificate->CertFile, q.Certificate->KeyFile, q.Certificate->CAFile,
                                   q.Certificate->MinTLSVersion};
  }
  qv::Status st = s->Start(tls);
  if (!st.ok()) return st;
  return std::static_pointer_cast<qvss::qvfdist::Server>(s);
}

// Only logs; the start goes on either way. At most one warning appears, since the first needs
// authentication to be absent and the second needs it present.
void ServerController::startupWarnings() {
  auto& log = qvss::Glogger();
  const auto& conf = *options.Conf;
  const std::string host = conf.GetListenHost();
  // Without authentication and without a host the server listens on
  // loopback only (see listenAddress); a host named is taken as meant.
  if (!conf.authentication && !host.empty() && !common::IsLoopbackAddress(host)) {
    log.Warnf("no authentication is configured while qvss listens on %s: any host that reaches it can run commands "
              "through EXEC sources, alert programs and transformer libraries of the jobs it submits",
              host);
  }
  if (conf.authentication && !conf.QvssUseSSL()) {
    log.Warn("authentication is configured without TLS on the listen address: user names and passwords travel "
             "in the clear");
  }
}

// Brings up everything calls depend on before the port opens: guard settings, the qvfdist server,
// the listeners, resumed jobs and the services. A part that cannot start ends in Fatalf, and the
// code after it relies on Fatalf not returning, as it goes on to use the result.
void ServerController::Prepare() {
  auto& log = qvss::Glogger();
  const auto& conf = *options.Conf;
  // Set before the server is built, so the first call already meets these settings.
  SetGuardSettings(options.Conf, conf.authentication.has_value(), options.Intelligencer);
  startupWarnings();

  const qv::Context bg = qv::Context::Background();
  clearJobStore(bg);
  if (!conf.ReuseTables()) {
    log.Info("qvss will use random external table name, external table won't be get reused");
  }

  auto q = startQvfdistServer();
  if (!q.ok()) log.Fatalf("qvfdist start failed: %v", q.status());
  qvfdist_ = *q;
  qvss::qvfdist::SetInstance(qvfdist_);
  js_->SetQvfdistServer(qvfdist_);
  // The data-API service (Qvss) over the qvfdist server and the
  // configuration; its handlers pass the same checks as the others.
  dataApi_ = qvss::controller::NewQvssServer(qvfdist_, options.Conf);
  dataApi_->SetCallGuard([](grpc::ServerContext* ctx) { return api::ToGrpcStatus(CheckCall(*ctx)); });
  dataApi_->SetCallFrame([](grpc::ServerContext* ctx, const char* method, const std::string& before,
                            const std::function<grpc::Status()>& body) { return UnaryStatus(ctx, method, before, body); });

  // Registered before js_->resume, so that status events raised during the resume find their
  // listeners. A listener that cannot be added is logged and the start continues.
  auto& bus = event::DefaultBus();
  for (const std::shared_ptr<event::StatusEventListener>& l :
       std::vector<std::shared_ptr<event::StatusEventListener>>{collectorListener, jobStoreListener, notifier_,
                                                               scheduleListener}) {
    qv::Status st = bus.AddListener(l);
    if (!st.ok()) log.Errorf("register status listener failed: %v", st);
  }

  js_->resume(bg);

  // Anyone who can submit a job can run commands as this server's user
  // (EXEC sources): without authentication, only local callers may, unless
  // the configuration names the host to listen on.
  const bool loopbackOnly = !conf.authentication && conf.GetListenHost().empty();
  const std::string listenHost = loopbackOnly ? std::string("127.0.0.1") : conf.GetListenHost();
  const std::string address = loopbackOnly ? listenHost + ":" + std::to_string(conf.ListenAddress.Port)
                                           : conf.GrpcAddress();
  // BuildAndStart reports a failure only as a null pointer; probing first gives the log the
  // system's reason. The port can still be taken in between, which the null test after the build
  // covers.
  qv::Status probe = ProbeListen(listenHost, conf.ListenAddress.Port);
  if (!probe.ok()) log.Fatalf("Failed to Listen port %v : %v", address, probe);

  // Must come before the builder is constructed, because a builder collects the registered
  // plug-ins in its constructor.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder b;
  // gRPC by default lets several servers share one port on Linux. Switched off, a second server on
  // the same port fails to bind instead of taking a part of the connections.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  const bool tls = conf.QvssUseSSL();
  if (tls) {
    common::TLSConfig t = common::GetTLSConfig(*conf.ListenAddress.Certificate);
    creds = api::NewTLSServerCredentials(t.CertPEM, t.KeyPEM, t.CAPEM, conf.ListenAddress.Certificate->MinTLSVersion,
                                         /*require_client_certificate=*/false);
    log.Debug("qvss starts with SSL");
  }
  // The setter takes an int, so a larger setting is capped: 3000000000 becomes 2147483647.
  if (conf.grpcmaxrecvmsgsize > 0) {
    b.SetMaxReceiveMessageSize(static_cast<int>(std::min<int64_t>(conf.grpcmaxrecvmsgsize, INT32_MAX)));
  } else if (!tls) {
    b.SetMaxReceiveMessageSize(static_cast<int>(kPlainMaxRecvMsgSize));
  }
  auto [params, policy] = conf.PrepareKeepaliveArgs();
  // Channel arguments are ints in milliseconds: 30 minutes become 1800000, and anything above
  // about 24 days is capped at INT32_MAX rather than wrapping to a negative number.
  auto ms = [](std::chrono::nanoseconds d) {
    return static_cast<int>(std::min<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), INT32_MAX));
  };
  // A connection costs the server while it stays open: one that has not
  // finished its handshake (HTTP/2 settings included) within the bound is
  // closed, and so is one without calls past the idle bound.
  b.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, ms(kHandshakeLimit));
  b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                       ms(params.MaxConnectionIdle.count() > 0 ? params.MaxConnectionIdle : kDefaultConnectionIdle));
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, ms(params.Time));
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ms(params.Timeout));
  // The shortest gap the server accepts between a client's keepalive pings while no data flows;
  // gRPC closes connections that keep pinging faster.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, ms(policy.MinTime));
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, policy.PermitWithoutStream ? 1 : 0);
  // gRPC creates the interceptors of a call in the order of this vector and takes ownership of the
  // factories.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(NewReflectionGuard());
  interceptors.push_back(NewParseFailureReporter());
  interceptors.push_back(dataApi_->NewUnansweredConnectCloser());
  b.experimental().SetInterceptorCreators(std::move(interceptors));
  // The host can be empty here only with authentication configured, since the loopback case has
  // filled it in. The IPv6 wildcard then also takes IPv4 connections where the system allows
  // dual-stack sockets.
  const std::string bindAddress = listenHost.empty() ? "[::]:" + std::to_string(conf.ListenAddress.Port) : address;
  b.AddListeningPort(bindAddress, creds);

  // Services, in this order: the data API (Qvss), JobService and Public,
  // health checking (implemented by the data-API service), management and
  // cluster management; reflection comes with the plug-in above.
  b.RegisterService(dataApi_.get());
  // js_ implements two generated services, each with its own grpc::Service base, so the cast has
  // to name which one is meant. The builder keeps plain pointers: the controller's members must
  // outlive the running server.
  b.RegisterService(static_cast<api::JobService::Service*>(js_.get()));
  b.RegisterService(static_cast<api::Public::Service*>(js_.get()));
  b.RegisterService(dataApi_->HealthService());
  b.RegisterService(manageServer.get());
  b.RegisterService(clusterManagementServer.get());

  scheduleListener->Prepare();
  // Calls may arrive from here on, before this method returns.
  grpcServer = b.BuildAndStart();
  if (!grpcServer) log.Fatalf("Failed to Listen port %v : %v", address, std::string("the RPC server could not start"));
  if (loopbackOnly) {
    log.Infof("qvss listening on %s only: no authentication is configured; set ListenAddress.Host to listen elsewhere",
              address);
  } else {
    log.Infof("qvss listening on %s", address);
  }
}

// Stops in two stages. A helper thread runs Shutdown, which refuses new calls and lets running
// ones finish for the grace period. If that is not enough, ServerLife is cancelled so that
// handlers following it return, and the wait goes on without a limit until Shutdown is through.
void ServerController::stopHook() {
  auto& log = qvss::Glogger();
  log.Info("shutting down grpc server");
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the detached thread, which may still be releasing the mutex when this method has
  // already returned.
  auto done = std::make_shared<Done>();
  // A plain pointer suffices because both ways out of this method wait until Shutdown has
  // returned.
  grpc::Server* server = grpcServer.get();
  std::thread([server, done] {
    // After the limit the framework cancels the calls still running.
    server->Shutdown(std::chrono::system_clock::now() + kGracefulStopLimit);
    std::lock_guard<std::mutex> lk(done->mu);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lk(done->mu);
  if (done->cv.wait_for(lk, kGracefulStopLimit, [&] { return done->done; })) {
    log.Info("grpc server graceful stopped");
    return;
  }
  serverLife().Cancel();
  // Shutdown returns only when all handlers have, so a handler that ignores cancellation holds the
  // process here.
  done->cv.wait(lk, [&] { return done->done; });
  log.Info("grpc server stopped");
}

// Requires Prepare, which creates grpcServer. The hook captures this, so the controller must stay
// alive until the shutdown hooks have run.
void ServerController::Serve() {
  qvss::AddShutdownHook([this] { stopHook(); });
  grpcServer->Wait();
}

// Unlike stopHook there is no grace period. ServerLife is cancelled first, so handlers following
// it are already ending when Shutdown begins to wait for them.
void ServerController::Stop() {
  serverLife().Cancel();
  if (grpcServer) grpcServer->Shutdown(std::chrono::system_clock::now());
}

qv::Result<std::string> ServerController::Shadow(const qv::Context& ctx, const std::string& password) {
  return js_->shadow(ctx, qvss::KeyText(options.Conf->GetShadowKey(), password));
}

namespace {

// Writes `content` to a new file beside `path` and renames it over `path`,
// so that a failed write leaves the file as it was. The file keeps its
// permission bits; a symbolic link is followed to the file it names.
qv::Status ReplaceFile(const std::string& path, const std::string& content) {
  // Reads errno at the moment it is called, so it has to follow the failed call directly.
  auto fail = [](const std::string& what) { return qv::NewError(what + ": " + std::strerror(errno)); };
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail("resolve " + path);
  const std::string target(resolved);
  std::free(resolved);
  struct stat st {};
  if (stat(target.c_str(), &st) != 0) return fail("stat " + target);
  // A file the user may not write stays as it is, as a write in place would.
  if (access(target.c_str(), W_OK) != 0) return fail("open " + target + " for writing");
  // realpath returns an absolute path, so a slash is always found. For /etc/a.yml the template is
  // /etc/.a.yml.XXXXXX; staying in the same directory keeps the rename within one file system.
  const size_t slash = target.rfind('/');
  std::string tmp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return fail("create a temporary file beside " + target);
  qv::Status out;
  // write may take fewer bytes than asked: after 4096 of 10000 the next round starts at offset
  // 4096. An interrupted call is repeated from the same offset.
  for (size_t off = 0; out.ok() && off < content.size();) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      out = fail("write " + tmp);
    } else {
      off += static_cast<size_t>(n);
    }
  }
  // mkstemp creates the file with mode 0600, so the old bits are copied over before the rename;
  // the mask drops the file type from st_mode.
  if (out.ok() && fchmod(fd, st.st_mode & 07777) != 0) out = fail("chmod " + tmp);
  // Flushed before the rename, so that a crash cannot leave the final name on a file whose data
  // never reached the disk.
  if (out.ok() && fsync(fd) != 0) out = fail("sync " + tmp);
  // close stands first in the condition so that it runs after an earlier failure too; the first
  // error is the one kept.
  if (close(fd) != 0 && out.ok()) out = fail("close " + tmp);
  if (out.ok() && rename(tmp.c_str(), target.c_str()) != 0) out = fail("rename " + tmp + " to " + target);
  // After a successful rename the temporary name no longer exists, so only failures have something
  // to remove.
  if (!out.ok()) unlink(tmp.c_str());
  return out;
}

}  // namespace

// Reads the whole file, converts the text and returns it, whether or not the file is rewritten. It
// uses no state of the controller, and every failure carries the same wrapping message.
qv::Result<std::string> ServerController::ConvertYamlToV3(const qv::Context&, const std::string& file,
                                                          bool edit_in_place) {
  auto wrap = [](const qv::Status& s) { return qv::ErrWrap(s, "singleConvert failed"); };
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return wrap(qv::NewError("open " + file + ": " + std::strerror(errno)));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      // Saved because close may change errno before the message is built.
      int e = errno;
      close(fd);
      return wrap(qv::NewError("read " + file + ": " + std::strerror(e)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto converted = qvss::parse::ConfigConvert(content);
  if (!converted.ok()) return wrap(converted.status());
  // Reached only after a successful conversion, so a file that does not convert is left untouched.
  if (edit_in_place) QV_RETURN_IF_ERROR(wrap(ReplaceFile(file, *converted)));
  return *converted;
}

// Gives the job services a running qvfdist server without Prepare, so no RPC port is opened. A
// failed start is returned to the caller here, whereas Prepare ends the process.
qv::Result<std::shared_ptr<JobServer>> ServerController::GetQvkafkaServerWithQvfdistRunning() {
  auto q = startQvfdistServer();
  if (!q.ok()) return q.status();
  qvfdist_ = *q;
  js_->SetQvfdistServer(qvfdist_);
  return js_;
}

}  // namespace controller
