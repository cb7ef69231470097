// Catalog inquiries over any connection. Names are bound as arguments and
// compared case-sensitively with the catalog.
#include <algorithm>
#include <cctype>
#include <limits>

#include "qv/sprintf.h"
#include "qvss/utils/db/catalog.h"
#include "qvss/utils/db/quote.h"

namespace qvss::db {

namespace {

// Shared failures for empty names, returned before a query is sent. Without them an empty name
// would be bound like another and the answer would be a plain "does not exist".
const qv::Status ErrSchemaNameRequired = qv::NewError("SchemaName is required");
const qv::Status ErrTableNameRequired = qv::NewError("TableName is required");
const qv::Status ErrFunctionNameRequired = qv::NewError("FunctionName is required");

// There is no relkind condition, so a view, an index or a sequence of that name counts as existing
// too. Callers that need a real table have to look at the kind themselves, as GetTableStorage
// does. The table is $1 and the schema $2, the reverse of the C++ parameter order.
constexpr const char* kCheckTableExistSQL =
    "SELECT EXISTS (\n\t\tSELECT c.oid\n\t\tFROM pg_catalog.pg_class c\n\t\tLEFT JOIN pg_catalog.pg_namespace n\n\t\tON "
    "n.oid = c.relnamespace\n\t\tWHERE c.relname = $1\n\t\tAND n.nspname = $2\n\t)\n\t";

// Gives one row for each overload of the name, with the argument list as text, such as "a integer,
// b text", or an empty text for a function without arguments.
constexpr const char* kCheckFunctionExistSQL =
    "SELECT pg_get_function_arguments(c.oid)\n\tFROM pg_catalog.pg_proc c\n\tLEFT JOIN pg_catalog.pg_namespace n "
    "\n\tON n.oid = c.pronamespace\n\tWHERE c.proname = $1\n\tAND n.nspname = $2\n\t";

// The aliases are the column names that ColumnAttribute::ScanRow asks for, so the two have to
// change together. The condition attnum > 0 leaves out the system columns, and attisdropped the
// dropped ones, which stay in pg_attribute. Here the schema is $1 and the table $2.
constexpr const char* kDescribeTableSQL =
    "\n\tSELECT a.attname as ColumnName,\n\t\t   a.attnotnull as NotNull,\n\t\t   a.atttypmod as TypeMod,\n\t\t   "
    "t.typname as Type,\n\t\t   t.oid as TypeOid\n\tFROM pg_namespace n \n\tLEFT JOIN pg_class c ON "
    "n.oid=c.relnamespace\n\tLEFT JOIN pg_attribute a ON c.oid = a.attrelid \n\tLEFT JOIN pg_type t ON "
    "t.oid=a.atttypid \n\tWHERE n.nspname=$1 \n\tAND c.relname=$2 \n\tAND a.attnum > 0\n\tAND a.attisdropped = "
    "'f'\n\tORDER BY a.attnum\n\t";

// format_type turns the type and its modifier into the text used in DDL, such as character
// varying(20), where kDescribeTableSQL gives the bare catalog name and the raw modifier.
constexpr const char* kColumnTypesSQL =
    "SELECT a.attname AS ColName, pg_catalog.format_type(a.atttypid, a.atttypmod) AS ColType\n"
    "FROM pg_catalog.pg_attribute a\n"
    "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE n.nspname = $1 AND c.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped\n"
    "ORDER BY a.attnum";

// The storage letters h, a, c and the empty one are let through, so a table with the letter x,
// which GetTableStorage reports as foreign, is not listed.
constexpr const char* kListTableBefore7SQL =
    "\n\t\tSELECT c.relname as Name,\n\t\tCASE c.relkind\n\t\t\tWHEN 'r' THEN 'table'\n\t\t\tWHEN 'v' THEN "
    "'view'\n\t\t\tWHEN 'i' THEN 'index'\n\t\t\tWHEN 'S' THEN 'sequence'\n\t\t\tWHEN 's' THEN 'special'\n\t\tEND as "
    "Type\n\t\tFROM pg_catalog.pg_class c\n\t\tLEFT JOIN pg_catalog.pg_namespace n ON n.oid = "
    "c.relnamespace\n\t\tWHERE c.relkind IN ('r','')\n\t\t\tAND c.relstorage IN ('h', 'a', 'c', '')\n\t\t\tAND "
    "n.nspname = $1;\n\t";

// Used from major version 7 on, where the storage is told by the access method in relam instead of
// the relstorage letter.
constexpr const char* kListTableSQL =
    "\n\t\tSELECT c.relname as Name,\n\t\tCASE c.relkind\n\t\t\tWHEN 'r' THEN 'table'\n\t\t\tWHEN 'v' THEN "
    "'view'\n\t\t\tWHEN 'i' THEN 'index'\n\t\t\tWHEN 'S' THEN 'sequence'\n\t\t\tWHEN 's' THEN 'special'\n\t\tEND as "
    "Type\n\t\tFROM pg_catalog.pg_class c\n\t\tLEFT JOIN pg_catalog.pg_namespace n ON n.oid = "
    "c.relnamespace\n\t\tWHERE c.relkind IN ('r','')\n\t\t\tAND c.relam IN (2, 3434, 3435, null)\n\t\t\tAND "
    "n.nspname = $1;\n\t";

// Leaves out system schemas by prefix: names starting with pg_ or qv_, and information_schema. A
// user's schema with such a prefix is left out as well. The two output columns are read by
// position in ListSchema, so their order matters.
constexpr const char* kListSchemaSQL =
    "\n\t\tSELECT n.nspname AS \"Name\",\n\t\tpg_catalog.pg_get_userbyid(n.nspowner) AS \"Owner\"\n\t\tFROM "
    "pg_catalog.pg_namespace n\n\t\tWHERE n.nspname !~ '^pg_' AND n.nspname !~ '^qv_' AND n.nspname != "
    "'information_schema'\n\t\tORDER BY 1;\n\t";

// The three variants return the same two columns in the same order, the error log mark and then
// the options text, so GetExtTableInfo can read them by position. In this one the options come
// from pg_foreign_table.
constexpr const char* kExtTableInfo7SQL =
    "\nSELECT logerrors, ftoptions\nFROM\npg_catalog.pg_exttable t,\npg_catalog.pg_class c,\npg_catalog.pg_namespace "
    "n,\npg_catalog.pg_foreign_table f\nWHERE c.relname = $1\nAND n.oid = c.relnamespace\nAND n.nspname = $2\nAND "
    "t.reloid = c.oid\nAND f.ftrelid = t.reloid";

constexpr const char* kExtTableInfo6SQL =
    "\nSELECT logerrors, options\nFROM\npg_catalog.pg_exttable t,\npg_catalog.pg_class c,\npg_catalog.pg_namespace "
    "n\nWHERE c.relname = $1\nAND n.oid = c.relnamespace\nAND n.nspname = $2\nAND t.reloid=c.oid";

// The first column is fmterrtbl here and not a boolean, so GetExtTableInfo tests whether it is
// null instead of scanning its value.
constexpr const char* kExtTableInfo5SQL =
    "\nSELECT fmterrtbl, options\nFROM\npg_catalog.pg_exttable t,\npg_catalog.pg_class c,\npg_catalog.pg_namespace "
    "n\nWHERE c.relname = $1\nAND n.oid = c.relnamespace\nAND n.nspname = $2\nAND t.reloid=c.oid";

// The words of the CASE are compared literally in GetTableStorage. Index kinds are not in the
// WHERE list, so the name of an index gives no row. The join to pg_am is a LEFT JOIN because a
// relation without an access method, such as a view, still has to give its row, with a null
// amname.
constexpr const char* kTableStorage7SQL =
    "\nSELECT \nCASE c.relkind \nWHEN 'r' THEN 'table'\nWHEN 'v' THEN 'view' \nWHEN 'm' THEN 'materialized view' "
    "\nWHEN 'i' THEN 'index'\nWHEN 'S' THEN 'sequence' \nWHEN 's' THEN 'special' \nWHEN 'f' THEN 'foreign "
    "table'\nWHEN 'p' THEN 'partitioned table' \nWHEN 'I' THEN 'partitioned index' END,\na.amname \nFROM "
    "pg_catalog.pg_class c\nLEFT JOIN pg_catalog.pg_namespace n \nON n.oid = c.relnamespace\nLEFT JOIN "
    "pg_catalog.pg_am a \nON a.oid = c.relam\nWHERE c.relkind IN ('r','p','v','m','S','f','') \nAND c.relname = $1 "
    "\nAND n.nspname = $2;\n";

// $1 is the quoted, schema-qualified name, cast to regclass. The cast raises a server error for an
// unknown table, so existence has to be checked first.
constexpr const char* kPartitioned6SQL =
    "\nSELECT EXISTS \n(SELECT \nFROM pg_partition,\npg_catalog.pg_namespace n\nWHERE parrelid = $1::regclass\nAND "
    "n.nspname = $2)";

constexpr const char* kRelstorage6SQL =
    "\nSELECT relstorage\nFROM\npg_catalog.pg_class c,\npg_catalog.pg_namespace n\nWHERE c.relname = $1\nAND n.oid = "
    "c.relnamespace\nAND n.nspname = $2";

// The key checks join the schema to the table ("pg_class.relnamespace =
// n.oid"), so that a table of the same name in another schema is not looked at.
// A one-column check takes only keys of exactly that one column: the first
// column of a wider key (PRIMARY KEY (k, j)) cannot serve ON CONFLICT (k).
constexpr const char* kPrimaryOrUniqueKeySQL =
    "\nSELECT EXISTS (\nSELECT\n    pg_constraint.conname AS k_name,\n    pg_attribute.attname AS "
    "colname\nFROM\npg_catalog.pg_namespace n,\n    pg_constraint\nINNER JOIN pg_class ON pg_constraint.conrelid = "
    "pg_class.oid\nINNER JOIN pg_attribute ON pg_attribute.attrelid = pg_class.oid\nAND pg_attribute.attnum = "
    "pg_constraint.conkey [ 1 ]\nINNER JOIN pg_type ON pg_type.oid = pg_attribute.atttypid\nWHERE\n    "
    "pg_class.relname = $1\nAND pg_attribute.attname = $2\nAND n.nspname = $3\nAND pg_class.relnamespace = n.oid\nAND "
    "pg_constraint.contype = $4\nAND array_length(pg_constraint.conkey, 1) = 1);\n\t";

// The table reference of the column-number lookup is $5, the quoted
// schema-qualified name, so that it cannot resolve to a table of the same
// name elsewhere on the search path.
constexpr const char* kCombinePrimaryOrUniqueKeysSQL =
    "\nSELECT EXISTS (\nSELECT\n\tpg_constraint.conname AS k_name,\n\tpg_attribute.attname AS "
    "colname\nFROM\npg_catalog.pg_namespace n,\n\tpg_constraint\nINNER JOIN pg_class ON pg_constraint.conrelid = "
    "pg_class.oid\nINNER JOIN pg_attribute ON pg_attribute.attrelid = pg_class.oid\nINNER JOIN pg_type ON "
    "pg_type.oid = pg_attribute.atttypid\nWHERE\n\tpg_class.relname = $1\nAND n.nspname = $3\nAND "
    "pg_class.relnamespace = n.oid\nAND pg_constraint.contype = $4\nAND pg_constraint.conkey = (select array_agg(attnum) from\n(with colinfo as (select "
    "unnest($2::text[]) as attname)\nselect attnum\nfrom\npg_catalog.pg_namespace n,\npg_attribute att, "
    "colinfo\nwhere\nn.nspname = $3 AND\nattrelid= $5::regclass AND\natt.attname = colinfo.attname) as "
    "res)\n);\n\t";

// pg_my_temp_schema() gives 0 while the session has no temporary schema. No schema has that oid,
// so the result is then empty.
constexpr const char* kCurrentTempSchemaSQL =
    "select nspname as schema from pg_namespace where oid  =  pg_my_temp_schema()";

// The parameter is unsigned char because toupper is undefined for negative values, which a plain
// char above 127 can have. Lower does the same.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
// Strips spaces only, not tabs or line ends. A text of nothing but spaces becomes empty.
std::string TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return std::string();
  size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}
// Keeps empty pieces and returns at least one: "a,,b" gives three pieces, "a," gives "a" and "",
// and an empty text gives one empty piece. CompareFunctionArgTypes relies on this when it reads
// words[0] without a size check.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    out.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

struct StorageRow {
  std::optional<std::string> kind, amname;
};

}  // namespace

