// External table definitions: the one table per job through which rows move
// between the database and the service.
//
// A description says what the table reads (columns, FORMAT, options, the
// qvfdist address or an S3 location); DecideDestSchemaAndTable chooses its
// schema and name; CreateExtTable makes sure it exists as described: without
// reuse it drops and creates it, with reuse it uses an existing table of the
// same name unchanged, unless its LOCATION names another session token (the
// job's session of an earlier server run): then it drops and creates it as
// well. The table's quoted name is its identity everywhere
// else: the load engine's unique id, the qvfdist session key's last part and
// the argument of the error-log functions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qv/result.h"
#include "qvss/common/jobconfig/shared/column.h"
#include "qvss/common/jobconfig/shared/types.h"
#include "qvss/job.h"
#include "qvss/utils/db/connection.h"
#include "qvss/utils/db/expression.h"

namespace qvss::exttable {

// "error limit is invalid, can not be value 1"
extern const qv::Status ErrInvalidErrorLimit;

// Where and how the table reads; copied by value into each description.
struct ExternalTableConfig {
  std::string QvfdistAddress;  // host:port as the segments reach the server
  bool QvfdistEncrypt = false;
  std::string Prefix;
  std::string JobKey;
  std::string ErrorLimit;
  std::string ServerID;
  std::string S3URL;
  // The job, asked for its name; not owned, may be null.
  const qvss::Job* JobInfo = nullptr;
  std::string Encoding;
  // The job's qvfdist session token, the user part of a qvfdist LOCATION
  // ("qvfdist://<token>@host:port/…"; S3URL carries the s3 parameter URL
  // made the same way); never hashed, so that a table reused across runs
  // keeps its name.
  std::string Token;

  // The LOCATION of the table whose quoted name is given.
  std::string GetLocation(const std::string& quoted_table_name) const;
};

// The path element form of a quoted table name: A-Z a-z 0-9 - _ . ~ stay,
// every other byte becomes %XX (upper-case hexadecimal).
std::string EscapePathElement(const std::string& s);

// One external table to be defined.
class QvfdistExtTableDesc {
 public:
  bool GetWritable() const { return writable_; }
  QvfdistExtTableDesc& SetWritable(bool v) { writable_ = v; return *this; }
  const std::string& GetSourceSchema() const { return SourceSchema; }
  QvfdistExtTableDesc& SetSourceSchema(std::string v) { SourceSchema = std::move(v); return *this; }
  const std::string& GetSourceTable() const { return SourceTable; }
  QvfdistExtTableDesc& SetSourceTable(std::string v) { SourceTable = std::move(v); return *this; }
  const std::string& GetDestSchema() const { return DestSchema; }
  QvfdistExtTableDesc& SetDestSchema(std::string v) { DestSchema = std::move(v); return *this; }
  const std::string& GetDestTable() const { return DestTable; }
  QvfdistExtTableDesc& SetDestTable(std::string v) { DestTable = std::move(v); return *this; }
  const std::vector<shared::Column>& GetColumns() const { return columns_; }
  QvfdistExtTableDesc& SetColumns(std::vector<shared::Column> v) { columns_ = std::move(v); return *this; }
  const std::string& GetFormat() const { return Format; }
  QvfdistExtTableDesc& SetFormat(std::string v) { Format = std::move(v); return *this; }
  const std::string& GetOption() const { return Option; }
  QvfdistExtTableDesc& SetOption(std::string v) { Option = std::move(v); return *this; }
  const ExternalTableConfig& GetConfig() const { return Config; }
  QvfdistExtTableDesc& SetConfig(ExternalTableConfig v) { Config = std::move(v); return *this; }

  // 32 lower-case hexadecimal digits identifying the definition.
  std::string CalculateTableNameHash() const;
  // Fills DestSchema and DestTable: the staging schema, else the schema
  // already set, else the source schema; the name Prefix + "ext_" + the job's
  // name when `random` and the job is known, else + the definition hash. A
  // name of 64 bytes or more is cut to end, at a character boundary, in 8
  // hexadecimal digits of the full name's MD5 (63 bytes at most), so that
  // jobs whose long names share a beginning keep tables of their own.
  qv::Status DecideDestSchemaAndTable(const std::string& staging_schema, bool random);

  std::string SourceSchema, SourceTable, DestSchema, DestTable, Format, Option;
  ExternalTableConfig Config;

 private:
  bool writable_ = false;
  std::vector<shared::Column> columns_;
};

// A table that exists in the database.
struct QvfdistExtTable {
  std::shared_ptr<const QvfdistExtTableDesc> Desc;
  std::string QuotedTableName;
  bool PersistentLog = false;
  // The table's expression (schema and name).
  db::TableExpression Table() const;
};

// The name a table gets when its description's name is cut (see
// DecideDestSchemaAndTable); `name` itself when shorter than 64 bytes.
std::string CutTableName(const std::string& name);

// Makes sure the described table exists (see the header comment). The
// context carries the job's logger.
qv::Result<QvfdistExtTable> CreateExtTable(const qv::Context& ctx, std::shared_ptr<const QvfdistExtTableDesc> desc,
                                           db::QVDBConnection& conn, bool reuse);

// One rejected row read from an error log.
struct ExtTableErrLog {
  std::string TimeStamp;  // cmdtime
  std::string RawData;    // rawdata
  std::string ErrMsg;     // errmsg
  qv::Status ScanRow(const db::RowView& r);
};

}  // namespace qvss::exttable
