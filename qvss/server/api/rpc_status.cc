/*
 * Moves gRPC status codes into and out of qv::Status errors: a failed call's status becomes a
 * coded error, and an error becomes a status again at the service boundary. One table of names
 * serves both the error texts and the range check on codes.
 */
#include "qvss/server/api/rpc_status.h"

#include <array>

#include "qv/context.h"

namespace api {
namespace {

// Indexed by the numeric code, so the order must follow the gRPC enumeration; NotFound, for
// example, is 5.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",          "Unknown",          "InvalidArgument",    "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
    "OutOfRange", "Unimplemented",   "Internal",         "Unavailable",        "DataLoss",         "Unauthenticated",
};

// Zero is left out so that a failed status is never answered as OK.
bool IsErrorCode(int code) { return code > 0 && code < static_cast<int>(kCodeNames.size()); }

}  // namespace

qv::Status CodedError(grpc::StatusCode code, std::string message) {
  return qv::NewError(std::move(message), static_cast<int>(code));
}

qv::Status FromGrpcStatus(const grpc::Status& status) {
  if (status.ok()) return qv::Status::OK();
  return CodedError(status.error_code(),
                    "rpc error: code = " + StatusCodeName(status.error_code()) + " desc = " + status.error_message());
}

grpc::Status ToGrpcStatus(const qv::Status& status) {
  if (status.ok()) return grpc::Status::OK;
  const int code = status.code();
  grpc::StatusCode answer = grpc::StatusCode::UNKNOWN;
  // A code on the error takes precedence over a cancelled or expired context among its causes.
  if (IsErrorCode(code)) {
    answer = static_cast<grpc::StatusCode>(code);
  } else if (status.Is(qv::ErrCanceled)) {
    answer = grpc::StatusCode::CANCELLED;
  } else if (status.Is(qv::ErrDeadlineExceeded)) {
    answer = grpc::StatusCode::DEADLINE_EXCEEDED;
  }
  return grpc::Status(answer, status.message());
}

std::string StatusCodeName(grpc::StatusCode code) {
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kCodeNames.size())) return std::string(kCodeNames[n]);
  return "Code(" + std::to_string(n) + ")";
}

}  // namespace api
