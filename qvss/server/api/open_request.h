// The options of a data-API load (`OpenRequest`): the request checks and the
// names and texts that the load's job configuration is built from.
#pragma once

#include <cstdint>
#include <string>

#include "qv/status.h"
#include "qvss/server/api/proto/qvss.pb.h"
#include "qvss/server/api/rpc_status.h"

namespace api {

inline const qv::Status ErrOptionNotProvided =
    CodedError(grpc::StatusCode::INVALID_ARGUMENT, "Option not provided");
inline const qv::Status ErrInsertColumnsNotProvided =
    CodedError(grpc::StatusCode::INVALID_ARGUMENT, "InsertColumns not provided");
inline const qv::Status ErrMatchColumnsNotProvided =
    CodedError(grpc::StatusCode::INVALID_ARGUMENT, "MatchColumns not provided");
inline const qv::Status ErrUpdateColumnsNotProvided =
    CodedError(grpc::StatusCode::INVALID_ARGUMENT, "UpdateColumns not provided");
inline const qv::Status ErrMergeInsertColumnsNotProvided =
    CodedError(grpc::StatusCode::INVALID_ARGUMENT, "merge InsertColumns not provided");
inline const qv::Status ErrMergeMatchColumnsNotProvided =
    CodedError(grpc::StatusCode::INVALID_ARGUMENT, "merge MatchColumns not provided");
inline const qv::Status ErrMergeUpdateColumnsNotProvided =
    CodedError(grpc::StatusCode::INVALID_ARGUMENT, "merge UpdateColumns not provided");

// The checks that run before anything else in Open, returning the first that
// fails: `Session` absent (ErrMissingSession), no `Option` alternative, then
// the column lists that the chosen option requires, in field order.
qv::Status CheckOpenRequest(const OpenRequest& req);

// The job configuration's name of the request's format: "AVRO", "BINARY",
// "CSV", "DELIMITED", "JSON", "CUSTOM", or "PROTOBUF" for `proto` and for a
// request without a format alternative.
std::string OpenFormatName(const OpenRequest& req);

// The job configuration's name of the request's operation: "insert",
// "update" or "merge"; empty when no option is set.
std::string OpenOperationName(const OpenRequest& req);

// The error limit text: a non-zero `count` as its decimal text, else a
// non-zero `percentage` as its number followed by "%", else "0". The text is
// not judged here (the job configuration refuses a count of 1).
std::string ErrorLimitText(int64_t count, int32_t percentage);

// ErrorLimitText of the request's chosen option; "0" when none is set.
std::string OpenErrorLimitText(const OpenRequest& req);

// The custom formatter's one parameter text: `options` joined with ",".
std::string CustomFormatterParams(const FormatCustom& format);

}  // namespace api