// Columns are found by name, not by position. The first one that fails ends the scan, and the
// fields before it have been filled by then, so the object should not be used after an error.
qv::Status ColumnAttribute::ScanRow(const RowView& r) {
  QV_RETURN_IF_ERROR(ScanColumn(r, "ColumnName", &ColumnName));
  QV_RETURN_IF_ERROR(ScanColumn(r, "NotNull", &NotNull));
  QV_RETURN_IF_ERROR(ScanColumn(r, "TypeMod", &TypeMod));
  QV_RETURN_IF_ERROR(ScanColumn(r, "Type", &Type));
  return ScanColumn(r, "TypeOid", &TypeOid);
}

std::string ColumnAttribute::DatabaseTypeName() const { return Upper(Type); }

// The second value tells whether the type has a length at all. A type that has one but no declared
// limit gives the largest int64_t with true, while int4, for example, gives 0 with false.
std::pair<int64_t, bool> ColumnAttribute::Length() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  switch (TypeOid) {
    case kBpcharOid:
    case kVarcharOid:
      // The modifier of these types is the declared length plus the header size, so the header is
      // taken off; -1 means no declared length. Both branches have to give the same pair type,
      // hence int64_t{TypeMod}.
      return TypeMod != -1 ? std::make_pair(int64_t{TypeMod} - kTypeModHeaderSize, true) : std::make_pair(kMax, true);
    case kByteaOid:
    case kTextOid:
      return {kMax, true};
    case kBitOid:
    case kVarbitOid:
      // Bit types keep the declared length in the modifier without a header, so bit(8) has the
      // modifier 8 and gives 8.
      return TypeMod == -1 ? std::make_pair(kMax, true) : std::make_pair(int64_t{TypeMod}, true);
    default:
      return {0, false};
  }
}

