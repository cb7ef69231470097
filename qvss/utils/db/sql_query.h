// SQL statements built from expressions.
//
// The load service composes every statement it runs from these objects and
// hands the finished object to a connection (ExecSQLQuery, ExplainSQLQuery);
// the dry-run recorder inspects the same objects to keep its table model.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qvss/common/jobconfig/shared/column.h"
#include "qvss/utils/db/expression.h"

namespace qvss::db {

// The word after CREATE in an external table statement, chosen by the writable flag.
inline constexpr std::string_view kReadable = "READABLE";
inline constexpr std::string_view kWritable = "WRITABLE";

// The common base of the statements. Construct is const and builds its text anew on each call, so
// one shared object can be rendered repeatedly, for instance to explain it and then to run it.
class SQLQuery {
 public:
  virtual ~SQLQuery() = default;
  // The statement text.
  virtual std::string Construct() const = 0;
  // Whether the statement is DDL; EXPLAIN is run only on statements that are not.
  virtual bool IsDDL() const = 0;
};

using QueryPtr = std::shared_ptr<const SQLQuery>;

// "ALTER TABLE t ADD COLUMN c1 t1, ADD COLUMN c2 t2"
class AddColumnQuery : public SQLQuery {
 public:
  // Takes the list as given. Null entries would crash Construct, so build through
  // NewAddColumnQuery, which removes them.
  AddColumnQuery(TableExpression table, std::vector<std::shared_ptr<const ColumnExpression>> columns);
  std::string Construct() const override;
  bool IsDDL() const override { return true; }
  // Table and Columns let the dry-run recorder follow the change from the object instead of
  // parsing the statement text.
  const TableExpression& Table() const { return table_; }
  const std::vector<std::shared_ptr<const ColumnExpression>>& Columns() const { return columns_; }

 private:
  TableExpression table_;
  std::vector<std::shared_ptr<const ColumnExpression>> columns_;
};

// CREATE [TEMP] TABLE t(LIKE l) or CREATE [TEMP] TABLE t as (q limit 0).
class CreateTableQuery : public SQLQuery {
 public:
  CreateTableQuery(TableExpression table, std::optional<TableExpression> like, QueryPtr as, bool temp)
      : table_(std::move(table)), like_(std::move(like)), as_(std::move(as)), temp_(temp) {}
  std::string Construct() const override;
  bool IsDDL() const override { return true; }
  const TableExpression& Table() const { return table_; }
  const std::optional<TableExpression>& Like() const { return like_; }
  const QueryPtr& As() const { return as_; }
  bool Temp() const { return temp_; }

 private:
  TableExpression table_;
  // One factory sets each source: NewCreateTableLikeQuery leaves as_ null, and
  // NewCreateTableAsQuery leaves like_ empty.
  std::optional<TableExpression> like_;
  QueryPtr as_;
  // A temporary table is private to the session that creates it, and the server drops it when that
  // session ends.
  bool temp_;
};

// CREATE READABLE|WRITABLE EXTERNAL TABLE ... Location, format and encoding
// are written as string literals; the option text is the formatter's option
// list, already in SQL form, and is written as given.
class CreateExternalTableQuery : public SQLQuery {
 public:
  // Starts as an empty description of a readable table, to be filled by the setters in any order
  // before Construct. Table, location and format are written unconditionally, so they need values;
  // option and encoding are left out while empty.
  CreateExternalTableQuery() = default;
  std::string Construct() const override;
  bool IsDDL() const override { return true; }

