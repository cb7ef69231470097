/*
 * Connects to a list of etcd endpoints and sends unary requests through one shared path. New
 * builds the channels, waits until one is ready and, with a user name, obtains a token. The
 * request methods fill a protobuf message and hand Call a lambda that sends it; Call picks the
 * current channel, attaches token and deadline, fails over and renews a refused token. Concurrent
 * calls share the current index, an atomic, and the token with its generation, under a mutex.
 * Closing the client ends its context, which cancels calls in flight.
 */
#include "qvss/utils/etcd/client.h"

#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "qvss/utils/etcd/proto/rpc.grpc.pb.h"

namespace etcd {

const qv::Status ErrNoAvailableEndpoints = qv::NewError("etcdclient: no available endpoints");
const std::string_view kInvalidAuthToken = "etcdserver: invalid auth token";

namespace {

std::string StripScheme(const std::string& endpoint) {
  for (std::string_view scheme : {"http://", "https://", "unix://"}) {
    if (endpoint.rfind(scheme, 0) == 0) return endpoint.substr(scheme.size());
  }
  return endpoint;
}

bool IsInvalidToken(const grpc::Status& s) {
  // Searches for the text anywhere in the message, whatever the status code is.
  return !s.ok() && s.error_message().find(kInvalidAuthToken) != std::string::npos;
}

}  // namespace

qv::Result<Config> ConfigFromEtcdConfig(const common::EtcdConfig& section) {
  Config c;
  c.Endpoints = section.Endpoints;
  c.DialTimeout = std::chrono::seconds(section.DialTimeout);
  c.Username = section.UserName;
  c.Password = section.Password;
  // Without a certificate section TLS stays unset, and Connect then uses plaintext credentials.
  if (section.Certificate) {
    QV_ASSIGN_OR_RETURN(auto tls, common::LoadTLSConfig(*section.Certificate));
    c.TLS = std::move(tls);
  }
  return c;
}

// "ab" gives "ac"; "a" followed by 0xFF gives "b"; an empty prefix or one of 0xFF bytes alone
// gives a single zero byte.
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Viewed as unsigned because plain char may be signed, and 0xFF would then compare as -1 and
    // be incremented instead of dropped.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xFF) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

// Captures the raw pointer, so the registration must be destroyed before `context` is.
qv::CancelRegistration CancelOnDone(const qv::Context& ctx, grpc::ClientContext* context) {
  return ctx.OnDone([context] { context->TryCancel(); });
}

Client::Client(Config config) : config_(std::move(config)), ctx_(qv::WithCancel(qv::Context::Background())) {}

Client::~Client() { Close(); }

void Client::Close() { ctx_.Cancel(); }

qv::Result<std::shared_ptr<Client>> Client::New(Config config) {
  if (config.Endpoints.empty()) return ErrNoAvailableEndpoints;
  std::shared_ptr<Client> c(new Client(std::move(config)));
  QV_RETURN_IF_ERROR(c->Connect());
  if (c->HasAuth()) {
    // Authentication gets a fresh time-out of its own: with 5 s, New can spend up to 5 s
    // connecting and another 5 s here.
    auto ctx = c->config_.DialTimeout.count() > 0 ? qv::WithTimeout(c->Ctx(), c->config_.DialTimeout)
                                                  : qv::WithCancel(c->Ctx());
    qv::Status s = c->Authenticate(ctx.ctx);
    ctx.Cancel();
    if (!s.ok()) return s;
  }
  return c;
}

// Fills channels_ before New hands the client out. The list does not change afterwards, which is
// why other methods read it without a lock.
qv::Status Client::Connect() {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (config_.TLS) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = config_.TLS->CAPEM;
    o.pem_private_key = config_.TLS->KeyPEM;
    o.pem_cert_chain = config_.TLS->CertPEM;
    creds = grpc::SslCredentials(o);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  for (const auto& ep : config_.Endpoints) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    // A channel whose address failed waits for the next name resolution
    // before it connects again: let that follow the backoff, not 30 s.
    args.SetInt(GRPC_ARG_DNS_MIN_TIME_BETWEEN_RESOLUTIONS_MS, 500);
    // -1 lifts gRPC's limit on received messages, whose default would reject a large range
    // response.
    args.SetMaxReceiveMessageSize(-1);
    // Each channel keeps its own connection, so that a dead member never
    // holds up a channel to a live one.
    channels_.push_back(grpc::CreateCustomChannel(StripScheme(ep), creds, args));
  }
  // Wait until one channel is ready. A dial time-out of 0 waits for as long
  // as it takes (or until the client is closed).
  const bool limited = config_.DialTimeout.count() > 0;
  const auto deadline = std::chrono::system_clock::now() + config_.DialTimeout;
  for (;;) {
    for (size_t i = 0; i < channels_.size(); ++i) {
      // Passing true also starts an idle channel connecting, so the first pass sets the channels
      // going. If several are ready, the lowest index wins.
      if (channels_[i]->GetState(true) == GRPC_CHANNEL_READY) {
        current_ = i;
        return qv::Status();
      }
    }
    // Checked after the scan, so a channel that is already ready wins even when the deadline has
    // passed.
    if (limited && std::chrono::system_clock::now() >= deadline) return qv::ErrDeadlineExceeded;
    if (ctx_.ctx.Done()) return ctx_.ctx.Err();
    // The wait below watches channel 0 alone. The 50 ms slice bounds how late a ready channel
    // elsewhere, or a Close, is noticed.
    auto slice = std::chrono::system_clock::now() + std::chrono::milliseconds(50);
    if (limited && slice > deadline) slice = deadline;
    // Wakes on the first channel's change or after the slice.
    channels_[0]->WaitForStateChange(channels_[0]->GetState(false), slice);
  }
}