// Gives precision, scale and whether the type is numeric; arrays of numeric count too.
std::tuple<int64_t, int64_t, bool> ColumnAttribute::DecimalSize() const {
  if (TypeOid != kNumericOid && TypeOid != kNumericArrayOid) return {0, 0, false};
  // Without the header, the modifier holds the precision in its upper 16 bits and the scale in the
  // lower 16. For numeric(10,2) m is 10 * 65536 + 2 = 655362, so the shift gives 10 and the mask
  // 2.
  uint32_t m = static_cast<uint32_t>(TypeMod - kTypeModHeaderSize);
  return {static_cast<int64_t>(m >> 16), static_cast<int64_t>(m & 0xFFFF), true};
}

// Compares the argument list of one overload with the expected types, in order and
// case-sensitively. "a integer, b text" matches {"integer", "text"}: the pieces are cut at the
// commas, trimmed, and the second word of each is taken as the type.
bool CompareFunctionArgTypes(const std::string& arg_text, const std::vector<std::string>& expected) {
  // A function without arguments needs its own test, since Split would make one empty piece of the
  // empty text and the count would not agree with an empty list.
  if (TrimBlanks(arg_text).empty()) return expected.empty();
  std::vector<std::string> pieces = Split(arg_text, ',');
  if (pieces.size() != expected.size()) return false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::vector<std::string> words = Split(TrimBlanks(pieces[i]), ' ');
    // An argument without a name is one word: its type.
    const std::string& type = words.size() >= 2 ? words[1] : words[0];
    if (type != expected[i]) return false;
  }
  return true;
}