  bool GetWritable() const { return writable_; }
  void SetWritable(bool v) { writable_ = v; }
  const std::optional<TableExpression>& GetTable() const { return table_; }
  void SetTable(TableExpression t) { table_ = std::move(t); }
  const std::optional<TableExpression>& GetLike() const { return like_; }
  // A LIKE table replaces the column list: while it is set, columns_ is ignored.
  void SetLike(std::optional<TableExpression> t) { like_ = std::move(t); }
  const std::vector<shared::Column>& GetColumns() const { return columns_; }
  void SetColumns(std::vector<shared::Column> c) { columns_ = std::move(c); }
  const std::string& GetLocation() const { return location_; }
  void SetLocation(std::string v) { location_ = std::move(v); }
  const std::string& GetFormat() const { return format_; }
  void SetFormat(std::string v) { format_ = std::move(v); }
  const std::string& GetOption() const { return option_; }
  void SetOption(std::string v) { option_ = std::move(v); }
  const std::string& GetEncoding() const { return encoding_; }
  void SetEncoding(std::string v) { encoding_ = std::move(v); }
  bool GetPersistentLog() const { return persistent_log_; }
  void SetPersistentLog(bool v) { persistent_log_ = v; }
  int64_t GetErrCount() const { return err_count_; }
  void SetErrCount(int64_t v) { err_count_ = v; }
  int GetErrPercent() const { return err_percent_; }
  void SetErrPercent(int v) { err_percent_ = v; }

 private:
  bool writable_ = false;
  std::optional<TableExpression> table_;
  std::optional<TableExpression> like_;
  std::vector<shared::Column> columns_;
  std::string location_, format_, option_, encoding_;
  bool persistent_log_ = false;
  // Zero means unset in both limit fields, so a reject limit of zero cannot be expressed.
  int64_t err_count_ = 0;
  int err_percent_ = 0;
};

// DELETE FROM target [USING u] WHERE conditions
class DeleteQuery : public SQLQuery {
 public:
  // A null using_expr selects the plain DELETE; target must not be null.
  DeleteQuery(ExprPtr target, ExprPtr using_expr, ExprList conditions)
      : target_(std::move(target)), using_(std::move(using_expr)), conditions_(std::move(conditions)) {}
  std::string Construct() const override;
  bool IsDDL() const override { return false; }

 private:
  // Held as general expressions: the plain form has a table as target, the USING form an aliased
  // target and an aliased subquery.
  ExprPtr target_, using_;
  ExprList conditions_;
};

// DROP [EXTERNAL] TABLE IF EXISTS t
class DropTableQuery : public SQLQuery {
 public:
  DropTableQuery(TableExpression table, bool external) : table_(std::move(table)), external_(external) {}
  std::string Construct() const override;
  bool IsDDL() const override { return true; }
  const TableExpression& Table() const { return table_; }

 private:
  TableExpression table_;
  bool external_;
};

// INSERT INTO t[(cols)] (from)
class InsertQuery : public SQLQuery {
 public:
  // from must not be null. Its text is placed in parentheses, so a select or a union both fit.
  InsertQuery(TableExpression into, ExprList columns, QueryPtr from)
      : into_(std::move(into)), columns_(std::move(columns)), from_(std::move(from)) {}
  std::string Construct() const override;
  bool IsDDL() const override { return false; }

 private:
  TableExpression into_;
  ExprList columns_;
  QueryPtr from_;
};

// Undoes the work done since the named savepoint and leaves the transaction open. The savepoint
// itself stays valid, so it can be rolled back to more than once.
class RollbackQuery : public SQLQuery {
 public:
  explicit RollbackQuery(std::string savepoint) : savepoint_(std::move(savepoint)) {}
  std::string Construct() const override { return "ROLLBACK TO SAVEPOINT " + savepoint_; }
  bool IsDDL() const override { return false; }

 private:
  std::string savepoint_;
};

// Marks a point in an open transaction to which later work can be undone. Rollback() makes the
// counterpart from the same name, so the two statements cannot disagree about it.
class SavepointQuery : public SQLQuery {
 public:
  // The name goes into the text unquoted, here and in the matching rollback, so it has to be a
  // valid SQL identifier.
  explicit SavepointQuery(std::string savepoint) : savepoint_(std::move(savepoint)) {}
  std::string Construct() const override { return "SAVEPOINT " + savepoint_; }
  bool IsDDL() const override { return false; }
  // The rollback to this savepoint.
  std::shared_ptr<const RollbackQuery> Rollback() const { return std::make_shared<RollbackQuery>(savepoint_); }

