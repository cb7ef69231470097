/*
 * Turns a column mapping into the pieces of SQL that a statement needs: the SELECT over the
 * source, the target list and the source expressions. CreateMapping picks the kind of mapping, and
 * callers then work through the Mapping interface. Plain expressions become a SELECT directly,
 * with an extra pass through ReadJsonOnce when json source columns were set. A transform function
 * is called in a query built by SelectWith, which ComplexMapping also uses to put expression
 * targets beside the function's columns. Order matters throughout, because select lists and target
 * lists are both built from the stored column order.
 */
#include "qvss/server/engine/mapping.h"

#include <cstdio>
#include <cstdlib>

#include "qvss/server/engine/json_paths.h"

namespace qvss::engine {

using db::ExprList;
using db::NewAliasExpression;
using db::NewPrefixNameExpression;
using db::NewSimpleExpression;

const qv::Status ErrMappingTransformerConflict =
    qv::NewError("config mapping and transformer conflict, you should just config one of them");

namespace {
// The filters stay separate entries, source filter first, and an empty string adds none, so two
// empty filters give an empty list.
ExprList Conditions(const std::string& filter, const std::string& output_filter) {
  ExprList out;
  if (!filter.empty()) out.push_back(NewSimpleExpression(filter));
  if (!output_filter.empty()) out.push_back(NewSimpleExpression(output_filter));
  return out;
}
}  // namespace

ExprList BaseMapping::ToTargetColumnExpressions(const std::string& prefix) const {
  ExprList out;
  for (const auto& c : targetColumns_) {
    out.push_back(prefix.empty() ? NewSimpleExpression(c) : NewPrefixNameExpression(NewSimpleExpression(c), prefix));
  }
  return out;
}

void SimpleExpressionMapping::AddMapping(const std::string& target, const std::string& source) {
  // Skipping a known target keeps targetColumns_ free of duplicates and in step with mapping_, so
  // each listed target has exactly one expression.
  if (mapping_.count(target) > 0) return;
  mapping_[target] = source;
  targetColumns_.push_back(target);
}

void SimpleExpressionMapping::Append(const std::vector<std::string>& columns) {
  for (const auto& c : columns) AddMapping(c, c);
}

// An unmapped target yields an empty string instead of an error; JsonTargetPaths relies on that to
// pass over columns the mapping does not fill.
std::string SimpleExpressionMapping::ExpressionOf(const std::string& target) const {
  auto it = mapping_.find(target);
  return it == mapping_.end() ? std::string() : it->second;
}

std::shared_ptr<db::SelectQuery> SimpleExpressionMapping::ToSelectQuery(const db::TableExpression& source, bool alias,
                                                                        const std::string& filter,
                                                                        const std::string& output_filter) const {
  if (!jsonSources_.empty()) {
    std::vector<std::string> exprs;
    // Collected in targetColumns_ order, because the rewritten expressions come back by position
    // and are paired with their targets by index below.
    for (const auto& t : targetColumns_) exprs.push_back(ExpressionOf(t));
    // The filters are passed for their names only and are not rewritten. A key that matches a name
    // written in them is left alone, since a record field of that name could capture the
    // reference.
    JsonOnceSelect once = ReadJsonOnce(exprs, jsonSources_, {filter, output_filter});
    // Empty joins mean that no mention was rewritten, so the ordinary query at the end serves.
    if (!once.joins.empty()) {
      ExprList cols;
      for (size_t i = 0; i < targetColumns_.size(); ++i) {
        auto e = NewSimpleExpression(once.expressions[i]);
        cols.push_back(alias ? NewAliasExpression(e, targetColumns_[i]) : e);
      }
      auto q = db::NewSelectQueryFromTable(cols, source, Conditions(filter, output_filter));
      // The rewritten expressions refer to records that exist only in the joins, so FROM must
      // carry both. With json column doc, doc->>'k' becomes qv_json_record_0."k", and the record
      // producing it follows the source here.
      q->FromExpr = NewSimpleExpression(source.String() + once.joins);
      return q;
    }
  }
  return db::NewSelectQueryFromTable(ToSourceColumnExpressions(alias), source, Conditions(filter, output_filter));
}

ExprList SimpleExpressionMapping::ToSourceColumnExpressions(bool alias) const {
  ExprList out;
  for (const auto& t : targetColumns_) {
    auto e = NewSimpleExpression(ExpressionOf(t));
    out.push_back(alias ? NewAliasExpression(e, t) : e);
  }
  return out;
}

UserDefinedFunctionMapping::UserDefinedFunctionMapping(std::string schema, std::string function,
                                                       std::vector<std::string> columns,
                                                       std::optional<std::map<std::string, std::string>> properties,
                                                       db::SemVersion version)
    : schema_(std::move(schema)),
      function_(std::move(function)),
      properties_(std::move(properties)),
      qvdbVersion_(version) {
  targetColumns_ = std::move(columns);
  // Filled from the member, not from the parameter, which was moved from on the line before.
  targetColumnSet_.insert(targetColumns_.begin(), targetColumns_.end());
}

void UserDefinedFunctionMapping::AddMapping(const std::string&, const std::string&) {
  std::fputs("AddMapping is unsupported for UserDefinedFunctionMapping\n", stderr);
  std::abort();
}

db::ExprPtr UserDefinedFunctionMapping::Call(const std::string& source_alias) const {
  return db::NewInvokeUserDefinedFunctionExpression(source_alias, schema_, function_, properties_);
}

ExprList UserDefinedFunctionMapping::ToSourceColumnExpressions(bool) const { return {Call("$1")}; }

std::shared_ptr<db::SelectQuery> UserDefinedFunctionMapping::ToSelectQuery(const db::TableExpression& source, bool,
                                                                           const std::string& filter,
                                                                           const std::string& output_filter) const {
  return SelectWith(source, filter, output_filter, {});
}

// Builds one of two query shapes by database version. Each pair in extra is a target name and its
// expression; equal strings mark an identity entry.
std::shared_ptr<db::SelectQuery> UserDefinedFunctionMapping::SelectWith(
    const db::TableExpression& source, const std::string& filter, const std::string& output_filter,
    const std::vector<std::pair<std::string, std::string>>& extra) const {
  const db::ExprPtr call = Call("s");
  if (qvdbVersion_.major >= 6) {
    auto q = std::make_shared<db::SelectQuery>();
    q->EmptyProjection = "f.*";
    q->Columns = ToTargetColumnExpressions("f");
    for (const auto& [name, expr] : extra) {
      // The s qualifier takes an identity column from the source row even if f has a column of
      // that name: (id, id) gives s.id. Another pair, such as (del, op = 1), becomes op = 1 named
      // del.
      q->Columns.push_back(expr == name ? NewPrefixNameExpression(NewSimpleExpression(name), "s")
                                        : NewAliasExpression(NewSimpleExpression(expr), name));
    }
    // The source comes first because the function's argument is the alias s, which a FROM item can
    // use only when it stands before it.
    q->FromExpr = NewSimpleExpression(NewAliasExpression(NewSimpleExpression(source.String()), "s")->String() + "," +
                                      NewAliasExpression(call, "f")->String());
    q->Conditions = Conditions(filter, output_filter);
    return q;
  }
  auto inner = std::make_shared<db::SelectQuery>();
  // The call must stay the first column: the alias sub(f) renames only the first output column,
  // and the extras pushed later keep their own names.
  inner->Columns = {call};
  inner->FromExpr = NewAliasExpression(NewSimpleExpression(source.String()), "s");
  inner->Conditions = Conditions(filter, output_filter);
  auto outer = std::make_shared<db::SelectQuery>();
  outer->EmptyProjection = "(f).*";
  // The parentheses make f read as a composite value whose field is taken; a bare f.column would
  // look for a table named f.
  outer->Columns = ToTargetColumnExpressions("(f)");
  for (const auto& [name, expr] : extra) {
    inner->Columns.push_back(expr == name ? NewSimpleExpression(name)
                                          : NewAliasExpression(NewSimpleExpression(expr), name));
    // The inner query has already computed and named the extra, so the outer one picks it up by
    // name alone.
    outer->Columns.push_back(NewSimpleExpression(name));
  }
  outer->FromExpr = inner->WithAlias("sub(f)");
  return outer;
}

bool ComplexMapping::TargetColumnAlreadyMapped(const std::string& column) const {
  return userDefinedFunctionMapping_->TargetColumnAlreadyMapped(column) ||
         simpleExpressionMapping_->TargetColumnAlreadyMapped(column);
}

// A target known to both parts belongs to the function. With function columns id and v, and
// expression targets id and ts, only ts is returned.
std::vector<std::string> ComplexMapping::ExtraTargets() const {
  std::vector<std::string> out;
  for (const auto& t : simpleExpressionMapping_->TargetColumns()) {
    if (!userDefinedFunctionMapping_->TargetColumnAlreadyMapped(t)) out.push_back(t);
  }
  return out;
}

std::shared_ptr<db::SelectQuery> ComplexMapping::ToSelectQuery(const db::TableExpression& source, bool,
                                                               const std::string& filter,
                                                               const std::string& output_filter) const {
  std::vector<std::pair<std::string, std::string>> extra;
  for (const auto& t : ExtraTargets()) extra.emplace_back(t, simpleExpressionMapping_->ExpressionOf(t));
  return userDefinedFunctionMapping_->SelectWith(source, filter, output_filter, extra);
}

ExprList ComplexMapping::ToSourceColumnExpressions(bool alias) const {
  ExprList out = simpleExpressionMapping_->ToSourceColumnExpressions(alias);
  out.push_back(userDefinedFunctionMapping_->Call("$1"));
  return out;
}

// Function columns first, then the extras: the same order in which SelectWith lists its columns,
// so a target list and its SELECT line up by position.
ExprList ComplexMapping::ToTargetColumnExpressions(const std::string& prefix) const {
  ExprList out = userDefinedFunctionMapping_->ToTargetColumnExpressions(prefix);
  for (const auto& t : ExtraTargets()) {
    out.push_back(prefix.empty() ? NewSimpleExpression(t) : NewPrefixNameExpression(NewSimpleExpression(t), prefix));
  }
  return out;
}

std::vector<std::string> ComplexMapping::ToTargetStrings() const {
  std::vector<std::string> out = userDefinedFunctionMapping_->TargetColumns();
  for (const auto& t : ExtraTargets()) out.push_back(t);
  return out;
}

qv::Result<std::shared_ptr<Mapping>> CreateMapping(db::QVDBConnection& conn, const std::string& schema,
                                                   const std::vector<shared::ColumnMap>& mappings,
                                                   const std::optional<shared::ConfigUDFTransformer>& udf,
                                                   const std::vector<std::string>& match,
                                                   const std::vector<std::string>& update,
                                                   const std::vector<std::string>& order) {
  if (!mappings.empty() && udf) return ErrMappingTransformerConflict;
  auto identity = std::make_shared<SimpleExpressionMapping>();
  if (!mappings.empty()) {
    for (const auto& m : mappings) identity->AddMapping(m.Name, m.Expression);
  }
  // The configured mappings went in first, so a match, update or order column that has one keeps
  // its expression. With id mapped to an expression and match holding id and k, only k gains an
  // identity entry.
  identity->Append(match);
  identity->Append(update);
  identity->Append(order);
  if (!mappings.empty()) return std::shared_ptr<Mapping>(identity);
  if (!udf) return std::shared_ptr<Mapping>();
  // The version is asked for only when a function is configured, as it decides the query shape in
  // SelectWith; a failure here ends the call with that error.
  QV_ASSIGN_OR_RETURN(db::SemVersion version, conn.GetQVDBVersion());
  std::optional<std::map<std::string, std::string>> props;
  // No properties are passed on as an absent value rather than as an empty map.
  if (!udf->Properties.empty()) props = udf->Properties;
  auto fn = std::make_shared<UserDefinedFunctionMapping>(schema, udf->Transform, udf->Columns, props, version);
  return std::shared_ptr<Mapping>(std::make_shared<ComplexMapping>(fn, identity));
}

}  // namespace qvss::engine
