#include "qvss/server/engine/ext/ext_table_engine.h"

#include <algorithm>
#include <functional>

#include "qv/sprintf.h"
#include "qvss/server/engine/json_paths.h"
#include "qvss/utils/db/catalog.h"
#include "qvss/utils/db/pg_session.h"
#include "qvss/utils/db/quote.h"
#include "qvss/version/version.h"

namespace qvss::ext {

using db::TableExpression;
using executor::ExecutorPtr;

const qv::Status ErrNoExternalTable = qv::NewError("External table has not been created for this engine yet.");

namespace {

constexpr const char* kQvssTooOld =
    "Formatter check failed: the version of qvss extension version is too old. Please run 'drop extension qvss;' to "
    "reload the extension.";
constexpr const char* kVannetTooOld =
    "Formatter check failed: the version of vannet extension version is too old. Please run 'drop extension vannet;' "
    "to reload the extension.";
constexpr const char* kMismatch =
    "Formatter check failed: qvss version '%s' doesn't match formatter version '%s'. Consider to run 'drop extension "
    "%s;' to reload the extension.";

// Runs `fn` when the scope is left, whichever way.
class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnExit() {
    if (fn_) fn_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> fn_;
};

std::string FirstPart(const std::string& version) { return version.substr(0, version.find('-')); }

// The type that marks a column named without a type (the data API's insert
// columns): its target's type is meant.
constexpr std::string_view kUndeclaredType = "__IGNORED__";

// Columns named without types are the external table's columns in the
// order given, each with its target column's type, so that a record's
// fields fill them in that order; a name that is not a column of the target
// is refused. Other column lists are returned as they are, and so is every
// list when the target cannot be described (its own error follows).
qv::Result<std::vector<shared::Column>> TargetTypedColumns(db::QVDBConnection& conn,
                                                           const shared::ConfigQorvaneOutput& output,
                                                           std::vector<shared::Column> columns) {
  if (columns.empty()) return columns;
  for (const auto& c : columns)
    if (c.Type != kUndeclaredType) return columns;
  QV_ASSIGN_OR_RETURN(std::vector<db::ColumnDesc> target, db::catalog::ColumnTypes(conn, output.Schema, output.Table));
  if (target.empty()) return columns;
  for (auto& c : columns) {
    auto it = std::find_if(target.begin(), target.end(), [&](const db::ColumnDesc& t) { return t.ColName == c.Name; });
    if (it == target.end()) return qv::Errorf("column %q is not a column of table %s.%s", c.Name, output.Schema, output.Table);
    c.Name = db::QuoteIdentifierIfNeeded(it->ColName);
    c.Type = it->ColType;
  }
  return columns;
}

}  // namespace

std::string SessionKey(const std::string& prefix, const std::string& quoted_table_name) {
  return "/" + prefix + "/" + quoted_table_name;
}

qv::Result<exttable::QvfdistExtTable> PrepareExternalTable(const qv::Context& ctx, db::QVDBConnection& conn,
                                                           const std::string& schema, const format::Container& format,
                                                           const shared::ConfigQorvaneOutput& output,
                                                           const ExternalTableEngineConfig& config,
                                                           const std::vector<std::string>& extra_options) {
  QV_ASSIGN_OR_RETURN(std::vector<shared::Column> columns, TargetTypedColumns(conn, output, format.GetColumns()));
  auto desc = std::make_shared<exttable::QvfdistExtTableDesc>();
  desc->SetSourceSchema(output.Schema)
      .SetSourceTable(output.Table)
      .SetDestSchema(schema)
      .SetColumns(std::move(columns))
      .SetFormat(format.GetFormat())
      .SetOption(format::GetFormatOptions(format, extra_options))
      .SetConfig(config.ExtTableConfig);
  QV_RETURN_IF_ERROR(desc->DecideDestSchemaAndTable(schema, !config.Reuse));
  // Another job's session under this table's key means that job reads the
  // table now: dropping or sharing it would cross the two jobs' batches.
  std::shared_ptr<qvfdist::Server> server = config.QvfdistServer ? config.QvfdistServer : qvfdist::Instance();
  const std::string quoted = db::GetQuotedSchemaTable(desc->DestSchema, desc->DestTable);
  if (server && server->SessionAlreadyAttached(SessionKey(config.ExtTableConfig.Prefix, quoted))) {
    return qv::Errorf("external table %s is in use by another job", quoted);
  }
  return exttable::CreateExtTable(ctx, desc, conn, config.Reuse);
}

ExternalTableEngine::ExternalTableEngine(std::shared_ptr<db::QVDBConnection> conn,
                                         std::shared_ptr<ExternalTableEngineConfig> config)
    : conn_(std::move(conn)), config_(std::move(config)) {}

qv::Result<std::string> ExternalTableEngine::GetEngineUniqueID() {
  if (!externalTable_) return ErrNoExternalTable;
  return externalTable_->QuotedTableName;
}

qv::Status ExternalTableEngine::Init(shared::ConfigCommonContainer& config, const format::Container& format) {
  shared::ConfigForeignInput input = config.GetForeignInput();
  config_->ExtTableConfig.Encoding = input.Encoding;
  config_->ExtTableConfig.ErrorLimit = input.ErrorLimit.String();
  shared::ConfigQorvaneOutput* main = config.GetQorvaneOutput();
  if (main == nullptr) return qv::NewError("no output table is configured");
  shared::ConfigMetadata* meta = config.GetMetadata();
  workSchema_ = meta != nullptr && !meta->Schema.empty() ? meta->Schema : main->Schema;

  std::vector<shared::ConfigQorvaneOutput*> outputs = config.GetQorvaneOutputs();
  std::vector<std::shared_ptr<engine::Mapping>> mappings;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const shared::ConfigQorvaneOutput& out = *outputs[i];
    if (out.Transformer) {
      QV_ASSIGN_OR_RETURN(bool exists, conn_->CheckFunctionExist(workSchema_, out.Transformer->Transform,
                                                                 {"anyelement", "json"}));
      if (!exists) {
        return qv::Errorf("function not exists: %s",
                          qv::Sprintf("%s.%s(anyelement,json)", workSchema_, out.Transformer->Transform));
      }
    }
    QV_ASSIGN_OR_RETURN(std::shared_ptr<engine::Mapping> mapping,
                        engine::CreateMapping(*conn_, workSchema_, out.Mapping.items, out.Transformer,
                                              out.MatchColumns, out.UpdateColumns, out.OrderColumns));
    if (!mapping) {
      auto identity = std::make_shared<engine::SimpleExpressionMapping>();
      std::vector<shared::Column> columns = format.GetColumns();
      if (!columns.empty()) {
        for (const auto& c : columns) {
          if (c.Name != "__IGNORED__") identity->AddMapping(c.Name, c.Name);
        }
      } else {
        QV_ASSIGN_OR_RETURN(auto described, conn_->DescribeTable(out.Schema, out.Table));
        for (const auto& c : described) identity->AddMapping(c.Name(), c.Name());
      }
      mapping = identity;
    }
    mappings.push_back(std::move(mapping));
  }

