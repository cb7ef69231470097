// The V3 job-file model (namespace parse): the lower-case dialect, a list of
// targets, a list of sources and an option section; its reader, checks,
// conversions to the per-kind job configurations and its written form.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvss/common/jobconfig/job_config.h"
#include "qvss/common/jobconfig/parse/v3_formats.h"
#include "qvss/common/jobconfig/s3config/s3_config.h"

namespace qvss::parse {

// A database-side transform function.
struct UserDefinedFunctionTransformer {
  std::string transform;
  std::map<std::string, std::string> properties;
  std::vector<std::string> columns;
  template <class V> void V3Fields(V& v) {
    v("transform", transform);
    v("properties", properties);
    v("columns", columns);
  }
};

struct QvdbTargetTable {
  std::string table;
  std::string schema;
  std::optional<OmniMode> mode;
  shared::ColumnMappings mapping;
  std::optional<UserDefinedFunctionTransformer> transformer;
  std::string filter;
  template <class V> void V3Fields(V& v) {
    v("table", table);
    v("schema", schema);
    v("mode", mode);
    v("mapping", mapping);
    v("transformer", transformer);
    v("filter", filter);
  }
  const std::string& getName() const { return table; }
  const std::string& getSchema() const { return schema; }
  const std::string& getFilter() const { return filter; }
  const moder* getRealMode() const { return mode ? mode->getReal() : nullptr; }
  // The output section of this table; refuses unknown modes and update or
  // merge without match columns.
  qv::Result<shared::ConfigQorvaneOutput> toConfigOutput() const;
};

struct OmniQVDBTarget {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string work_schema;
  std::string encoding;
  std::string error_limit;
  std::string filter_expression;
  std::vector<QvdbTargetTable> tables;
  template <class V> void V3Fields(V& v) {
    v("host", host);
    v("port", port);
    v("user", user);
    v("password", password);
    v("database", database);
    v("work_schema", work_schema);
    v("encoding", encoding);
    v("error_limit", error_limit);
    v("filter_expression", filter_expression);
    v("tables", tables);
  }
  qv::Status check();
  std::string GetFirstSchema() const { return tables.empty() ? std::string() : tables[0].schema; }
  std::string GetFirstTableName() const { return tables.empty() ? std::string() : tables[0].table; }
  const QvdbTargetTable* getFirstTable() const { return tables.empty() ? nullptr : &tables[0]; }
  std::string getFinalWorkSchema() const { return work_schema.empty() ? GetFirstSchema() : work_schema; }
  bool hasMultipleTables() const { return tables.size() > 1; }
  const std::string& getWorkSchema() const { return work_schema; }
  const std::string& getFilter() const { return filter_expression; }
  const std::vector<QvdbTargetTable>& getTables() const { return tables; }
  void setWorkSchema(std::string s) { work_schema = std::move(s); }
  void setFilterExpression(std::string s) { filter_expression = std::move(s); }
  void setErrorLimit(std::string s) { error_limit = std::move(s); }
  void setEncoding(std::string s) { encoding = std::move(s); }
  // error_limit with "1" refused and an empty text as "0".
  qv::Result<std::string> toErrorLimit() const;
};

struct OmniFileTarget {
  std::string url;
  bool truncate = false;  // kept and written back; not part of the job configuration
  std::optional<OmniForeignTargetDataFormat> content;
  template <class V> void V3Fields(V& v) {
    v("url", url);
    v("truncate", truncate);
    v("content", content);
  }
  qv::Status check();
};

struct OmniTarget {
  std::optional<OmniQVDBTarget> qvdb;
  std::optional<OmniFileTarget> file;
  template <class V> void V3Fields(V& v) {
    v("qvdb", qvdb);
    v("file", file);
  }
  qv::Status check();
  OmniQVDBTarget* GetQVDB() { return qvdb ? &*qvdb : nullptr; }
  std::string GetTable() const { return qvdb ? qvdb->GetFirstTableName() : std::string(); }
  bool IsFileTarget() const { return file.has_value(); }
};

struct OmniKafkaPoll {
  int64_t reader_poll_size = 0;
  int64_t time_out = 0;
  template <class V> void V3Fields(V& v) {
    v("reader_poll_size", reader_poll_size);
    v("time_out", time_out);
  }
};

struct OmniBatchSize {
  int64_t max_count = 0;
  int64_t interval_ms = 0;
  int64_t idle_duration_ms = 0;
  template <class V> void V3Fields(V& v) {
    v("max_count", max_count);
    v("interval_ms", interval_ms);
    v("idle_duration_ms", idle_duration_ms);
  }
};

struct OmniKafkaTask {
  std::optional<OmniBatchSize> batch_size;
  int64_t window_size = 0;
  std::string window_statement;
  std::string prepare_statement;
  std::string teardown_statement;
  template <class V> void V3Fields(V& v) {
    v("batch_size", batch_size);
    v("window_size", window_size);
    v("window_statement", window_statement);
    v("prepare_statement", prepare_statement);
    v("teardown_statement", teardown_statement);
  }
};
using OmniRabbitMQTask = OmniKafkaTask;

struct OmniKafkaSource {
  std::string topic;
  std::string brokers;
  std::string partitions;
  std::optional<OmniForeignSourceDataFormat> key_content;
  std::optional<OmniForeignSourceDataFormat> value_content;
  std::optional<OmniTransformer> transformer;
  std::optional<OmniForeignSourceDataFormat> meta;
  std::map<std::string, std::string> rdkafka_prop;
  std::optional<OmniKafkaPoll> poll;
  std::optional<OmniKafkaTask> task;
  bool save_failing_batch = false;
  bool recover_failing_batch = false;
  std::string consistency;
  std::string fallback_offset;
  template <class V> void V3Fields(V& v) {
    v("topic", topic);
    v("brokers", brokers);
    v("partitions", partitions);
    v("key_content", key_content);
    v("value_content", value_content);
    v("transformer", transformer);
    v("meta", meta);
    v("rdkafka_prop", rdkafka_prop);
    v("poll", poll);
    v("task", task);
    v("save_failing_batch", save_failing_batch);
    v("recover_failing_batch", recover_failing_batch);
    v("consistency", consistency);
    v("fallback_offset", fallback_offset);
  }
  qv::Status check();
};

struct OmniExecSource {
  std::string command;
  std::string workdir;
  bool stderr_as_fail = false;
  template <class V> void V3Fields(V& v) {
    v("command", command);
    v("workdir", workdir);
    v("stderr_as_fail", stderr_as_fail);
  }
};

struct OmniTask {
  std::string prepare_statement;
  std::string teardown_statement;
  template <class V> void V3Fields(V& v) {
    v("prepare_statement", prepare_statement);
    v("teardown_statement", teardown_statement);
  }
};

struct OmniFileSource {
  std::vector<std::string> uri;
  std::optional<OmniExecSource> exec;
  std::optional<OmniForeignSourceDataFormat> content;
  std::optional<OmniForeignSourceDataFormat> meta;
  std::optional<OmniTask> task;
  template <class V> void V3Fields(V& v) {
    v("uri", uri);
    v("exec", exec);
    v("content", content);
    v("meta", meta);
    v("task", task);
  }
  qv::Status check();
  // The first uri, else the exec command, else empty.
  std::string getFirstURI() const;
};

struct OmniS3Source {
  std::vector<std::string> uri;
  std::optional<OmniForeignSourceDataFormat> content;
  std::shared_ptr<s3config::S3Param> s3param;
  std::optional<OmniTask> task;
  template <class V> void V3Fields(V& v) {
    v("uri", uri);
    v("content", content);
    v("s3param", s3param);
    v("task", task);
  }
  qv::Status check();
  std::string getFirstURI() const { return uri.empty() ? std::string() : uri[0]; }
  // The name after "section=" in the first uri up to a blank; "default".
  std::string GetSection() const;
};

struct OmniRabbitMQSource {
  std::string server;
  std::string vhost;
  std::string stream;
  std::string queue;
  std::map<std::string, std::string> properties;
  std::optional<OmniForeignSourceDataFormat> meta;
  std::optional<OmniForeignSourceDataFormat> data_content;
  std::optional<OmniTransformer> transformer;
  std::optional<OmniRabbitMQTask> task;
  std::string consistency;
  std::string fallback_offset;
  template <class V> void V3Fields(V& v) {
    v("server", server);
    v("vhost", vhost);
    v("stream", stream);
    v("queue", queue);
    v("properties", properties);
    v("meta", meta);
    v("data_content", data_content);
    v("transformer", transformer);
    v("task", task);
    v("consistency", consistency);
    v("fallback_offset", fallback_offset);
  }
  qv::Status check();
};

struct OmniQvdbTask {
  std::optional<OmniBatchSize> batch_size;
  template <class V> void V3Fields(V& v) { v("batch_size", batch_size); }
};

struct QvdbSourceTable {
  std::string table;
  std::string schema;
  shared::ColumnMappings mapping;
  std::optional<UserDefinedFunctionTransformer> transformer;
  std::string filter;
  template <class V> void V3Fields(V& v) {
    v("table", table);
    v("schema", schema);
    v("mapping", mapping);
    v("transformer", transformer);
    v("filter", filter);
  }
  const std::string& GetTableName() const { return table; }
  const std::string& GetSchema() const { return schema; }
  const std::string& GetFilter() const { return filter; }
  qv::Result<shared::ConfigQorvaneInput> toConfigInput() const;
};

struct OmniQVDBSource {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string work_schema;
  std::string encoding;
  std::vector<QvdbSourceTable> tables;
  std::vector<std::string> queries;
  std::optional<OmniQvdbTask> task;
  template <class V> void V3Fields(V& v) {
    v("host", host);
    v("port", port);
    v("user", user);
    v("password", password);
    v("database", database);
    v("work_schema", work_schema);
    v("encoding", encoding);
    v("tables", tables);
    v("queries", queries);
    v("task", task);
  }
  qv::Status Check() const;
  const std::vector<QvdbSourceTable>& GetTables() const { return tables; }
  const std::vector<std::string>& GetQueries() const { return queries; }
  std::string GetFirstSchema() const { return tables.empty() ? std::string() : tables[0].schema; }
  std::string GetFinalWorkSchema() const { return work_schema.empty() ? GetFirstSchema() : work_schema; }
  const std::string& getWorkSchema() const { return work_schema; }
};

// Source type numbers recorded by OmniSource::check.
enum SourceType { kSourceNone = 0, kSourceKafka = 1, kSourceFile = 2, kSourceRabbitMQ = 3, kSourceS3 = 4, kSourceQvdb = 5 };

struct OmniSource {
  std::optional<OmniKafkaSource> kafka;
  std::optional<OmniFileSource> file;
  std::optional<OmniS3Source> s3;
  std::optional<OmniRabbitMQSource> rabbitmq;
  std::optional<OmniQVDBSource> qvdb;
  template <class V> void V3Fields(V& v) {
    v("kafka", kafka);
    v("file", file);
    v("s3", s3);
    v("rabbitmq", rabbitmq);
    v("qvdb", qvdb);
  }
  // Checks the first present member (kafka, file, s3, rabbitmq, qvdb) and
  // records the source type.
  qv::Status check();
  bool isKafka() const { return sourceType == kSourceKafka; }
  bool isFile() const { return sourceType == kSourceFile; }
  bool isS3() const { return sourceType == kSourceS3; }
  bool isRabbitMQ() const { return sourceType == kSourceRabbitMQ; }
  bool isQvdb() const { return sourceType == kSourceQvdb; }
  // A kafka topic, or a file source's first uri or command.
  std::string GetTopicOrURL() const;

