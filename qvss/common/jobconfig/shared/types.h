// The records every kind of job configuration is built from, with the YAML
// keys of the upper-case dialect, their default declarations and checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qv/result.h"
#include "qvss/common/jobconfig/shared/column.h"
#include "qvss/common/jobconfig/shared/fields.h"

namespace qvss::shared {

extern const qv::Status ErrUnknownMode;                      // "unknown mode type"
extern const qv::Status ErrMissingMatchColumns;              // "missing match columns in update/merge mode"
extern const qv::Status ErrMissingTableOrQuery;              // "missing table or query in qvdb source"
extern const qv::Status ErrLimitInvalid;                     // "error limit is invalid, can not be value 1"
extern const qv::Status ErrorBothOutputAndOutputs;           // "only one of OUTPUT and OUTPUTS can be configured"
extern const qv::Status ErrMaxCountOrIntervalInvalid;        // "batch max count or interval can not be less than 0"
extern const qv::Status ErrConsistencyModeInvalid;           // "invalid consistency mode"
extern const qv::Status ErrStrongConsistencyInvalidForQueue; // "consistency:strong is not supported for rabbitmq queue job"
extern const qv::Status ErrFallbackOffsetInvalid;            // "invalid fallback reset offset option"
extern const qv::Status ErrInvalidMaxRetry;                  // "Invalid value for MAX_RETRIES"
extern const qv::Status ErrInvalidRetryInterval;             // "Invalid value for RETRY_INTERVAL"
extern const qv::Status ErrInvalidRunningDuration;           // "Invalid value for RUNNING_DURATION"
extern const qv::Status ErrInvalidMaxRestartTimes;           // "Invalid value for MAX_RESTART_TIMES"
extern const qv::Status ErrInvalidAutoStopRestartInterval;   // "Invalid value for AUTO_STOP_RESTART_INTERVAL"
extern const qv::Status ErrInvalidQuitAtEOFAfter;            // "Invalid value for QUIT_AT_EOF_AFTER"
extern const qv::Status ErrInvalidTimeout;                   // "Invalid value for TIMEOUT"

// The database a job loads into or unloads from.
struct QorvaneConnection {
  static constexpr std::string_view kTypeName = "shared.QorvaneConnection";
  std::string Database;
  std::string User;
  std::string Password;
  std::string Host;
  int64_t Port = 0;

  template <class V> void Fields(V& v) {
    v({"Database", "DATABASE"}, Database);
    v({"User", "USER"}, User);
    v({"Password", "PASSWORD"}, Password);
    v({"Host", "HOST"}, Host);
    v({"Port", "PORT"}, Port);
  }

  // The password begins with "SHADOW:".
  bool IsPasswordShadowed() const;
  // The password without the "SHADOW:" prefix when shadowed, else unchanged.
  std::string GetPassword() const;
  void SetPassword(std::string p) { Password = std::move(p); }
};

// A transform done by a database function.
struct ConfigUDFTransformer {
  static constexpr std::string_view kTypeName = "shared.ConfigUDFTransformer";
  std::string Transform;
  std::map<std::string, std::string> Properties;
  std::vector<std::string> Columns;

  template <class V> void Fields(V& v) {
    v({"Transform", "TRANSFORM"}, Transform);
    v({"Properties", "PROPERTIES", "NULL"}, Properties);
    v({"Columns", "COLUMNS", "EMPTY"}, Columns);
  }
};

// A transform done by a plug-in library on the messages of a source.
struct ConfigTransformer {
  static constexpr std::string_view kTypeName = "shared.ConfigTransformer";
  std::string Path;
  std::string OnInit;
  std::string Transform;
  std::map<std::string, std::string> Properties;

  template <class V> void Fields(V& v) {
    v({"Path", "PATH"}, Path);
    v({"OnInit", "ON_INIT"}, OnInit);
    v({"Transform", "TRANSFORM", "Transform"}, Transform);
    v({"Properties", "PROPERTIES", "NULL"}, Properties);
  }
};

// One target table.
struct ConfigQorvaneOutput {
  static constexpr std::string_view kTypeName = "shared.ConfigQorvaneOutput";
  std::string Table;
  std::string Schema;
  std::string Mode;
  std::vector<std::string> MatchColumns;
  std::vector<std::string> UpdateColumns;
  std::vector<std::string> OrderColumns;
  std::string UpdateCondition;
  std::string DeleteCondition;
  ColumnMappings Mapping;
  std::optional<ConfigUDFTransformer> Transformer;
  std::string Filter;