  // The mappings read the keys of json source columns from one parse of
  // each record, a function in FROM after the source (as the transform
  // function's mapping, from major version 6).
  std::vector<std::string> jsonColumns;
  for (const auto& c : format.GetColumns()) {
    if (c.Alias.empty() && engine::PlainLowerName(c.Name) && engine::JsonTypeName(c.Type)) jsonColumns.push_back(c.Name);
  }
  if (!jsonColumns.empty()) {
    QV_ASSIGN_OR_RETURN(db::SemVersion qvdbVersion, conn_->GetQVDBVersion());
    for (auto& m : mappings) {
      auto simple = std::dynamic_pointer_cast<engine::SimpleExpressionMapping>(m);
      if (simple && qvdbVersion.major >= 6) simple->SetJsonSourceColumns(jsonColumns);
    }
  }

  // Formatters that render records as json reject the NaN and infinities of
  // the parts that reach json or jsonb columns (JSON cannot hold them).
  std::vector<std::string> extra;
  for (const auto& part : format.JsonRenderedParts()) {
    std::vector<engine::JsonPath> paths;
    for (size_t i = 0; i < outputs.size(); ++i) {
      QV_ASSIGN_OR_RETURN(auto p, engine::JsonTargetPaths(*conn_, outputs[i]->Schema, outputs[i]->Table, *mappings[i],
                                                          part.columns));
      paths.insert(paths.end(), p.begin(), p.end());
    }
    for (const auto& o : engine::JsonPathOptions(paths)) extra.push_back(part.optionPrefix + o);
  }

  auto table = PrepareExternalTable(NewContextWithLogger(qv::Context::Background()), *conn_, workSchema_, format,
                                    *main, *config_, extra);
  if (!table.ok()) {
    externalTable_.reset();
    return table.status();
  }
  externalTable_ = *table;
  TableExpression source = externalTable_->Table();

  if (needStageExternalTable()) {
    QV_ASSIGN_OR_RETURN(TableExpression staging, executor::createTmpTable(*conn_, source));
    stagingTableName_ = staging;
    stagingExec_ = executor::NewInsertExecutor(staging, source, nullptr, "", "");
    truncateExec_ = executor::NewSimpleExecutor({db::NewTruncateQuery(staging)});
    source = staging;
  }