  int sourceType = kSourceNone;
};

struct OmniSchedule {
  int64_t max_retries = 0;
  std::string retry_interval;
  std::string running_duration;
  std::string auto_stop_restart_interval;
  int64_t max_restart_times = 0;
  std::string quit_at_eof_after;
  template <class V> void V3Fields(V& v) {
    v("max_retries", max_retries);
    v("retry_interval", retry_interval);
    v("running_duration", running_duration);
    v("auto_stop_restart_interval", auto_stop_restart_interval);
    v("max_restart_times", max_restart_times);
    v("quit_at_eof_after", quit_at_eof_after);
  }
};

struct OmniAlert {
  std::string command;
  std::string timeout;
  std::string workdir;
  template <class V> void V3Fields(V& v) {
    v("command", command);
    v("timeout", timeout);
    v("workdir", workdir);
  }
};

struct OmniJobOption {
  std::string name;
  std::optional<OmniSchedule> schedule;
  std::optional<OmniAlert> alert;
  template <class V> void V3Fields(V& v) {
    v("name", name);
    v("schedule", schedule);
    v("alert", alert);
  }
};

// A whole V3 job file.
class V3 {
 public:
  std::string version;
  std::vector<OmniTarget> targets;
  std::vector<OmniSource> sources;
  std::optional<OmniJobOption> option;
  template <class V> void V3Fields(V& v) {
    v("version", version);
    v("targets", targets);
    v("sources", sources);
    v("option", option);
  }

