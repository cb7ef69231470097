// Column mappings: which target columns one statement fills, and from what.
//
// The statement builders of the executors never read the job configuration's
// column lists: they ask a mapping for the SELECT over the source, the target
// column list and the source expressions. Target column names and source
// expressions are job-file SQL and are written as plain text, never quoted.
//
// A mapping is built for one output while the job is prepared and belongs to
// that output alone: AddMapping changes it in place (the merge executor adds
// its delete-condition entry this way).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvss/common/jobconfig/shared/column.h"
#include "qvss/common/jobconfig/shared/types.h"
#include "qvss/utils/db/connection.h"
#include "qvss/utils/db/semver.h"
#include "qvss/utils/db/sql_query.h"

namespace qvss::engine {

// "config mapping and transformer conflict, you should just config one of them"
extern const qv::Status ErrMappingTransformerConflict;

class Mapping {
 public:
  virtual ~Mapping() = default;
  // Adds `target` filled from `source`; the first mapping of a target wins.
  virtual void AddMapping(const std::string& target, const std::string& source) = 0;
  virtual bool TargetColumnAlreadyMapped(const std::string& column) const = 0;
  // The SELECT over `source` with `filter` and then `output_filter` as its
  // conditions (each only when not empty); with `alias` every expression is
  // named after its target.
  virtual std::shared_ptr<db::SelectQuery> ToSelectQuery(const db::TableExpression& source, bool alias,
                                                         const std::string& filter,
                                                         const std::string& output_filter) const = 0;
  virtual db::ExprList ToSourceColumnExpressions(bool alias) const = 0;
  // The target names, each prefixed "<prefix>." when `prefix` is not empty.
  virtual db::ExprList ToTargetColumnExpressions(const std::string& prefix) const = 0;
  virtual std::vector<std::string> ToTargetStrings() const = 0;
};

// The target columns in the order they were added, and the two operations
// that only need them.
class BaseMapping : public Mapping {
 public:
  db::ExprList ToTargetColumnExpressions(const std::string& prefix) const override;
  std::vector<std::string> ToTargetStrings() const override { return targetColumns_; }
  const std::vector<std::string>& TargetColumns() const { return targetColumns_; }

 protected:
  std::vector<std::string> targetColumns_;
};

// Targets filled by SQL expressions over the source's columns.
class SimpleExpressionMapping : public BaseMapping {
 public:
  void AddMapping(const std::string& target, const std::string& source) override;
  // Identity entries for the columns not mapped yet, in order.
  void Append(const std::vector<std::string>& columns);
  const std::map<std::string, std::string>& GetMapping() const { return mapping_; }
  // The expression of `target`; empty when it is not mapped.
  std::string ExpressionOf(const std::string& target) const;

  bool TargetColumnAlreadyMapped(const std::string& column) const override { return mapping_.count(column) > 0; }
  std::shared_ptr<db::SelectQuery> ToSelectQuery(const db::TableExpression& source, bool alias,
                                                 const std::string& filter,
                                                 const std::string& output_filter) const override;
  db::ExprList ToSourceColumnExpressions(bool alias) const override;
  // Source columns of type json (lower-case names) whose records the SELECT
  // parses once per row where its expressions read their keys.
  void SetJsonSourceColumns(std::vector<std::string> columns) { jsonSources_ = std::move(columns); }

 private:
  std::map<std::string, std::string> mapping_;
  std::vector<std::string> jsonSources_;
};

// Targets filled by a transform function in the database, called once per
// source row with the row and the properties as json.
class UserDefinedFunctionMapping : public BaseMapping {
 public:
  UserDefinedFunctionMapping(std::string schema, std::string function, std::vector<std::string> columns,
                             std::optional<std::map<std::string, std::string>> properties, db::SemVersion version);

  // A programming error: the function mapping only lives inside a
  // ComplexMapping, whose AddMapping goes to its expression part. Aborts.
  void AddMapping(const std::string& target, const std::string& source) override;
  bool TargetColumnAlreadyMapped(const std::string& column) const override {
    return targetColumnSet_.count(column) > 0;
  }
  std::shared_ptr<db::SelectQuery> ToSelectQuery(const db::TableExpression& source, bool alias,
                                                 const std::string& filter,
                                                 const std::string& output_filter) const override;
  // The call with the source alias "$1".
  db::ExprList ToSourceColumnExpressions(bool alias) const override;

  // The call of the function with `source_alias` as its row argument.
  db::ExprPtr Call(const std::string& source_alias) const;
  // The SELECT with `extra` source entries beside the function's columns
  // (see ComplexMapping::ToSelectQuery).
  std::shared_ptr<db::SelectQuery> SelectWith(const db::TableExpression& source, const std::string& filter,
                                              const std::string& output_filter,
                                              const std::vector<std::pair<std::string, std::string>>& extra) const;

 private:
  std::string schema_, function_;
  std::set<std::string> targetColumnSet_;
  std::optional<std::map<std::string, std::string>> properties_;
  db::SemVersion qvdbVersion_;
};

// The function's columns plus identity entries (match, update and order
// columns) taken from the source row.
class ComplexMapping : public Mapping {
 public:
  ComplexMapping(std::shared_ptr<UserDefinedFunctionMapping> udf, std::shared_ptr<SimpleExpressionMapping> simple)
      : userDefinedFunctionMapping_(std::move(udf)), simpleExpressionMapping_(std::move(simple)) {}

  void AddMapping(const std::string& target, const std::string& source) override {
    simpleExpressionMapping_->AddMapping(target, source);
  }
  bool TargetColumnAlreadyMapped(const std::string& column) const override;
  // The function mapping's query, plus each expression target that the
  // function does not produce: an identity entry as the source row's column
  // of that name, any other entry as its expression named after the target.
  std::shared_ptr<db::SelectQuery> ToSelectQuery(const db::TableExpression& source, bool alias,
                                                 const std::string& filter,
                                                 const std::string& output_filter) const override;
  db::ExprList ToSourceColumnExpressions(bool alias) const override;
  db::ExprList ToTargetColumnExpressions(const std::string& prefix) const override;
  // The names of ToTargetColumnExpressions, in the same order.
  std::vector<std::string> ToTargetStrings() const override;

 private:
  std::vector<std::string> ExtraTargets() const;
  std::shared_ptr<UserDefinedFunctionMapping> userDefinedFunctionMapping_;
  std::shared_ptr<SimpleExpressionMapping> simpleExpressionMapping_;
};

// The mapping of one output (or database input): MAPPING with identity
// entries for the match, update and order columns; or the transformer's
// function mapping; or none (null) when neither is configured.
qv::Result<std::shared_ptr<Mapping>> CreateMapping(db::QVDBConnection& conn, const std::string& schema,
                                                   const std::vector<shared::ColumnMap>& mappings,
                                                   const std::optional<shared::ConfigUDFTransformer>& udf,
                                                   const std::vector<std::string>& match,
                                                   const std::vector<std::string>& update,
                                                   const std::vector<std::string>& order);

}  // namespace qvss::engine