  template <class V> void Fields(V& v) {
    v({"Table", "TABLE"}, Table);
    v({"Schema", "SCHEMA", "public"}, Schema);
    v({"Mode", "MODE", "insert"}, Mode);
    v({"MatchColumns", "MATCH_COLUMNS", "EMPTY"}, MatchColumns);
    v({"UpdateColumns", "UPDATE_COLUMNS", "EMPTY"}, UpdateColumns);
    v({"OrderColumns", "ORDER_COLUMNS", "NULL"}, OrderColumns);
    v({"UpdateCondition", "UPDATE_CONDITION", "NULL"}, UpdateCondition);
    v({"DeleteCondition", "DELETE_CONDITION", "NULL"}, DeleteCondition);
    v({"Mapping", "MAPPING", "EMPTY"}, Mapping);
    v({"Transformer", "TRANSFORMER"}, Transformer);
    v({"Filter", "FILTER", "NULL"}, Filter);
  }

  // MODE is "insert", "update" or "merge"; the last two need match columns.
  qv::Status Validate() const;
};

// One database input of an unload job.
struct ConfigQorvaneInput {
  static constexpr std::string_view kTypeName = "shared.ConfigQorvaneInput";
  std::string Table;
  std::string Schema;
  ColumnMappings Mapping;
  std::optional<ConfigUDFTransformer> Transformer;
  std::string Filter;
  std::string Query;

  template <class V> void Fields(V& v) {
    v({"Table", "TABLE"}, Table);
    v({"Schema", "SCHEMA", "public"}, Schema);
    v({"Mapping", "MAPPING", "EMPTY"}, Mapping);
    v({"Transformer", "TRANSFORMER"}, Transformer);
    v({"Filter", "FILTER", "NULL"}, Filter);
    v({"Query", "QUERY", "NULL"}, Query);
  }

  qv::Status Validate() const;
  bool IsCustomQuery() const { return !Query.empty(); }
};

// The rejected-row limit: a row count ("100") or a percentage ("5%").
class ErrorLimit {
 public:
  ErrorLimit() = default;
  explicit ErrorLimit(std::string text) : text_(std::move(text)) {}
  // (row count, percentage); empty: no limit.
  qv::Result<std::pair<int64_t, int>> Get() const;
  const std::string& String() const { return text_; }
  std::string& MutableText() { return text_; }
  bool operator==(const ErrorLimit&) const = default;

 private:
  std::string text_;
};

// What the load engine needs of a source's input; built fresh per request.
struct ConfigForeignInput {
  std::string Filter;
  std::string Encoding;
  shared::ErrorLimit ErrorLimit;
};

struct ConfigCommit {
  static constexpr std::string_view kTypeName = "shared.ConfigCommit";
  int64_t IdleDuration = 0;
  int64_t MaxRow = 0;
  int64_t Interval = 0;
  bool SaveFailingBatch = false;
  bool RecoverFailingBatch = false;
  std::string Consistency;

  template <class V> void Fields(V& v) {
    v({"IdleDuration", "IDLE_DURATION"}, IdleDuration);
    v({"MaxRow", "MAX_ROW"}, MaxRow);
    v({"Interval", "MINIMAL_INTERVAL"}, Interval);
    v({"SaveFailingBatch", "SAVE_FAILING_BATCH"}, SaveFailingBatch);
    v({"RecoverFailingBatch", "RECOVER_FAILING_BATCH"}, RecoverFailingBatch);
    v({"Consistency", "CONSISTENCY"}, Consistency);
  }
};

struct ConfigTask {
  static constexpr std::string_view kTypeName = "shared.ConfigTask";
  std::string BatchSQL;
  uint64_t BatchInterval = 0;
  std::string PrepareSQL;
  std::string TeardownSQL;

  template <class V> void Fields(V& v) {
    v({"BatchSQL", "POST_BATCH_SQL", "NULL"}, BatchSQL);
    v({"BatchInterval", "BATCH_INTERVAL"}, BatchInterval);
    v({"PrepareSQL", "PREPARE_SQL", "NULL"}, PrepareSQL);
    v({"TeardownSQL", "TEARDOWN_SQL", "NULL"}, TeardownSQL);
  }
};

// The placeholder the per-kind readers replace by the output's schema.
inline constexpr std::string_view kOutputSchemaPlaceholder = "$Output.Schema";

struct ConfigMetadata {
  static constexpr std::string_view kTypeName = "shared.ConfigMetadata";
  std::string Schema;

