// Executors: the prepared statements that move one batch from a source table
// (the job's external table, or a staging table) into one target table.
//
// An executor is built once while the job is prepared; building may run SQL
// at once (emptiness question, CREATE TEMP TABLE, catalog questions), outside
// any batch transaction, so that its temporary tables live for the whole
// database session. Per batch the caller runs Exec inside its transaction;
// a failing step ends Exec with the database's error, unchanged, and leaves
// what earlier steps did to the caller's rollback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvss/server/engine/mapping.h"
#include "qvss/utils/db/connection.h"
#include "qvss/utils/db/sql_query.h"

namespace qvss::executor {

// Names of the columns the engine adds to its tables.
inline constexpr std::string_view kSaveTimestampColumn = "qvss_save_timestamp";
inline constexpr std::string_view kExpressionErrorColumn = "qvss_expression_error";
inline constexpr std::string_view kDeleteConditionColumn = "qvss_delete_condition";
inline constexpr std::string_view kRankColumn = "qvss_rank";

class Executor {
 public:
  virtual ~Executor() = default;
  // EXPLAIN of every step that is not DDL, in order; the first error ends it.
  virtual qv::Status Check(db::QVDBConnection& conn) = 0;
  // Runs every step in order; the result is the executor's row count.
  virtual qv::Result<db::ExecResult> Exec(db::QVDBConnection& conn) = 0;
};

using ExecutorPtr = std::shared_ptr<Executor>;

// A fixed list of statements whose count is that of the first step.
class SimpleExecutor : public Executor {
 public:
  explicit SimpleExecutor(std::vector<db::QueryPtr> steps) : steps_(std::move(steps)), affected_(steps_.size(), 0) {}
  qv::Status Check(db::QVDBConnection& conn) override;
  qv::Result<db::ExecResult> Exec(db::QVDBConnection& conn) override;

  const std::vector<db::QueryPtr>& Steps() const { return steps_; }
  const std::vector<int64_t>& Affected() const { return affected_; }

 protected:
  // Runs the steps, storing each count; the first failure is returned.
  qv::Status RunSteps(db::QVDBConnection& conn);
  std::vector<db::QueryPtr> steps_;
  std::vector<int64_t> affected_;
};

std::shared_ptr<SimpleExecutor> NewSimpleExecutor(std::vector<db::QueryPtr> steps);

// INSERT INTO target[(cols)] (SELECT ... FROM source [WHERE ...]); without a
// mapping the SELECT is "*" and the INSERT has no column list.
std::shared_ptr<SimpleExecutor> NewInsertExecutor(const db::TableExpression& target, const db::TableExpression& source,
                                                  std::shared_ptr<engine::Mapping> mapping, const std::string& filter,
                                                  const std::string& output_filter);

// A new temporary table shaped like `target`, created at once.
qv::Result<db::TableExpression> createTmpTable(db::QVDBConnection& conn, const db::TableExpression& target);

// Fills `temp` with one row per match key: of the rows with equal keys the
// one with the greatest order values (a NULL order value never wins).
std::shared_ptr<db::InsertQuery> createIntoTempQuery(const db::TableExpression& source,
                                                     const db::TableExpression& temp, const engine::Mapping& mapping,
                                                     const std::vector<std::string>& match,
                                                     const std::vector<std::string>& order, const std::string& filter,
                                                     const std::string& output_filter);

// Update mode: copy one row per key into a temporary table, UPDATE the
// target from it, TRUNCATE it. Refuses an empty target. The count is the
// number of keys copied.
qv::Result<std::shared_ptr<SimpleExecutor>> NewUpdateExecutor(
    db::QVDBConnection& conn, const db::TableExpression& target, const db::TableExpression& source,
    std::shared_ptr<engine::Mapping> mapping, const std::string& filter, const std::string& output_filter,
    const std::vector<std::string>& match, const std::vector<std::string>& update,
    const std::vector<std::string>& order, const std::string& condition);

// Merge mode, in one of three forms chosen once when it is built.
class MergeExecutor : public SimpleExecutor {
 public:
  enum Mode { kNormal = 0, kFast = 1, kUpsert = 2 };
  MergeExecutor(db::TableExpression temp, std::vector<db::QueryPtr> steps, Mode mode)
      : SimpleExecutor(std::move(steps)), tempTable_(std::move(temp)), normalMode_(mode) {}
  // Normal form: UPDATE plus INSERT counts; fast: the INSERT's; upsert: the
  // upsert's. Deleted rows are never counted.
  qv::Result<db::ExecResult> Exec(db::QVDBConnection& conn) override;
  Mode GetMode() const { return normalMode_; }
  const db::TableExpression& TempTable() const { return tempTable_; }

 private:
  db::TableExpression tempTable_;
  Mode normalMode_;
};

qv::Result<std::shared_ptr<MergeExecutor>> NewMergeExecutor(
    db::QVDBConnection& conn, const db::TableExpression& target, const db::TableExpression& source,
    std::shared_ptr<engine::Mapping> mapping, const std::string& filter, const std::string& output_filter,
    const std::vector<std::string>& match, const std::vector<std::string>& update,
    const std::vector<std::string>& order, const std::string& update_condition,
    const std::string& delete_condition);

// Whether the upsert form serves `target`: a major version of 7 or above, a
// heap table, and a primary key or unique constraint on exactly the match
// columns. A failed question counts as no.
bool supportUpsert(db::QVDBConnection& conn, const db::TableExpression& target, const std::vector<std::string>& match);

// The CREATE OR REPLACE FUNCTION text of the expression test: `name` (written
// as given) takes one row of `table` and returns the message of the error
// that evaluating the mapping's expressions on it raises, or NULL.
std::string CreateExpressionTestUDF(const std::string& name, const db::TableExpression& table,
                                    const engine::Mapping& mapping, uint64_t qvdb_major);

// "<udf>(ROW(<table>.*)::<table>)"
std::string ExpressionUDFCall(const db::TableExpression& udf, const db::TableExpression& table);

// Saves the whole staging table into the backup table, with the save time
// and each row's expression error.
std::shared_ptr<SimpleExecutor> NewBackupExecutor(const db::TableExpression& dst, const db::TableExpression& src,
                                                  const db::TableExpression& udf,
                                                  const std::vector<std::string>& columns);

// UPDATE <dst> SET <column> = <udf>(ROW(c1,c2)::<src>): the error text of
// every row saved before recovery was on.
std::shared_ptr<db::SimpleUpdateQuery> UpdateBackupHistory(const db::TableExpression& dst,
                                                           const db::TableExpression& src,
                                                           const db::TableExpression& udf,
                                                           const std::string& expr_error_column,
                                                           const std::vector<std::string>& columns);

// Empties the staging table, moves the backup rows that pass `valid` back
// into it and out of the backup table.
std::shared_ptr<SimpleExecutor> NewRecoveryExecutor(const db::TableExpression& stage,
                                                    const db::TableExpression& backup, const db::ExprList& columns,
                                                    const db::ExprPtr& valid_condition);

}  // namespace qvss::executor