  for (size_t i = 0; i < outputs.size(); ++i) {
    QV_RETURN_IF_ERROR(initExecForOutput(config.GetConfigKeyByID(static_cast<int>(i)), mappings[i], *outputs[i],
                                         source, input.Filter, outputs[i]->Filter));
  }
  return qv::Status();
}

qv::Status ExternalTableEngine::initExecForOutput(const std::string& key, std::shared_ptr<engine::Mapping> mapping,
                                                  const shared::ConfigQorvaneOutput& output,
                                                  const TableExpression& source, const std::string& filter,
                                                  const std::string& output_filter) {
  const TableExpression target = *db::NewTableExpression(output.Schema, output.Table);
  const std::string name = db::GetQuotedSchemaTable(output.Schema, output.Table);
  TableExpression from = source;
  if (config_->Staging && config_->AutoRecover) {
    QV_ASSIGN_OR_RETURN(from, prepareRecovery(name, key, *mapping));
  } else if (config_->Staging) {
    QV_RETURN_IF_ERROR(prepareBackup(name, key));
  }
  ExecutorPtr exec;
  if (output.Mode == "insert") {
    exec = executor::NewInsertExecutor(target, from, mapping, filter, output_filter);
  } else if (output.Mode == "update") {
    QV_ASSIGN_OR_RETURN(exec, executor::NewUpdateExecutor(*conn_, target, from, mapping, filter, output_filter,
                                                          output.MatchColumns, output.UpdateColumns,
                                                          output.OrderColumns, output.UpdateCondition));
  } else if (output.Mode == "merge") {
    QV_ASSIGN_OR_RETURN(exec, executor::NewMergeExecutor(*conn_, target, from, mapping, filter, output_filter,
                                                         output.MatchColumns, output.UpdateColumns,
                                                         output.OrderColumns, output.UpdateCondition,
                                                         output.DeleteCondition));
  } else {
    return qv::Errorf("invalid output mode: %v", output.Mode);
  }
  tableExecs_[name] = execStatus{exec, true};
  return qv::Status();
}

bool ExternalTableEngine::findColumn(const TableExpression& table, std::string_view column) {
  auto cols = conn_->DescribeTable(table.GetRawSchema(), table.GetRawName());
  if (!cols.ok()) return false;
  for (const auto& c : *cols) {
    if (c.Name() == column) return true;
  }
  return false;
}

qv::Status ExternalTableEngine::addTextColumn(const TableExpression& table, std::string_view column) {
  auto q = db::NewAddColumnQuery(
      table, {db::NewColumnExpression(db::SimpleExpression(std::string(column)), db::SimpleExpression("text"))});
  return conn_->ExecSQLQuery(*q).status();
}

qv::Result<TableExpression> ExternalTableEngine::ensureBackupTable(const std::string& key, const TableExpression& like) {
  const TableExpression backup = *db::NewTableExpression(workSchema_, std::string(kBackupTablePrefix) + key);
  QV_ASSIGN_OR_RETURN(bool exists, conn_->CheckTableExist(workSchema_, std::string(kBackupTablePrefix) + key));
  if (!exists) QV_RETURN_IF_ERROR(conn_->ExecSQLQuery(*db::NewCreateTableLikeQuery(backup, like, false)).status());
  return backup;
}

qv::Status ExternalTableEngine::prepareBackup(const std::string& target, const std::string& key) {
  QV_ASSIGN_OR_RETURN(TableExpression backup, ensureBackupTable(key, *stagingTableName_));
  if (findColumn(backup, executor::kExpressionErrorColumn)) {
    return qv::NewError(
        "Recover failing batch is enabled before. Please either drop backup table or enable recover failing batch "
        "option.");
  }
  if (!findColumn(backup, executor::kSaveTimestampColumn)) {
    QV_RETURN_IF_ERROR(addTextColumn(backup, executor::kSaveTimestampColumn));
  }
  std::shared_ptr<engine::SimpleExpressionMapping> mapping;
  auto cols = conn_->DescribeTable(workSchema_, backup.GetRawName());
  if (cols.ok()) {
    mapping = std::make_shared<engine::SimpleExpressionMapping>();
    mapping->AddMapping(std::string(executor::kSaveTimestampColumn), "now()");
    for (const auto& c : *cols) mapping->AddMapping(c.Name(), c.Name());
  }
  backupExecs_[target] = executor::NewInsertExecutor(backup, *stagingTableName_, mapping, "", "");
  return qv::Status();
}

