// The dry-run recorder: a connection that records statements instead of
// running them.
//
// Catalog questions are answered by a real connection, combined with a model
// of the schemas, tables and columns that the recorded statements would have
// created, dropped or renamed. ToString renders the records as the dry-run
// report. A recorder belongs to one dry-run task and holds no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qvss/utils/db/connection.h"

namespace qvss::db {

class PseudoConnection : public QVDBConnection {
 public:
  // `build_tag` is what the formatter version checks answer: the service's own
  // build tag, so that a dry run passes them.
  explicit PseudoConnection(std::string build_tag) : build_tag_(std::move(build_tag)) {}

  // Reads the session's current schema on `conn` and keeps it as the real
  // connection.
  qv::Status SetConnection(std::shared_ptr<QVDBConnection> conn);

  // Records one text; with arguments the text is a format whose %s places take
  // them in order.
  void Append(const std::string& text, const std::vector<std::string>& args = {});

  // The records that do not begin with "EXPLAIN".
  std::vector<std::string> GetAllRecords() const;

  // The report: header notes, extension checks, prepare task, the job's SQL,
  // teardown task, format-error and failed-batch checks.
  std::string ToString() const;

  qv::Status Begin() override;
  qv::Result<bool> CheckCombinePrimaryKeys(const std::string& schema, const std::string& table,
                                           const std::vector<std::string>& columns) override;
  qv::Result<bool> CheckCombineUniqueKeys(const std::string& schema, const std::string& table,
                                          const std::vector<std::string>& columns) override;
  qv::Result<bool> CheckFunctionExist(const std::string& schema, const std::string& function,
                                      const std::vector<std::string>& arg_types) override;
  qv::Result<bool> CheckPrimaryKey(const std::string& schema, const std::string& table,
                                   const std::string& column) override;
  qv::Result<bool> CheckTableExist(const std::string& schema, const std::string& table) override;
  qv::Result<bool> CheckUniqueKey(const std::string& schema, const std::string& table,
                                  const std::string& column) override;
  qv::Status Close() override;
  qv::Status Commit() override;
  qv::Status CreateExtension(const std::string& name) override;
  qv::Status CreateExtensions() override;
  qv::Result<ExecResult> CreateTable(const std::string& table, const std::vector<ColumnDesc>& columns) override;
  qv::Result<std::string> CurrentTempSchema() override;
  qv::Result<std::vector<ColumnAttribute>> DescribeTable(const std::string& schema, const std::string& table) override;
  qv::Result<ExecResult> Exec(const std::string& query, const SqlArgs& args = {}) override;
  qv::Result<ExecResult> ExecSQLQuery(const SQLQuery& query) override;
  qv::Result<ExecResult> ExplainSQLQuery(const SQLQuery& query) override;
  qv::Status Get(ResultSet* dest, const std::string& query, const SqlArgs& args = {}) override;
  qv::Result<std::string> GetDBTime() override;
  qv::Result<std::string> GetVannetVersion() override;
  qv::Result<std::optional<ExtTableInfo>> GetExtTableInfo(const std::string& schema, const std::string& table) override;
  qv::Result<SemVersion> GetQVDBVersion() override;
  qv::Result<std::string> GetQvfmtVersion() override;
  qv::Result<StorageType> GetTableStorage(const std::string& schema, const std::string& table) override;
  qv::Result<bool> HasPersistentErrorLogSupport() override;
  qv::Result<bool> IsEmptyTable(const std::string& quoted_table) override;
  qv::Result<std::vector<SchemaInfo>> ListSchema() override;
  qv::Result<std::vector<TableInfo>> ListTable(const std::string& schema) override;
  qv::Result<std::unique_ptr<Rows>> Query(const std::string& query, const SqlArgs& args = {}) override;
  qv::Status RenameTable(const std::string& schema, const std::string& old_name, const std::string& new_name) override;
  qv::Status Rollback() override;
  qv::Status Select(ResultSet* dest, const std::string& query, const SqlArgs& args = {}) override;
  qv::Status SetContext(const qv::Context& ctx) override;

 private:
  struct ColumnNode {
    bool deleted = false;
  };
  struct TableNode {
    std::map<std::string, ColumnNode> columns;
    bool deleted = false;
  };
  struct SchemaNode {
    std::map<std::string, TableNode> tables;
  };

  qv::Result<QVDBConnection*> Real();
  std::string SchemaKey(const std::string& schema) const;
  // The model's table, or null.
  const TableNode* FindTable(const std::string& schema, const std::string& table) const;
  TableNode& AddTable(const std::string& schema, const std::string& table);
  void MarkTableDeleted(const std::string& schema, const std::string& table);
  TableNode& MarkTableCreated(const std::string& schema, const std::string& table);
  qv::Result<std::vector<std::string>> DescribedNames(const TableExpression& table);

  std::string build_tag_;
  std::shared_ptr<QVDBConnection> connection_;
  std::vector<std::string> record_;
  std::map<std::string, SchemaNode> root_;
  std::string current_schema_;
};

// A recorder whose version checks answer the service's build tag.
std::shared_ptr<PseudoConnection> NewPseudoConnection();

}  // namespace qvss::db