// Joins names and types as they come, without quoting, so the caller has to pass them ready for
// SQL. For table t with id int, marked as distributed, and v text, the result is "CREATE TABLE t
// (id int, v text) distributed by(id)". Without a marked column the last clause is left out. An
// empty column list gives an empty text, which CreateTable turns into an error.
std::string GenerateCreateTableSQL(const std::string& table, const std::vector<ColumnDesc>& columns) {
  if (columns.empty()) return std::string();
  std::string cols, dist;
  for (const auto& c : columns) {
    if (!cols.empty()) cols += ", ";
    cols += c.ColName + " " + c.ColType;
    if (c.Distributed) {
      if (!dist.empty()) dist += ", ";
      dist += c.ColName;
    }
  }
  std::string out = qv::Sprintf("CREATE TABLE %s (%s)", table, cols);
  if (!dist.empty()) out += qv::Sprintf(" distributed by(%s)", dist);
  return out;
}

// Gives a comma-separated list in lower case, without blanks after the commas: "id,v", or "id
// int4,v text" with types. Since names are lowered and not quoted, the text does not keep the case
// of a mixed-case column.
std::string FormatColumnsToString(const std::vector<ColumnAttribute>& columns, bool with_types) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ",";
    out += Lower(columns[i].Name());
    if (with_types) out += " " + Lower(columns[i].DatabaseTypeName());
  }
  return out;
}