 private:
  std::string savepoint_;
};

// Declared ahead because the alias wrapper points to a SelectQuery, while SelectQuery::WithAlias
// returns the wrapper.
class SelectQuery;

// "(" query ") AS " alias
class SelectQueryWithAlias : public Expression {
 public:
  // query must not be null, and the alias is written as given, without quoting.
  SelectQueryWithAlias(std::shared_ptr<const SelectQuery> query, std::string alias)
      : Query(std::move(query)), Alias(std::move(alias)) {}
  std::string String() const override;

  std::shared_ptr<const SelectQuery> Query;
  std::string Alias;
};

// SELECT projection FROM from [join] [WHERE conditions]
class SelectQuery : public SQLQuery {
 public:
  std::string Construct() const override;
  bool IsDDL() const override { return false; }
  std::shared_ptr<const SelectQueryWithAlias> WithAlias(std::string alias) const;

  // Text selected when Columns is empty: with "1" here and no columns the statement begins "SELECT
  // 1 FROM". If this is empty too, "*" is used.
  std::string EmptyProjection;
  ExprList Columns;
  ExprPtr FromExpr;
  // Combined with AND; an empty list leaves out WHERE, so no row is filtered.
  ExprList Conditions;
  // Null for a query without a join.
  std::shared_ptr<const JoinSubExpression> Join;
};

// TRUNCATE TABLE t
class TruncateQuery : public SQLQuery {
 public:
  explicit TruncateQuery(TableExpression table) : table_(std::move(table)) {}
  std::string Construct() const override { return "TRUNCATE TABLE " + table_.String(); }
  // EXPLAIN does not accept TRUNCATE, so the statement has to count as DDL.
  bool IsDDL() const override { return true; }

 private:
  TableExpression table_;
};

// (q1) UNION ALL (q2) ...
class UnionQuery : public SQLQuery {
 public:
  std::string Construct() const override;
  // Counting as DDL keeps a union out of EXPLAIN.
  bool IsDDL() const override { return true; }
  // Takes finished statement text and returns the same object, so that calls can be chained. The
  // parts appear in the order they were added.
  UnionQuery& Append(std::string text);
  // Adds the query's text as it is at the time of the call.
  UnionQuery& AppendQuery(const SQLQuery& query);

 private:
  ExprList expressions_;
};

// UPDATE target AS into_table SET ... FROM src AS ext WHERE match [AND (condition)]
class UpdateQuery : public SQLQuery {
 public:
  // mapping needs an entry for each name in set and match, and src must not be null.
  // NewUpdateQuery fills the mapping when source and target columns share their names.
  UpdateQuery(TableExpression target, ExprPtr src, std::vector<std::string> set, std::vector<std::string> match,
              std::map<std::string, std::string> mapping, std::string condition)
      : target_(std::move(target)),
        src_(std::move(src)),
        set_(std::move(set)),
        match_(std::move(match)),
        mapping_(std::move(mapping)),
        condition_(std::move(condition)) {}
  std::string Construct() const override;
  bool IsDDL() const override { return false; }

 private:
  TableExpression target_;
  ExprPtr src_;
  std::vector<std::string> set_, match_;
  // From the target column's name to the source text read through the ext alias: with a mapped to
  // b, column a is assigned from ext.b.
  std::map<std::string, std::string> mapping_;
  // Optional extra filter as SQL text; blanks alone count as no condition.
  std::string condition_;
};

// UPDATE target SET s1 = e1, s2 = e2
class SimpleUpdateQuery : public SQLQuery {
 public:
  SimpleUpdateQuery(TableExpression target, ExprList set, ExprList expr)
      : target_(std::move(target)), set_(std::move(set)), expr_(std::move(expr)) {}
  std::string Construct() const override;
  bool IsDDL() const override { return false; }

