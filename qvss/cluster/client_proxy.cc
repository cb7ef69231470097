/*
 * Sends four calls through one template, invoke(), which adds the secret, asks client() for an
 * entry, runs the stub call without the lock and lets forget() judge the resulting status. The
 * mutex mu_ covers the table and the closed flag; etcd look-up, name resolution and connecting
 * happen outside it. Entries are shared pointers, so the cleaner, forget() and Close() only take
 * an entry out of the table, while calls in progress go on using theirs. The cleaner thread starts
 * in the constructor and is stopped and joined in the destructor, while the members it reads still
 * exist.
 */
#include "qvss/cluster/client_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/security/credentials.h>

#include "qv/sprintf.h"
#include "qvss/cluster/secret.h"
#include "qvss/log.h"

namespace cluster {

namespace {

using Clock = std::chrono::steady_clock;

// The call's deadline as a time on the steady clock; none when the context
// has no deadline (gRPC then reports one far in the future).
std::optional<Clock::time_point> CallDeadline(grpc::ClientContext* context) {
  // gRPC gives the deadline on the system clock. Carrying over only the time that remains keeps
  // later waits unaffected by a wall-clock change. A deadline 3 s ahead becomes steady now + 3 s;
  // one already past becomes a past time, which dialBound treats as timed out.
  auto deadline = context->deadline();
  auto now = std::chrono::system_clock::now();
  if (deadline - now > std::chrono::hours(24 * 365)) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(deadline - now);
}

grpc::Status Wrapped(const std::string& id, const qv::Status& cause) {
  qv::Status wrapped = qv::ErrWrap(cause, qv::Sprintf("error create grpc client to instance:%s", id));
  int code = cause.code();
  // Only codes 1 to 16 are passed on: 14 stays UNAVAILABLE, while 0, 17 or a negative number
  // becomes UNKNOWN. A failure can therefore never reach the caller with the code OK.
  auto grpc_code = code > 0 && code <= grpc::StatusCode::UNAUTHENTICATED ? static_cast<grpc::StatusCode>(code)
                                                                        : grpc::StatusCode::UNKNOWN;
  return grpc::Status(grpc_code, wrapped.message());
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Returns the whole address list, which the pointer frees as one. The callers use its first
// address only.
qv::Result<AddrInfoPtr> Resolve(const std::string& host, const char* port, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port, &hints, &res);
  if (rc != 0 || res == nullptr)
    return qv::NewError(qv::Sprintf("resolve %s: %s", host, gai_strerror(rc)), grpc::StatusCode::UNAVAILABLE);
  return AddrInfoPtr(res);
}

// Owns a socket, with -1 meaning none, so that every early return in dialBound closes it.
// release() gives the socket away and leaves nothing for the destructor to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

std::shared_ptr<ClientProxy> ClientProxy::New(std::shared_ptr<etcd::Client> etcd, const std::string& cluster_id,
                                              std::string own_host) {
  return New(std::move(etcd), cluster_id, std::move(own_host), ClientProxyOptions{});
}

std::shared_ptr<ClientProxy> ClientProxy::New(std::shared_ptr<etcd::Client> etcd, const std::string& cluster_id,
                                              std::string own_host, ClientProxyOptions options) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<ClientProxy>(new ClientProxy(std::move(etcd), cluster_id, std::move(own_host), options));
}

ClientProxy::ClientProxy(std::shared_ptr<etcd::Client> etcd, const std::string& cluster_id, std::string own_host,
                         ClientProxyOptions options)
    : etcd_(std::move(etcd)), path_{cluster_id}, ownHost_(std::move(own_host)), options_(options) {
  // Started in the body, when every other member is already built, because the thread locks mu_
  // and reads options_ at once.
  cleaner_ = std::jthread([this](std::stop_token stop) { cleanInactiveClient(stop); });
}

ClientProxy::~ClientProxy() {
  (void)Close();
  // The stop request wakes the cleaner from its wait; setting closed_ alone would leave the join
  // waiting for up to a CleanInterval.
  cleaner_.request_stop();
  if (cleaner_.joinable()) cleaner_.join();
}

size_t ClientProxy::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return clients_.size();
}

bool ClientProxy::isClosed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

