// A database handle over libpq that connects on its first query, and the
// result sets it returns. Connection options are handed to libpq as separate
// keyword/value pairs (PQconnectdbParams, database names never expanded), so
// no value can change what another option says.
#pragma once

#include <libpq-fe.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv/result.h"

namespace dbutil {

// Keywords of libpq connection options to their values.
using Options = std::map<std::string, std::string>;

class DB;

// A result set. Keeps its handle open while it lives (a handle opened only
// for one query is released when its result is closed).
class Rows {
 public:
  Rows() = default;
  Rows(PGresult* res, std::shared_ptr<DB> owner) : res_(res, &PQclear), owner_(std::move(owner)) {}
  const PGresult* get() const { return res_.get(); }
  int NumRows() const { return res_ ? PQntuples(res_.get()) : 0; }
  int NumColumns() const { return res_ ? PQnfields(res_.get()) : 0; }
  void Close() {
    res_.reset();
    owner_.reset();
  }

 private:
  std::shared_ptr<PGresult> res_;
  std::shared_ptr<DB> owner_;
};

class DB : public std::enable_shared_from_this<DB> {
 public:
  // An opened, not yet connected, handle.
  static std::shared_ptr<DB> Open(Options opts);
  ~DB();

  // Runs `sql`; `params` are bound as text values ($1, $2 ...), never spliced
  // into the statement. Connects first when needed. The client's error text is
  // returned unchanged (trailing line end removed).
  qv::Result<Rows> Query(const std::string& sql, const std::vector<std::string>& params = {});
  // Like Query, for statements without a result set.
  qv::Status Exec(const std::string& sql, const std::vector<std::string>& params = {});

  const Options& options() const { return opts_; }
  void Close();

 private:
  explicit DB(Options opts) : opts_(std::move(opts)) {}
  qv::Status ConnectLocked();

  std::mutex mu_;  // one statement at a time on the connection
  Options opts_;
  PGconn* conn_ = nullptr;
};

}  // namespace dbutil
