// QVDBConnection over libpq.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qvss/log.h"
#include "qvss/utils/db/catalog.h"
#include "qvss/utils/db/connection.h"
#include "qvss/utils/db/dsn.h"
#include "qvss/utils/db/pg_session.h"

namespace qvss::db {

// A connection is used by one task at a time: its transaction, stored server
// version and context are not guarded.
class QVDBConnectionImpl : public QVDBConnection {
 public:
  // `logger` may be null: the process-wide logger is used then.
  QVDBConnectionImpl(std::unique_ptr<SessionPool> pool, std::shared_ptr<Logger> logger);
  ~QVDBConnectionImpl() override;

  qvss::Logger& Log() const { return logger_ ? *logger_ : Glogger(); }
  SessionPool& Pool() { return *pool_; }
  void ReplacePool(std::unique_ptr<SessionPool> pool);

  // Runs "SELECT VERSION();" on the pool, ended by `ctx`: the connection check.
  qv::Status Ping(const qv::Context& ctx);

  qv::Status Begin() override;
  qv::Result<bool> CheckCombinePrimaryKeys(const std::string& schema, const std::string& table,
                                           const std::vector<std::string>& columns) override {
    return catalog::CheckCombinePrimaryKeys(*this, schema, table, columns);
  }
  qv::Result<bool> CheckCombineUniqueKeys(const std::string& schema, const std::string& table,
                                          const std::vector<std::string>& columns) override {
    return catalog::CheckCombineUniqueKeys(*this, schema, table, columns);
  }
  qv::Result<bool> CheckFunctionExist(const std::string& schema, const std::string& function,
                                      const std::vector<std::string>& arg_types) override {
    return catalog::CheckFunctionExist(*this, schema, function, arg_types);
  }
  qv::Result<bool> CheckPrimaryKey(const std::string& schema, const std::string& table,
                                   const std::string& column) override {
    return catalog::CheckPrimaryKey(*this, schema, table, column);
  }
  qv::Result<bool> CheckTableExist(const std::string& schema, const std::string& table) override {
    return catalog::CheckTableExist(*this, schema, table);
  }
  qv::Result<bool> CheckUniqueKey(const std::string& schema, const std::string& table,
                                  const std::string& column) override {
    return catalog::CheckUniqueKey(*this, schema, table, column);
  }
  qv::Status Close() override;
  qv::Status Commit() override;
  qv::Status CreateExtension(const std::string& name) override;
  qv::Status CreateExtensions() override;
  qv::Result<ExecResult> CreateTable(const std::string& table, const std::vector<ColumnDesc>& columns) override {
    return catalog::CreateTable(*this, table, columns);
  }
  qv::Result<std::string> CurrentTempSchema() override {
    return catalog::CurrentTempSchema(*this);
  }
  qv::Result<std::vector<ColumnAttribute>> DescribeTable(const std::string& schema, const std::string& table) override {
    return catalog::DescribeTable(*this, schema, table);
  }
  qv::Result<ExecResult> Exec(const std::string& query, const SqlArgs& args = {}) override;
  qv::Result<ExecResult> ExecSQLQuery(const SQLQuery& query) override;
  qv::Result<ExecResult> ExplainSQLQuery(const SQLQuery& query) override;
  qv::Status Get(ResultSet* dest, const std::string& query, const SqlArgs& args = {}) override;
  qv::Result<std::string> GetDBTime() override;
  qv::Result<std::string> GetVannetVersion() override;
  qv::Result<std::optional<ExtTableInfo>> GetExtTableInfo(const std::string& schema, const std::string& table) override {
    return catalog::GetExtTableInfo(*this, schema, table);
  }
  qv::Result<SemVersion> GetQVDBVersion() override;
  qv::Result<std::string> GetQvfmtVersion() override;
  qv::Result<StorageType> GetTableStorage(const std::string& schema, const std::string& table) override {
    return catalog::GetTableStorage(*this, schema, table);
  }
  qv::Result<bool> HasPersistentErrorLogSupport() override;
  qv::Result<bool> IsEmptyTable(const std::string& quoted_table) override {
    return catalog::IsEmptyTable(*this, quoted_table);
  }
  qv::Result<std::vector<SchemaInfo>> ListSchema() override {
    return catalog::ListSchema(*this);
  }
  qv::Result<std::vector<TableInfo>> ListTable(const std::string& schema) override {
    return catalog::ListTable(*this, schema);
  }
  qv::Result<std::unique_ptr<Rows>> Query(const std::string& query, const SqlArgs& args = {}) override;
  qv::Status RenameTable(const std::string& schema, const std::string& old_name, const std::string& new_name) override {
    return catalog::RenameTable(*this, schema, old_name, new_name);
  }
  qv::Status Rollback() override;
  qv::Status Select(ResultSet* dest, const std::string& query, const SqlArgs& args = {}) override;
  qv::Status SetContext(const qv::Context& ctx) override;

