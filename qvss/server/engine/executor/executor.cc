#include "qvss/server/engine/executor/executor.h"

#include <algorithm>

#include "qv/sprintf.h"
#include "qvss/utils/db/quote.h"

namespace qvss::executor {

using db::ExprList;
using db::ExprPtr;
using db::NewNameExpression;
using db::NewPrefixNameExpression;
using db::NewSimpleExpression;
using db::TableExpression;

namespace {

ExprPtr TablePtr(const TableExpression& t) { return std::make_shared<TableExpression>(t); }

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// "<prefix>."<column>"" per match column, equal on both sides, for a join or
// a USING condition.
ExprList KeyEqualities(const std::vector<std::string>& match, const std::string& left, const std::string& right) {
  ExprList out;
  for (const auto& k : match) {
    out.push_back(db::NewEqualExpression(NewPrefixNameExpression(NewNameExpression(k), left),
                                         NewPrefixNameExpression(NewNameExpression(k), right)));
  }
  return out;
}

}  // namespace

qv::Status SimpleExecutor::Check(db::QVDBConnection& conn) {
  for (const auto& step : steps_) {
    if (step->IsDDL()) continue;
    QV_RETURN_IF_ERROR(conn.ExplainSQLQuery(*step).status());
  }
  return qv::Status();
}

qv::Status SimpleExecutor::RunSteps(db::QVDBConnection& conn) {
  for (size_t i = 0; i < steps_.size(); ++i) {
    QV_ASSIGN_OR_RETURN(db::ExecResult r, conn.ExecSQLQuery(*steps_[i]));
    affected_[i] = r.rows_affected;
  }
  return qv::Status();
}

qv::Result<db::ExecResult> SimpleExecutor::Exec(db::QVDBConnection& conn) {
  QV_RETURN_IF_ERROR(RunSteps(conn));
  return db::ExecResult{affected_.empty() ? 0 : affected_[0], std::nullopt};
}

std::shared_ptr<SimpleExecutor> NewSimpleExecutor(std::vector<db::QueryPtr> steps) {
  return std::make_shared<SimpleExecutor>(std::move(steps));
}

std::shared_ptr<SimpleExecutor> NewInsertExecutor(const TableExpression& target, const TableExpression& source,
                                                  std::shared_ptr<engine::Mapping> mapping, const std::string& filter,
                                                  const std::string& output_filter) {
  if (!mapping) mapping = std::make_shared<engine::SimpleExpressionMapping>();
  auto select = mapping->ToSelectQuery(source, false, filter, output_filter);
  return NewSimpleExecutor({db::NewInsertQuery(target, mapping->ToTargetColumnExpressions(""), select)});
}

qv::Result<TableExpression> createTmpTable(db::QVDBConnection& conn, const TableExpression& target) {
  db::TablePtr temp = db::NewTempTableExpression();
  if (!temp) return qv::NewError("fail to generate random numbers the system's random source failed");
  auto r = conn.ExecSQLQuery(*db::NewCreateTableLikeQuery(*temp, target, true));
  if (!r.ok()) return qv::WrapWithMessage(r.status(), "fail to create temp table " + r.status().message());
  return *temp;
}

std::shared_ptr<db::InsertQuery> createIntoTempQuery(const TableExpression& source, const TableExpression& temp,
                                                     const engine::Mapping& mapping,
                                                     const std::vector<std::string>& match,
                                                     const std::vector<std::string>& order, const std::string& filter,
                                                     const std::string& output_filter) {
  auto inner = mapping.ToSelectQuery(source, true, filter, output_filter)->WithAlias("ext");
  auto window = db::NewAliasExpression(
      db::NewWindowFunctionExpression("row_number", db::ToNames(match), db::ToNames(order)), std::string(kRankColumn));
  ExprList ranked_cols = mapping.ToTargetColumnExpressions("ext");
  ranked_cols.push_back(window);
  auto ranked = db::NewSelectQueryFromSubQuery(ranked_cols, inner, {})->WithAlias("ext");
  auto filtered = db::NewSelectQueryFromSubQuery(
      mapping.ToTargetColumnExpressions("ext"), ranked,
      {NewSimpleExpression(qv::Sprintf("%s.%s = 1", "ext", std::string(kRankColumn)))});
  return db::NewInsertQuery(temp, mapping.ToTargetColumnExpressions(""), filtered);
}

qv::Result<std::shared_ptr<SimpleExecutor>> NewUpdateExecutor(
    db::QVDBConnection& conn, const TableExpression& target, const TableExpression& source,
    std::shared_ptr<engine::Mapping> mapping, const std::string& filter, const std::string& output_filter,
    const std::vector<std::string>& match, const std::vector<std::string>& update,
    const std::vector<std::string>& order, const std::string& condition) {
  if (!mapping) mapping = std::make_shared<engine::SimpleExpressionMapping>();
  auto empty = conn.IsEmptyTable(target.String());
  if (empty.ok() && *empty) return qv::NewError("update operation is invalid for empty table: " + target.String());
  QV_ASSIGN_OR_RETURN(TableExpression temp, createTmpTable(conn, target));
  return NewSimpleExecutor({
      createIntoTempQuery(source, temp, *mapping, match, order, filter, output_filter),
      db::NewUpdateQuery(target, TablePtr(temp), update, match, condition),
      db::NewTruncateQuery(temp),
  });
}

namespace {

std::shared_ptr<db::SelectQuery> SelectFromTemp(const TableExpression& temp, const ExprList& columns,
                                                bool has_delete_condition) {
  ExprList cond;
  if (has_delete_condition) cond.push_back(NewSimpleExpression("NOT " + std::string(kDeleteConditionColumn)));
  return db::NewSelectQueryFromTable(columns, temp, cond);
}

db::QueryPtr createDeleteTargetQuery(const TableExpression& target, const TableExpression& temp,
                                     const std::vector<std::string>& match, bool fastmode) {
  ExprList cols = db::ToNames(match);
  if (!fastmode) cols.push_back(NewSimpleExpression(std::string(kDeleteConditionColumn)));
  auto from = db::NewSelectQueryFromTable(cols, temp, {})->WithAlias("tmp");
  ExprList cond = KeyEqualities(match, "dest", "tmp");
  if (!fastmode) cond.push_back(NewPrefixNameExpression(NewSimpleExpression(std::string(kDeleteConditionColumn)), "tmp"));
  return db::NewDeleteUsingQuery(std::make_shared<db::AliasExpression>(TablePtr(target), "dest"), from, cond);
}

db::QueryPtr createFastModeInsertQuery(const TableExpression& target, const TableExpression& temp,
                                       const ExprList& columns, bool has_delete_condition) {
  return db::NewInsertQuery(target, columns, SelectFromTemp(temp, columns, has_delete_condition));
}

db::QueryPtr createUpsertTargetQuery(const TableExpression& target, const TableExpression& temp,
                                     const ExprList& columns, const std::vector<std::string>& set,
                                     const std::vector<std::string>& constraint, bool has_delete_condition) {
  return db::NewUpsertQuery(target, columns, SelectFromTemp(temp, columns, has_delete_condition), set, constraint);
}

db::QueryPtr createNormalModeInsertQuery(const TableExpression& target, const TableExpression& temp,
                                         const std::vector<std::string>& columns,
                                         const std::vector<std::string>& match) {
  ExprList cols;
  for (const auto& c : columns) cols.push_back(NewPrefixNameExpression(NewSimpleExpression(c), "from_table"));
  auto join = db::NewJoinSubExpression("LEFT OUTER", target.WithAlias("into_table"),
                                       KeyEqualities(match, "into_table", "from_table"));
  ExprList cond;
  for (const auto& k : match) {
    cond.push_back(NewSimpleExpression(qv::Sprintf("%s.%s", "into_table", db::QuoteIdentifier(k)) + " IS NULL"));
  }
  return db::NewInsertQuery(target, db::ToSimpleExprs(columns),
                            db::NewSelectJoinQueryFromTable(cols, temp.WithAlias("from_table"), join, cond));
}

}  // namespace

qv::Result<db::ExecResult> MergeExecutor::Exec(db::QVDBConnection& conn) {
  QV_RETURN_IF_ERROR(RunSteps(conn));
  int64_t n = 0;
  switch (normalMode_) {
    case kNormal:
      n = affected_[1] + affected_[2];
      break;
    case kFast:
      n = affected_[2];
      break;
    case kUpsert:
      n = affected_[1];
      break;
  }
  return db::ExecResult{n, std::nullopt};
}

qv::Result<std::shared_ptr<MergeExecutor>> NewMergeExecutor(
    db::QVDBConnection& conn, const TableExpression& target, const TableExpression& source,
    std::shared_ptr<engine::Mapping> mapping, const std::string& filter, const std::string& output_filter,
    const std::vector<std::string>& match, const std::vector<std::string>& update,
    const std::vector<std::string>& order, const std::string& update_condition,
    const std::string& delete_condition) {
  if (!mapping) mapping = std::make_shared<engine::SimpleExpressionMapping>();
  QV_ASSIGN_OR_RETURN(TableExpression temp, createTmpTable(conn, target));
  const std::vector<std::string> columns = mapping->ToTargetStrings();
  const ExprList column_exprs = mapping->ToTargetColumnExpressions("");
  const bool has_delete = !delete_condition.empty();
  if (has_delete) {
    auto alter = db::NewAddColumnQuery(
        temp, {db::NewColumnExpression(db::SimpleExpression(std::string(kDeleteConditionColumn)),
                                       db::SimpleExpression("boolean"))});
    auto r = conn.ExecSQLQuery(*alter);
    if (!r.ok()) return qv::WrapWithMessage(r.status(), "fail to alter temp table " + r.status().message());
    // A condition that is NULL for a row does not flag it: otherwise the fast
    // form would delete the key and never insert it again.
    mapping->AddMapping(std::string(kDeleteConditionColumn), "COALESCE((" + delete_condition + "), false)");
  }
  MergeExecutor::Mode mode = update.empty() ? MergeExecutor::kFast : MergeExecutor::kNormal;
  std::vector<std::string> set = update;
  for (const auto& o : order) {
    if (!Contains(set, o)) set.push_back(o);
  }

  std::vector<db::QueryPtr> steps;
  steps.push_back(createIntoTempQuery(source, temp, *mapping, match, order, filter, output_filter));
  if (mode == MergeExecutor::kFast) {
    std::vector<std::string> upsert_set;
    for (const auto& c : columns) {
      if (!Contains(match, c)) upsert_set.push_back(c);
    }
    // With nothing to set, ON CONFLICT has no update to do: the fast form
    // replaces the rows instead.
    if (!upsert_set.empty() && supportUpsert(conn, target, match)) {
      mode = MergeExecutor::kUpsert;
      steps.push_back(createUpsertTargetQuery(target, temp, column_exprs, upsert_set, match, has_delete));
    } else {
      steps.push_back(createDeleteTargetQuery(target, temp, match, true));
      steps.push_back(createFastModeInsertQuery(target, temp, column_exprs, has_delete));
    }
  } else {
    steps.push_back(db::NewUpdateQuery(target, TablePtr(temp), set, match, update_condition));
    steps.push_back(createNormalModeInsertQuery(target, temp, columns, match));
    if (has_delete) steps.push_back(createDeleteTargetQuery(target, temp, match, false));
  }
  steps.push_back(db::NewTruncateQuery(temp));
  return std::make_shared<MergeExecutor>(temp, std::move(steps), mode);
}

bool supportUpsert(db::QVDBConnection& conn, const TableExpression& target, const std::vector<std::string>& match) {
  auto v = conn.GetQVDBVersion();
  if (!v.ok() || v->major < 7) return false;
  std::string schema = target.GetRawSchema();
  const std::string table = target.GetRawName();
  if (schema.empty()) {
    // An output without a schema writes the table that the search path
    // finds: its keys are looked up in that table's schema.
    db::ResultSet rs;
    qv::Status st = conn.Select(&rs,
                                "SELECT n.nspname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                                "ON n.oid = c.relnamespace WHERE c.oid = $1::text::regclass",
                                {db::QuoteIdentifier(table)});
    if (!st.ok() || rs.rows.size() != 1 || rs.rows[0].empty() || !rs.rows[0][0]) return false;
    schema = *rs.rows[0][0];
  }
  auto storage = conn.GetTableStorage(schema, table);
  if (!storage.ok() || *storage != db::kStorageHeap) return false;
  auto yes = [](const qv::Result<bool>& r) { return r.ok() && *r; };
  if (match.size() == 1) {
    return yes(conn.CheckPrimaryKey(schema, table, match[0])) || yes(conn.CheckUniqueKey(schema, table, match[0]));
  }
  return yes(conn.CheckCombinePrimaryKeys(schema, table, match)) || yes(conn.CheckCombineUniqueKeys(schema, table, match));
}

namespace {
constexpr const char* kTestUDF6 =
    "\nCREATE OR REPLACE FUNCTION %s(%s) RETURNS text AS $$\nDECLARE\nerr_txt text;\nresult record;\nBEGIN\nSELECT %s "
    "FROM (SELECT $1.*) t INTO result;\nRETURN NULL;\nEXCEPTION WHEN OTHERS THEN\n    GET STACKED DIAGNOSTICS err_txt "
    "= MESSAGE_TEXT;\n    RETURN err_txt;\nEND;\n$$ IMMUTABLE LANGUAGE plpgsql;\n";
constexpr const char* kTestUDF5 =
    "\nCREATE OR REPLACE FUNCTION %s(%s) RETURNS text AS $$\nDECLARE\nresult record;\nBEGIN\nSELECT %s FROM (SELECT "
    "$1.*) t INTO result;\nRETURN NULL;\nEXCEPTION WHEN OTHERS THEN\n    RETURN 'expression error';\nEND;\n$$ "
    "IMMUTABLE LANGUAGE plpgsql;\n";

// Replaces every "$$" of the template by `tag`.
std::string WithTag(std::string text, const std::string& tag) {
  if (tag == "$$") return text;
  for (size_t pos = text.find("$$"); pos != std::string::npos; pos = text.find("$$", pos + tag.size())) {
    text.replace(pos, 2, tag);
  }
  return text;
}
}  // namespace

std::string CreateExpressionTestUDF(const std::string& name, const TableExpression& table,
                                    const engine::Mapping& mapping, uint64_t qvdb_major) {
  const std::string exprs = db::JoinExpressions(mapping.ToSourceColumnExpressions(false), ",");
  // The body is dollar-quoted: the tag must not occur in the expressions,
  // or the body would end inside them.
  std::string tag = "$$";
  for (int i = 0; exprs.find(tag) != std::string::npos; ++i) tag = "$qvss" + std::to_string(i) + "$";
  const std::string text = WithTag(qvdb_major >= 6 ? kTestUDF6 : kTestUDF5, tag);
  return qv::Sprintf(text, name, table.String(), exprs);
}

std::string ExpressionUDFCall(const TableExpression& udf, const TableExpression& table) {
  return qv::Sprintf("%s(ROW(%s.*)::%s)", udf.String(), table.String(), table.String());
}

std::shared_ptr<SimpleExecutor> NewBackupExecutor(const TableExpression& dst, const TableExpression& src,
                                                  const TableExpression& udf,
                                                  const std::vector<std::string>& columns) {
  std::vector<std::string> cols;
  for (const auto& c : columns) {
    if (c != kExpressionErrorColumn && c != kSaveTimestampColumn) cols.push_back(c);
  }
  cols.emplace_back(kSaveTimestampColumn);
  cols.emplace_back(kExpressionErrorColumn);
  auto select = db::NewSelectQueryFromTable(
      {NewSimpleExpression("*"), NewSimpleExpression("now()"), NewSimpleExpression(ExpressionUDFCall(udf, src))}, src,
      {});
  return NewSimpleExecutor({db::NewInsertQuery(dst, db::ToSimpleExprs(cols), select)});
}

std::shared_ptr<db::SimpleUpdateQuery> UpdateBackupHistory(const TableExpression& dst, const TableExpression& src,
                                                           const TableExpression& udf,
                                                           const std::string& expr_error_column,
                                                           const std::vector<std::string>& columns) {
  std::string value = qv::Sprintf("%s(ROW(%s)::%s)", udf.String(), db::JoinExpressions(db::ToSimpleExprs(columns), ","), src.String());
  return db::NewSimpleUpdateQuery(dst, {NewSimpleExpression(expr_error_column)}, {NewSimpleExpression(value)});
}

std::shared_ptr<SimpleExecutor> NewRecoveryExecutor(const TableExpression& stage, const TableExpression& backup,
                                                    const ExprList& columns, const ExprPtr& valid_condition) {
  return NewSimpleExecutor({
      db::NewTruncateQuery(stage),
      db::NewInsertQuery(stage, {}, db::NewSelectQueryFromTable(columns, backup, {valid_condition})),
      db::NewDeleteQuery(backup, {valid_condition}),
  });
}

}  // namespace qvss::executor
