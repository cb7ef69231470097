/*
 * Assembles one member of a cluster and takes it down again. NewInstance picks an id, connects to
 * etcd, creates the configuration informer, works out the host to advertise, and sets up either
 * TLS or the shared secret for calls between members; the session comes last, because its handlers
 * use the rest. Those handlers write the instance record under the session's lease and run the
 * coordinator. Destroy ends the users before what they use: session, coordinator tasks, etcd
 * client, member connections.
 */
#include "qvss/cluster/instance.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qv/sprintf.h"
#include "qvss/cluster/client_proxy.h"
#include "qvss/cluster/coordinator.h"
#include "qvss/cluster/etcd_client.h"
#include "qvss/cluster/secret.h"
#include "qvss/cluster/tls.h"
#include "qvss/log.h"
#include "qvss/shutdown.h"

namespace cluster {

namespace {

constexpr std::string_view kShadowPrefix = "SHADOW:";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Splits "host:port" or "[v6]:port".
bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    // For "[::1]:53" the bracket closes at index 4, giving host "::1" and port "53"; "[::1]" alone
    // has nothing after the bracket and fails.
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    *host = address.substr(1, close - 1);
    *port = address.substr(close + 2);
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  return !host->empty() && !port->empty();
}

}  // namespace

bool InsideKubernetesCluster() {
  return !Env("KUBERNETES_SERVICE_HOST").empty() && !Env("KUBERNETES_SERVICE_PORT").empty();
}

// Inside Kubernetes the id is the HOSTNAME variable; elsewhere it is a random UUID, so a restarted
// process gets a new id and with it a new instance key.
std::string generateInstanceId() {
  if (InsideKubernetesCluster()) return Env("HOSTNAME");
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

// Asks the kernel which local address it would use to reach `target`. The target need not answer
// or even exist; only a route to it is needed.
qv::Result<std::string> guessHost(const std::string& target) {
  std::string host, port;
  if (!SplitHostPort(target, &host, &port)) return qv::NewError("dial udp " + target + ": missing port in address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Numeric forms only, so no name lookup is made and a host name in `target` is an error.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return qv::NewError("dial udp " + target + ": " + gai_strerror(rc));
  // Holds the latest failure while the candidates are tried; it is returned only when none of them
  // gives an address.
  qv::Status failed = qv::NewError("dial udp " + target + ": no address");
  std::string out;
  for (addrinfo* a = res; a && out.empty(); a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      failed = qv::NewError("dial udp " + target + ": socket: " + std::strerror(errno));
      continue;
    }
    // Connecting a datagram socket sends nothing: it only picks the route
    // and with it the local address.
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      failed = qv::NewError("dial udp " + target + ": connect: " + std::strerror(errno));
      close(fd);
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    char text[INET6_ADDRSTRLEN] = {0};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr*>(&local), len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      out = text;
    } else {
      failed = qv::NewError("dial udp " + target + ": getsockname: " + std::strerror(errno));
    }
    close(fd);
  }
  freeaddrinfo(res);
  if (out.empty()) return failed;
  return out;
}

// The pod's address is used inside Kubernetes and the configured host elsewhere; when the one that
// applies is empty, the address is guessed from the route to `guess_target`.
qv::Result<std::string> instanceHost(const common::ClusterConfig& section, const std::string& guess_target) {
  auto& log = qvss::Glogger();
  std::string host;
  if (InsideKubernetesCluster()) {
    host = Env("POD_IP");
    if (!section.Host.empty()) log.Warn("config [Cluster.Host] is ignored, will use pod ip instead");
  } else {
    host = section.Host;
  }
  if (!host.empty()) return host;
  QV_ASSIGN_OR_RETURN(std::string guess, guessHost(guess_target));
  log.Warnf("[Cluster.Host] is unspecified, use host: %s, please specify it manually in config file if it's unexpected",
            guess);
  return guess;
}

