// SQL expressions: immutable pieces of statement text.
//
// An Expression renders itself with String(). Raw SQL (column lists,
// conditions, mapping expressions) is a SimpleExpression and is written as
// given; names are NameExpressions and always pass through QuoteIdentifier.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvss::db {

class Expression {
 public:
  virtual ~Expression() = default;
  // The SQL text of the expression.
  virtual std::string String() const = 0;
};

using ExprPtr = std::shared_ptr<const Expression>;
using ExprList = std::vector<ExprPtr>;

// Raw SQL, written unchanged.
class SimpleExpression : public Expression {
 public:
  explicit SimpleExpression(std::string text) : text_(std::move(text)) {}
  std::string String() const override { return text_; }
  const std::string& Value() const { return text_; }

 private:
  std::string text_;
};

// A name: empty when the text is empty, else the quoted text.
class NameExpression : public Expression {
 public:
  explicit NameExpression(std::string text) : text_(std::move(text)) {}
  std::string String() const override;
  // The name unquoted.
  const std::string& Value() const { return text_; }

 private:
  std::string text_;
};

// prefix "." name
class PrefixNameExpression : public Expression {
 public:
  PrefixNameExpression(ExprPtr name, std::string prefix) : name_(std::move(name)), prefix_(std::move(prefix)) {}
  std::string String() const override { return prefix_ + "." + name_->String(); }

 private:
  ExprPtr name_;
  std::string prefix_;
};

// expr " AS " alias
class AliasExpression : public Expression {
 public:
  AliasExpression(ExprPtr expr, std::string alias) : expr_(std::move(expr)), alias_(std::move(alias)) {}
  std::string String() const override { return expr_->String() + " AS " + alias_; }

 private:
  ExprPtr expr_;
  std::string alias_;
};

// left " = " right
class EqualExpression : public Expression {
 public:
  EqualExpression(ExprPtr left, ExprPtr right) : left_(std::move(left)), right_(std::move(right)) {}
  std::string String() const override { return left_->String() + " = " + right_->String(); }

 private:
  ExprPtr left_, right_;
};

// A column definition: name, a blank, type (both raw).
class ColumnExpression : public Expression {
 public:
  ColumnExpression(SimpleExpression name, SimpleExpression typ) : name_(std::move(name)), typ_(std::move(typ)) {}
  std::string String() const override { return name_.String() + " " + typ_.String(); }
  const SimpleExpression& Name() const { return name_; }
  const SimpleExpression& Type() const { return typ_; }

 private:
  SimpleExpression name_, typ_;
};

// A table reference: [schema "."] name [" AS " alias].
class TableExpression : public Expression {
 public:
  TableExpression(ExprPtr schema, ExprPtr name, std::string alias = "")
      : schema_(std::move(schema)), name_(std::move(name)), alias_(std::move(alias)) {}
  std::string String() const override;

  // A copy with `alias`.
  TableExpression WithAlias(std::string alias) const { return TableExpression(schema_, name_, std::move(alias)); }
  const ExprPtr& GetName() const { return name_; }
  // The rendered schema and rendered name.
  std::pair<std::string, std::string> GetSchemaAndName() const;
  // The unrendered texts when the part is a name or simple expression, else "".
  std::string GetRawSchema() const;
  std::string GetRawName() const;

 private:
  ExprPtr schema_, name_;
  std::string alias_;
};

using TablePtr = std::shared_ptr<const TableExpression>;

// schema.name, both quoted.
TablePtr NewTableExpression(const std::string& schema, const std::string& name);

// A new temporary table "qvsstmp_" + 32 random hex digits, without schema;
// none when the system's random source fails.
TablePtr NewTempTableExpression();

// " " joinType " JOIN " table " ON " on... joined by " AND "
class JoinSubExpression : public Expression {
 public:
  JoinSubExpression(std::string join_type, TableExpression table, ExprList on)
      : join_type_(std::move(join_type)), table_(std::move(table)), on_(std::move(on)) {}
  std::string String() const override;

 private:
  std::string join_type_;
  TableExpression table_;
  ExprList on_;
};

// A call of a database-side transform function:
// [schema "."] function "(" alias "," '<properties as JSON>'::json ")".
// Schema and function are identifiers from the job file and are quoted.
class InvokeUserDefinedFunctionExpression : public Expression {
 public:
  InvokeUserDefinedFunctionExpression(std::string source_table_alias, std::string schema, std::string function,
                                      std::optional<std::map<std::string, std::string>> properties)
      : alias_(std::move(source_table_alias)),
        schema_(std::move(schema)),
        function_(std::move(function)),
        properties_(std::move(properties)) {}
  std::string String() const override;

 private:
  std::string alias_, schema_, function_;
  std::optional<std::map<std::string, std::string>> properties_;
};

// A window function over the whole partition:
// function "() OVER (PARTITION BY " partition... [" ORDER BY " order...] ")",
// each list joined by ",". Order items are written "<expr> DESC NULLS LAST":
// the greatest value first, and a NULL never ahead of a value.
class WindowFunctionExpression : public Expression {
 public:
  WindowFunctionExpression(std::string function, ExprList partition, ExprList order)
      : function_(std::move(function)), partition_(std::move(partition)), order_(std::move(order)) {}
  std::string String() const override;

 private:
  std::string function_;
  ExprList partition_, order_;
};

ExprPtr NewWindowFunctionExpression(std::string function, ExprList partition, ExprList order);

ExprPtr NewSimpleExpression(std::string text);
ExprPtr NewNameExpression(std::string text);
ExprPtr NewPrefixNameExpression(ExprPtr name, std::string prefix);
ExprPtr NewAliasExpression(ExprPtr expr, std::string alias);
ExprPtr NewEqualExpression(ExprPtr left, ExprPtr right);
std::shared_ptr<const ColumnExpression> NewColumnExpression(SimpleExpression name, SimpleExpression typ);
std::shared_ptr<const JoinSubExpression> NewJoinSubExpression(std::string join_type, TableExpression table,
                                                              ExprList on);
ExprPtr NewInvokeUserDefinedFunctionExpression(std::string source_table_alias, std::string schema,
                                               std::string function,
                                               std::optional<std::map<std::string, std::string>> properties);

// Name and simple expressions of the texts, same order.
ExprList ToNames(const std::vector<std::string>& names);
ExprList ToSimpleExprs(const std::vector<std::string>& texts);

// The renderings joined by `separator`; empty for an empty list.
std::string JoinExpressions(const ExprList& list, std::string_view separator);

}  // namespace qvss::db
