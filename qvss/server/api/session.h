// The data API's session handle and the checks that every data-API request
// passes before anything else.
//
// The check errors are fixed values carrying InvalidArgument (compare with
// Is); ToGrpcStatus answers them with their bare text.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "qv/result.h"
#include "qv/status.h"
#include "qvss/server/api/proto/qvss.pb.h"
#include "qvss/server/api/rpc_status.h"

namespace api {

inline const qv::Status ErrMissingSession = CodedError(grpc::StatusCode::INVALID_ARGUMENT, "Missing Session");
inline const qv::Status ErrMissingRows = CodedError(grpc::StatusCode::INVALID_ARGUMENT, "Missing Rows");
inline const qv::Status ErrMissingSchema = CodedError(grpc::StatusCode::INVALID_ARGUMENT, "Missing Schema");
inline const qv::Status ErrMissingSchemaName = CodedError(grpc::StatusCode::INVALID_ARGUMENT, "Missing SchemaName");
inline const qv::Status ErrMissingTableName = CodedError(grpc::StatusCode::INVALID_ARGUMENT, "Missing TableName");
inline const qv::Status ErrNegativeSessionTimeout = CodedError(grpc::StatusCode::INVALID_ARGUMENT, "session timeout should be >=0");
// A session connects as the user it names, never as the server's own.
inline const qv::Status ErrMissingUsername =
    CodedError(grpc::StatusCode::INVALID_ARGUMENT, "Missing Username: a session connects with the database user and password of its request");

// Issues session identifiers "1", "2", ... for the life of the process, so
// that an ended session's identifier is never issued again. Thread-safe.
class SessionIDIssuer {
 public:
  // The next identifier.
  std::string Next();

 private:
  std::atomic<uint64_t> last_{0};  // the last number issued
};

// A new session identifier: 128 random bits as 32 lower-case hexadecimal
// digits, so that no caller can guess another's session.
qv::Result<std::string> NewSessionID();
// What logs show of a session identifier: its first 8 characters, enough to
// follow a session through the log, too few to use it.
std::string SessionLogID(std::string_view id);

// A session handle with the given identifier.
Session MakeSession(const std::string& id);

// The Internal error for a request naming a session that is unknown or has
// ended: "session not exists: " + the given identifier.
qv::Status SessionNotExists(std::string_view id);

// Request checks, each returning the first failure in the documented order:
// `SessionTimeout` negative, then `Username` empty.
qv::Status CheckConnectRequest(const ConnectRequest& req);
// `Session` absent, then `Rows` empty.
qv::Status CheckWriteRequest(const WriteRequest& req);
// `session` absent.
qv::Status CheckCloseRequest(const CloseRequest& req);
// `Session` absent.
qv::Status CheckListSchemaRequest(const ListSchemaRequest& req);
// `Session` absent, then `Schema` empty.
qv::Status CheckListTableRequest(const ListTableRequest& req);
// `Session` absent, then `SchemaName` empty, then `TableName` empty.
qv::Status CheckDescribeTableRequest(const DescribeTableRequest& req);

// The relation type of a catalog kind text: "table", "view", "index",
// "sequence", "special"; any other text, the empty one included, is Other.
RelationType RelationTypeOfKind(std::string_view kind);

}  // namespace api
