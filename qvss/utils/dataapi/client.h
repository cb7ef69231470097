// The data-API client: the RPC connection to the server as the
// configuration asks for it, and the Connect, Open and Close calls.
//
// Three ways of dialling: with a certificate directory, TLS with the client
// files "client.crt", "client.key" and the CA file "ca.crt" (the server's
// certificate must carry the configured server name); without one but with
// keep-alive settings, plain with those settings; otherwise plain with
// round-robin load balancing and client-side health checking, which keeps a
// health watch open on every server connection, so that the server tears
// the connection's sessions down when the client goes away.
//
// Credentials travel as call credentials of the channel ("username" and
// "password" metadata on every call, the health watch included), also over
// plain connections; the client then warns that they go unencrypted.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

#include "qv/result.h"
#include "qvss/server/api/proto/qvss.grpc.pb.h"
#include "qvss/utils/dataapi/config.h"

namespace qvss::dataapi {

// The service configuration of a plain connection without keep-alive.
inline constexpr char kDefaultServiceConfig[] =
    R"({"loadBalancingConfig":[{"round_robin":{}}],"healthCheckConfig":{"serviceName":""}})";

// The per-call credentials.
struct Authentication {
  std::string Username;
  std::string Password;  // never logged

  // The metadata every call carries: "username" and "password".
  std::map<std::string, std::string> GetRequestMetadata() const;
  // They are sent over plain connections too.
  bool RequireTransportSecurity() const { return false; }
};

// Call credentials that attach an Authentication to every call of a channel,
// the health watch included, allowed on connections without transport
// security.
std::shared_ptr<grpc::CallCredentials> AuthenticationCredentials(const Authentication& auth);

using QvssClient = std::shared_ptr<api::Qvss::StubInterface>;

// The connection as the configuration asks for it (see above); dialling
// does not wait for the server.
qv::Result<QvssClient> NewClient(const Config& config, const std::optional<Authentication>& auth);

// The channel alone (NewClient's), for callers that need more than one stub.
qv::Result<std::shared_ptr<grpc::Channel>> Dial(const Config& config, const std::optional<Authentication>& auth);

// Connect with the configured database account and session time-out.
qv::Result<api::Session> ConnectQvss(const Config& config, api::Qvss::StubInterface& client);

// Open of the configured target with "INSERT", "UPDATE" or "MERGE"; any other
// operation fails with "Invalid operation:<operation>" without a call.
qv::Status Open(api::Qvss::StubInterface& client, const api::Session& session, const std::string& operation,
                const WriteParams& param);

// The OpenRequest that Open sends.
qv::Result<api::OpenRequest> BuildOpenRequest(const api::Session& session, const std::string& operation,
                                              const WriteParams& param);

// Close of the session's load, no abort; with the first `max_error_rows`
// rejected rows (0: none, below 0: all).
qv::Result<api::TransferStats> Close(api::Qvss::StubInterface& client, const api::Session& session,
                                     int32_t max_error_rows = 0);

// The rejected rows a put asks for when it closes its load.
inline constexpr int32_t kPutErrorRows = 10;

// The put command: loads the configured data file through the data API in
// chunks of whole rows (a CSV chunk is one row, every non-empty DELIMITED
// line one). Each failure is wrapped with the text of its step ("Fail to
// get config for dataapi", "Fail to new qvsscli client", ...), which also
// goes to `failed_step` when given. A failure after Open closes the load
// with an abort: a put that fails leaves no row of the file loaded.
// The counts of the load (and its first rejected rows) go to `result`.
qv::Status Put(const std::string& config_path, const std::optional<Authentication>& auth,
               std::string* failed_step = nullptr, api::TransferStats* result = nullptr);

}  // namespace qvss::dataapi