InstanceAutoRegistry::InstanceAutoRegistry(std::shared_ptr<etcd::Client> client, std::string instance_id, Path p,
                                           std::string h, int32_t port_, int32_t qvfdist_port, int32_t cluster_port,
                                           int32_t debug_port)
    : etcd_(std::move(client)),
      instanceId(std::move(instance_id)),
      path(std::move(p)),
      host(std::move(h)),
      port(port_),
      qvfdistPort(qvfdist_port),
      clusterPort(cluster_port),
      debugPort(debug_port) {}

InstanceEntity InstanceAutoRegistry::Record() const {
  InstanceEntity e;
  e.Id = instanceId;
  e.Host = host;
  e.Port = port;
  e.QvfdistPort = qvfdistPort;
  e.ClusterPort = clusterPort;
  e.DebugPort = debugPort;
  return e;
}

// Writing under the session's lease ties the record to it: etcd deletes the key when the lease
// ends, so a dead instance drops out by itself and a new session has to put the record again.
qv::Status InstanceAutoRegistry::Connected(const std::shared_ptr<etcd::Session>& session) {
  auto& log = qvss::Glogger();
  const InstanceEntity record = Record();
  const std::string json = EncodeInstance(record);
  log.Infof("put instance, instance:%s, lease: %v", record.String(), session->Lease());
  auto put = etcd_->Put(etcd_->Ctx(), path.Instance(instanceId), json, session->Lease());
  if (!put.ok()) {
    log.Errorf("error put instance, err:%v", put.status());
    return put.status();
  }
  return qv::Status::OK();
}

// No delete is needed, since the key goes with the lease.
qv::Status InstanceAutoRegistry::Disconnected(const std::shared_ptr<etcd::Session>&) { return qv::Status::OK(); }

Instance::~Instance() { Destroy(); }

void Instance::Destroy() {
  // The shutdown hook, a failed NewInstance and the destructor can each get here; calls after the
  // first do nothing.
  if (destroyed_) return;
  destroyed_ = true;
  auto& log = qvss::Glogger();
  log.Infof("[cluster event] instance leaves, instance id:%s, cluster:%s", Id, ClusterId);
  // The members are tested because NewInstance also calls Destroy half-way, when the session and
  // the coordinator do not exist yet.
  if (Session) {
    log.Info("close instance session");
    Session->Close();
    // The session's task ends before the client it uses is closed.
    Session.reset();
  }
  // The coordinator's tasks run under sessions that have ended; stop them
  // before the client and the cache they use go away.
  if (Coordinator) Coordinator->Stop();
  if (Etcd) {
    log.Info("close etcd connection");
    Etcd->Close();
  }
  // Closed after the coordinator has stopped, as its tasks make calls through this proxy.
  if (ClientProxy) {
    log.Info("close cluster internal grpc connections");
    (void)ClientProxy->Close();
  }
}

// Returns a copy with the password in plain text; `section` keeps the stored form. A password
// without the marker passes through unchanged and needs no `intelligence`; for "SHADOW:abc" the
// text "abc" is decrypted with `shadow_key`.
qv::Result<common::EtcdConfig> UnshadowEtcdConfig(const common::EtcdConfig& section, const std::string& shadow_key,
                                                  qvss::IntelligenceService* intelligence) {
  common::EtcdConfig out = section;
  if (out.Password.rfind(kShadowPrefix, 0) != 0) return out;
  if (!intelligence) return qv::NewError("decrypt etcd password: no shadowing service");
  auto plain = intelligence->Decrypt(qv::Context::Background(),
                                     qvss::KeyText(shadow_key, out.Password.substr(kShadowPrefix.size())));
  if (!plain.ok()) return qv::ErrWrap(plain.status(), "decrypt etcd password");
  out.Password = *plain;
  return out;
}

