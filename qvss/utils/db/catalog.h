// Catalog inquiries, written once over the QVDBConnection interface: the
// libpq connection delegates to them, and they run unchanged against any
// connection that answers Select (a dry run's real connection, a test fake).
#pragma once

#include "qvss/utils/db/connection.h"

namespace qvss::db::catalog {

qv::Result<bool> CheckTableExist(QVDBConnection& c, const std::string& schema, const std::string& table);
qv::Result<bool> CheckFunctionExist(QVDBConnection& c, const std::string& schema, const std::string& function,
                                    const std::vector<std::string>& arg_types);
// `quoted_table` is the rendered, quoted table name.
qv::Result<bool> IsEmptyTable(QVDBConnection& c, const std::string& quoted_table);
// A missing table gives an empty list.
qv::Result<std::vector<ColumnAttribute>> DescribeTable(QVDBConnection& c, const std::string& schema,
                                                       const std::string& table);
// The columns of a table in their order, each with its type as SQL text
// (modifiers, and the schema where the search path needs it, included); a
// missing table gives an empty list.
qv::Result<std::vector<ColumnDesc>> ColumnTypes(QVDBConnection& c, const std::string& schema,
                                                const std::string& table);
// Ordinary tables of `schema` ("public" when empty).
qv::Result<std::vector<TableInfo>> ListTable(QVDBConnection& c, const std::string& schema);
qv::Result<std::vector<SchemaInfo>> ListSchema(QVDBConnection& c);
// None when the table is not an external table known to the catalog.
qv::Result<std::optional<ExtTableInfo>> GetExtTableInfo(QVDBConnection& c, const std::string& schema,
                                                        const std::string& table);
qv::Result<StorageType> GetTableStorage(QVDBConnection& c, const std::string& schema, const std::string& table);
// Single-column checks look at the first column of each constraint.
qv::Result<bool> CheckPrimaryKey(QVDBConnection& c, const std::string& schema, const std::string& table,
                                 const std::string& column);
qv::Result<bool> CheckUniqueKey(QVDBConnection& c, const std::string& schema, const std::string& table,
                                const std::string& column);
qv::Result<bool> CheckCombinePrimaryKeys(QVDBConnection& c, const std::string& schema, const std::string& table,
                                         const std::vector<std::string>& columns);
qv::Result<bool> CheckCombineUniqueKeys(QVDBConnection& c, const std::string& schema, const std::string& table,
                                        const std::vector<std::string>& columns);
qv::Result<std::string> CurrentTempSchema(QVDBConnection& c);
qv::Result<ExecResult> CreateTable(QVDBConnection& c, const std::string& table, const std::vector<ColumnDesc>& columns);
qv::Status RenameTable(QVDBConnection& c, const std::string& schema, const std::string& old_name,
                       const std::string& new_name);

}  // namespace qvss::db::catalog
