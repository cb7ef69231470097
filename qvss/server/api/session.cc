/*
 * Makes and names data-API sessions and checks requests before they are served. Each check stops
 * at the first missing or bad field and returns its fixed error, so the order of the tests decides
 * which message a caller sees.
 */
#include "qvss/server/api/session.h"

#include "qv/random.h"
#include "qvss/server/api/rpc_status.h"

namespace api {

// fetch_add returns the old value, so the first call turns 0 into "1". Relaxed order is enough:
// uniqueness needs just the atomic step, and no other data is published with it.
std::string SessionIDIssuer::Next() { return std::to_string(last_.fetch_add(1, std::memory_order_relaxed) + 1); }

qv::Result<std::string> NewSessionID() {
  auto id = qv::RandomHex(16);
  if (!id.ok()) return qv::ErrWrap(id.status(), "make a session id");
  return id;
}

// substr stops at the end of a shorter identifier, so "1" is returned whole.
std::string SessionLogID(std::string_view id) { return std::string(id.substr(0, 8)); }

Session MakeSession(const std::string& id) {
  Session s;
  s.set_id(id);
  return s;
}

qv::Status SessionNotExists(std::string_view id) {
  return CodedError(grpc::StatusCode::INTERNAL, "session not exists: " + std::string(id));
}

qv::Status CheckConnectRequest(const ConnectRequest& req) {
  if (req.sessiontimeout() < 0) return ErrNegativeSessionTimeout;
  if (req.username().empty()) return ErrMissingUsername;
  return qv::Status::OK();
}

qv::Status CheckWriteRequest(const WriteRequest& req) {
  // Tests that the field is present; a session with an empty identifier passes.
  if (!req.has_session()) return ErrMissingSession;
  if (req.rows_size() == 0) return ErrMissingRows;
  return qv::Status::OK();
}

qv::Status CheckCloseRequest(const CloseRequest& req) {
  if (!req.has_session()) return ErrMissingSession;
  return qv::Status::OK();
}

qv::Status CheckListSchemaRequest(const ListSchemaRequest& req) {
  if (!req.has_session()) return ErrMissingSession;
  return qv::Status::OK();
}

qv::Status CheckListTableRequest(const ListTableRequest& req) {
  if (!req.has_session()) return ErrMissingSession;
  if (req.schema().empty()) return ErrMissingSchema;
  return qv::Status::OK();
}

qv::Status CheckDescribeTableRequest(const DescribeTableRequest& req) {
  if (!req.has_session()) return ErrMissingSession;
  if (req.schemaname().empty()) return ErrMissingSchemaName;
  if (req.tablename().empty()) return ErrMissingTableName;
  return qv::Status::OK();
}

// The match is exact and case-sensitive, so "Table" gives Other.
RelationType RelationTypeOfKind(std::string_view kind) {
  if (kind == "table") return Table;
  if (kind == "view") return View;
  if (kind == "index") return Index;
  if (kind == "sequence") return Sequence;
  if (kind == "special") return Special;
  return Other;
}

}  // namespace api