qv::Result<TableExpression> ExternalTableEngine::prepareRecovery(const std::string& target, const std::string& key,
                                                                 const engine::Mapping& mapping) {
  QV_ASSIGN_OR_RETURN(TableExpression temp, executor::createTmpTable(*conn_, *stagingTableName_));
  recoveryExecutor rec;
  rec.tempStagingExec = executor::NewInsertExecutor(temp, *stagingTableName_, nullptr, "", "");
  rec.tempTruncateExec = executor::NewSimpleExecutor({db::NewTruncateQuery(temp)});

  QV_ASSIGN_OR_RETURN(TableExpression backup, ensureBackupTable(key, temp));
  const TableExpression udf = *db::NewTableExpression(workSchema_, std::string(kExprTestPrefix) + key);
  QV_ASSIGN_OR_RETURN(db::SemVersion version, conn_->GetQVDBVersion());
  QV_RETURN_IF_ERROR(
      conn_->Exec(executor::CreateExpressionTestUDF(udf.String(), temp, mapping, version.major)).status());

  std::vector<std::string> data_columns;
  {
    QV_ASSIGN_OR_RETURN(auto cols, conn_->DescribeTable(externalTable_->Desc->DestSchema, externalTable_->Desc->DestTable));
    for (const auto& c : cols) data_columns.push_back(c.Name());
  }
  const bool has_error_column = findColumn(backup, executor::kExpressionErrorColumn);
  if (!findColumn(backup, executor::kSaveTimestampColumn)) {
    qv::Status st = addTextColumn(backup, executor::kSaveTimestampColumn);
    if (!st.ok()) Warnf("add column %s to %s failed: %v", std::string(executor::kSaveTimestampColumn), backup.String(), st);
  }
  if (!has_error_column) {
    QV_RETURN_IF_ERROR(addTextColumn(backup, executor::kExpressionErrorColumn));
    auto history = executor::UpdateBackupHistory(backup, temp, udf, std::string(executor::kExpressionErrorColumn),
                                                 data_columns);
    QV_RETURN_IF_ERROR(conn_->ExecSQLQuery(*history).status());
  }
  backupExecs_[target] = executor::NewBackupExecutor(backup, temp, udf, data_columns);
  rec.recoveryExec = executor::NewRecoveryExecutor(temp, backup, db::ToSimpleExprs(data_columns),
                                                   db::NewSimpleExpression("qvss_expression_error is null"));
  recoveryExecs_[target] = rec;
  return temp;
}

void ExternalTableEngine::truncateLogged(executor::Executor& e) {
  auto r = e.Exec(*conn_);
  if (!r.ok()) Warnf("Truncate failed: %v+", r.status());
}

qv::Status ExternalTableEngine::Execute(engine::ExecuteResult* out) {
  out->clear();
  std::optional<OnExit> empty_staging, empty_temps;
  if (needStageExternalTable()) {
    QV_RETURN_IF_ERROR(stagingExec_->Exec(*conn_).status());
    empty_staging.emplace([this] { truncateLogged(*truncateExec_); });
  }
  const bool recover = config_->Staging && config_->AutoRecover;
  if (recover) {
    // Declared after the staging guard, so run before it.
    empty_temps.emplace([this] {
      for (auto& [name, rec] : recoveryExecs_) truncateLogged(*rec.tempTruncateExec);
    });
    for (auto& [name, rec] : recoveryExecs_) {
      auto r = rec.tempStagingExec->Exec(*conn_);
      if (!r.ok()) return qv::ErrWrap(r.status(), "prepare temp staging table failed");
    }
  }
  const bool dry = config_->IncludeErrorProcessInDryRun;
  qv::Status redirected;
  for (auto& [name, st] : tableExecs_) {
    if (!st.enabled) continue;
    if (config_->Staging) {
      QV_RETURN_IF_ERROR(conn_->ExecSQLQuery(*db::NewSavepointQuery(std::string(kStageSavepoint))).status());
    }
    auto r = st.exec->Exec(*conn_);
    if (r.ok() && (!dry || !config_->Staging)) {
      (*out)[name] = r->rows_affected;
      continue;
    }
    const bool redirect = config_->Staging && (dry || db::IsServerStatementError(r.status()));
    if (!redirect) return r.status();
    QV_RETURN_IF_ERROR(
        conn_->ExecSQLQuery(*db::NewSavepointQuery(std::string(kStageSavepoint))->Rollback()).status());
    QV_ASSIGN_OR_RETURN(db::ExecResult saved, backupExecs_.at(name)->Exec(*conn_));
    if (config_->AutoRecover) {
      auto moved = recoveryExecs_.at(name).recoveryExec->Exec(*conn_);
      if (!moved.ok()) return qv::ErrWrap(moved.status(), "auto recover failed");
      auto again = st.exec->Exec(*conn_);
      if (!again.ok()) return qv::ErrWrap(again.status(), "auto recover failed");
      (*out)[name] = again->rows_affected;
      if (const qvss::Job* job = config_->ExtTableConfig.JobInfo) {
        Infof("Trigger recovery, JobName=%s, TableName=%s, BatchSize=%d, RecoverNum=%d", job->GetInfo().Name, name,
              saved.rows_affected, again->rows_affected);
      }
    }
    if (!dry) redirected = engine::LogicalErrorRedirected(r.status());
  }
  return redirected;
}

