/*
 * Decides whether a call to the main server may run and turns its outcome into a gRPC status.
 * CheckMetadata makes the decision: handlers reach it through CheckCall from Unary, UnaryStatus or
 * Streaming, reflection calls through an interceptor that reads the same metadata and peer. The
 * body of an admitted handler runs inside RunCaught, and its qv::Status leaves through
 * api::ToGrpcStatus. Calls share gSettings, which SetGuardSettings has to fill before serving,
 * because the initial record asks for no credentials. Each interceptor object follows one call
 * through several hook points and keeps what it found in its members.
 */
#include "qvss/server/controller/guard.h"

#include <cxxabi.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <atomic>
#include <exception>
#include <mutex>

#include <google/protobuf/message.h>

#include "qvss/log.h"
#include "qvss/services/shadow.h"
#include "qvss/shutdown.h"

namespace controller {

// The first two errors carry no gRPC code, unlike the UNAUTHENTICATED ones below, so the code a
// client sees for them is chosen by api::ToGrpcStatus.
const qv::Status errServerShuttingDown = qv::NewError("server is shutting down and can't accept requests");
const qv::Status errPeerFailed = qv::NewError("peer from grpc context failed");
const qv::Status errGetAuthInfo =
    api::CodedError(grpc::StatusCode::UNAUTHENTICATED, "Getting authentication info from client failed.");
const qv::Status errAuthNotSet = api::CodedError(grpc::StatusCode::UNAUTHENTICATED, "Authentication not set from client");
const qv::Status errWrongAuthInfo = api::CodedError(grpc::StatusCode::UNAUTHENTICATED, "Wrong authentication info");
const qv::Status errNoShadowing = api::CodedError(
    grpc::StatusCode::UNAUTHENTICATED, "authentication is configured but the server has no shadowing service to check it");

namespace {

struct GuardSettings {
  std::shared_ptr<const common::Config> conf;
  bool enableAuth = false;
  std::shared_ptr<qvss::IntelligenceService> intelligence;
};

// Written once before serving; the pointer swap makes a late reader see
// either nothing or the whole record.
std::atomic<std::shared_ptr<const GuardSettings>> gSettings{std::make_shared<const GuardSettings>()};

// Equal texts, in time that depends on neither text: both sides are hashed
// first, so neither their lengths nor their bytes show in the timing.
bool SameSecret(const std::string& a, const std::string& b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  // Both digests are 32 bytes whatever the input, so a 3-character and a 300-character text can be
  // compared over sizeof da without a length test first.
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// A missing key and an empty value both come back as an empty string, which CredentialCheck then
// answers with errAuthNotSet. The copy uses data and size because a string_ref need not end in a
// zero byte.
std::string FirstValue(const std::multimap<grpc::string_ref, grpc::string_ref>& md, const char* key) {
  auto it = md.find(key);
  return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
}

// The order matters to the caller: a server that is shutting down says so even to a client with
// wrong credentials, and the password is decrypted only after the cheaper tests have passed.
qv::Status CheckMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md, const std::string& peer) {
  if (qvss::IsShuttingDown()) return errServerShuttingDown;
  if (peer.empty()) return errPeerFailed;
  // The local pointer keeps this record alive until the check ends, even if SetGuardSettings swaps
  // in another one meanwhile; the references passed to CredentialCheck below depend on that.
  auto s = gSettings.load();
  if (!s->enableAuth) return qv::Status::OK();
  // Configured but not checkable: refused, never waved through.
  if (!s->conf || !s->intelligence) return errNoShadowing;
  // No metadata at all gives errGetAuthInfo; metadata that merely lacks "username" or "password"
  // gets past this line and ends as errAuthNotSet.
  if (md.empty()) return errGetAuthInfo;
  return CredentialCheck(*s->conf, *s->intelligence, FirstValue(md, "username"), FirstValue(md, "password"));
}

}  // namespace

// Builds a complete new record and swaps it in at once, so conf, flag and service are always seen
// together. A caller that wants to change one of them has to pass all three.
void SetGuardSettings(std::shared_ptr<const common::Config> conf, bool enable_auth,
                      std::shared_ptr<qvss::IntelligenceService> intelligence) {
  gSettings.store(std::make_shared<const GuardSettings>(GuardSettings{std::move(conf), enable_auth, std::move(intelligence)}));
}

qv::Status CheckCall(const grpc::ServerContextBase& ctx) { return CheckMetadata(ctx.client_metadata(), ctx.peer()); }

// Works on the configuration and service it is given and does not look at gSettings, the shutdown
// flag or the peer. CheckCall is the one that covers those.
qv::Status ExecuteCredentialCheck(const common::Config& conf, const grpc::ServerContextBase& ctx,
                                  qvss::IntelligenceService& intelligence) {
  const auto& md = ctx.client_metadata();
  if (md.empty()) return errGetAuthInfo;
  return CredentialCheck(conf, intelligence, FirstValue(md, "username"), FirstValue(md, "password"));
}

qv::Status CredentialCheck(const common::Config& conf, qvss::IntelligenceService& intelligence,
                           const std::string& username, const std::string& password) {
  // Refused before any decryption. It also means that a configured empty name or password matches
  // no caller, since an empty one never gets as far as the comparison.
  if (username.empty() || password.empty()) return errAuthNotSet;
  if (!conf.authentication) return errWrongAuthInfo;
  std::string configured = conf.authentication->Password;
  const std::string prefix = services::kShadowMarker;
  // The marker is cut only at the very start: "SHADOW:abc" becomes "abc", "abcSHADOW:" stays
  // whole. A text without the marker is decrypted too, so a password written in the clear is not
  // taken as it stands.
  if (configured.rfind(prefix, 0) == 0) configured = configured.substr(prefix.size());
  auto plain = intelligence.Decrypt(qv::Context::Background(), qvss::KeyText(conf.GetShadowKey(), configured));
  if (!plain.ok()) return plain.status();
  // Both compared, whatever the first gives, so that the time does not tell
  // which of the two was wrong.
  const bool userOK = SameSecret(username, conf.authentication->Username);
  const bool passOK = SameSecret(password, *plain);
  if (!(userOK && passOK)) return errWrongAuthInfo;
  return qv::Status::OK();
}

// The LogPanic clause stands first so that its message field is used whatever the type derives
// from. The stacks are dumped inside the catch clause, when unwinding is over, so the frames
// between the throw and here are no longer on this thread's stack.
qv::Status RunCaught(const std::function<qv::Status()>& fn) {
  try {
    return fn();
  } catch (const qvss::LogPanic& p) {
    qvss::Glogger().Debugf("Request error:%v, stacktrace: %s", p.message, qvss::DumpAllStacks(65536));
    return qv::NewError(p.message);
  } catch (const std::exception& e) {
    qvss::Glogger().Debugf("Request error:%v, stacktrace: %s", e.what(), qvss::DumpAllStacks(65536));
    return qv::NewError(e.what());
  } catch (...) {
    // The ABI call may return null for an exception that is not a C++ one, hence the fallback. The
    // name is the mangled one: a thrown int reads "unknown panic: i" with GCC or Clang.
    const std::type_info* t = abi::__cxa_current_exception_type();
    std::string what = "unknown panic: " + std::string(t ? t->name() : "unknown");
    qvss::Glogger().Debugf("Request error:%v, stacktrace: %s", what, qvss::DumpAllStacks(65536));
    return qv::NewError(what);
  }
}

namespace {

grpc::Status unaryFrame(grpc::ServerContext* ctx, const char* method, const std::string& before,
                        const std::function<qv::Status()>& fn, const std::function<std::string()>& describe_reply) {
  // A refused call returns here, before the "Before" line, so refusals leave no trace in this
  // function's log lines.
  QVSS_API_RETURN_IF_ERROR(CheckCall(*ctx));
  auto& log = qvss::Glogger();
  const std::string peer = ctx->peer();
  if (before.empty()) {
    log.Debugf("Before: %v, %v", peer, method);
  } else {
    log.Debugf("Before: %v, %v, %s", peer, method, before);
  }
  qv::Status st = RunCaught(fn);
  if (!st.ok()) log.Errorf("RPC method %s failed: %v", method, st);
  // Tested first because describe_reply may render a whole reply, which is wasted work when debug
  // lines are off. It runs outside RunCaught, so an exception from it is not turned into an error
  // here.
  if (log.Enabled(qvss::LogLevel::Debug)) {
    log.Debugf("After: %v, %v, %v, %+v", peer, method, describe_reply ? describe_reply() : std::string(), st);
  }
  return api::ToGrpcStatus(st);
}

}  // namespace

grpc::Status Unary(grpc::ServerContext* ctx, const char* method, const std::function<qv::Status()>& fn,
                   const std::function<std::string()>& describe_reply) {
  return unaryFrame(ctx, method, "", fn, describe_reply);
}

grpc::Status UnaryStatus(grpc::ServerContext* ctx, const char* method, const std::string& before,
                         const std::function<grpc::Status()>& fn) {
  // The body's status travels as an error with its code, which
  // ToGrpcStatus gives back unchanged.
  return unaryFrame(ctx, method, before, [&]() -> qv::Status {
    // Code and message are what travels; binary error details set on the body's status are not
    // carried over.
    grpc::Status g = fn();
    return g.ok() ? qv::Status::OK() : api::CodedError(g.error_code(), g.error_message());
  }, nullptr);
}

// Writes no line about a failure, unlike unaryFrame, so a streaming body that wants its error in
// the log has to write it itself, as JobServer::monitor does for an event it cannot convert.
grpc::Status Streaming(grpc::ServerContext* ctx, const std::function<qv::Status()>& fn) {
  QVSS_API_RETURN_IF_ERROR(CheckCall(*ctx));
  return api::ToGrpcStatus(RunCaught(fn));
}

namespace {

// The reflection handlers are not ours, so a refused call cannot be
// answered by them: every request of such a call reaches the handler
// emptied (it answers each with an error that names nothing), and the
// call ends with the refusal's status.
class ReflectionGuard : public grpc::experimental::Interceptor {
 public:
  explicit ReflectionGuard(grpc::experimental::ServerRpcInfo* info) : info_(info) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    // Intercept runs once per batch of operations, and one batch can hold several hook points. The
    // metadata is therefore judged first, so that a message arriving in the same batch already
    // finds refusal_ set.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      auto* md = methods->GetRecvInitialMetadata();
      auto* sc = info_->server_context();
      static const std::multimap<grpc::string_ref, grpc::string_ref> kNone;
      // Absent metadata is treated as an empty map, which fails with errGetAuthInfo when
      // authentication is on.
      qv::Status st = CheckMetadata(md ? *md : kNone, sc ? sc->peer() : std::string());
      if (!st.ok()) refusal_ = api::ToGrpcStatus(st);
    }
    if (!refusal_.ok() && methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      // The message is null when the client has finished sending, so there is nothing to clear
      // then. The cast relies on the reflection services using protobuf messages.
      if (void* m = methods->GetRecvMessage()) static_cast<google::protobuf::Message*>(m)->Clear();
    }
    if (!refusal_.ok() && methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS))
      methods->ModifySendStatus(refusal_);
    // Has to be reached on every path, refused or not: without Proceed the batch never completes
    // and the call hangs.
    methods->Proceed();
  }

 private:
  grpc::experimental::ServerRpcInfo* info_;
  // Starts as OK, which stands for "not refused"; once set it stays for the rest of the call.
  grpc::Status refusal_;
};

