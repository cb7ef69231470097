// ForwardingConnection: a connection that hands every call to another one;
// a wrapper overrides only the calls it watches (a test tool that ends the
// process around a commit, for one).
#pragma once

#include <memory>

#include "qvss/utils/db/connection.h"

namespace qvss::db {

// Passes each call with its arguments to inner_ and returns the result unchanged. A subclass
// overrides the calls it watches and goes on through the base method or inner_. The wrapper keeps
// no state beyond that pointer, so transaction, context and session belong to the inner connection
// and are shared with whoever else holds it. Forwarding goes one way: calls that the inner
// connection makes on itself do not come back through the wrapper and are not seen by its
// overrides.
class ForwardingConnection : public QVDBConnection {
 public:
  // `inner` must not be null, as the methods dereference it untested. Shared ownership keeps the
  // inner connection alive at least as long as the wrapper.
  explicit ForwardingConnection(std::shared_ptr<QVDBConnection> inner) : inner_(std::move(inner)) {}

  qv::Status Begin() override { return inner_->Begin(); }
  // With a QVDBConnectionImpl inside, the catalog checks receive that object itself, so the
  // statements they run bypass an overridden Query, Get or Select here.
  qv::Result<bool> CheckCombinePrimaryKeys(const std::string& schema, const std::string& table,
                                           const std::vector<std::string>& columns) override {
    return inner_->CheckCombinePrimaryKeys(schema, table, columns);
  }
  qv::Result<bool> CheckCombineUniqueKeys(const std::string& schema, const std::string& table,
                                          const std::vector<std::string>& columns) override {
    return inner_->CheckCombineUniqueKeys(schema, table, columns);
  }
  qv::Result<bool> CheckFunctionExist(const std::string& schema, const std::string& function,
                                      const std::vector<std::string>& arg_types) override {
    return inner_->CheckFunctionExist(schema, function, arg_types);
  }
  qv::Result<bool> CheckPrimaryKey(const std::string& schema, const std::string& table,
                                   const std::string& column) override {
    return inner_->CheckPrimaryKey(schema, table, column);
  }
  qv::Result<bool> CheckTableExist(const std::string& schema, const std::string& table) override {
    return inner_->CheckTableExist(schema, table);
  }
  qv::Result<bool> CheckUniqueKey(const std::string& schema, const std::string& table,
                                  const std::string& column) override {
    return inner_->CheckUniqueKey(schema, table, column);
  }
  // Closes the connection for its other holders too. Destroying the wrapper does not call this; it
  // just gives up its share.
  qv::Status Close() override { return inner_->Close(); }
  // In an override, code ahead of the inner call runs before the commit is sent, and code after it
  // can see the returned status.
  qv::Status Commit() override { return inner_->Commit(); }
  qv::Status CreateExtension(const std::string& name) override { return inner_->CreateExtension(name); }
  // Goes straight to the inner method, so overriding CreateExtension alone does not catch this
  // call.
  qv::Status CreateExtensions() override { return inner_->CreateExtensions(); }
  qv::Result<ExecResult> CreateTable(const std::string& table, const std::vector<ColumnDesc>& columns) override {
    return inner_->CreateTable(table, columns);
  }
  qv::Result<std::string> CurrentTempSchema() override { return inner_->CurrentTempSchema(); }
  qv::Result<std::vector<ColumnAttribute>> DescribeTable(const std::string& schema, const std::string& table) override {
    return inner_->DescribeTable(schema, table);
  }
  // Default arguments follow the static type of the object, not the override that runs, so `args`
  // has its default repeated here for calls made through this class. ExecSQLQuery and
  // ExplainSQLQuery are forwarded separately: a wrapper that watches statements must override them
  // as well.
  qv::Result<ExecResult> Exec(const std::string& query, const SqlArgs& args = {}) override {
    return inner_->Exec(query, args);
  }
  qv::Result<ExecResult> ExecSQLQuery(const SQLQuery& query) override { return inner_->ExecSQLQuery(query); }
  qv::Result<ExecResult> ExplainSQLQuery(const SQLQuery& query) override { return inner_->ExplainSQLQuery(query); }
  // `dest` is handed on as it is: the wrapper neither clears it first nor touches it after a
  // failure.
  qv::Status Get(ResultSet* dest, const std::string& query, const SqlArgs& args = {}) override {
    return inner_->Get(dest, query, args);
  }
  qv::Result<std::string> GetDBTime() override { return inner_->GetDBTime(); }
  qv::Result<std::string> GetVannetVersion() override { return inner_->GetVannetVersion(); }
  qv::Result<std::optional<ExtTableInfo>> GetExtTableInfo(const std::string& schema,
                                                          const std::string& table) override {
    return inner_->GetExtTableInfo(schema, table);
  }
  qv::Result<SemVersion> GetQVDBVersion() override { return inner_->GetQVDBVersion(); }
  qv::Result<std::string> GetQvfmtVersion() override { return inner_->GetQvfmtVersion(); }
  qv::Result<StorageType> GetTableStorage(const std::string& schema, const std::string& table) override {
    return inner_->GetTableStorage(schema, table);
  }
  qv::Result<bool> HasPersistentErrorLogSupport() override { return inner_->HasPersistentErrorLogSupport(); }
  qv::Result<bool> IsEmptyTable(const std::string& quoted_table) override { return inner_->IsEmptyTable(quoted_table); }
  qv::Result<std::vector<SchemaInfo>> ListSchema() override { return inner_->ListSchema(); }
  qv::Result<std::vector<TableInfo>> ListTable(const std::string& schema) override { return inner_->ListTable(schema); }
  // The rows pass to the caller, and reading them no longer goes through the wrapper, so an
  // override sees the start of a query but not its fetching.
  qv::Result<std::unique_ptr<Rows>> Query(const std::string& query, const SqlArgs& args = {}) override {
    return inner_->Query(query, args);
  }
  qv::Status RenameTable(const std::string& schema, const std::string& old_name, const std::string& new_name) override {
    return inner_->RenameTable(schema, old_name, new_name);
  }
  qv::Status Rollback() override { return inner_->Rollback(); }
  qv::Status Select(ResultSet* dest, const std::string& query, const SqlArgs& args = {}) override {
    return inner_->Select(dest, query, args);
  }
  // The context lands in the inner connection, so with a QVDBConnectionImpl it also governs
  // statements that other holders run there.
  qv::Status SetContext(const qv::Context& ctx) override { return inner_->SetContext(ctx); }

 protected:
  // Protected so that an override can reach the wrapped connection directly.
  std::shared_ptr<QVDBConnection> inner_;
};

}  // namespace qvss::db