std::shared_ptr<grpc::Channel> Client::CurrentChannel(size_t* index) const {
  // Needs at least one channel, which New ensures by refusing an empty endpoint list.
  size_t i = current_.load() % channels_.size();
  if (index) *index = i;
  return channels_[i];
}

void Client::FailOver(size_t failed) {
  size_t expected = failed;
  // Moves on just when `failed` is still current. With three endpoints and two calls failing on 0,
  // the first sets 1 and the second leaves it there; a failure on 2 wraps to 0.
  current_.compare_exchange_strong(expected, (failed + 1) % channels_.size());
}

void Client::Prepare(grpc::ClientContext* context, const qv::Context& ctx) const {
  {
    std::lock_guard<std::mutex> l(token_mu_);
    if (!token_.empty()) context->AddMetadata("token", token_);
  }
  if (auto d = ctx.Deadline()) {
    // Carries over the time left rather than the time point, because the context's clock and the
    // system clock need not share an epoch.
    auto left = *d - qv::Context::Clock::now();
    context->set_deadline(std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
}

uint64_t Client::TokenGeneration() const {
  std::lock_guard<std::mutex> l(token_mu_);
  return generation_;
}

qv::Status Client::FromGrpc(const grpc::Status& status, const qv::Context& ctx) {
  if (status.ok()) return qv::Status();
  // Tested before the gRPC error, so a caller whose context ended sees that context's error and
  // not a generic cancellation. A call that succeeded stays a success even then.
  if (ctx.Done()) return ctx.Err();
  return qv::NewError(status.error_message(), static_cast<int>(status.error_code()));
}

qv::Status Client::Call(const qv::Context& ctx, const CallFn& fn, int retry_auth) {
  for (;;) {
    // Read before Prepare copies the token. If another task renews in between, the number is
    // merely too old and RenewToken returns at once; read later, it could match the new token and
    // cause a needless login.
    uint64_t generation = TokenGeneration();
    grpc::Status st;
    // One try per endpoint while they answer UNAVAILABLE.
    for (size_t tries = 0; tries < channels_.size(); ++tries) {
      if (ctx.Done()) return ctx.Err();
      if (ctx_.ctx.Done()) return ctx_.ctx.Err();
      size_t index;
      auto channel = CurrentChannel(&index);
      // A ClientContext serves a single call, so a new one is made for every attempt.
      grpc::ClientContext context;
      Prepare(&context, ctx);
      // Both registrations are declared after `context` and so are destroyed before it, leaving no
      // callback with a dangling pointer.
      auto r1 = CancelOnDone(ctx, &context);
      auto r2 = CancelOnDone(ctx_.ctx, &context);
      st = fn(channel, &context);
      if (st.error_code() != grpc::StatusCode::UNAVAILABLE) break;
      // When every endpoint is unavailable the loop runs out with the last status in `st`, which
      // is returned below.
      FailOver(index);
    }
    // By default one renewal is allowed; a second refusal is returned as an error. A failed
    // renewal returns its own error instead.
    if (IsInvalidToken(st) && HasAuth() && retry_auth > 0) {
      --retry_auth;
      QV_RETURN_IF_ERROR(RenewToken(ctx, generation));
      continue;
    }
    // Reports a closed client as such. If the caller's context ended too, FromGrpc gives that one
    // precedence.
    if (!st.ok() && ctx_.ctx.Done() && !ctx.Done()) return ctx_.ctx.Err();
    return FromGrpc(st, ctx);
  }
}

qv::Status Client::RenewToken(const qv::Context& ctx, uint64_t generation) {
  // Suppose two calls are refused at generation 4. The first logs in and makes it 5; the second,
  // held here meanwhile, sees 5 and returns so that its call is resent with the new token.
  std::lock_guard<std::mutex> l(auth_mu_);
  if (TokenGeneration() != generation) return qv::Status();  // renewed meanwhile
  return Authenticate(ctx);
}

// New calls this directly, before the client is shared; later calls come through RenewToken, which
// holds auth_mu_. After a failure the token stays empty and the generation unchanged.
qv::Status Client::Authenticate(const qv::Context& ctx) {
  etcdserverpb::AuthenticateRequest req;
  req.set_name(config_.Username);
  req.set_password(config_.Password);
  etcdserverpb::AuthenticateResponse resp;
  // Authentication itself carries no token.
  {
    std::lock_guard<std::mutex> l(token_mu_);
    token_.clear();
  }
  // token_mu_ must be free here, because Call locks it in TokenGeneration and Prepare. The final 0
  // forbids renewal: otherwise a refusal could reach RenewToken again and deadlock on auth_mu_.
  qv::Status s = Call(
      ctx,
      [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* cc) {
        return etcdserverpb::Auth::NewStub(ch)->Authenticate(cc, req, &resp);
      },
      0);
  if (!s.ok()) return s;
  std::lock_guard<std::mutex> l(token_mu_);
  // Token and generation change under one lock, so a new generation is never seen with the old
  // token.
  token_ = resp.token();
  ++generation_;
  return qv::Status();
}

qv::Result<etcdserverpb::RangeResponse> Client::Get(const qv::Context& ctx, std::string_view key,
                                                    const GetOptions& options) {
  etcdserverpb::RangeRequest req;
  req.set_key(std::string(key));
  // To read every key under a prefix, pass the prefix as `key` and PrefixEnd of it as RangeEnd.
  req.set_range_end(options.RangeEnd);
  req.set_limit(options.Limit);
  req.set_revision(options.Revision);
  req.set_count_only(options.CountOnly);
  etcdserverpb::RangeResponse resp;
  // Capturing by reference works because Call runs the lambda before it returns. The same request
  // is reused for each attempt.
  QV_RETURN_IF_ERROR(Call(ctx, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* cc) {
    return etcdserverpb::KV::NewStub(ch)->Range(cc, req, &resp);
  }));
  return resp;
}

qv::Result<etcdserverpb::PutResponse> Client::Put(const qv::Context& ctx, std::string_view key,
                                                  std::string_view value, int64_t lease) {
  etcdserverpb::PutRequest req;
  req.set_key(std::string(key));
  req.set_value(std::string(value));
  // Lease 0 attaches the key to no lease.
  req.set_lease(lease);
  etcdserverpb::PutResponse resp;
  QV_RETURN_IF_ERROR(Call(ctx, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* cc) {
    return etcdserverpb::KV::NewStub(ch)->Put(cc, req, &resp);
  }));
  return resp;
}