  // The lower-cased version is "v3".
  bool MatchStyle() const;
  // Sources, then targets; records source types, gives tables without a mode
  // the insert mode and builds every content formatter.
  qv::Status check();

  std::vector<OmniSource>& GetSources() { return sources; }
  std::vector<OmniTarget>& GetTargets() { return targets; }
  OmniSource* GetEffectiveSource() { return sources.empty() ? nullptr : &sources[0]; }
  OmniTarget* GetEffectiveTarget() { return targets.empty() ? nullptr : &targets[0]; }

  // The job configuration of the model's kind; no kind set for an s3 source
  // or a qvdb source with a database target.
  qv::Result<std::shared_ptr<jobconfig::JobConfig>> toJobConfig();
  qv::Result<std::shared_ptr<kafkaconfig::ForeignSourceJobConfig>> toForeignSourceKafkaConfig();
  qv::Result<std::shared_ptr<fileconfig::ForeignSourceJobConfig>> toForeignSourceFileConfig();
  qv::Result<std::shared_ptr<rabbitmqconfig::ForeignSourceJobConfig>> toForeignSourceRabbitMQConfig();
  qv::Result<std::shared_ptr<s3config::Config>> toForeignSourceS3Config();
  qv::Result<std::shared_ptr<fileconfig::ForeignTargetJobConfig>> toForeignTargetFileConfig();