// A request that cannot be parsed never reaches a handler: gRPC answers it
// INTERNAL with an empty text. It is answered INVALID_ARGUMENT "cannot parse
// request" instead, and logged. Only calls with one request message (unary
// and server streaming): a stream's reads end with no message as well.
class ParseFailureReporter : public grpc::experimental::Interceptor {
 public:
  explicit ParseFailureReporter(grpc::experimental::ServerRpcInfo* info) : info_(info) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() == nullptr) {
      // Remembered because the status is sent at a later hook point, usually in another batch than
      // the failed read.
      failed_ = true;
    }
    if (failed_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      auto* sc = info_->server_context();
      qvss::Glogger().Errorf("RPC method %s failed: %s (from %s)", info_->method(), kCannotParse,
                             sc ? sc->peer() : std::string());
      methods->ModifySendStatus(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kCannotParse));
    }
    methods->Proceed();
  }

 private:
  static constexpr const char* kCannotParse = "cannot parse request";
  grpc::experimental::ServerRpcInfo* info_;
  bool failed_ = false;
};

class ParseFailureReporterFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    using Type = grpc::experimental::ServerRpcInfo::Type;
    // Returning null leaves this factory out of the call. For client and bidirectional streams a
    // null message is the normal end of input, and reporting it would turn good calls into errors.
    if (info->type() != Type::UNARY && info->type() != Type::SERVER_STREAMING) return nullptr;
    return new ParseFailureReporter(info);
  }
};

class ReflectionGuardFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    const std::string method = info->method() ? info->method() : "";
    // The prefix covers the versions of the service alike, such as "/grpc.reflection.v1." and
    // "/grpc.reflection.v1alpha.". Other methods get no interceptor here, as their handlers call
    // the guard themselves.
    if (method.rfind("/grpc.reflection.", 0) != 0) return nullptr;
    return new ReflectionGuard(info);
  }
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewReflectionGuard() {
  return std::make_unique<ReflectionGuardFactory>();
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewParseFailureReporter() {
  return std::make_unique<ParseFailureReporterFactory>();
}

}  // namespace controller
