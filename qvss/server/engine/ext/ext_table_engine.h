// ExternalTableEngine: the LoadEngine that moves each batch through the
// job's readable external table.
//
// Init creates the external table, a session-long staging table when the
// job stages (failing-batch backup) or has several targets, and one prepared
// executor per target table; Execute runs them inside the job's transaction
// while the segments read the batch from the qvfdist session keyed
// "/" + prefix + "/" + GetEngineUniqueID(). With several targets (or with
// staging) the external table is read exactly once per batch, into the
// staging table, and every target reads that.
//
// An engine belongs to one job and is driven by one task at a time; it takes
// no locks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qvss/server/engine/engine.h"
#include "qvss/server/engine/executor/executor.h"
#include "qvss/server/engine/mapping.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/db/connection.h"
#include "qvss/utils/exttable/exttable.h"
#include "qvss/utils/qvfdist/server.h"

namespace qvss::ext {

// "External table has not been created for this engine yet."
extern const qv::Status ErrNoExternalTable;

inline constexpr std::string_view kStageSavepoint = "stage";
inline constexpr std::string_view kBackupTablePrefix = "qvssbackup_";
inline constexpr std::string_view kExprTestPrefix = "qvss_expr_test_";

struct ExternalTableEngineConfig {
  exttable::ExternalTableConfig ExtTableConfig;
  bool Reuse = false;
  bool Staging = false;
  bool AutoRecover = false;
  bool IncludeErrorProcessInDryRun = false;
  bool MultiOutputs = false;
  // The server whose sessions are checked before the table is (re)made: a
  // table whose session key another job holds is refused. Null: the
  // process-wide server, when there is one.
  std::shared_ptr<qvfdist::Server> QvfdistServer;
};

class ExternalTableEngine : public engine::LoadEngine, public services::JobLogger {
 public:
  ExternalTableEngine(std::shared_ptr<db::QVDBConnection> conn, std::shared_ptr<ExternalTableEngineConfig> config);

  qv::Status Begin() override { return conn_->Begin(); }
  qv::Status Check() override;
  qv::Status Clean() override { return qv::Status(); }
  qv::Status Commit() override { return conn_->Commit(); }
  qv::Status Execute(engine::ExecuteResult* out) override;
  qv::Result<std::string> GetEngineUniqueID() override;
  std::string GetErrorLogSQL(const std::string& start, const std::string& end) override;
  qv::Result<int64_t> GetRejected(const std::string& start, const std::string& end) override;
  qv::Status Init(shared::ConfigCommonContainer& config, const format::Container& format) override;
  qv::Status ResetExecs(const std::vector<std::string>& tables) override;
  qv::Status Rollback() override { return conn_->Rollback(); }

  const std::optional<exttable::QvfdistExtTable>& GetExtTable() const { return externalTable_; }
  // Whether the table logs rejected rows: only with an error limit does a
  // bad row go to the error log; without one the statement fails on it.
  bool LogsErrors() const;
  void SetExternalTable(std::optional<exttable::QvfdistExtTable> t) { externalTable_ = std::move(t); }
  // The staging table as SQL text; empty when there is none.
  std::string GetStageTable() const { return stagingTableName_ ? stagingTableName_->String() : std::string(); }

 private:
  struct execStatus {
    executor::ExecutorPtr exec;
    bool enabled = true;
  };
  struct recoveryExecutor {
    executor::ExecutorPtr tempStagingExec, recoveryExec, tempTruncateExec;
  };

  bool needStageExternalTable() const { return config_->Staging || config_->MultiOutputs; }
  qv::Status initExecForOutput(const std::string& key, std::shared_ptr<engine::Mapping> mapping,
                               const shared::ConfigQorvaneOutput& output, const db::TableExpression& source,
                               const std::string& filter, const std::string& output_filter);
  qv::Status prepareBackup(const std::string& target, const std::string& key);
  qv::Result<db::TableExpression> prepareRecovery(const std::string& target, const std::string& key,
                                                  const engine::Mapping& mapping);
  // The backup table of `key`, created LIKE `like` when missing.
  qv::Result<db::TableExpression> ensureBackupTable(const std::string& key, const db::TableExpression& like);
  bool findColumn(const db::TableExpression& table, std::string_view column);
  qv::Status addTextColumn(const db::TableExpression& table, std::string_view column);
  std::string errorLogQuery(const std::string& select, const std::string& start, const std::string& end) const;
  void truncateLogged(executor::Executor& e);

  std::shared_ptr<db::QVDBConnection> conn_;
  std::shared_ptr<ExternalTableEngineConfig> config_;
  std::optional<exttable::QvfdistExtTable> externalTable_;
  std::string workSchema_;
  executor::ExecutorPtr stagingExec_, truncateExec_;
  std::map<std::string, executor::ExecutorPtr> backupExecs_;
  std::map<std::string, recoveryExecutor> recoveryExecs_;
  std::optional<db::TableExpression> stagingTableName_;
  std::map<std::string, execStatus> tableExecs_;
};

// The external-table step of Init, usable alone: describes the table after
// `output` and the format, chooses its name, refuses a table whose qvfdist
// session another job holds, and creates or reuses it. `extra_options` go
// after the format's own options.
qv::Result<exttable::QvfdistExtTable> PrepareExternalTable(const qv::Context& ctx, db::QVDBConnection& conn,
                                                           const std::string& schema, const format::Container& format,
                                                           const shared::ConfigQorvaneOutput& output,
                                                           const ExternalTableEngineConfig& config,
                                                           const std::vector<std::string>& extra_options = {});

// The qvfdist session key of a table: "/" + prefix + "/" + quoted name.
std::string SessionKey(const std::string& prefix, const std::string& quoted_table_name);

}  // namespace qvss::ext