qv::Result<InstanceEntity> ClientProxy::queryInstance(const qv::Context& ctx, const std::string& id) {
  std::string key = path_.Instance(id);
  QV_ASSIGN_OR_RETURN(auto resp, etcd_->Get(ctx, key));
  // A missing key is a successful read with no entries, so it has to be turned into an error here.
  if (resp.kvs_size() == 0) return qv::NewError(qv::Sprintf("instance %s not found", id));
  auto instance = DecodeInstance(resp.kvs(0).value());
  if (!instance.ok()) {
    // The stored value and the decoder's reason go to the log only; the caller's error names just
    // the key.
    qvss::Glogger().Errorf("error deserialize instance, key:%s, value:%s, error:%v", key, resp.kvs(0).value(),
                           instance.status());
    return qv::NewError(qv::Sprintf("deserialize instance error, key:%s", key));
  }
  return *instance;
}

// Opens a TCP connection to host:port from ownHost_ and hands the socket to
// gRPC. When ownHost_ is not an address of this machine the socket cannot be
// bound: *bound is then false and no channel is returned, so that the caller
// dials the usual way.
qv::Result<std::shared_ptr<grpc::Channel>> ClientProxy::dialBound(const std::string& host, int port,
                                                                 grpc::ClientContext* context, bool* bound) {
  *bound = false;
  std::string target = qv::Sprintf("%v:%v", host, port);
  std::string port_text = std::to_string(port);
  QV_ASSIGN_OR_RETURN(auto remote, Resolve(host, port_text.c_str(), AF_UNSPEC));
  // Asks for the remote address's family, since an IPv4 socket cannot be bound to an IPv6 address
  // or the reverse. Port "0" lets the kernel choose the local port.
  auto local = Resolve(ownHost_, "0", remote->ai_family);
  if (!local.ok()) {
    qvss::Glogger().Warnf("host %s has no address of the family of %s, connect unbound", ownHost_, target);
    return std::shared_ptr<grpc::Channel>();
  }

  Fd sock;
  // Non-blocking, so that connect() returns at once and the loop below can limit the wait.
  // Close-on-exec keeps the socket out of programs the process starts.
  sock.fd = ::socket(remote->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock.fd < 0) return qv::NewError(qv::Sprintf("socket: %s", std::strerror(errno)), grpc::StatusCode::UNAVAILABLE);
  if (::bind(sock.fd, (*local)->ai_addr, (*local)->ai_addrlen) != 0) {
    // Only this error means that the host is not local and leads to an unbound dial; any other
    // bind error fails the dial.
    if (errno == EADDRNOTAVAIL) {
      qvss::Glogger().Warnf("host %s is not a local address, connect to %s unbound", ownHost_, target);
      return std::shared_ptr<grpc::Channel>();
    }
    return qv::NewError(qv::Sprintf("bind to %s: %s", ownHost_, std::strerror(errno)),
                        grpc::StatusCode::UNAVAILABLE);
  }
  // Small writes go out without waiting to be merged. The result is ignored because the connection
  // works without the option.
  int one = 1;
  (void)::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is read after the
  // poll.
  if (::connect(sock.fd, remote->ai_addr, remote->ai_addrlen) != 0 && errno != EINPROGRESS)
    return qv::NewError(qv::Sprintf("connect to %s from %s: %s", target, ownHost_, std::strerror(errno)),
                        grpc::StatusCode::UNAVAILABLE);
  // The call's own deadline wins even when it is later than ConnectTimeout would allow.
  auto limit = CallDeadline(context).value_or(Clock::now() + options_.ConnectTimeout);
  for (;;) {
    // Computed anew in each round, so interrupted or empty polls do not extend the limit. The cast
    // drops fractions: 0.4 ms left counts as 0 and times out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left <= 0)
      return qv::NewError(qv::Sprintf("connect to %s from %s: timed out", target, ownHost_),
                          grpc::StatusCode::UNAVAILABLE);
    pollfd p{sock.fd, POLLOUT, 0};
    // The cap of 1000 keeps the value within an int however far off the limit is. With 2500 ms
    // left and no answer, the polls last about 1000, 1000 and 500 ms.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return qv::NewError(qv::Sprintf("poll: %s", std::strerror(errno)), grpc::StatusCode::UNAVAILABLE);
    if (n > 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // A socket becomes writable when the connect fails as well as when it succeeds; only SO_ERROR
  // tells the two apart.
  if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0)
    return qv::NewError(qv::Sprintf("connect to %s from %s: %s", target, ownHost_, std::strerror(err)),
                        grpc::StatusCode::UNAVAILABLE);
  *bound = true;
  // gRPC owns the socket from here on, so it is released from sock; otherwise it would be closed
  // on return, under the channel. The target only names the channel, as the connection already
  // exists.
  return grpc::CreateInsecureChannelFromFd(target, sock.release());
}

// Three kinds of entry come out of this: with credentials, bound to the own host, or plain. The
// kind is settled when the entry is made and stays until the entry leaves the table.
qv::Result<std::shared_ptr<ClientProxy::RpcClient>> ClientProxy::client(grpc::ClientContext* context,
                                                                        const std::string& id,
                                                                        bool* dial_failed) {
  *dial_failed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = clients_.find(id);
    if (it != clients_.end()) {
      // Refreshed under the lock because the cleaner compares this time under the same lock. It
      // marks when the entry was handed out, not when the call ends.
      it->second->activeTime = Clock::now();
      return it->second;
    }
  }
  // The record is read and the connection made outside the lock, so that a
  // slow etcd or peer does not hold up calls to the other instances; of two
  // concurrent first calls the entry stored first is kept.
  auto deadline = CallDeadline(context);
  // The etcd read gets the call's deadline, so that a first call does not outlast its limit while
  // waiting for the record.
  auto ctx = deadline ? qv::WithDeadline(qv::Context::Background(), *deadline)
                      : qv::WithCancel(qv::Context::Background());
  auto instance = queryInstance(ctx.ctx, id);
  // Cancelled before the result is checked, so the context is ended on both paths.
  ctx.Cancel();
  if (!instance.ok()) return instance.status();

  auto entry = std::make_shared<RpcClient>();
  if (options_.Credentials) {
    entry->connection =
        grpc::CreateChannel(qv::Sprintf("%v:%v", instance->Host, instance->ClusterPort), options_.Credentials);
  } else if (!ownHost_.empty()) {
    // The bound flag is written straight into the entry, where forget() later reads it.
    auto dialled = dialBound(instance->Host, instance->ClusterPort, context, &entry->bound);
    if (!dialled.ok()) {
      *dial_failed = true;
      return dialled.status();
    }
    entry->connection = *dialled;
  }
  // Reached without an own host, or when dialBound returned no channel because the host could not
  // be bound. The entry's bound flag is false in both cases.
  if (!entry->connection) {
    // Plain transport, and the connection is made by the first call.
    entry->connection = grpc::CreateChannel(qv::Sprintf("%v:%v", instance->Host, instance->ClusterPort),
                                            grpc::InsecureChannelCredentials());
  }
  entry->client = api::Cluster::NewStub(entry->connection);
  entry->activeTime = Clock::now();

  std::lock_guard<std::mutex> l(mu_);
  auto [it, inserted] = clients_.emplace(id, entry);
  // Another caller stored an entry first: this one uses it, and the connection just made is
  // dropped when the function returns.
  if (!inserted) it->second->activeTime = Clock::now();
  return it->second;
}