qv::Result<etcdserverpb::DeleteRangeResponse> Client::Delete(const qv::Context& ctx, std::string_view key,
                                                             std::string_view range_end) {
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(std::string(key));
  // An empty end deletes the one key; PrefixEnd(key) deletes everything that starts with it.
  req.set_range_end(std::string(range_end));
  etcdserverpb::DeleteRangeResponse resp;
  QV_RETURN_IF_ERROR(Call(ctx, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* cc) {
    return etcdserverpb::KV::NewStub(ch)->DeleteRange(cc, req, &resp);
  }));
  return resp;
}

// Comparisons that do not hold are no error: the status is still OK, and the caller must look at
// succeeded() in the response.
qv::Result<etcdserverpb::TxnResponse> Client::Txn(const qv::Context& ctx, const etcdserverpb::TxnRequest& txn) {
  etcdserverpb::TxnResponse resp;
  QV_RETURN_IF_ERROR(Call(ctx, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* cc) {
    return etcdserverpb::KV::NewStub(ch)->Txn(cc, txn, &resp);
  }));
  return resp;
}

qv::Result<etcdserverpb::LeaseGrantResponse> Client::Grant(const qv::Context& ctx, int64_t ttl, int64_t id) {
  etcdserverpb::LeaseGrantRequest req;
  req.set_ttl(ttl);
  req.set_id(id);
  etcdserverpb::LeaseGrantResponse resp;
  QV_RETURN_IF_ERROR(Call(ctx, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* cc) {
    return etcdserverpb::Lease::NewStub(ch)->LeaseGrant(cc, req, &resp);
  }));
  // The response has an error field of its own, so an OK status alone does not prove the lease was
  // granted.
  if (!resp.error().empty()) return qv::NewError(resp.error());
  return resp;
}

// Revoking a lease also makes etcd delete the keys attached to it.
qv::Status Client::Revoke(const qv::Context& ctx, int64_t id) {
  etcdserverpb::LeaseRevokeRequest req;
  req.set_id(id);
  etcdserverpb::LeaseRevokeResponse resp;
  return Call(ctx, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* cc) {
    return etcdserverpb::Lease::NewStub(ch)->LeaseRevoke(cc, req, &resp);
  });
}

}  // namespace etcd
