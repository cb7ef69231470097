/*
 * Renders SQL text from small immutable objects. A composite's String() calls String() on its
 * parts and joins the results, so quoting is settled at the leaves: names go through
 * QuoteIdentifier, simple expressions come out as given. The factory functions return shared
 * pointers to const objects, so one part can sit in several expressions at once. Apart from a
 * table's schema, parts are dereferenced without a null test and must be present.
 */
#include "qvss/utils/db/expression.h"

#include <nlohmann/json.hpp>

#include "qv/random.h"
#include "qvss/utils/db/quote.h"

namespace qvss::db {

// Prefix of the staging tables the load service creates.
constexpr std::string_view kTempTablePrefix = "qvsstmp_";

// Empty text must not reach the quoting: TableExpression relies on an empty rendering to leave out
// the schema and its dot.
std::string NameExpression::String() const { return text_.empty() ? std::string() : QuoteIdentifier(text_); }

std::string TableExpression::String() const {
  std::string schema = schema_ ? schema_->String() : std::string();
  // The rendered text is tested, not the pointer, so a null schema, an empty name and an empty
  // simple expression all give the bare table name.
  std::string out = schema.empty() ? name_->String() : schema + "." + name_->String();
  if (!alias_.empty()) out += " AS " + alias_;
  return out;
}

std::pair<std::string, std::string> TableExpression::GetSchemaAndName() const {
  return {schema_ ? schema_->String() : std::string(), name_->String()};
}

namespace {
// A null pointer also ends in the empty string, because dynamic_cast of null yields null and both
// tests fail.
std::string RawText(const ExprPtr& e) {
  if (auto* n = dynamic_cast<const NameExpression*>(e.get())) return n->Value();
  if (auto* s = dynamic_cast<const SimpleExpression*>(e.get())) return s->Value();
  return std::string();
}
}  // namespace

std::string TableExpression::GetRawSchema() const { return RawText(schema_); }
std::string TableExpression::GetRawName() const { return RawText(name_); }

TablePtr NewTableExpression(const std::string& schema, const std::string& name) {
  return std::make_shared<TableExpression>(NewNameExpression(schema), NewNameExpression(name));
}

TablePtr NewTempTableExpression() {
  auto suffix = qv::RandomHex(16);
  // Callers must test for null: without random digits no table name is made, since a fixed one
  // could collide with another load's table.
  if (!suffix.ok()) return nullptr;
  // 8 prefix characters and 32 digits make 40, below PostgreSQL's 63-byte limit, so the server
  // does not cut the name short.
  std::string name = std::string(kTempTablePrefix) + *suffix;
  return std::make_shared<TableExpression>(NewSimpleExpression(""), NewNameExpression(std::move(name)));
}

// The leading blank lets the text be appended directly to a table reference. The list of
// conditions must not be empty, or nothing would follow ON.
std::string JoinSubExpression::String() const {
  return " " + join_type_ + " JOIN " + table_.String() + " ON " + JoinExpressions(on_, " AND ");
}

std::string InvokeUserDefinedFunctionExpression::String() const {
  std::string props = "{}";
  // The map is sorted by key, so equal properties always give the same text. An empty map gives
  // "{}", the same as no properties.
  if (properties_) props = nlohmann::json(*properties_).dump();
  // Quoting the JSON as a literal keeps a single quote inside a property from ending it. The alias
  // is written as given.
  std::string call = QuoteIdentifier(function_) + "(" + alias_ + "," + QuoteLiteral(props) + "::json)";
  return schema_.empty() ? call : QuoteIdentifier(schema_) + "." + call;
}

std::string WindowFunctionExpression::String() const {
  std::string out = function_ + "() OVER (PARTITION BY " + JoinExpressions(partition_, ",");
  if (!order_.empty()) {
    out += " ORDER BY ";
    for (size_t i = 0; i < order_.size(); ++i) {
      if (i > 0) out += ",";
      // The suffix is repeated per item because in SQL DESC covers just one sort key: items a and
      // b give "a DESC NULLS LAST,b DESC NULLS LAST". PostgreSQL would otherwise put NULLs first
      // in a descending order.
      out += order_[i]->String() + " DESC NULLS LAST";
    }
  }
  return out + ")";
}

ExprPtr NewWindowFunctionExpression(std::string function, ExprList partition, ExprList order) {
  return std::make_shared<WindowFunctionExpression>(std::move(function), std::move(partition), std::move(order));
}

ExprPtr NewSimpleExpression(std::string text) { return std::make_shared<SimpleExpression>(std::move(text)); }
ExprPtr NewNameExpression(std::string text) { return std::make_shared<NameExpression>(std::move(text)); }
ExprPtr NewPrefixNameExpression(ExprPtr name, std::string prefix) {
  return std::make_shared<PrefixNameExpression>(std::move(name), std::move(prefix));
}
ExprPtr NewAliasExpression(ExprPtr expr, std::string alias) {
  return std::make_shared<AliasExpression>(std::move(expr), std::move(alias));
}
ExprPtr NewEqualExpression(ExprPtr left, ExprPtr right) {
  return std::make_shared<EqualExpression>(std::move(left), std::move(right));
}
std::shared_ptr<const ColumnExpression> NewColumnExpression(SimpleExpression name, SimpleExpression typ) {
  return std::make_shared<ColumnExpression>(std::move(name), std::move(typ));
}
std::shared_ptr<const JoinSubExpression> NewJoinSubExpression(std::string join_type, TableExpression table,
                                                              ExprList on) {
  return std::make_shared<JoinSubExpression>(std::move(join_type), std::move(table), std::move(on));
}
ExprPtr NewInvokeUserDefinedFunctionExpression(std::string source_table_alias, std::string schema,
                                               std::string function,
                                               std::optional<std::map<std::string, std::string>> properties) {
  return std::make_shared<InvokeUserDefinedFunctionExpression>(std::move(source_table_alias), std::move(schema),
                                                               std::move(function), std::move(properties));
}

ExprList ToNames(const std::vector<std::string>& names) {
  ExprList out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(NewNameExpression(n));
  return out;
}

// For texts that are already SQL, such as "a + 1"; ToNames would quote that whole text as a single
// name.
ExprList ToSimpleExprs(const std::vector<std::string>& texts) {
  ExprList out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(NewSimpleExpression(t));
  return out;
}

std::string JoinExpressions(const ExprList& list, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.append(separator);
    out += list[i]->String();
  }
  return out;
}

}  // namespace qvss::db