  // Empties the database password of every source's and target's qvdb member.
  void ClearQorvanePassword();
  // The model in its written form.
  qv::Result<std::string> Yaml() const;

  const std::string& GetYamlContent() const { return yamlContent; }
  std::string yamlContent;  // the text the model was read from; not written

  // Projections used by the conversions.
  qv::Result<shared::QorvaneConnection> toQorvaneConnection();
  std::string toMetadata();
  qv::Result<shared::ConfigSchedule> toSchedule();
  qv::Result<shared::ConfigAlert> toAlert();
  OmniSchedule* getOptionSchedule();
  OmniAlert* getOptionAlert();
  qv::Result<std::shared_ptr<shared::ConfigQorvaneOutput>> toQorvaneOutput();
  qv::Result<std::optional<std::vector<std::shared_ptr<shared::ConfigQorvaneOutput>>>> toQorvaneOutputs();
  qv::Result<shared::ConfigQorvaneOutput> toQorvaneOutputNoEmpty();
  qv::Result<std::vector<std::shared_ptr<shared::ConfigQorvaneInput>>> toQorvaneInputs();
  std::vector<fileconfig::ConfigOutput> toFileOutputs();
};

// Reads job text into the model; no check runs. Errors read "parseByV3
// failed: <cause>".
qv::Result<std::shared_ptr<V3>> parseContentByV3(const std::string& content);

// The upper-case reader for a text that is not V3; its errors carry the job
// text with every secret masked.
qv::Result<std::shared_ptr<jobconfig::JobConfig>> parseContentByConfigV1AndV2(const std::string& content);
// A refused job text as its error quotes it: whole up to 1 KiB, else at most
// 400 bytes from a little before the line that `cause` names ("line N"),
// or from the start, with how much of how many bytes was quoted.
std::string QuoteJobText(const std::string& text, const std::string& cause);

// Job text of either dialect to a job configuration. Errors read
// "OmniParseToJobConfig failed: <cause>".
qv::Result<std::shared_ptr<jobconfig::JobConfig>> OmniParseToJobConfig(const std::string& content);

// The S3 configuration of a valid V3 s3 job; none for anything else.
std::optional<std::shared_ptr<s3config::Config>> OmniParseToS3(const std::string& content);

}  // namespace qvss::parse