namespace catalog {

qv::Result<bool> CheckTableExist(QVDBConnection& c, const std::string& schema, const std::string& table) {
  if (schema.empty()) return ErrSchemaNameRequired;
  if (table.empty()) return ErrTableNameRequired;
  std::vector<bool> v;
  QV_RETURN_IF_ERROR(SelectInto(c, &v, kCheckTableExistSQL, {table, schema}));
  // SELECT EXISTS gives exactly one row, so another count means that the answer cannot be trusted
  // as a yes or no.
  if (v.size() != 1) return qv::Errorf("unexpected results of table check: %d rows", v.size());
  // An element of vector<bool> is a proxy object, so it is cast to a real bool before it goes into
  // the result.
  return static_cast<bool>(v[0]);
}

qv::Result<bool> CheckFunctionExist(QVDBConnection& c, const std::string& schema, const std::string& function,
                                                        const std::vector<std::string>& arg_types) {
  if (schema.empty()) return ErrSchemaNameRequired;
  if (function.empty()) return ErrFunctionNameRequired;
  std::vector<std::string> args;
  QV_RETURN_IF_ERROR(SelectInto(c, &args, kCheckFunctionExistSQL, {function, schema}));
  // One matching overload is enough. A name that does not exist gives no rows and so false, not an
  // error.
  for (const auto& a : args) {
    if (CompareFunctionArgTypes(a, arg_types)) return true;
  }
  return false;
}

// The name goes into the SQL text, since a table reference cannot be a bound argument. The caller
// therefore has to pass it already quoted, with its schema if the search path must not decide.
qv::Result<bool> IsEmptyTable(QVDBConnection& c, const std::string& quoted_table) {
  if (quoted_table.empty()) return ErrTableNameRequired;
  std::vector<bool> v;
  QV_RETURN_IF_ERROR(SelectInto(c, &v, qv::Sprintf("SELECT EXISTS (SELECT * FROM %s LIMIT 1)", quoted_table)));
  if (v.size() != 1) return qv::Errorf("unexpected results of empty table check: %d rows", v.size());
  // The query asks whether there is a row, so the answer is turned round.
  return !v[0];
}

// An unknown table is not an error here: no catalog row matches and the list comes back empty.
// Callers that have to tell it from a table without columns need CheckTableExist.
qv::Result<std::vector<ColumnAttribute>> DescribeTable(QVDBConnection& c, const std::string& schema,
                                                                           const std::string& table) {
  std::vector<ColumnAttribute> cols;
  QV_RETURN_IF_ERROR(SelectInto(c, &cols, kDescribeTableSQL, {schema, table}));
  return cols;
}

qv::Result<std::vector<ColumnDesc>> ColumnTypes(QVDBConnection& c, const std::string& schema,
                                                const std::string& table) {
  std::vector<ColumnDesc> cols;
  QV_RETURN_IF_ERROR(SelectInto(c, &cols, kColumnTypesSQL, {schema, table}));
  return cols;
}

// An empty schema means "public" here, unlike in CheckTableExist, which refuses it. The version is
// asked first because it decides which catalog column the query may name.
qv::Result<std::vector<TableInfo>> ListTable(QVDBConnection& c, const std::string& schema) {
  QV_ASSIGN_OR_RETURN(SemVersion v, c.GetQVDBVersion());
  std::string s = schema.empty() ? "public" : schema;
  std::vector<TableInfo> tables;
  QV_RETURN_IF_ERROR(SelectInto(c, &tables, v.major < 7 ? kListTableBefore7SQL : kListTableSQL, {s}));
  return tables;
}

// Reads the rows by hand, by position. Every way out after the query closes the rows.
qv::Result<std::vector<SchemaInfo>> ListSchema(QVDBConnection& c) {
  QV_ASSIGN_OR_RETURN(auto rows, c.Query(kListSchemaSQL));
  std::vector<SchemaInfo> out;
  while (rows->Next()) {
    const auto& vals = rows->Values();
    if (vals.size() != 2) {
      rows->Close();
      return qv::Errorf("sql: expected %d destination arguments in Scan, not 2", vals.size());
    }
    SchemaInfo info;
    qv::Status s = ScanValue(vals[0], &info.Name);
    if (s.ok()) s = ScanValue(vals[1], &info.Owner);
    if (!s.ok()) {
      rows->Close();
      return s;
    }
    out.push_back(std::move(info));
  }
  // Next() also returns false when reading breaks off, so Err() is looked at after the loop;
  // without it a partial list would pass for the whole one.
  qv::Status err = rows->Err();
  rows->Close();
  QV_RETURN_IF_ERROR(err);
  return out;
}

// No row means that the table is not an external one or does not exist, and gives an empty
// optional instead of an error. Otherwise the error log mode follows from two things: whether
// logging is on, and whether the options text marks the log as persistent.
qv::Result<std::optional<ExtTableInfo>> GetExtTableInfo(QVDBConnection& c, const std::string& schema,
                                                                            const std::string& table) {
  QV_ASSIGN_OR_RETURN(SemVersion v, c.GetQVDBVersion());
  // The catalog columns differ by major version: above 6 the options are in pg_foreign_table, at 6
  // in pg_exttable, and below 6 logerrors is replaced by fmterrtbl.
  const char* sql = v.major > 6 ? kExtTableInfo7SQL : v.major == 6 ? kExtTableInfo6SQL : kExtTableInfo5SQL;
  ResultSet rs;
  QV_RETURN_IF_ERROR(c.Select(&rs, sql, {table, schema}));
  if (rs.rows.empty()) return std::optional<ExtTableInfo>();
  const auto& row = rs.rows[0];
  if (row.size() != 2) return qv::Errorf("unexpected columns of external table inquiry: %d", row.size());
  bool log_on = false;
  if (v.major >= 6) {
    QV_RETURN_IF_ERROR(ScanValue(row[0], &log_on));
  } else {
    log_on = row[0].has_value();
  }
  std::string options = row[1].value_or("");
  // The persistent mark is searched as plain text in the options, and its spelling depends on the
  // version. It counts only while logging is on: with log_on false the result is kErrorLogNone
  // whatever the options say.
  bool persistent = options.find(v.major > 6 ? "log_errors=p" : "error_log_persistent=true") != std::string::npos;
  return std::optional<ExtTableInfo>(
      ExtTableInfo{!log_on ? kErrorLogNone : persistent ? kErrorLogPersistent : kErrorLogOn, options});
}

// Below major version 6 the call is refused before the table is looked up. Above 6 one query gives
// the relation kind and the access method; at 6 it takes two, first for partitioning and then for
// the storage letter. Existence is checked before both paths, so that a missing table gets its own
// message.
qv::Result<StorageType> GetTableStorage(QVDBConnection& c, const std::string& schema, const std::string& table) {
  QV_ASSIGN_OR_RETURN(SemVersion v, c.GetQVDBVersion());
  if (v.major < 6) return qv::NewError("QVDB 5X doesn't support GetTableStorage() in qvss");
  QV_ASSIGN_OR_RETURN(bool exists, c.CheckTableExist(schema, table));
  if (!exists) return qv::Errorf("GetTableStorage: There is no the table %s in qvdb", table);

  if (v.major > 6) {
    ResultSet rs;
    QV_RETURN_IF_ERROR(c.Select(&rs, kTableStorage7SQL, {table, schema}));
    if (rs.rows.size() != 1 || rs.rows[0].size() != 2) {
      return qv::NewError("checking table type error, the length of return value is zero or more than one");
    }
    std::string kind = rs.rows[0][0].value_or("");
    std::string am = rs.rows[0][1].value_or("");
    // The kind decides before the access method does: foreign and partitioned tables are reported
    // as such whatever amname holds. A view or a sequence passes the query but ends in the error
    // below.
    if (kind == "foreign table") return kStorageForeign;
    if (kind == "partitioned table") return kStoragePartitioned;
    if (kind == "table") {
      if (am == "heap") return kStorageHeap;
      if (am == "ao_row") return kStorageAO;
      if (am == "ao_column") return kStorageAOCO;
      return qv::NewError("checking heap table storage error, we can not recognize the storage type of the table");
    }
    return qv::NewError("can not recognize the storage type of the table");
  }

  std::vector<bool> partitioned;
  QV_RETURN_IF_ERROR(SelectInto(c, &partitioned, kPartitioned6SQL, {GetQuotedSchemaTable(schema, table), schema}));
  if (partitioned.size() != 1) {
    return qv::NewError("checking patitioned table type error, the length of return value is zero or more than one");
  }
  // Partitioning has to be tested before relstorage, whose letters h, a, c and x have no value for
  // it; the other way round a partitioned table would be reported by its letter.
  if (partitioned[0]) return kStoragePartitioned;
  std::vector<std::string> storage;
  QV_RETURN_IF_ERROR(SelectInto(c, &storage, kRelstorage6SQL, {table, schema}));
  if (storage.size() != 1) {
    return qv::NewError("checking table type error, the length of return value is zero or more than one");
  }
  if (storage[0] == "h") return kStorageHeap;
  if (storage[0] == "a") return kStorageAO;
  if (storage[0] == "c") return kStorageAOCO;
  if (storage[0] == "x") return kStorageForeign;
  return qv::NewError("the storage type of the table is not heap, ao, aoco or foreign");
}

// The key type is the contype code of pg_constraint, "p" for a primary key and "u" for a unique
// one. A unique check therefore does not find a primary key on the same column; a caller that
// accepts either has to ask twice.
qv::Result<bool> CheckPrimaryOrUniqueKey(QVDBConnection& c, const std::string& schema, const std::string& table,
                                                             const std::string& column, const std::string& key_type) {
  QV_ASSIGN_OR_RETURN(bool exists, c.CheckTableExist(schema, table));
  if (!exists) return qv::Errorf("CheckPrimaryOrUniqueKey: There is no the table %s in qvdb", table);
  std::vector<bool> v;
  QV_RETURN_IF_ERROR(SelectInto(c, &v, kPrimaryOrUniqueKeySQL, {table, column, schema, key_type}));
  if (v.size() != 1) {
    return qv::Errorf("Error happen when checking whether there is primary or unique key of %s 's %s", table, column);
  }
  return static_cast<bool>(v[0]);
}

qv::Result<bool> CheckPrimaryKey(QVDBConnection& c, const std::string& schema, const std::string& table,
                                                     const std::string& column) {
  return CheckPrimaryOrUniqueKey(c, schema, table, column, "p");
}

qv::Result<bool> CheckUniqueKey(QVDBConnection& c, const std::string& schema, const std::string& table,
                                                    const std::string& column) {
  return CheckPrimaryOrUniqueKey(c, schema, table, column, "u");
}

// Looks for one constraint whose column numbers equal those looked up for the given names, so a
// key on (a, b, c) does not answer for {a, b}. The table has to exist before the query runs,
// because casting the quoted name to regclass raises a server error for an unknown one.
qv::Result<bool> CheckCombinePrimaryOrUniqueKeys(QVDBConnection& c, const std::string& schema,
                                                                     const std::string& table,
                                                                     const std::vector<std::string>& columns,
                                                                     const std::string& key_type) {
  QV_ASSIGN_OR_RETURN(SemVersion v, c.GetQVDBVersion());
  if (v.major < 6) return qv::NewError("QVDB 5X doesn't support checkCombinePrimaryOrUniqueKeys() in qvss");
  QV_ASSIGN_OR_RETURN(bool exists, c.CheckTableExist(schema, table));
  if (!exists) return qv::Errorf("CheckCombinePrimaryOrUniqueKeys: There is no the table %s in qvdb", table);
  // Builds the text of a PostgreSQL array, which the query casts to text[]: columns a and b give
  // "{a, b}", and the blank after the comma is ignored by the server. No columns give "{}", for
  // which the lookup yields null and the answer is false.
  std::string array = "{";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) array += ", ";
    array += columns[i];
  }
  array += "}";
  std::vector<bool> res;
  QV_RETURN_IF_ERROR(SelectInto(c, &res, kCombinePrimaryOrUniqueKeysSQL,
                                {table, array, schema, key_type, GetQuotedSchemaTable(schema, table)}));
  if (res.size() != 1) {
    return qv::Errorf("Error happen when checking whether there is combined primary or unique key of %s 's %s", table,
                      columns);
  }
  return static_cast<bool>(res[0]);
}