  bool InTransaction() const { return tx_ != nullptr; }
  // Every statement text then runs as exactly one statement: a text of
  // several is refused by the server. For connections whose statements hold
  // texts of clients (the data API's sessions).
  void SetSingleStatements(bool on) { single_ = on; }

 private:
  qv::Result<RunOutcome> Run(const std::string& sql, const SqlArgs& args, const qv::Context* ctx, ResultSet* rows);
  qv::Status EndTransaction(const char* statement, const qv::Status& none_error);

  std::unique_ptr<SessionPool> pool_;
  std::shared_ptr<Logger> logger_;
  std::unique_ptr<PgSession> tx_;           // the session of the open transaction
  std::optional<SemVersion> version_;       // read once per connection
  std::optional<qv::Context> ctx_;          // cancels Exec and Query
  bool single_ = false;                     // see SetSingleStatements
};

// A pool for the description; connects nothing yet, so only a malformed
// description fails.
qv::Result<std::unique_ptr<SessionPool>> Open(const DataSourceName& dsn);

// The libpq connection string of a description: FormatDSN, with sslmode
// "require" added when neither the description nor PGSSLMODE names a mode.
std::string ConnInfoFor(const DataSourceName& dsn);
// The same as keywords and values, which connections are opened with.
ConnParams ConnParamsFor(const DataSourceName& dsn);

// Whether a failed check may be retried without TLS: only when no SSL mode
// was chosen (description or PGSSLMODE) and the server's host-based rules
// refused the encrypted connection.
bool ShouldRetryWithoutTLS(const DataSourceName& dsn, const std::string& error_text);

// The check's time limit in seconds: QVDB_CONNECT_TIMEOUT, 10 when empty or unset.
qv::Result<int64_t> GetConnectionTimeout();

// Checks the connection with "SELECT VERSION();" within `timeout_seconds`;
// on failure the connection is closed (a running check is cancelled first).
qv::Status CheckConnection(QVDBConnectionImpl& conn, const std::string& host, const std::string& port,
                           int64_t timeout_seconds, const qv::Context& ctx = qv::Context::Background());

// Opens and checks a connection with a pool without limits of its own. The
// connection logs to `logger`, by default the job logger that `ctx` carries
// (else the process-wide logger). The description's SSL mode becomes
// "disable" when the non-TLS retry was taken.
qv::Result<std::shared_ptr<QVDBConnectionImpl>> OpenDBConnForDataAPI(const qv::Context& ctx, DataSourceName& dsn,
                                                                     std::shared_ptr<Logger> logger = nullptr);

// OpenDBConnForDataAPI with a pool of exactly one session: every statement of
// a job runs in the same server session.
qv::Result<std::shared_ptr<QVDBConnection>> OpenDBConn(const qv::Context& ctx, DataSourceName& dsn,
                                                       std::shared_ptr<Logger> logger = nullptr);

// The error of reading the server version, none when it could be read.
qv::Status IsDoingRecover(QVDBConnection& conn);

}  // namespace qvss::db
