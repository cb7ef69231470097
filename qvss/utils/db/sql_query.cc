/*
 * Renders statement objects into SQL text and supplies the functions that build them. The objects
 * hold expressions, names or other queries, and Construct walks them when it is called, so nested
 * queries are rendered at that moment; a union differs in that it stores the text of its parts as
 * they are added. Construct reports no error, so the lists and pointers a statement needs must be
 * in place beforehand. Nothing here talks to the server; the finished object goes to a connection.
 */
#include "qvss/utils/db/sql_query.h"

#include "qv/sprintf.h"
#include "qvss/log.h"
#include "qvss/utils/db/quote.h"

namespace qvss::db {

namespace {
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out += items[i];
  }
  return out;
}

// A name without a mapping gives empty text, not an error.
std::string Lookup(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}
}  // namespace

AddColumnQuery::AddColumnQuery(TableExpression table, std::vector<std::shared_ptr<const ColumnExpression>> columns)
    : table_(std::move(table)), columns_(std::move(columns)) {}

std::string AddColumnQuery::Construct() const {
  std::vector<std::string> cols;
  for (const auto& c : columns_) cols.push_back(c->String());
  // The separator carries the keyword: columns rendered as "a int" and "b text" give "ADD COLUMN a
  // int, ADD COLUMN b text". The list needs at least one column.
  return "ALTER TABLE " + table_.String() + " ADD COLUMN " + Join(cols, ", ADD COLUMN ");
}

std::string CreateTableQuery::Construct() const {
  std::string temp = temp_ ? "TEMP" : "";
  // LIKE wins when both sources are set; with neither, the statement text is empty.
  if (like_) return "CREATE " + temp + " TABLE " + table_.String() + "(LIKE " + like_->String() + ")";
  // The zero limit gives the new table the query's columns and none of its rows. It is appended to
  // the query's own text, which therefore must not already end in a LIMIT.
  if (as_) return "CREATE " + temp + " TABLE " + table_.String() + " as (" + as_->Construct() + " limit 0)";
  return std::string();
}

std::string CreateExternalTableQuery::Construct() const {
  std::string table = table_ ? table_->String() : std::string();
  std::string word(writable_ ? kWritable : kReadable);
  std::string out = "CREATE " + word + " EXTERNAL TABLE " + table + "(";
  out += like_ ? "LIKE " + like_->String() : shared::FormatColumnsToString(columns_);
  out += ") LOCATION(" + QuoteLiteral(location_) + ") FORMAT " + QuoteLiteral(format_);
  if (!option_.empty()) out += "(" + option_ + ") ";
  if (!encoding_.empty()) out += " ENCODING " + QuoteLiteral(encoding_);
  // Error logging is switched on by a non-zero limit, not by persistent_log_: that flag only
  // chooses between the two LOG ERRORS forms.
  if (err_count_ == 0 && err_percent_ == 0) {
    Glogger().Infof("Error log is not enabled for external table %s", table);
  } else {
    out += persistent_log_ ? " LOG ERRORS PERSISTENTLY " : " LOG ERRORS ";
  }
  // The row count wins over the percentage, as one reject limit is written at most: count 5 with
  // percent 10 ends in "SEGMENT REJECT LIMIT 5 ROWS". The blank in front comes from the LOG ERRORS
  // text, which is added under the same non-zero test.
  if (err_count_ != 0) {
    out += qv::Sprintf("SEGMENT REJECT LIMIT %v ROWS", err_count_);
  } else if (err_percent_ != 0) {
    out += qv::Sprintf("SEGMENT REJECT LIMIT %v PERCENT", err_percent_);
  }
  return out;
}

// WHERE is written in both forms, so the condition list needs at least one entry.
std::string DeleteQuery::Construct() const {
  if (using_) {
    return "DELETE FROM " + target_->String() + " USING " + using_->String() + " WHERE " +
           JoinExpressions(conditions_, " AND ");
  }
  return "DELETE FROM " + target_->String() + " WHERE " + JoinExpressions(conditions_, " AND ");
}

// IF EXISTS lets a drop be repeated: a table that is already gone is no error.
std::string DropTableQuery::Construct() const {
  return std::string("DROP ") + (external_ ? "EXTERNAL" : "") + " TABLE IF EXISTS " + table_.String();
}

// Without a column list the server assigns the query's columns to the table's columns by position.
std::string InsertQuery::Construct() const {
  if (!columns_.empty()) {
    return "INSERT INTO " + into_.String() + "(" + JoinExpressions(columns_, ",") + ") (" + from_->Construct() + ")";
  }
  return "INSERT INTO " + into_.String() + " (" + from_->Construct() + ")";
}

