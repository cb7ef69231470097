// Shared pieces of the coordinator and its workers: service keys, worker IDs
// and addresses, the run secret every call carries, and call deadlines.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "qv/result.h"

namespace rpc {

inline constexpr const char* kBrokerService = "__BrokerService";
inline constexpr const char* kHeartbeatService = "__heartbeat_service";
inline constexpr const char* kLoggerService = "__loger_service";
inline constexpr const char* kTaskletService = "TASKLET_RUNNER";

// Deadline of every call between coordinator and worker.
inline constexpr std::chrono::seconds kCallDeadline{15};

// The host part of a worker ID: the text before the first ":", or the whole ID.
std::string AddressForWorker(const std::string& worker_id);

// "address:port", with the address in brackets when it holds a ":".
std::string JoinHostPort(const std::string& address, const std::string& port);
// The address of "address:port" or "[address]:port" (brackets removed).
std::string HostOfHostPort(const std::string& hostport);

// The secret of this run: made by the coordinator, read from -secret_file by
// a worker. Every call carries it; every handler checks it.
std::string NewSecret();
void SetRunSecret(const std::string& s);
std::string RunSecret();

// A client context with the run secret and the call deadline.
std::unique_ptr<grpc::ClientContext> NewCallContext();
// OK when the call carries the run secret (compared in constant time).
grpc::Status CheckCaller(grpc::ServerContext* ctx);

// An insecure channel to "address:port".
std::shared_ptr<grpc::Channel> Dial(const std::string& target);

// The error value of a failed call: the status message as it stands.
qv::Status FromGrpc(const grpc::Status& s);
grpc::Status ToGrpc(const qv::Status& s);

// Reads the secret file of a worker and removes it (and its directory when
// that is left empty); the file must be a regular file of this user with mode
// 0600 or stricter.
qv::Result<std::string> ReadSecretFile(const std::string& path);

}  // namespace rpc
