// A scripted connection for tests: Select answers come from a script keyed by
// a fragment of the statement text, every statement is recorded with its
// arguments, and the catalog inquiries run the real catalog code on top.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "qvss/utils/db/catalog.h"
#include "qvss/utils/db/connection.h"

namespace qvss::db::testing {

// One statement received by Select. The text keeps its placeholders, such as $1, and the values
// stay beside it in args, so a test can check the two separately.
struct Call {
  std::string query;
  SqlArgs args;
};

// Get and Query are built on Select, so one script serves the three of them and each use leaves an
// entry in calls. Exec does not consult the script: it notes the text in execs and succeeds. The
// catalog methods pass *this on, so whatever statements the catalog code issues through the
// connection come back to these same overrides and need script entries like a test's own queries.
class FakeConnection : public QVDBConnection {
 public:
  // The default version suits tests that do not care about it. GetQVDBVersion and
  // HasPersistentErrorLogSupport both read this value, so changing it moves both answers together.
  explicit FakeConnection(SemVersion v = {7, 2, 0}) : version(v) {}

  // Answers statements that contain `fragment` (the first match wins).
  void Answer(std::string fragment, ResultSet rs) { script.emplace_back(std::move(fragment), std::move(rs)); }
  // Builds a result with one column and one row per value; nullopt stands for SQL NULL.
  // One("current_schema", {"a", "b"}) gives two rows of one cell each, and an empty list gives a
  // result with a column but no rows.
  static ResultSet One(std::string column, std::vector<std::optional<std::string>> values) {
    ResultSet rs;
    rs.columns = {std::move(column)};
    for (auto& v : values) rs.rows.push_back({std::move(v)});
    return rs;
  }

  SemVersion version;
  // Searched from the front in the order of the Answer calls, so a short, general fragment added
  // early hides a longer one added after it.
  std::vector<std::pair<std::string, ResultSet>> script;
  std::vector<Call> calls;
  // Texts passed to Exec, without their arguments. They are kept apart from calls so that a test
  // can assert that nothing was executed even though lookups took place.
  std::vector<std::string> execs;

  qv::Status Select(ResultSet* dest, const std::string& query, const SqlArgs& args = {}) override {
    // Recorded before the script is searched, so a statement that finds no answer still shows up
    // in calls.
    calls.push_back({query, args});
    for (const auto& [frag, rs] : script) {
      if (query.find(frag) != std::string::npos) {
        *dest = rs;
        return qv::Status();
      }
    }
    // An error rather than an empty result, because an empty result would look like a real answer
    // and hide a missing script entry.
    return qv::Errorf("unscripted statement: %s", query);
  }
  // A scripted result without rows becomes ErrNoRows. By then dest already holds that result, so
  // its column names are filled in even though the status is an error.
  qv::Status Get(ResultSet* dest, const std::string& query, const SqlArgs& args = {}) override {
    QV_RETURN_IF_ERROR(Select(dest, query, args));
    return dest->rows.empty() ? ErrNoRows : qv::Status();
  }
  // The whole answer is fetched before Rows is built, so a missing script entry fails this call
  // and not a later step of the iteration.
  qv::Result<std::unique_ptr<Rows>> Query(const std::string& query, const SqlArgs& args = {}) override {
    ResultSet rs;
    QV_RETURN_IF_ERROR(Select(&rs, query, args));
    return std::make_unique<Rows>(std::move(rs));
  }
  qv::Result<ExecResult> Exec(const std::string& query, const SqlArgs& = {}) override {
    execs.push_back(query);
    return ExecResult{};
  }
  qv::Result<SemVersion> GetQVDBVersion() override { return version; }

  // The transaction calls succeed in any order and leave no trace in calls or execs, so this class
  // cannot show whether Begin and Commit were paired.
  qv::Status Begin() override { return qv::Status(); }
  qv::Status Commit() override { return qv::Status(); }
  qv::Status Rollback() override { return qv::Status(); }
  qv::Status Close() override { return qv::Status(); }
  qv::Status SetContext(const qv::Context&) override { return qv::Status(); }
  qv::Status CreateExtension(const std::string&) override { return qv::Status(); }
  qv::Status CreateExtensions() override { return qv::Status(); }
  // The query object is turned into text first, so a test finds it in execs exactly as Construct
  // wrote it. ExplainSQLQuery lands in the same list with its prefix in front.
  qv::Result<ExecResult> ExecSQLQuery(const SQLQuery& q) override { return Exec(q.Construct()); }
  qv::Result<ExecResult> ExplainSQLQuery(const SQLQuery& q) override { return Exec("EXPLAIN " + q.Construct()); }
  // A fixed time keeps results independent of the clock.
  qv::Result<std::string> GetDBTime() override { return std::string("2024-05-01 12:34:56+00"); }
  qv::Result<std::string> GetVannetVersion() override { return std::string("1.11.2"); }
  qv::Result<std::string> GetQvfmtVersion() override { return std::string("1.11.2"); }
  qv::Result<bool> HasPersistentErrorLogSupport() override { return PersistentErrorLogSupported(version); }

  qv::Result<bool> CheckCombinePrimaryKeys(const std::string& s, const std::string& t,
                                           const std::vector<std::string>& c) override {
    return catalog::CheckCombinePrimaryKeys(*this, s, t, c);
  }
  qv::Result<bool> CheckCombineUniqueKeys(const std::string& s, const std::string& t,
                                          const std::vector<std::string>& c) override {
    return catalog::CheckCombineUniqueKeys(*this, s, t, c);
  }
  qv::Result<bool> CheckFunctionExist(const std::string& s, const std::string& f,
                                      const std::vector<std::string>& a) override {
    return catalog::CheckFunctionExist(*this, s, f, a);
  }
  qv::Result<bool> CheckPrimaryKey(const std::string& s, const std::string& t, const std::string& c) override {
    return catalog::CheckPrimaryKey(*this, s, t, c);
  }
  qv::Result<bool> CheckTableExist(const std::string& s, const std::string& t) override {
    return catalog::CheckTableExist(*this, s, t);
  }
  qv::Result<bool> CheckUniqueKey(const std::string& s, const std::string& t, const std::string& c) override {
    return catalog::CheckUniqueKey(*this, s, t, c);
  }
  qv::Result<ExecResult> CreateTable(const std::string& t, const std::vector<ColumnDesc>& c) override {
    return catalog::CreateTable(*this, t, c);
  }
  qv::Result<std::string> CurrentTempSchema() override { return catalog::CurrentTempSchema(*this); }
  qv::Result<std::vector<ColumnAttribute>> DescribeTable(const std::string& s, const std::string& t) override {
    return catalog::DescribeTable(*this, s, t);
  }
  qv::Result<std::optional<ExtTableInfo>> GetExtTableInfo(const std::string& s, const std::string& t) override {
    return catalog::GetExtTableInfo(*this, s, t);
  }
  qv::Result<StorageType> GetTableStorage(const std::string& s, const std::string& t) override {
    return catalog::GetTableStorage(*this, s, t);
  }
  qv::Result<bool> IsEmptyTable(const std::string& t) override { return catalog::IsEmptyTable(*this, t); }
  qv::Result<std::vector<SchemaInfo>> ListSchema() override { return catalog::ListSchema(*this); }
  qv::Result<std::vector<TableInfo>> ListTable(const std::string& s) override { return catalog::ListTable(*this, s); }
  qv::Status RenameTable(const std::string& s, const std::string& o, const std::string& n) override {
    return catalog::RenameTable(*this, s, o, n);
  }
};

}  // namespace qvss::db::testing