std::string SelectQueryWithAlias::String() const { return "(" + Query->Construct() + ") AS " + Alias; }

std::string SelectQuery::Construct() const {
  std::string projection;
  if (!Columns.empty()) {
    projection = JoinExpressions(Columns, ",");
  } else if (!EmptyProjection.empty()) {
    projection = EmptyProjection;
  } else {
    projection = "*";
  }
  std::string out = "SELECT " + projection + " FROM " + (FromExpr ? FromExpr->String() : std::string());
  // The join text follows directly, so any blank between it and the FROM part has to come from the
  // join itself.
  if (Join) out += Join->String();
  if (!Conditions.empty()) out += " WHERE " + JoinExpressions(Conditions, " AND ");
  return out;
}

// Wraps a copy of the query, so later changes to this object's fields do not reach the aliased
// one. The expressions behind the pointers are shared, not copied.
std::shared_ptr<const SelectQueryWithAlias> SelectQuery::WithAlias(std::string alias) const {
  return std::make_shared<SelectQueryWithAlias>(std::make_shared<SelectQuery>(*this), std::move(alias));
}

std::string UnionQuery::Construct() const {
  std::string out;
  for (size_t i = 0; i < expressions_.size(); ++i) {
    // The parentheses keep an ORDER BY or LIMIT attached to its own part instead of the whole
    // union.
    out += i == 0 ? "(" : " UNION ALL (";
    out += expressions_[i]->String() + ")";
  }
  return out;
}

UnionQuery& UnionQuery::Append(std::string text) {
  expressions_.push_back(NewSimpleExpression(std::move(text)));
  return *this;
}

UnionQuery& UnionQuery::AppendQuery(const SQLQuery& query) { return Append(query.Construct()); }

std::string UpdateQuery::Construct() const {
  ExprList set;
  for (const auto& c : set_) {
    set.push_back(NewEqualExpression(NewNameExpression(c),
                                     NewPrefixNameExpression(NewSimpleExpression(Lookup(mapping_, c)), "ext")));
  }
  std::vector<std::string> match;
  for (const auto& m : match_) match.push_back("into_table." + QuoteIdentifier(m) + " = ext." + Lookup(mapping_, m));
  std::string out = "UPDATE " + target_.String() + " AS into_table SET " + JoinExpressions(set, ",") + " FROM " +
                    src_->String() + " AS ext WHERE " + Join(match, " AND ");
  std::string cond = Trim(condition_);
  // The parentheses keep an OR inside the condition from bypassing the match: without them "m AND
  // x OR y" would also update rows for which y alone holds.
  if (!cond.empty()) out += " AND (" + cond + ")";
  return out;
}

std::string SimpleUpdateQuery::Construct() const {
  std::vector<std::string> items;
  // Pairs the two lists by index and stops at the shorter one: three targets with two expressions
  // give two assignments, and the third target is left out.
  for (size_t i = 0; i < set_.size() && i < expr_.size(); ++i) items.push_back(set_[i]->String() + " = " + expr_[i]->String());
  return "UPDATE " + target_.String() + " SET " + Join(items, ", ");
}

std::string UpsertQuery::Construct() const {
  std::string out = columns_.empty()
                        ? "INSERT INTO " + into_.String() + " " + from_->Construct()
                        : "INSERT INTO " + into_.String() + "(" + JoinExpressions(columns_, ",") + ") " + from_->Construct();
  // The two clauses are written independently of each other, but the server takes DO UPDATE only
  // after ON CONFLICT, and ON CONFLICT needs an action, so pass both set and constraint or
  // neither.
  if (!constraint_.empty()) {
    std::vector<std::string> keys;
    for (const auto& k : constraint_) keys.push_back(QuoteIdentifier(k));
    out += " ON CONFLICT (" + Join(keys, ", ") + ")";
  }
  if (!set_.empty()) {
    std::vector<std::string> items;
    // EXCLUDED is the row the insert proposed, so on a conflict the listed columns of the existing
    // row take the new values.
    for (const auto& c : set_) items.push_back(QuoteIdentifier(c) + " = EXCLUDED." + Lookup(mapping_, c));
    out += " DO UPDATE SET " + Join(items, ",");
  }
  return out;
}

std::shared_ptr<AddColumnQuery> NewAddColumnQuery(TableExpression table,
                                                  const std::vector<std::shared_ptr<const ColumnExpression>>& columns) {
  std::vector<std::shared_ptr<const ColumnExpression>> kept;
  for (const auto& c : columns) {
    // Null entries are dropped here because Construct dereferences each column.
    if (c) kept.push_back(c);
  }
  return std::make_shared<AddColumnQuery>(std::move(table), std::move(kept));
}