void ClientProxy::forget(const std::string& id, const std::shared_ptr<RpcClient>& entry,
                         const grpc::Status& status) {
  // Unbound channels reconnect by themselves and stay cached. Other error codes do not show that
  // the connection is lost.
  if (!entry->bound || status.error_code() != grpc::StatusCode::UNAVAILABLE) return;
  std::lock_guard<std::mutex> l(mu_);
  auto it = clients_.find(id);
  // The pointer is compared as well as the id. If calls A and B fail on the same entry, A removes
  // it and a third call dials anew, then B finds a different entry and leaves it alone.
  if (it != clients_.end() && it->second == entry) {
    qvss::Glogger().Infof("close grpc client connection to instance: %s, reason: unavailable", id);
    clients_.erase(it);
  }
}

// Shared body of the four calls; fn does no more than pick the stub's method. The request type
// must offer target_instance_id(), which is also the key of the table.
template <typename Req, typename Reply, typename Fn>
grpc::Status ClientProxy::invoke(grpc::ClientContext* context, const Req& request, Reply* response, Fn fn) {
  const std::string& id = request.target_instance_id();
  // Metadata must be in the context before the call starts, so it is added ahead of the look-up.
  if (!options_.Secret.empty()) context->AddMetadata(kSecretMetadata, options_.Secret);
  bool dial_failed = false;
  auto entry = client(context, id, &dial_failed);
  if (!entry.ok()) {
    response->Clear();
    // A failed bound dial is the transport's own failure to reach the peer,
    // as an unbound channel would report it from the call.
    if (dial_failed) return grpc::Status(grpc::StatusCode::UNAVAILABLE, entry.status().message());
    return Wrapped(id, entry.status());
  }
  // The local entry holds a reference throughout, so the stub and channel outlive a removal from
  // the table during the call.
  grpc::Status status = fn(*(*entry)->client, context, request, response);
  forget(id, *entry, status);
  return status;
}

