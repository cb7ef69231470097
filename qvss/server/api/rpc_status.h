// RPC status codes on error values.
//
// An error that is to reach a caller with a particular gRPC status code
// carries that code (qv::Status::code) somewhere along its chain; wrapping it
// with context keeps the code. At the service boundary ToGrpcStatus answers
// with that code and the whole error text; an error without a code answers
// Unknown. A client passes a failed call's status on with FromGrpcStatus.
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "qv/status.h"

namespace api {

// A new error whose whole text is `message` and whose code is `code`
// (for example InvalidArgument "Missing Session").
qv::Status CodedError(grpc::StatusCode code, std::string message);

// The error that a failed call's status becomes: its code is kept and its
// text reads "rpc error: code = <name> desc = <message>" (for example
// "rpc error: code = NotFound desc = Partition not found"). OK stays OK.
qv::Status FromGrpcStatus(const grpc::Status& status);

// The answer for an error: the first code along its chain when that is a
// gRPC status code other than OK; else Canceled or DeadlineExceeded when a
// cause is a cancelled or expired context; else Unknown. The message is the
// error's whole text. OK stays OK.
grpc::Status ToGrpcStatus(const qv::Status& status);

// The name of a code as the RPC texts spell it ("OK", "Canceled", "NotFound"
// ...); "Code(<n>)" for a value outside the enumeration.
std::string StatusCodeName(grpc::StatusCode code);

}  // namespace api

// In a service handler: answers with ToGrpcStatus of `expr` when it fails.
#define QVSS_API_RETURN_IF_ERROR(expr)                           \
  do {                                                           \
    ::qv::Status qvss_api_status_ = (expr);                      \
    if (!qvss_api_status_.ok()) return ::api::ToGrpcStatus(qvss_api_status_); \
  } while (0)