std::shared_ptr<CreateTableQuery> NewCreateTableLikeQuery(TableExpression table, TableExpression like, bool temp) {
  return std::make_shared<CreateTableQuery>(std::move(table), std::move(like), nullptr, temp);
}

std::shared_ptr<CreateTableQuery> NewCreateTableAsQuery(TableExpression table, QueryPtr as, bool temp) {
  return std::make_shared<CreateTableQuery>(std::move(table), std::nullopt, std::move(as), temp);
}

std::shared_ptr<CreateExternalTableQuery> NewCreateExternalTableQuery() {
  return std::make_shared<CreateExternalTableQuery>();
}

std::shared_ptr<DeleteQuery> NewDeleteQuery(TableExpression target, ExprList conditions) {
  return std::make_shared<DeleteQuery>(std::make_shared<TableExpression>(std::move(target)), nullptr,
                                       std::move(conditions));
}

std::shared_ptr<DeleteQuery> NewDeleteUsingQuery(std::shared_ptr<const AliasExpression> target,
                                                 std::shared_ptr<const SelectQueryWithAlias> using_expr,
                                                 ExprList conditions) {
  return std::make_shared<DeleteQuery>(std::move(target), std::move(using_expr), std::move(conditions));
}

std::shared_ptr<DropTableQuery> NewDropTableQuery(TableExpression table, bool external) {
  return std::make_shared<DropTableQuery>(std::move(table), external);
}

std::shared_ptr<InsertQuery> NewInsertQuery(TableExpression into, ExprList columns, QueryPtr from) {
  return std::make_shared<InsertQuery>(std::move(into), std::move(columns), std::move(from));
}

std::shared_ptr<SavepointQuery> NewSavepointQuery(std::string savepoint) {
  return std::make_shared<SavepointQuery>(std::move(savepoint));
}

std::shared_ptr<SelectQuery> NewSelectQueryFromTable(ExprList columns, TableExpression from, ExprList conditions) {
  auto q = std::make_shared<SelectQuery>();
  q->Columns = std::move(columns);
  q->FromExpr = std::make_shared<TableExpression>(std::move(from));
  q->Conditions = std::move(conditions);
  return q;
}

std::shared_ptr<SelectQuery> NewSelectQueryFromSubQuery(ExprList columns,
                                                        std::shared_ptr<const SelectQueryWithAlias> from,
                                                        ExprList conditions) {
  auto q = std::make_shared<SelectQuery>();
  q->Columns = std::move(columns);
  q->FromExpr = std::move(from);
  q->Conditions = std::move(conditions);
  return q;
}

std::shared_ptr<SelectQuery> NewSelectJoinQueryFromTable(ExprList columns, TableExpression from,
                                                         std::shared_ptr<const JoinSubExpression> join,
                                                         ExprList conditions) {
  auto q = NewSelectQueryFromTable(std::move(columns), std::move(from), std::move(conditions));
  q->Join = std::move(join);
  return q;
}

std::shared_ptr<TruncateQuery> NewTruncateQuery(TableExpression table) {
  return std::make_shared<TruncateQuery>(std::move(table));
}

std::shared_ptr<UnionQuery> NewUnionQuery() { return std::make_shared<UnionQuery>(); }

std::shared_ptr<UpdateQuery> NewUpdateQuery(TableExpression target, ExprPtr src, std::vector<std::string> set,
                                            std::vector<std::string> match, std::string condition) {
  // Filled before the return statement moves set and match away. A column found in both lists gets
  // a single entry.
  std::map<std::string, std::string> mapping;
  for (const auto& c : set) mapping[c] = c;
  for (const auto& c : match) mapping[c] = c;
  return std::make_shared<UpdateQuery>(std::move(target), std::move(src), std::move(set), std::move(match),
                                       std::move(mapping), std::move(condition));
}

std::shared_ptr<SimpleUpdateQuery> NewSimpleUpdateQuery(TableExpression target, ExprList set, ExprList expr) {
  return std::make_shared<SimpleUpdateQuery>(std::move(target), std::move(set), std::move(expr));
}

std::shared_ptr<UpsertQuery> NewUpsertQuery(TableExpression into, ExprList columns,
                                            std::shared_ptr<const SelectQuery> from, std::vector<std::string> set,
                                            std::vector<std::string> constraint) {
  // Only the set columns need entries: constraint names are quoted directly and not looked up.
  std::map<std::string, std::string> mapping;
  for (const auto& c : set) mapping[c] = c;
  return std::make_shared<UpsertQuery>(std::move(into), std::move(columns), std::move(from), std::move(set),
                                       std::move(mapping), std::move(constraint));
}

}  // namespace qvss::db