qv::Status ExternalTableEngine::Check() {
  const std::string build = version::GetBuildTag();
  auto fmt = conn_->GetQvfmtVersion();
  if (!fmt.ok()) return qv::ErrWrap(fmt.status(), kQvssTooOld);
  Debugf("fmt version: %v", *fmt);
  Debugf("qvssversion: %v, fmtVersion: %v", build, FirstPart(*fmt));
  if (FirstPart(*fmt) != build) return qv::Errorf(kMismatch, build, FirstPart(*fmt), "qvss");
  auto vannet = conn_->GetVannetVersion();
  if (!vannet.ok()) return qv::ErrWrap(vannet.status(), kVannetTooOld);
  if (FirstPart(*vannet) != build) return qv::Errorf(kMismatch, build, FirstPart(*vannet), "vannet");

  if (needStageExternalTable()) QV_RETURN_IF_ERROR(stagingExec_->Check(*conn_));
  for (auto& [name, st] : tableExecs_) {
    if (!st.enabled) continue;
    QV_RETURN_IF_ERROR(st.exec->Check(*conn_));
    if (config_->Staging) QV_RETURN_IF_ERROR(backupExecs_.at(name)->Check(*conn_));
    if (config_->Staging && config_->AutoRecover) {
      const recoveryExecutor& rec = recoveryExecs_.at(name);
      QV_RETURN_IF_ERROR(rec.tempStagingExec->Check(*conn_));
      QV_RETURN_IF_ERROR(rec.recoveryExec->Check(*conn_));
      QV_RETURN_IF_ERROR(rec.tempTruncateExec->Check(*conn_));
    }
  }
  return qv::Status();
}

qv::Status ExternalTableEngine::ResetExecs(const std::vector<std::string>& tables) {
  for (auto& [name, st] : tableExecs_) st.enabled = tables.empty();
  for (const auto& t : tables) {
    auto it = tableExecs_.find(t);
    if (it == tableExecs_.end()) return qv::Errorf("table %s is not in targets", t);
    it->second.enabled = true;
  }
  return qv::Status();
}

std::string ExternalTableEngine::errorLogQuery(const std::string& select, const std::string& start,
                                               const std::string& end) const {
  const bool persistent = externalTable_ && externalTable_->PersistentLog;
  const std::string name = externalTable_ ? externalTable_->QuotedTableName : std::string();
  std::string sql = qv::Sprintf("%s FROM %s(%s)", select,
                                persistent ? "qv_read_persistent_error_log" : "qv_read_error_log",
                                db::QuoteLiteral(name));
  if (!start.empty()) {
    sql += " WHERE cmdtime >= " + db::QuoteLiteral(start);
    if (!end.empty()) sql += " AND cmdtime <= " + db::QuoteLiteral(end);
  }
  return sql;
}

bool ExternalTableEngine::LogsErrors() const {
  if (!config_) return true;
  const std::string& limit = config_->ExtTableConfig.ErrorLimit;
  auto parsed = shared::ErrorLimit(limit.empty() ? "0" : limit).Get();
  return !parsed.ok() || parsed->first != 0 || parsed->second != 0;
}

std::string ExternalTableEngine::GetErrorLogSQL(const std::string& start, const std::string& end) {
  return errorLogQuery("SELECT cmdtime, errmsg, COALESCE(rawdata, encode(rawbytes, 'escape')) AS rawdata", start,
                       end);
}

qv::Result<int64_t> ExternalTableEngine::GetRejected(const std::string& start, const std::string& end) {
  const std::string sql = errorLogQuery("SELECT COUNT(*)", start, end);
  Debugf("%s", sql);
  int64_t n = 0;
  qv::Status st = db::GetInto(*conn_, &n, sql);
  if (!st.ok()) return qv::ErrWrap(st, "Fail to get rejected count");
  return n;
}

}  // namespace qvss::ext