qv::Result<std::shared_ptr<Instance>> NewInstance(const common::Config& conf,
                                                  std::vector<std::shared_ptr<SessionHandler>> extra,
                                                  InstanceOptions options) {
  auto& log = qvss::Glogger();
  if (!conf.cluster) return qv::NewError("init instance: no cluster section");
  const common::ClusterConfig& section = *conf.cluster;
  auto ins = std::make_shared<Instance>();
  ins->Id = generateInstanceId();
  ins->ClusterId = section.ID;
  ins->Path = cluster::Path{section.ID};
  log.Infof("init instance, instance id:%s, cluster id:%s", ins->Id, ins->ClusterId);

  // A copy, so the decrypted password stays out of `conf`. Without a section there is nothing to
  // decrypt and initEtcdClient uses its defaults.
  std::optional<common::EtcdConfig> etcdSection = section.Etcd;
  if (etcdSection) {
    auto plain = UnshadowEtcdConfig(*etcdSection, conf.GetShadowKey(), options.Intelligencer.get());
    if (!plain.ok()) {
      log.Errorf("error init etcd client, config:%v, err:%v", conf.ToJson(), plain.status());
      return plain.status();
    }
    etcdSection = *plain;
  }
  auto client = initEtcdClient(etcdSection);
  if (!client.ok()) {
    log.Errorf("error init etcd client, config:%v, err:%v", conf.ToJson(), client.status());
    return client.status();
  }
  // From here on a failing step calls Destroy, so the connection is closed before the error is
  // returned.
  ins->Etcd = *client;
  log.Infof("[cluster event] instance joins, instance id:%s, cluster:%s", ins->Id, ins->ClusterId);

  auto informer = ConfigInformer::New(ins->Etcd, ins->ClusterId);
  if (!informer.ok()) {
    ins->Destroy();
    return informer.status();
  }
  ins->ConfigInformer = std::shared_ptr<cluster::ConfigInformer>(std::move(*informer));

  auto host = instanceHost(section, options.GuessTarget);
  if (!host.ok()) {
    log.Errorf("error get cluster instance host and port, err:%v", host.status());
    ins->Destroy();
    return host.status();
  }
  ins->Host = *host;
  auto tls = LoadClusterTLS(section);
  if (!tls.ok()) {
    log.Errorf("error load the cluster certificate, err:%v", tls.status());
    ins->Destroy();
    return tls.status();
  }
  ins->TLS = *tls;
  ClientProxyOptions proxy;
  // Calls between members use either TLS credentials or the cluster secret, not both: under TLS
  // the secret is not loaded.
  if (ins->TLS) {
    proxy.Credentials = ins->TLS->ChannelCredentials();
  } else {
    auto secret = LoadClusterSecret(ins->Etcd->Ctx(), *ins->Etcd, ins->Path);
    if (!secret.ok()) {
      log.Errorf("error load the cluster secret, err:%v", secret.status());
      ins->Destroy();
      return secret.status();
    }
    ins->Secret = *secret;
    proxy.Secret = ins->Secret;
  }
  ins->ClientProxy = ClientProxy::New(ins->Etcd, ins->ClusterId, ins->Host, proxy);

  auto registry = std::make_shared<InstanceAutoRegistry>(ins->Etcd, ins->Id, ins->Path, ins->Host,
                                                         conf.ListenAddress.Port, conf.Qvfdist.Port,
                                                         section.GetPort(), conf.GetDebugPort());
  ins->Coordinator = std::make_shared<cluster::Coordinator>(ins->Id, ins->Path, ins->ConfigInformer, ins->Etcd,
                                                            ins->ClientProxy);
  // Has to come before the session is created: the coordinator's tasks read the secret without a
  // lock once they run.
  ins->Coordinator->KeepSecret(ins->Secret);
  std::vector<std::shared_ptr<SessionHandler>> handlers = {registry, ins->Coordinator};
  handlers.insert(handlers.end(), extra.begin(), extra.end());

  const int64_t ttl = ins->ConfigInformer->GetIntConfig(Config::SessionTimeout);
  log.Infof("create session with timeout: %ds", ttl);
  // Created last, as its handlers need the client, the proxy and the secret to be in place.
  ins->Session = std::make_shared<AutoReconnectSession>(ins->Etcd, ttl, std::move(handlers));
  if (options.AddShutdownHook) {
    // A strong pointer in the hook would keep the instance alive for as long as the hook exists;
    // with a weak one the hook does nothing if the instance is already gone.
    std::weak_ptr<Instance> weak = ins;
    qvss::AddShutdownHook([weak] {
      if (auto i = weak.lock()) i->Destroy();
    });
  }
  return ins;
}

}  // namespace cluster
