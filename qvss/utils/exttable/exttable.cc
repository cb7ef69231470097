/*
 * Names, locates and creates the external tables through which data is read or written by way of
 * qvfdist or an S3 URL. DecideDestSchemaAndTable has to run before CreateExtTable, which takes the
 * table's schema and name from the descriptor. The name is either built from the job name or
 * derived from a hash of the settings, so that equal settings lead to the same table and it can be
 * reused. CreateExtTable then keeps a matching table or builds a new one. ExtTableErrLog reads
 * rows of the error log.
 */
#include "qvss/utils/exttable/exttable.h"

#include <openssl/evp.h>

#include "qv/sprintf.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/db/quote.h"

namespace qvss::exttable {

const qv::Status ErrInvalidErrorLimit = qv::NewError("error limit is invalid, can not be value 1");

namespace {

constexpr size_t kMaxNameBytes = 63;
constexpr size_t kCutHashDigits = 8;

std::string Hex(const unsigned char* p, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xF]);
  }
  return out;
}

// An MD5 digest has 16 bytes, so the result has 32 hexadecimal digits.
std::string MD5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return Hex(md, len);
}

}  // namespace

// Works byte by byte on everything outside letters, digits and "-_.~": "a b" becomes "a%20b", and
// a two-byte UTF-8 character becomes two escapes.
std::string EscapePathElement(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// A non-empty S3URL takes precedence over qvfdist. The table name is appended to it only when it
// contains "config_server="; otherwise the URL is used as it is. For qvfdist the escaped name is
// the last path element, so "s"."t" with its quotes ends the location as %22s%22.%22t%22.
std::string ExternalTableConfig::GetLocation(const std::string& quoted_table_name) const {
  const std::string escaped = EscapePathElement(quoted_table_name);
  if (!S3URL.empty()) {
    if (S3URL.find("config_server=") == std::string::npos) return S3URL;
    return S3URL + escaped;
  }
  const std::string scheme = QvfdistEncrypt ? "qvfdists" : "qvfdist";
  if (Token.empty()) return qv::Sprintf("%s://%s/%s/%s", scheme, QvfdistAddress, Prefix, escaped);
  return qv::Sprintf("%s://%s@%s/%s/%s", scheme, Token, QvfdistAddress, Prefix, escaped);
}

// The order of the parts is fixed: changing it, or adding a part, changes the names, and tables
// made earlier would no longer be found for reuse. The token is left out, so another session
// arrives at the same name; CreateExtTable tells the two apart by the location.
std::string QvfdistExtTableDesc::CalculateTableNameHash() const {
  std::string in;
  if (writable_) in += "writable";
  in += Config.QvfdistAddress;
  in += SourceSchema + SourceTable + DestSchema;
  if (Config.QvfdistEncrypt) in += "encrypted";
  in += shared::FormatColumnsToString(columns_);
  in += Format;
  in += Option;
  in += Config.JobKey + Config.Encoding + Config.ErrorLimit + Config.ServerID;
  return MD5Hex(in);
}

std::string CutTableName(const std::string& name) {
  if (name.size() <= kMaxNameBytes) return name;
  // Leaves 63 - 8 = 55 bytes of the name, so a 70-byte ASCII name becomes 55 bytes plus 8 hash
  // digits. The digits come from the whole name, which keeps long names with the same beginning
  // apart.
  size_t keep = kMaxNameBytes - kCutHashDigits;
  // Never split a multi-byte character: back up over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + MD5Hex(name).substr(0, kCutHashDigits);
}

// The staging schema wins, then a DestSchema already set, then the source schema. This has to be
// settled first because the hash below includes DestSchema. A random name needs JobInfo; without
// it the hashed name is used even when random is true.
qv::Status QvfdistExtTableDesc::DecideDestSchemaAndTable(const std::string& staging_schema, bool random) {
  if (!staging_schema.empty()) {
    DestSchema = staging_schema;
  } else if (DestSchema.empty()) {
    DestSchema = SourceSchema;
  }
  if (random && Config.JobInfo != nullptr) {
    DestTable = CutTableName(Config.Prefix + "ext_" + Config.JobInfo->GetInfo().Name);
  } else {
    DestTable = Config.Prefix + "ext_" + CalculateTableNameHash();
  }
  return qv::Status();
}

db::TableExpression QvfdistExtTable::Table() const {
  return *db::NewTableExpression(Desc->DestSchema, Desc->DestTable);
}

qv::Result<QvfdistExtTable> CreateExtTable(const qv::Context& ctx, std::shared_ptr<const QvfdistExtTableDesc> desc,
                                           db::QVDBConnection& conn, bool reuse) {
  qvss::Logger& log = services::ContextEffectiveLogger(ctx);
  QvfdistExtTable t;
  // Must be set before Table() is called, since that reads the schema and name through Desc.
  t.Desc = desc;
  t.QuotedTableName = db::GetQuotedSchemaTable(desc->DestSchema, desc->DestTable);
  const db::TableExpression table = t.Table();

  const std::string location = desc->Config.GetLocation(t.QuotedTableName);
  // With reuse, a drop is needed only if a table exists with another location; if none exists,
  // control goes straight to the creation.
  bool drop = !reuse;
  if (!reuse) {
    QV_ASSIGN_OR_RETURN(t.PersistentLog, conn.HasPersistentErrorLogSupport());
  } else {
    auto info = conn.GetExtTableInfo(desc->DestSchema, desc->DestTable);
    if (!info.ok()) {
      return qv::ErrWrap(info.status(), "failed to check existence of table: " + t.QuotedTableName);
    }
    if (info->has_value()) {
      // A table whose LOCATION carries another session token would only be
      // refused by qvfdist.
      if ((*info)->Options.find(location) == std::string::npos) {
        log.Infof("External table %s reads from another qvfdist session, re-create it.", t.QuotedTableName);
        drop = true;
      } else {
        const db::ErrorLogType& kind = (*info)->LogErrors;
        t.PersistentLog = kind == db::kErrorLogPersistent;
        if (kind == db::kErrorLogNone) log.Infof("Error log was not enabled for external table %s", t.QuotedTableName);
        log.Infof("External table %s already exist, reuse.", t.QuotedTableName);
        // The reuse path ends here, with no DDL sent to the database.
        return t;
      }
    }
  }
  if (drop) {
    auto dropped = conn.ExecSQLQuery(*db::NewDropTableQuery(table, true));
    if (!dropped.ok()) return qv::ErrWrap(dropped.status(), "failed to drop external table: " + t.QuotedTableName);
  }

  auto q = db::NewCreateExternalTableQuery();
  q->SetWritable(desc->GetWritable());
  q->SetTable(table);
  // One column with a type other than "__IGNORED__" is enough to use the column list. If there is
  // none, or the list is empty, the table copies the layout of the source table.
  bool typed = false;
  for (const auto& c : desc->GetColumns()) typed = typed || c.Type != "__IGNORED__";
  if (typed) {
    q->SetColumns(desc->GetColumns());
  } else {
    q->SetLike(*db::NewTableExpression(desc->SourceSchema, desc->SourceTable));
  }
  q->SetLocation(location);
  q->SetFormat(desc->Format);
  q->SetOption(desc->Option);
  q->SetEncoding(desc->Config.Encoding);
  q->SetPersistentLog(t.PersistentLog);

  const std::string& limit = desc->Config.ErrorLimit;
  // The value 1 is refused before parsing, while an empty limit is parsed as "0". The parsed pair
  // holds the row count first and the percentage second.
  if (limit == "1") return ErrInvalidErrorLimit;
  auto parsed = shared::ErrorLimit(limit.empty() ? "0" : limit).Get();
  if (!parsed.ok()) return ErrInvalidErrorLimit;
  q->SetErrCount(parsed->first);
  q->SetErrPercent(parsed->second);

  auto created = conn.ExecSQLQuery(*q);
  if (!created.ok()) {
    // The statement text goes into the error, so a failed creation can be traced to the exact SQL.
    return qv::ErrWrap(created.status(),
                       qv::Sprintf("failed to create external table: %s, sql: %s", t.QuotedTableName, q->Construct()));
  }
  return t;
}

qv::Status ExtTableErrLog::ScanRow(const db::RowView& r) {
  // Optionals take in SQL NULL, which ends up as an empty string. The members are assigned only
  // after all three scans succeed, so a failed scan leaves the earlier contents in place.
  std::optional<std::string> ts, raw, msg;
  QV_RETURN_IF_ERROR(db::ScanColumn(r, "cmdtime", &ts));
  QV_RETURN_IF_ERROR(db::ScanColumn(r, "rawdata", &raw));
  QV_RETURN_IF_ERROR(db::ScanColumn(r, "errmsg", &msg));
  TimeStamp = ts.value_or("");
  RawData = raw.value_or("");
  ErrMsg = msg.value_or("");
  return qv::Status();
}

}  // namespace qvss::exttable
