// The call guard of the main RPC server.
//
// A C++ server interceptor cannot fail a call with a status of its choosing,
// so every handler of the main server (unary and streaming, the data API
// and health included) runs its work through Unary or Streaming here. Both
// refuse a call, before the handler runs, while the server shuts down,
// when the call has no peer, and, with an `authentication` section, when
// the caller's "username"/"password" metadata do not match (also when no
// shadowing service was given to check them with). A C++ exception
// escaping the handler becomes the call's error; the server keeps serving.
// Server reflection, whose handlers are not ours, is refused by an
// interceptor (NewReflectionGuard) that empties the call's requests and ends
// it with the refusal's status. A request that cannot be parsed, which
// reaches no handler, is answered INVALID_ARGUMENT "cannot parse request"
// by another (NewParseFailureReporter).
//
// The settings are process-wide, written once by ServerController::Prepare
// before serving (SetGuardSettings) and only read afterwards. Call metadata
// is never logged; credentials are compared in constant time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_interceptor.h>

#include "qv/status.h"
#include "qvss/common/config.h"
#include "qvss/job.h"
#include "qvss/server/api/rpc_status.h"

namespace controller {

extern const qv::Status errServerShuttingDown;  // "server is shutting down and can't accept requests"
extern const qv::Status errPeerFailed;          // "peer from grpc context failed"
// Unauthenticated statuses.
extern const qv::Status errGetAuthInfo;    // "Getting authentication info from client failed."
extern const qv::Status errAuthNotSet;     // "Authentication not set from client"
extern const qv::Status errWrongAuthInfo;  // "Wrong authentication info"
// Authentication is configured but the guard was given no shadowing service
// to decrypt the configured password with: no call can be checked.
extern const qv::Status errNoShadowing;

// Records what the guard reads; `enable_auth` is true when the configuration
// has an `authentication` section.
void SetGuardSettings(std::shared_ptr<const common::Config> conf, bool enable_auth,
                      std::shared_ptr<qvss::IntelligenceService> intelligence);

// The three checks in order: shutdown flag, peer, credentials (when enabled).
qv::Status CheckCall(const grpc::ServerContextBase& ctx);

// Reads the call's credentials and checks them; without any call metadata
// errGetAuthInfo.
qv::Status ExecuteCredentialCheck(const common::Config& conf, const grpc::ServerContextBase& ctx,
                                  qvss::IntelligenceService& intelligence);
// errAuthNotSet for an empty name or password; the configured password
// (without a leading "SHADOW:") is decrypted with the configured shadow key
// (a failure is returned as the shadowing service gave it); errWrongAuthInfo
// unless both match.
qv::Status CredentialCheck(const common::Config& conf, qvss::IntelligenceService& intelligence,
                           const std::string& username, const std::string& password);

// Runs `fn` as the handler's body, turning an exception into an error: its
// what() text, or "unknown panic: <type>" for anything else.
qv::Status RunCaught(const std::function<qv::Status()>& fn);

// A unary handler: the checks, then `fn`; a failure of `fn` is logged
// "RPC method %s failed: %v". `describe_reply` renders the reply for the
// debug line after the call (may be null).
grpc::Status Unary(grpc::ServerContext* ctx, const char* method, const std::function<qv::Status()>& fn,
                   const std::function<std::string()>& describe_reply = nullptr);
// A unary handler whose body answers a gRPC status itself (the data API):
// the same frame as Unary; `before` (the session and row count of a write)
// is added to the debug line before the call when not empty.
grpc::Status UnaryStatus(grpc::ServerContext* ctx, const char* method, const std::string& before,
                         const std::function<grpc::Status()>& fn);
// A streaming handler: the checks, then `fn`.
grpc::Status Streaming(grpc::ServerContext* ctx, const std::function<qv::Status()>& fn);

// The interceptor factory that refuses server-reflection calls failing the
// checks: their requests reach the handler empty, and the call ends with the
// refusal's status (UNAUTHENTICATED for missing or wrong credentials).
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewReflectionGuard();
// The interceptor factory that answers a request that cannot be parsed
// INVALID_ARGUMENT "cannot parse request" (gRPC would say INTERNAL and
// nothing more) and logs it.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewParseFailureReporter();

}  // namespace controller
