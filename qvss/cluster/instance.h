// The instance: how a server joins the cluster and leaves it.
//
// Joining (NewInstance) gives the server an id and the host under which the
// other instances reach it, connects to etcd, loads the dynamic settings,
// makes the internal-service client cache and the coordinator, and opens the
// self-reconnecting session whose handlers publish the instance record
// (InstanceAutoRegistry), campaign for coordinator and run the worker side.
// Leaving (Destroy, a shutdown hook) closes the session without revoking its
// lease, so the instance record and the election key vanish once the lease
// runs out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qv/result.h"
#include "qv/status.h"
#include "qvss/cluster/config_informer.h"
#include "qvss/cluster/entity.h"
#include "qvss/cluster/session.h"
#include "qvss/common/config.h"
#include "qvss/job.h"
#include "qvss/utils/etcd/client.h"

namespace cluster {

class Coordinator;
class ClientProxy;
struct ClusterTLS;

// True when KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT are both set
// and not empty.
bool InsideKubernetesCluster();

// Inside Kubernetes the value of HOSTNAME (possibly empty), otherwise a new
// random version-4 UUID in its lower-case 36-character form.
std::string generateInstanceId();

// The address towards which guessHost routes: outside every local network,
// reached through the default route. Nothing is sent to it.
inline constexpr const char* kGuessHostTarget = "198.51.100.1:80";

// The local address of the route to `target` ("ip:port", IPv4 or "[ipv6]"):
// a UDP socket connected to it (which sends nothing) and asked for its own
// address. The socket's or the connection's failure is the error.
qv::Result<std::string> guessHost(const std::string& target = kGuessHostTarget);

// The host to publish: inside Kubernetes POD_IP (a configured host is then
// ignored, with a warning), else the section's host; when that is empty,
// guessHost(target), with a warning naming the guess.
qv::Result<std::string> instanceHost(const common::ClusterConfig& section,
                                     const std::string& guess_target = kGuessHostTarget);

// The session handler that publishes the instance record under the
// session's lease on every new session.
class InstanceAutoRegistry : public SessionHandler {
 public:
  InstanceAutoRegistry(std::shared_ptr<etcd::Client> client, std::string instance_id, Path path, std::string host,
                       int32_t port, int32_t qvfdist_port, int32_t cluster_port, int32_t debug_port);
  // Writes the record (JSON of InstanceEntity) to Instance(id) under the
  // session's lease; a write error is logged and returned.
  qv::Status Connected(const std::shared_ptr<etcd::Session>& session) override;
  // Nothing to do: the record goes with the lease.
  qv::Status Disconnected(const std::shared_ptr<etcd::Session>& session) override;

  InstanceEntity Record() const;

 private:
  std::shared_ptr<etcd::Client> etcd_;
  std::string instanceId;
  Path path;
  std::string host;
  int32_t port, qvfdistPort, clusterPort, debugPort;
};

// One instance of this server in its cluster; made once per start.
class Instance {
 public:
  std::string Id;
  std::string ClusterId;
  std::shared_ptr<etcd::Client> Etcd;
  cluster::Path Path;
  std::shared_ptr<cluster::ConfigInformer> ConfigInformer;
  std::shared_ptr<AutoReconnectSession> Session;
  std::shared_ptr<cluster::Coordinator> Coordinator;
  std::shared_ptr<cluster::ClientProxy> ClientProxy;
  std::string Host;  // the published host
  // The internal service's mutual TLS, from the section's certificate;
  // none: plain transport.
  std::shared_ptr<const ClusterTLS> TLS;
  // Without TLS: the cluster secret the internal calls carry (secret.h).
  std::string Secret;

  ~Instance();

  // Leaves the cluster: closes the session (its lease left to expire), the
  // etcd client and the client cache. Calling it again does nothing.
  void Destroy();

 private:
  bool destroyed_ = false;
};

// What NewInstance needs besides the configuration.
struct InstanceOptions {
  // Decrypts an etcd password written "SHADOW:<text>" with the configured
  // shadow key; without it such a password is refused.
  std::shared_ptr<qvss::IntelligenceService> Intelligencer;
  // Where guessHost routes to when no host is configured (tests).
  std::string GuessTarget = kGuessHostTarget;
  // Registers Destroy as a shutdown hook (off in tests).
  bool AddShutdownHook = true;
};

// Joins the cluster of `conf.cluster` (REQUIRES: set). The session is
// opened by a task of its own: the instance is returned before it has
// registered or campaigned. `extra` handlers run after the registry and the
// coordinator, in the order given.
qv::Result<std::shared_ptr<Instance>> NewInstance(const common::Config& conf,
                                                  std::vector<std::shared_ptr<SessionHandler>> extra,
                                                  InstanceOptions options = {});

// The etcd section with a "SHADOW:" password decrypted under `shadow_key`.
qv::Result<common::EtcdConfig> UnshadowEtcdConfig(const common::EtcdConfig& section, const std::string& shadow_key,
                                                  qvss::IntelligenceService* intelligence);

}  // namespace cluster