 private:
  TableExpression target_;
  ExprList set_, expr_;
};

// INSERT INTO t[(cols)] select [ON CONFLICT (keys)] [DO UPDATE SET ...]
class UpsertQuery : public SQLQuery {
 public:
  // Unlike in InsertQuery, the source must be a SelectQuery, and its text is written without
  // parentheses.
  UpsertQuery(TableExpression into, ExprList columns, std::shared_ptr<const SelectQuery> from,
              std::vector<std::string> set, std::map<std::string, std::string> mapping,
              std::vector<std::string> constraint)
      : into_(std::move(into)),
        columns_(std::move(columns)),
        from_(std::move(from)),
        set_(std::move(set)),
        mapping_(std::move(mapping)),
        constraint_(std::move(constraint)) {}
  std::string Construct() const override;
  bool IsDDL() const override { return false; }

 private:
  TableExpression into_;
  ExprList columns_;
  std::shared_ptr<const SelectQuery> from_;
  std::vector<std::string> set_;
  std::map<std::string, std::string> mapping_;
  // Columns of the conflict target. The server needs a unique index or constraint on exactly these
  // columns to accept them.
  std::vector<std::string> constraint_;
};

std::shared_ptr<AddColumnQuery> NewAddColumnQuery(TableExpression table,
                                                  const std::vector<std::shared_ptr<const ColumnExpression>>& columns);
// Plain LIKE takes over column names, types and not-null constraints, but no defaults or indexes.
std::shared_ptr<CreateTableQuery> NewCreateTableLikeQuery(TableExpression table, TableExpression like, bool temp);
std::shared_ptr<CreateTableQuery> NewCreateTableAsQuery(TableExpression table, QueryPtr as, bool temp);
// Returned as non-const because the caller still has to fill it through the setters.
std::shared_ptr<CreateExternalTableQuery> NewCreateExternalTableQuery();
std::shared_ptr<DeleteQuery> NewDeleteQuery(TableExpression target, ExprList conditions);
// The conditions have to relate the target to the subquery through their aliases: a condition on
// the target alone deletes its matching rows as soon as the subquery returns any row.
std::shared_ptr<DeleteQuery> NewDeleteUsingQuery(std::shared_ptr<const AliasExpression> target,
                                                 std::shared_ptr<const SelectQueryWithAlias> using_expr,
                                                 ExprList conditions);
std::shared_ptr<DropTableQuery> NewDropTableQuery(TableExpression table, bool external);
std::shared_ptr<InsertQuery> NewInsertQuery(TableExpression into, ExprList columns, QueryPtr from);
std::shared_ptr<SavepointQuery> NewSavepointQuery(std::string savepoint);
std::shared_ptr<SelectQuery> NewSelectQueryFromTable(ExprList columns, TableExpression from, ExprList conditions);
std::shared_ptr<SelectQuery> NewSelectQueryFromSubQuery(ExprList columns,
                                                        std::shared_ptr<const SelectQueryWithAlias> from,
                                                        ExprList conditions);
// Builds the plain table select and then adds the join, so the conditions end up in WHERE, not in
// the join.
std::shared_ptr<SelectQuery> NewSelectJoinQueryFromTable(ExprList columns, TableExpression from,
                                                         std::shared_ptr<const JoinSubExpression> join,
                                                         ExprList conditions);
std::shared_ptr<TruncateQuery> NewTruncateQuery(TableExpression table);
// Starts without parts and then renders as empty text, so add at least one before use.
std::shared_ptr<UnionQuery> NewUnionQuery();
// The mapping maps every set and match column to itself.
std::shared_ptr<UpdateQuery> NewUpdateQuery(TableExpression target, ExprPtr src, std::vector<std::string> set,
                                            std::vector<std::string> match, std::string condition);
// There is no parameter for a condition: the statement has no WHERE and updates every row of the
// target.
std::shared_ptr<SimpleUpdateQuery> NewSimpleUpdateQuery(TableExpression target, ExprList set, ExprList expr);
// The mapping maps every set column to itself.
std::shared_ptr<UpsertQuery> NewUpsertQuery(TableExpression into, ExprList columns,
                                            std::shared_ptr<const SelectQuery> from, std::vector<std::string> set,
                                            std::vector<std::string> constraint);

}  // namespace qvss::db