qv::Result<bool> CheckCombinePrimaryKeys(QVDBConnection& c, const std::string& schema, const std::string& table,
                                                             const std::vector<std::string>& columns) {
  return CheckCombinePrimaryOrUniqueKeys(c, schema, table, columns, "p");
}

qv::Result<bool> CheckCombineUniqueKeys(QVDBConnection& c, const std::string& schema, const std::string& table,
                                                            const std::vector<std::string>& columns) {
  return CheckCombinePrimaryOrUniqueKeys(c, schema, table, columns, "u");
}

// A session gets its temporary schema with its first temporary object, so the error is the normal
// result before that. The answer belongs to the session behind c and does not hold for another
// connection.
qv::Result<std::string> CurrentTempSchema(QVDBConnection& c) {
  std::vector<std::string> schemas;
  QV_RETURN_IF_ERROR(SelectInto(c, &schemas, kCurrentTempSchemaSQL));
  if (schemas.empty()) return qv::NewError("no temp schema found for current session");
  return schemas[0];
}

// The table name is put into the statement as given, so the caller quotes and qualifies it, unlike
// in RenameTable. An empty column list is refused before anything is sent.
qv::Result<ExecResult> CreateTable(QVDBConnection& c, const std::string& table, const std::vector<ColumnDesc>& columns) {
  std::string sql = GenerateCreateTableSQL(table, columns);
  if (sql.empty()) return qv::NewError("Invalid column description");
  return c.Exec(sql);
}

// Takes plain names and quotes them itself, so names that are already quoted must not be passed.
// The new name goes without a schema because RENAME TO accepts a bare name and leaves the table in
// its schema.
qv::Status RenameTable(QVDBConnection& c, const std::string& schema, const std::string& old_name,
                                           const std::string& new_name) {
  return c.Exec(qv::Sprintf("ALTER TABLE %s RENAME TO %s", GetQuotedSchemaTable(schema, old_name),
                          QuoteIdentifier(new_name)))
      .status();
}

}  // namespace catalog

}  // namespace qvss::db
