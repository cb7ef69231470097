/*
 * Takes the place of a database connection during a dry run: statements that would change
 * something are written to a list, while data reads go to a real connection if one was set.
 * Dropped, created, renamed and extended tables are also noted in root_, a tree of schemas, tables
 * and columns. Table and column lookups lay that tree over the real catalog, so later steps see
 * the effects of statements that were never run. SetConnection must succeed before data reads can
 * work, and it also supplies the schema for unqualified names. ToString sorts the list into a
 * report by the wording of its records.
 */
#include "qvss/utils/db/pseudo_connection.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "qv/sprintf.h"
#include "qvss/utils/db/catalog.h"
#include "qvss/utils/db/quote.h"
#include "qvss/version/version.h"

namespace qvss::db {

namespace {

const qv::Status ErrNoRealConnection = qv::NewError("dry run has no database connection");

// Takes each character as unsigned char because std::tolower is undefined for negative values,
// which bytes above 127 have where char is signed.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// No server counts rows in a dry run, so callers get this fixed, successful-looking result
// whatever the statement was.
ExecResult PseudoResult() { return ExecResult{1, 1}; }

}  // namespace

std::shared_ptr<PseudoConnection> NewPseudoConnection() {
  return std::make_shared<PseudoConnection>(version::GetBuildTag());
}

qv::Status PseudoConnection::SetConnection(std::shared_ptr<QVDBConnection> conn) {
  // Both members are set only after the schema query gave exactly one row, so a failed call leaves
  // the earlier connection and schema in place.
  std::vector<std::string> schemas;
  QV_RETURN_IF_ERROR(SelectInto(*conn, &schemas, "SELECT CURRENT_SCHEMA;"));
  if (schemas.size() != 1) return qv::Errorf("'SELECT CURRENT_SCHEMA;' returns unexpected results: %v", schemas);
  current_schema_ = schemas[0];
  connection_ = std::move(conn);
  return qv::Status();
}

void PseudoConnection::Append(const std::string& text, const std::vector<std::string>& args) {
  // Without arguments the text is stored untouched, so a '%' in it survives. With arguments it is
  // a format: "drop %s" with {"t1"} is recorded as "drop t1".
  if (args.empty()) {
    record_.push_back(text);
    return;
  }
  qv::FmtList list;
  for (const auto& a : args) list.push_back(qv::MakeFmtArg(a));
  record_.push_back(qv::SprintfList(text, list));
}

std::vector<std::string> PseudoConnection::GetAllRecords() const {
  std::vector<std::string> out;
  for (const auto& r : record_) {
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. It is case-sensitive: "EXPLAIN SELECT 1" is left out, "explain select 1" is
    // kept.
    if (r.rfind("EXPLAIN", 0) != 0) out.push_back(r);
  }
  return out;
}

std::string PseudoConnection::ToString() const {
  std::vector<std::string> header, extension, format_error, failed_batch, prepare, job, teardown;
  for (const auto& r : GetAllRecords()) {
    // Matching uses the lower-cased copy, while the record is reported in its own spelling. The
    // first matching branch wins, so the order of the tests matters: a text with both "prepare
    // sql" and "teardown sql" counts as prepare. The job list takes whatever matches no marker,
    // such as BEGIN and COMMIT. Rewording a recorded message can therefore move it to another
    // section.
    std::string l = Lower(r);
    if (Contains(l, "create extension") || Contains(l, "select vannet_version") || Contains(l, "select qvfmt_version")) {
      extension.push_back(r);
    } else if (Contains(l, "tracking table name") || Contains(l, "progress log file name")) {
      header.push_back(r);
    } else if (Contains(l, "error sql query") || Contains(l, "clean up error table")) {
      format_error.push_back(r);
    } else if (Contains(l, "get failing batch query")) {
      failed_batch.push_back(r);
    } else if (Contains(l, "prepare sql")) {
      prepare.push_back(r);
    } else if (!Contains(l, "teardown sql")) {
      job.push_back(r);
    } else {
      teardown.push_back(r);
    }
  }
  std::string out;
  for (const auto& r : header) out += r + "\n";
  out += "\nExtension version checking:\n";
  for (const auto& r : extension) out += "    " + r + ";\n";
  // The prepare and teardown headings appear only when they have entries; the other headings are
  // printed even over an empty list. Prepare and teardown texts get no added semicolon, unlike the
  // job's statements.
  if (!prepare.empty()) {
    out += "\nPrepare task statement:\n";
    for (const auto& r : prepare) out += "    " + r + "\n";
  }
  out += "\nSQL of job:\n";
  for (size_t i = 0; i < job.size(); ++i) out += std::to_string(i + 1) + ".\n    " + job[i] + ";\n";
  if (!teardown.empty()) {
    out += "\nTeardown task statment:\n";
    for (const auto& r : teardown) out += "    " + r + "\n";
  }
  out += "\n\nCheck format error:\n";
  for (const auto& r : format_error) out += "    " + r + ";\n";
  out += "\n\nCheck failed batch with expression error:\n";
  for (const auto& r : failed_batch) out += "    " + r + ";\n";
  return out;
}

qv::Result<QVDBConnection*> PseudoConnection::Real() {
  if (!connection_) return ErrNoRealConnection;
  return connection_.get();
}

// Schema and table names are lower-cased before they become keys, so lookups ignore case: with
// current schema "public", an empty schema and "PUBLIC" reach the same node.
std::string PseudoConnection::SchemaKey(const std::string& schema) const {
  return Lower(schema.empty() ? current_schema_ : schema);
}

// Null means the dry run has noted nothing about the table, so the real catalog must answer. A
// node marked deleted is still returned, and callers have to check that flag.
const PseudoConnection::TableNode* PseudoConnection::FindTable(const std::string& schema,
                                                               const std::string& table) const {
  auto s = root_.find(SchemaKey(schema));
  if (s == root_.end()) return nullptr;
  auto t = s->second.tables.find(Lower(table));
  return t == s->second.tables.end() ? nullptr : &t->second;
}

// Indexing creates the schema and table nodes when they are absent, so this must not be used for
// mere lookups: the new node would hide the real table from CheckTableExist.
PseudoConnection::TableNode& PseudoConnection::AddTable(const std::string& schema, const std::string& table) {
  return root_[SchemaKey(schema)].tables[Lower(table)];
}

// The node stays as a marker instead of being erased; otherwise CheckTableExist would ask the real
// database, where the table still exists. Clearing the columns keeps them from reappearing if the
// table is created again.
void PseudoConnection::MarkTableDeleted(const std::string& schema, const std::string& table) {
  TableNode& t = AddTable(schema, table);
  t.deleted = true;
  t.columns.clear();
}

// Keeps the columns already in the node; callers fill or clear them through the returned
// reference.
PseudoConnection::TableNode& PseudoConnection::MarkTableCreated(const std::string& schema, const std::string& table) {
  TableNode& t = AddTable(schema, table);
  t.deleted = false;
  return t;
}

// Goes through this class's own DescribeTable, so columns added during the dry run are included,
// and it fails when no real connection is set.
qv::Result<std::vector<std::string>> PseudoConnection::DescribedNames(const TableExpression& table) {
  QV_ASSIGN_OR_RETURN(auto cols, DescribeTable(table.GetRawSchema(), table.GetRawName()));
  std::vector<std::string> names;
  for (const auto& c : cols) names.push_back(c.Name());
  return names;
}

qv::Status PseudoConnection::Begin() {
  record_.push_back("BEGIN");
  return qv::Status();
}

qv::Status PseudoConnection::Commit() {
  record_.push_back("COMMIT");
  return qv::Status();
}

qv::Status PseudoConnection::Rollback() {
  record_.push_back("ROLLBACK");
  return qv::Status();
}

// The text is not parsed: it is recorded without its arguments and root_ stays unchanged. Only
// typed queries given to ExecSQLQuery have their effect on tables worked out.
qv::Result<ExecResult> PseudoConnection::Exec(const std::string& query, const SqlArgs&) {
  record_.push_back(query);
  return PseudoResult();
}

// Notes the effect of the query types it knows in root_, then records the SQL; other types are
// only recorded. Where a LIKE source must be described, that happens before any change, so a
// failure leaves neither a node nor a record.
qv::Result<ExecResult> PseudoConnection::ExecSQLQuery(const SQLQuery& query) {
  if (auto* drop = dynamic_cast<const DropTableQuery*>(&query)) {
    MarkTableDeleted(drop->Table().GetRawSchema(), drop->Table().GetRawName());
  } else if (auto* create = dynamic_cast<const CreateTableQuery*>(&query)) {
    const TableExpression& t = create->Table();
    if (create->Like()) {
      QV_ASSIGN_OR_RETURN(auto names, DescribedNames(*create->Like()));
      TableNode& node = MarkTableCreated(t.GetRawSchema(), t.GetRawName());
      for (const auto& n : names) node.columns[Lower(n)].deleted = false;
    } else if (create->As()) {
      // The columns of a table made from a query are not known here; the
      // table itself exists afterwards.
      MarkTableCreated(t.GetRawSchema(), t.GetRawName());
    }
  } else if (auto* ext = dynamic_cast<const CreateExternalTableQuery*>(&query)) {
    std::vector<std::string> names;
    if (ext->GetLike()) {
      QV_ASSIGN_OR_RETURN(names, DescribedNames(*ext->GetLike()));
    } else {
      for (const auto& c : ext->GetColumns()) names.push_back(c.Name);
    }
    if (ext->GetTable()) {
      TableNode& node = MarkTableCreated(ext->GetTable()->GetRawSchema(), ext->GetTable()->GetRawName());
      for (const auto& n : names) node.columns[Lower(n)].deleted = false;
    }
  } else if (auto* add = dynamic_cast<const AddColumnQuery*>(&query)) {
    // Uses AddTable, not MarkTableCreated, because a new column says nothing about whether the
    // table was dropped; its deleted flag is left as it is.
    TableNode& node = AddTable(add->Table().GetRawSchema(), add->Table().GetRawName());
    for (const auto& c : add->Columns()) node.columns[Lower(c->Name().Value())].deleted = false;
  }
  record_.push_back(query.Construct());
  return PseudoResult();
}

qv::Result<ExecResult> PseudoConnection::ExplainSQLQuery(const SQLQuery&) { return PseudoResult(); }

// Recorded before the connection is looked up, so the query is in the report even when the call
// fails for want of a real connection. Get and Query follow the same order.
qv::Status PseudoConnection::Select(ResultSet* dest, const std::string& query, const SqlArgs& args) {
  record_.push_back(query);
  QV_ASSIGN_OR_RETURN(QVDBConnection * real, Real());
  return real->Select(dest, query, args);
}

qv::Status PseudoConnection::Get(ResultSet* dest, const std::string& query, const SqlArgs& args) {
  record_.push_back(query);
  QV_ASSIGN_OR_RETURN(QVDBConnection * real, Real());
  return real->Get(dest, query, args);
}

qv::Result<std::unique_ptr<Rows>> PseudoConnection::Query(const std::string& query, const SqlArgs& args) {
  record_.push_back(query);
  QV_ASSIGN_OR_RETURN(QVDBConnection * real, Real());
  return real->Query(query, args);
}

qv::Status PseudoConnection::CreateExtension(const std::string& name) {
  if (name.empty()) return ErrExtensionNameRequired;
  record_.push_back(qv::Sprintf("CREATE EXTENSION IF NOT EXISTS %s", QuoteIdentifierIfNeeded(name)));
  return qv::Status();
}

qv::Status PseudoConnection::CreateExtensions() {
  for (const auto& e : kExtensions) QV_RETURN_IF_ERROR(CreateExtension(e));
  return qv::Status();
}

// Answers with the build tag given at construction, without asking a server. The recorded text
// contains "select qvfmt_version" once lower-cased, which is how ToString finds it for the
// extension section.
qv::Result<std::string> PseudoConnection::GetQvfmtVersion() {
  record_.push_back("SELECT qvfmt_version FROM qvfmt_version()");
  return build_tag_;
}

qv::Result<std::string> PseudoConnection::GetVannetVersion() {
  record_.push_back("SELECT vannet_version FROM vannet_version()");
  return build_tag_;
}

qv::Result<ExecResult> PseudoConnection::CreateTable(const std::string& table, const std::vector<ColumnDesc>& columns) {
  if (columns.empty()) return qv::NewError("Invalid column description");
  record_.push_back(GenerateCreateTableSQL(table, columns));
  return PseudoResult();
}

qv::Status PseudoConnection::RenameTable(const std::string& schema, const std::string& old_name,
                                         const std::string& new_name) {
  record_.push_back(qv::Sprintf("ALTER TABLE %s RENAME TO %s", GetQuotedSchemaTable(schema, old_name),
                                QuoteIdentifier(new_name)));
  // After renaming a to b, CheckTableExist answers false for a and true for b from root_ alone,
  // though the real database still has a.
  MarkTableDeleted(schema, old_name);
  MarkTableCreated(schema, new_name).columns.clear();
  return qv::Status();
}

qv::Result<bool> PseudoConnection::CheckTableExist(const std::string& schema, const std::string& table) {
  // What the dry run did to the table takes precedence, so such tables are answered for even
  // without a real connection.
  if (const TableNode* t = FindTable(schema, table)) return !t->deleted;
  QV_ASSIGN_OR_RETURN(QVDBConnection * real, Real());
  return real->CheckTableExist(schema, table);
}

qv::Result<std::vector<TableInfo>> PseudoConnection::ListTable(const std::string& schema) {
  QV_ASSIGN_OR_RETURN(QVDBConnection * real, Real());
  QV_ASSIGN_OR_RETURN(auto tables, real->ListTable(schema));
  auto s = root_.find(SchemaKey(schema));
  if (s == root_.end()) return tables;
  std::vector<TableInfo> out;
  for (auto& t : tables) {
    // A real table that has a node is skipped here and re-added below unless deleted, so none is
    // listed twice. With real tables a and b, after dropping a and creating c, the result is b and
    // c. Re-added names are in lower case.
    if (s->second.tables.count(Lower(t.Name)) == 0) out.push_back(std::move(t));
  }
  for (const auto& [name, node] : s->second.tables) {
    if (!node.deleted) out.push_back(TableInfo{name, ""});
  }
  return out;
}

qv::Result<std::vector<ColumnAttribute>> PseudoConnection::DescribeTable(const std::string& schema,
                                                                         const std::string& table) {
  QV_ASSIGN_OR_RETURN(QVDBConnection * real, Real());
  QV_ASSIGN_OR_RETURN(auto cols, real->DescribeTable(schema, table));
  const TableNode* node = FindTable(schema, table);
  // With no node the real columns are returned unchanged. Otherwise a real column that also has an
  // entry in the node gives way to that entry, which carries only its lower-cased name. For real
  // columns id and qty and an added note, the result is id, qty, note.
  if (node == nullptr) return cols;
  std::vector<ColumnAttribute> out;
  for (auto& c : cols) {
    if (node->columns.count(Lower(c.ColumnName)) == 0) out.push_back(std::move(c));
  }
  for (const auto& [name, col] : node->columns) {
    if (col.deleted) continue;
    ColumnAttribute a;
    a.ColumnName = name;
    out.push_back(std::move(a));
  }
  return out;
}

// Passed to the real connection unchanged.
#define QV_PSEUDO_PASS(call)                               \
  QV_ASSIGN_OR_RETURN(QVDBConnection * real, Real()); \
  return real->call

// This and the calls below leave no record and ignore root_: they reflect the real database as it
// is, and return ErrNoRealConnection when none was set.
qv::Result<std::vector<SchemaInfo>> PseudoConnection::ListSchema() { QV_PSEUDO_PASS(ListSchema()); }
qv::Result<bool> PseudoConnection::CheckFunctionExist(const std::string& schema, const std::string& function,
                                                      const std::vector<std::string>& arg_types) {
  QV_PSEUDO_PASS(CheckFunctionExist(schema, function, arg_types));
}
qv::Result<bool> PseudoConnection::IsEmptyTable(const std::string& quoted_table) {
  QV_PSEUDO_PASS(IsEmptyTable(quoted_table));
}
qv::Result<StorageType> PseudoConnection::GetTableStorage(const std::string& schema, const std::string& table) {
  QV_PSEUDO_PASS(GetTableStorage(schema, table));
}
qv::Result<bool> PseudoConnection::CheckPrimaryKey(const std::string& schema, const std::string& table,
                                                   const std::string& column) {
  QV_PSEUDO_PASS(CheckPrimaryKey(schema, table, column));
}
qv::Result<bool> PseudoConnection::CheckUniqueKey(const std::string& schema, const std::string& table,
                                                  const std::string& column) {
  QV_PSEUDO_PASS(CheckUniqueKey(schema, table, column));
}
qv::Result<bool> PseudoConnection::CheckCombinePrimaryKeys(const std::string& schema, const std::string& table,
                                                           const std::vector<std::string>& columns) {
  QV_PSEUDO_PASS(CheckCombinePrimaryKeys(schema, table, columns));
}
qv::Result<bool> PseudoConnection::CheckCombineUniqueKeys(const std::string& schema, const std::string& table,
                                                          const std::vector<std::string>& columns) {
  QV_PSEUDO_PASS(CheckCombineUniqueKeys(schema, table, columns));
}
// Closes the real connection, which is shared with whoever passed it to SetConnection; connection_
// itself stays set.
qv::Status PseudoConnection::Close() { QV_PSEUDO_PASS(Close()); }
qv::Result<std::string> PseudoConnection::GetDBTime() { QV_PSEUDO_PASS(GetDBTime()); }
qv::Result<SemVersion> PseudoConnection::GetQVDBVersion() { QV_PSEUDO_PASS(GetQVDBVersion()); }
qv::Result<bool> PseudoConnection::HasPersistentErrorLogSupport() { QV_PSEUDO_PASS(HasPersistentErrorLogSupport()); }
qv::Result<std::optional<ExtTableInfo>> PseudoConnection::GetExtTableInfo(const std::string& schema,
                                                                          const std::string& table) {
  QV_PSEUDO_PASS(GetExtTableInfo(schema, table));
}
qv::Status PseudoConnection::SetContext(const qv::Context& ctx) { QV_PSEUDO_PASS(SetContext(ctx)); }
qv::Result<std::string> PseudoConnection::CurrentTempSchema() { QV_PSEUDO_PASS(CurrentTempSchema()); }

#undef QV_PSEUDO_PASS

}  // namespace qvss::db
