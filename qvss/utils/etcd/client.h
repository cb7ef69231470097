// An etcd v3 client over gRPC: key-value reads and writes, guarded
// transactions, leases, watches (watch.h), sessions (session.h) and the
// election service (election.h).
//
// The client holds one channel per endpoint and sends each call on the
// endpoint in use; a call that fails with UNAVAILABLE moves on to the next
// endpoint and is sent again there, once per endpoint. Channels reconnect on
// their own, waiting at most one second between attempts.
//
// With a user name the client authenticates when it is built and sends the
// token as the "token" metadata of every call. A call refused with
// "etcdserver: invalid auth token" (the token expired, or the member that
// issued it restarted) authenticates again and is sent once more. The
// password and the token are never logged nor put into an error text.
//
// Every call takes a qv::Context: its deadline becomes the call's deadline,
// and its end cancels the call (the call then fails with the context's
// error). Errors from the server carry etcd's own text ("etcdserver: ...")
// and the gRPC status code as their code.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "qv/context.h"
#include "qv/result.h"
#include "qv/status.h"
#include "qvss/common/config.h"
#include "qvss/utils/etcd/proto/rpc.pb.h"

namespace etcd {

// "etcdclient: no available endpoints"
extern const qv::Status ErrNoAvailableEndpoints;
// "etcdserver: invalid auth token"
extern const std::string_view kInvalidAuthToken;

struct Config {
  std::vector<std::string> Endpoints;  // "host:port", optionally with "http://" or "https://"
  // How long building the client waits for a first connection; 0 waits
  // without limit.
  std::chrono::nanoseconds DialTimeout{0};
  std::string Username;
  std::string Password;
  std::optional<common::TLSConfig> TLS;  // client certificate and trusted CAs
};

// The client configuration of a server configuration's etcd section: its
// endpoints, dial time-out in seconds, user and password, and TLS files
// loaded with LoadTLSConfig (whose error is returned).
qv::Result<Config> ConfigFromEtcdConfig(const common::EtcdConfig& section);

// The end of the range of every key that starts with `prefix`: the prefix
// with its last byte incremented after dropping trailing 0xFF bytes; "\0"
// (every key) when nothing is left.
std::string PrefixEnd(std::string_view prefix);

// Options of Get.
struct GetOptions {
  std::string RangeEnd;   // empty: the one key
  int64_t Limit = 0;      // 0: no limit
  int64_t Revision = 0;   // 0: the current revision
  bool CountOnly = false;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Builds the client and blocks until one endpoint is connected (or the
  // dial time-out passes: qv::ErrDeadlineExceeded), then authenticates when
  // a user name is set. No endpoints: ErrNoAvailableEndpoints.
  static qv::Result<std::shared_ptr<Client>> New(Config config);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The client's own context: it ends when the client is closed.
  qv::Context Ctx() const { return ctx_.ctx; }

  // Ends the client's context (and with it every watch and session made
  // under it) and cancels calls in flight. Calling it again does nothing.
  void Close();

  qv::Result<etcdserverpb::RangeResponse> Get(const qv::Context& ctx, std::string_view key,
                                              const GetOptions& options = {});
  qv::Result<etcdserverpb::PutResponse> Put(const qv::Context& ctx, std::string_view key,
                                            std::string_view value, int64_t lease = 0);
  qv::Result<etcdserverpb::DeleteRangeResponse> Delete(const qv::Context& ctx, std::string_view key,
                                                       std::string_view range_end = {});
  qv::Result<etcdserverpb::TxnResponse> Txn(const qv::Context& ctx, const etcdserverpb::TxnRequest& txn);

  // A new lease of `ttl` seconds (`id` 0: the server chooses the id).
  qv::Result<etcdserverpb::LeaseGrantResponse> Grant(const qv::Context& ctx, int64_t ttl, int64_t id = 0);
  qv::Status Revoke(const qv::Context& ctx, int64_t id);

  // ---- for the watch, session and election code of this library ----

  // One attempt of a call: `fn` sends it on `channel` with the prepared
  // `context` (token and deadline set).
  using CallFn = std::function<grpc::Status(const std::shared_ptr<grpc::Channel>& channel,
                                            grpc::ClientContext* context)>;

  // Sends a unary call with fail-over and token renewal. `retry_auth` is the
  // number of times a refused token is renewed and the call sent again.
  qv::Status Call(const qv::Context& ctx, const CallFn& fn, int retry_auth = 1);

  // The channel in use and its index.
  std::shared_ptr<grpc::Channel> CurrentChannel(size_t* index = nullptr) const;
  // Moves on to the next endpoint after `failed` (the index of a channel
  // that failed); does nothing when another task has moved on already.
  void FailOver(size_t failed);

  // Fills a call context for a call under `ctx`: the token, the deadline.
  // The caller cancels it when `ctx` ends (see CancelOnDone).
  void Prepare(grpc::ClientContext* context, const qv::Context& ctx) const;

  // True when a user name is set.
  bool HasAuth() const { return !config_.Username.empty(); }
  // Authenticates again unless another task did so since `token` was sent
  // (the token's generation in `generation`).
  qv::Status RenewToken(const qv::Context& ctx, uint64_t generation);
  uint64_t TokenGeneration() const;

  // The error of a failed call: the context's error when it ended, else
  // etcd's text with the gRPC code.
  static qv::Status FromGrpc(const grpc::Status& status, const qv::Context& ctx);

 private:
  explicit Client(Config config);
  qv::Status Connect();
  qv::Status Authenticate(const qv::Context& ctx);

  Config config_;
  qv::ContextWithCancel ctx_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::atomic<size_t> current_{0};

  mutable std::mutex token_mu_;  // guards token_ and generation_
  std::string token_;
  uint64_t generation_ = 0;
  std::mutex auth_mu_;  // one authentication at a time
};

// Cancels `context` when `ctx` ends, for as long as the returned
// registration lives.
qv::CancelRegistration CancelOnDone(const qv::Context& ctx, grpc::ClientContext* context);

}  // namespace etcd
