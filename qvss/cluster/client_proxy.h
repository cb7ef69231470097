// The coordinator's client of the internal Cluster service that every
// instance serves on its cluster port.
//
// One object offers the service's four calls in the shape of its generated
// client and routes each call to the instance named by the request's target
// instance id: the first call to an instance reads its record in etcd
// ("/qvss/<cluster id>/instances/<id>"), dials the record's host and cluster
// port and keeps the connection; later calls reuse it without reading etcd.
// A connection not handed out for the idle time-out (60 s) is closed by a
// cleaning task that looks once a second, and the next call dials anew from
// the current record.
//
// Every call carries the cluster secret when the options give one.
//
// Under mutual TLS (ClientProxyOptions::Credentials) every connection is
// dialled with the instance's certificate. Otherwise, when the proxy is
// given its own host, outgoing connections start from
// that address (the socket is bound to it before it connects), so that a
// worker that checks the peer of a coordinator's call sees the coordinator's
// published host rather than whatever address the route would choose. A
// host that is not an address of this machine cannot be bound; the
// connection then starts unbound (logged once per dial). A bound connection
// does not reconnect by itself: a call that fails with UNAVAILABLE drops the
// entry, and the next call dials again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/status.h>

#include "qv/result.h"
#include "qv/status.h"
#include "qvss/cluster/entity.h"
#include "qvss/server/api/proto/cluster.grpc.pb.h"
#include "qvss/utils/etcd/client.h"

namespace cluster {

// The idle time after which a connection is closed, and how often the
// cleaning task looks. Tests shorten them.
struct ClientProxyOptions {
  std::chrono::milliseconds InactiveTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds CleanInterval{std::chrono::seconds(1)};
  // How long dialling a bound connection may take when the call has no
  // deadline of its own.
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(5)};
  // Mutual TLS: every connection is dialled with these credentials (and
  // not bound to the own host: the worker knows the caller by its
  // certificate). None: plain transport.
  std::shared_ptr<grpc::ChannelCredentials> Credentials;
  // The cluster secret (secret.h) sent with every call; empty: none.
  std::string Secret;
};

class ClientProxy {
 public:
  // An empty cache; starts the cleaning task. `own_host` empty: connections
  // are not bound. Cannot fail.
  static std::shared_ptr<ClientProxy> New(std::shared_ptr<etcd::Client> etcd, const std::string& cluster_id,
                                          std::string own_host);
  static std::shared_ptr<ClientProxy> New(std::shared_ptr<etcd::Client> etcd, const std::string& cluster_id,
                                          std::string own_host, ClientProxyOptions options);
  // Closes and waits for the cleaning task.
  ~ClientProxy();
  ClientProxy(const ClientProxy&) = delete;
  ClientProxy& operator=(const ClientProxy&) = delete;

  // The four calls. When no client can be had for the target instance, the
  // reply is left empty and the status is the cause wrapped in "error create
  // grpc client to instance:%s" (with the cause's gRPC code when it has
  // one, else UNKNOWN). Otherwise the call's own reply and status.
  grpc::Status StartWorkerJob(grpc::ClientContext* context, const api::StartWorkerJobRequest& request,
                              api::StartWorkerJobResponse* response);
  grpc::Status ListWorkerJobs(grpc::ClientContext* context, const api::ListWorkerJobsRequest& request,
                              api::ListWorkerJobsResponse* response);
  grpc::Status RemoveWorkerJob(grpc::ClientContext* context, const api::RemoveWorkerJobRequest& request,
                               api::RemoveWorkerJobResponse* response);
  grpc::Status RemoveWorkerJobs(grpc::ClientContext* context, const api::RemoveWorkerJobsRequest& request,
                                api::RemoveWorkerJobsResponse* response);

  // Closes every connection and empties the table; always OK. A call made
  // afterwards still creates a new entry.
  qv::Status Close();

  // The number of cached connections (for tests and diagnostics).
  size_t Size() const;

 private:
  struct RpcClient {
    std::unique_ptr<api::Cluster::Stub> client;
    std::shared_ptr<grpc::Channel> connection;
    std::chrono::steady_clock::time_point activeTime;
    bool bound = false;  // dialled from own_host over a socket of our own
  };

  ClientProxy(std::shared_ptr<etcd::Client> etcd, const std::string& cluster_id, std::string own_host,
              ClientProxyOptions options);

  // The entry for `id`, found or made. `dial_failed` tells a failed bound
  // connect apart from a failed look-up.
  qv::Result<std::shared_ptr<RpcClient>> client(grpc::ClientContext* context, const std::string& id,
                                                bool* dial_failed);
  qv::Result<InstanceEntity> queryInstance(const qv::Context& ctx, const std::string& id);
  qv::Result<std::shared_ptr<grpc::Channel>> dialBound(const std::string& host, int port,
                                                      grpc::ClientContext* context, bool* bound);
  // Drops `entry` when it is still the one under `id` and `status` says its
  // bound connection is gone.
  void forget(const std::string& id, const std::shared_ptr<RpcClient>& entry, const grpc::Status& status);
  template <typename Req, typename Reply, typename Fn>
  grpc::Status invoke(grpc::ClientContext* context, const Req& request, Reply* response, Fn fn);

  void cleanInactiveClient(std::stop_token stop);
  void tryCleanInactiveClient();
  bool isClosed() const;

  mutable std::mutex mu_;  // guards closed_ and clients_
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<RpcClient>> clients_;
  std::shared_ptr<etcd::Client> etcd_;
  Path path_;
  std::string ownHost_;
  ClientProxyOptions options_;
  std::jthread cleaner_;
};

}  // namespace cluster
