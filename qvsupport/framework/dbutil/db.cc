/*
 * Runs SQL over one libpq connection that is opened lazily: Open only stores the options, and
 * Query connects through ConnectLocked when there is no usable connection. Exec is a Query whose
 * result is dropped. The mutex is held from that check until the statement ends, so threads
 * sharing a handle take turns. Each result holds a reference to its handle, which keeps the
 * destructor from closing the connection early.
 */
#include "qvsupport/framework/dbutil/db.h"

#include "qv/sprintf.h"

namespace dbutil {

namespace {
std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
}  // namespace

std::shared_ptr<DB> DB::Open(Options opts) { return std::shared_ptr<DB>(new DB(std::move(opts))); }

DB::~DB() { Close(); }

void DB::Close() {
  std::lock_guard lk(mu_);
  if (conn_) PQfinish(conn_);
  // Null makes a second Close harmless and lets a later Query connect afresh.
  conn_ = nullptr;
}

qv::Status DB::ConnectLocked() {
  // A connection libpq has marked bad is replaced below, and session settings made on it are lost.
  if (conn_ && PQstatus(conn_) == CONNECTION_OK) return qv::Status::OK();
  if (conn_) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : opts_) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
  if (conn_ == nullptr) return qv::NewError("out of memory");
  if (PQstatus(conn_) != CONNECTION_OK) {
    // The text belongs to the connection, so it is copied before PQfinish frees it.
    std::string msg = TrimEnd(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    return qv::NewError(msg);
  }
  return qv::Status::OK();
}

qv::Result<Rows> DB::Query(const std::string& sql, const std::vector<std::string>& params) {
  std::lock_guard lk(mu_);
  QV_RETURN_IF_ERROR(ConnectLocked());
  PGresult* res;
  if (params.empty()) {
    res = PQexec(conn_, sql.c_str());
  } else {
    std::vector<const char*> vals;
    for (const auto& p : params) vals.push_back(p.c_str());
    res = PQexecParams(conn_, sql.c_str(), static_cast<int>(vals.size()), nullptr, vals.data(), nullptr, nullptr, 0);
  }
  if (res == nullptr) return qv::NewError(TrimEnd(PQerrorMessage(conn_)));
  ExecStatusType st = PQresultStatus(res);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    std::string msg = TrimEnd(PQresultErrorMessage(res));
    PQclear(res);
    return qv::NewError(msg);
  }
  return Rows(res, shared_from_this());
}

qv::Status DB::Exec(const std::string& sql, const std::vector<std::string>& params) {
  auto r = Query(sql, params);
  return r.ok() ? qv::Status::OK() : r.status();
}

}  // namespace dbutil
