// One database session with at most one open transaction.
//
// QVDBConnectionImpl implements it over libpq; PseudoConnection records the
// statements of a dry run instead of running them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qv/result.h"
#include "qvss/utils/db/catalog_types.h"
#include "qvss/utils/db/rows.h"
#include "qvss/utils/db/semver.h"
#include "qvss/utils/db/sql_query.h"

namespace qvss::db {

extern const qv::Status ErrTxAlreadyInProgress;  // "Cannot begin transaction; there is already a transaction in progress"
extern const qv::Status ErrNoTxToCommit;         // "Cannot commit transaction; there is no transaction in progress"
extern const qv::Status ErrNoTxToRollback;       // "Cannot rollback transaction; there is no transaction in progress"
extern const qv::Status ErrCommitRolledBack;     // "commit unexpectedly resulted in rollback"
extern const qv::Status ErrExtensionNameRequired;  // "Extension name is required"

// The extensions CreateExtensions creates, in order.
inline const std::vector<std::string> kExtensions = {"qvss", "vannet"};

class QVDBConnection {
 public:
  virtual ~QVDBConnection() = default;

  virtual qv::Status Begin() = 0;
  virtual qv::Result<bool> CheckCombinePrimaryKeys(const std::string& schema, const std::string& table,
                                                   const std::vector<std::string>& columns) = 0;
  virtual qv::Result<bool> CheckCombineUniqueKeys(const std::string& schema, const std::string& table,
                                                  const std::vector<std::string>& columns) = 0;
  virtual qv::Result<bool> CheckFunctionExist(const std::string& schema, const std::string& function,
                                              const std::vector<std::string>& arg_types) = 0;
  virtual qv::Result<bool> CheckPrimaryKey(const std::string& schema, const std::string& table,
                                           const std::string& column) = 0;
  virtual qv::Result<bool> CheckTableExist(const std::string& schema, const std::string& table) = 0;
  virtual qv::Result<bool> CheckUniqueKey(const std::string& schema, const std::string& table,
                                          const std::string& column) = 0;
  virtual qv::Status Close() = 0;
  virtual qv::Status Commit() = 0;
  virtual qv::Status CreateExtension(const std::string& name) = 0;
  virtual qv::Status CreateExtensions() = 0;
  virtual qv::Result<ExecResult> CreateTable(const std::string& table, const std::vector<ColumnDesc>& columns) = 0;
  virtual qv::Result<std::string> CurrentTempSchema() = 0;
  virtual qv::Result<std::vector<ColumnAttribute>> DescribeTable(const std::string& schema,
                                                                 const std::string& table) = 0;
  // Runs in the open transaction, else on the pool; the context of SetContext
  // cancels it.
  virtual qv::Result<ExecResult> Exec(const std::string& query, const SqlArgs& args = {}) = 0;
  virtual qv::Result<ExecResult> ExecSQLQuery(const SQLQuery& query) = 0;
  virtual qv::Result<ExecResult> ExplainSQLQuery(const SQLQuery& query) = 0;
  // Reads the first row into `dest`; ErrNoRows when there is none. Never
  // cancelled by the connection's context.
  virtual qv::Status Get(ResultSet* dest, const std::string& query, const SqlArgs& args = {}) = 0;
  virtual qv::Result<std::string> GetDBTime() = 0;
  virtual qv::Result<std::string> GetVannetVersion() = 0;
  virtual qv::Result<std::optional<ExtTableInfo>> GetExtTableInfo(const std::string& schema,
                                                                  const std::string& table) = 0;
  virtual qv::Result<SemVersion> GetQVDBVersion() = 0;
  virtual qv::Result<std::string> GetQvfmtVersion() = 0;
  virtual qv::Result<StorageType> GetTableStorage(const std::string& schema, const std::string& table) = 0;
  virtual qv::Result<bool> HasPersistentErrorLogSupport() = 0;
  virtual qv::Result<bool> IsEmptyTable(const std::string& quoted_table) = 0;
  virtual qv::Result<std::vector<SchemaInfo>> ListSchema() = 0;
  virtual qv::Result<std::vector<TableInfo>> ListTable(const std::string& schema) = 0;
  // A cursor over the rows; cancelled by the connection's context.
  virtual qv::Result<std::unique_ptr<Rows>> Query(const std::string& query, const SqlArgs& args = {}) = 0;
  virtual qv::Status RenameTable(const std::string& schema, const std::string& old_name,
                                 const std::string& new_name) = 0;
  virtual qv::Status Rollback() = 0;
  // Reads every row into `dest`. Never cancelled by the connection's context.
  virtual qv::Status Select(ResultSet* dest, const std::string& query, const SqlArgs& args = {}) = 0;
  virtual qv::Status SetContext(const qv::Context& ctx) = 0;
};

// Select into a list of records or values.
template <class T>
qv::Status SelectInto(QVDBConnection& c, std::vector<T>* out, const std::string& query, const SqlArgs& args = {}) {
  ResultSet rs;
  QV_RETURN_IF_ERROR(c.Select(&rs, query, args));
  return ScanAll(rs, out);
}

// Get into one record or value.
template <class T>
qv::Status GetInto(QVDBConnection& c, T* out, const std::string& query, const SqlArgs& args = {}) {
  ResultSet rs;
  QV_RETURN_IF_ERROR(c.Get(&rs, query, args));
  return ScanOne(rs, out);
}

// The service's clock in UTC to the microsecond, as "2024-05-01 12:34:56.78+00".
std::string FormatDBTime(std::chrono::system_clock::time_point t);

}  // namespace qvss::db