grpc::Status ClientProxy::StartWorkerJob(grpc::ClientContext* context, const api::StartWorkerJobRequest& request,
                                         api::StartWorkerJobResponse* response) {
  return invoke(context, request, response, [](api::Cluster::Stub& s, auto* c, const auto& q, auto* r) {
    return s.StartWorkerJob(c, q, r);
  });
}

grpc::Status ClientProxy::ListWorkerJobs(grpc::ClientContext* context, const api::ListWorkerJobsRequest& request,
                                         api::ListWorkerJobsResponse* response) {
  return invoke(context, request, response, [](api::Cluster::Stub& s, auto* c, const auto& q, auto* r) {
    return s.ListWorkerJobs(c, q, r);
  });
}

grpc::Status ClientProxy::RemoveWorkerJob(grpc::ClientContext* context, const api::RemoveWorkerJobRequest& request,
                                          api::RemoveWorkerJobResponse* response) {
  return invoke(context, request, response, [](api::Cluster::Stub& s, auto* c, const auto& q, auto* r) {
    return s.RemoveWorkerJob(c, q, r);
  });
}

grpc::Status ClientProxy::RemoveWorkerJobs(grpc::ClientContext* context,
                                           const api::RemoveWorkerJobsRequest& request,
                                           api::RemoveWorkerJobsResponse* response) {
  return invoke(context, request, response, [](api::Cluster::Stub& s, auto* c, const auto& q, auto* r) {
    return s.RemoveWorkerJobs(c, q, r);
  });
}

void ClientProxy::cleanInactiveClient(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  while (!isClosed()) {
    {
      std::unique_lock<std::mutex> l(m);
      // The mutex and condition variable are local and nobody notifies them; they serve as a sleep
      // that a stop request can interrupt. The predicate is constantly false, so only the time-out
      // or the stop ends the wait.
      if (cv.wait_for(l, stop, options_.CleanInterval, [] { return false; }) || stop.stop_requested()) return;
    }
    tryCleanInactiveClient();
  }
}

void ClientProxy::tryCleanInactiveClient() {
  std::lock_guard<std::mutex> l(mu_);
  auto now = Clock::now();
  // The loop header does not advance the iterator, because erase() already returns the next one.
  for (auto it = clients_.begin(); it != clients_.end();) {
    // With the default 60 s and a look each second, an unused entry goes roughly 60 to 61 s after
    // it was last handed out.
    if (now - it->second->activeTime >= options_.InactiveTimeout) {
      qvss::Glogger().Infof("close grpc client connection to instance: %s, reason: inactive", it->first);
      // Dropping the last reference closes the connection; a call that took
      // the entry just before keeps it until it returns.
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

// May be called again, as the destructor does: the second call finds the flag set and normally an
// empty table.
qv::Status ClientProxy::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (!closed_) qvss::Glogger().Info("close client proxy");
  closed_ = true;
  for (const auto& [id, entry] : clients_)
    qvss::Glogger().Infof("close grpc client connection to instance: %s, reason: shutdown", id);
  clients_.clear();
  return qv::Status();
}

}  // namespace cluster