  template <class V> void Fields(V& v) { v({"Schema", "SCHEMA", kOutputSchemaPlaceholder}, Schema); }
};

// Retry, timed stop and restart of a job.
struct ConfigSchedule {
  static constexpr std::string_view kTypeName = "shared.ConfigSchedule";
  std::string RetryInterval;
  int64_t MaxRetries = 0;
  std::string RunningDuration;
  std::string AutoStopRestartInterval;
  int64_t MaxRestartTimes = 0;
  std::string QuitAtEOFAfter;

  template <class V> void Fields(V& v) {
    v({"RetryInterval", "RETRY_INTERVAL", "5m"}, RetryInterval);
    v({"MaxRetries", "MAX_RETRIES"}, MaxRetries);
    v({"RunningDuration", "RUNNING_DURATION", "-1s"}, RunningDuration);
    v({"AutoStopRestartInterval", "AUTO_STOP_RESTART_INTERVAL", "-1s"}, AutoStopRestartInterval);
    v({"MaxRestartTimes", "MAX_RESTART_TIMES", "0"}, MaxRestartTimes);
    v({"QuitAtEOFAfter", "QUIT_AT_EOF_AFTER", "NULL"}, QuitAtEOFAfter);
  }

  // Normalises the texts and computes the durations.
  qv::Status Validate();
  std::chrono::nanoseconds GetRetryInterval() const { return retry_interval_; }
  // Validate found a RETRY_INTERVAL other than its default with MAX_RETRIES
  // 0: the interval is dropped, as retries are off.
  bool RetryIntervalWithoutRetries() const { return retry_interval_without_retries_; }
  std::chrono::nanoseconds GetRunningDuration() const { return running_duration_; }
  std::chrono::nanoseconds GetAutoStopRestartInterval() const { return auto_stop_restart_interval_; }
  int64_t GetMaxRestartTimes() const { return MaxRestartTimes; }
  const std::string& GetQuitAtEOFAfter() const { return QuitAtEOFAfter; }

 private:
  std::chrono::nanoseconds retry_interval_{0};
  bool retry_interval_without_retries_ = false;
  std::chrono::nanoseconds running_duration_{0};
  std::chrono::nanoseconds auto_stop_restart_interval_{0};
};

// The alert program run by the job manager.
struct ConfigAlert {
  static constexpr std::string_view kTypeName = "shared.ConfigAlert";
  std::string Command;
  std::string Timeout;
  std::string Workdir;

  template <class V> void Fields(V& v) {
    v({"Command", "COMMAND", "NULL"}, Command);
    v({"Timeout", "TIMEOUT", "-1s"}, Timeout);
    v({"Workdir", "WORKDIR", "NULL"}, Workdir);
  }

  qv::Status Validate();
  const std::string& GetAlertCommand() const { return Command; }
  std::chrono::nanoseconds GetAlertTimeout() const { return timeout_; }
  const std::string& GetAlertWorkdir() const { return Workdir; }

 private:
  std::chrono::nanoseconds timeout_{0};
};

// Stops the program on a request a configuration kind cannot serve (asking a
// source job for its database inputs ...): "unsupported by <what>".
[[noreturn]] void PanicUnsupported(std::string_view what);

// What every parsed job configuration offers.
class ConfigCommonContainer {
 public:
  virtual ~ConfigCommonContainer() = default;
  virtual ConfigAlert* GetAlert() = 0;
  // The job key of output i (from 0); empty outside the outputs.
  virtual std::string GetConfigKeyByID(int i) = 0;
  virtual ConfigForeignInput GetForeignInput() = 0;
  virtual std::vector<ConfigQorvaneInput*> GetQorvaneInputs() = 0;
  // OUTPUT when set, else the first OUTPUTS entry, else none.
  virtual ConfigQorvaneOutput* GetQorvaneOutput() = 0;
  // OUTPUTS when set, else OUTPUT alone.
  virtual std::vector<ConfigQorvaneOutput*> GetQorvaneOutputs() = 0;
  virtual ConfigMetadata* GetMetadata() = 0;
  virtual ConfigSchedule* GetSchedule() = 0;
};

// The names of a job's offset history tables.
class HistoryTableProvider {
 public:
  virtual ~HistoryTableProvider() = default;
  virtual std::string GetDeprecatedHistoryTable() = 0;
  virtual std::string GetHistoryTable() = 0;
  virtual std::string GetHistoryTableKey() = 0;
  // Quoted schema-qualified output table name to its history table name.
  virtual std::map<std::string, std::string> GetHistoryTables() = 0;
};

}  // namespace qvss::shared
