// A checked V3 model to the job configuration of its kind.
#include "qv/sprintf.h"
#include "qvss/common/jobconfig/kafkaconfig/checks.h"
#include "qvss/common/jobconfig/parse/v3.h"

namespace qvss::parse {

namespace {

// Polling values used when the model gives none (or none above zero).
constexpr int64_t kDefaultPollTimeoutMs = 200;
constexpr int64_t kDefaultPollBatchSize = 200;

// Absence is kept as nullopt, not turned into a transformer with empty fields. The fields are
// filled by position, so their order matters.
std::optional<shared::ConfigTransformer> ToTransformer(const std::optional<OmniTransformer>& t) {
  if (!t) return std::nullopt;
  return shared::ConfigTransformer{t->path, t->on_init, t->transform, t->properties};
}

std::optional<shared::ConfigUDFTransformer> ToUDF(const std::optional<UserDefinedFunctionTransformer>& t) {
  if (!t) return std::nullopt;
  return shared::ConfigUDFTransformer{t->transform, t->properties, t->columns};
}

// Null has two sources: the format is absent, or its check() has not built a formatter yet.
// Conversion must therefore work on a checked model.
std::shared_ptr<shared::SourceDataFormatter> Real(const std::optional<OmniForeignSourceDataFormat>& f) {
  return f ? f->getReal() : nullptr;
}

// A missing task and a task without batch_size both give a default OmniBatchSize, so callers can
// copy its fields without testing.
OmniBatchSize BatchSize(const std::optional<OmniKafkaTask>& task) {
  return task && task->batch_size ? *task->batch_size : OmniBatchSize{};
}

shared::ConfigTask ToTask(const std::optional<OmniKafkaTask>& task) {
  shared::ConfigTask t;
  if (!task) return t;
  t.BatchSQL = task->window_statement;
  // The guard comes before the cast because a negative size would wrap: -1 as uint64_t is
  // 18446744073709551615. Zero and below become 0.
  t.BatchInterval = task->window_size > 0 ? static_cast<uint64_t>(task->window_size) : 0;
  t.PrepareSQL = task->prepare_statement;
  t.TeardownSQL = task->teardown_statement;
  return t;
}

// The database target of a source job: the first target's qvdb member.
qv::Result<OmniQVDBTarget*> LoadTarget(V3& m, std::string_view kind) {
  // The result points into the model, so it is good only while the model lives and its targets are
  // not changed.
  OmniTarget* t = m.GetEffectiveTarget();
  if (t == nullptr || !t->qvdb) {
    return qv::Errorf("a %s source needs a database target: the first target has no qvdb member", std::string(kind));
  }
  return &*t->qvdb;
}

// The input of a source job: filter, encoding and error limit of the target.
template <class Input>
qv::Status FillTargetInput(const OmniQVDBTarget& t, Input& in) {
  in.Filter = t.filter_expression;
  in.Encoding = t.encoding;
  // Applies the limit rule before the ErrorLimit is made; a text the rule rejects ends the
  // conversion here.
  QV_ASSIGN_OR_RETURN(std::string limit, t.toErrorLimit());
  in.ErrorLimit = shared::ErrorLimit(limit);
  return qv::Status();
}

// What every job configuration takes alike from the model, in this order:
// the metadata schema, SCHEDULE, ALERT and the database connection.
template <class Config>
qv::Status FillJobCommon(V3& m, Config& c) {
  // The order decides which problem is reported when there are several: a bad schedule hides a bad
  // alert, and both hide a missing connection. The schema step cannot fail.
  c.Metadata.Schema = m.toMetadata();
  QV_ASSIGN_OR_RETURN(c.Schedule, m.toSchedule());
  QV_ASSIGN_OR_RETURN(c.Alert, m.toAlert());
  QV_ASSIGN_OR_RETURN(c.DBConnection, m.toQorvaneConnection());
  return qv::Status();
}

}  // namespace

qv::Result<shared::ConfigQorvaneOutput> QvdbTargetTable::toConfigOutput() const {
  shared::ConfigQorvaneOutput o;
  o.Table = table;
  o.Schema = schema;
  const moder* m = getRealMode();
  // Stands in when no mode is set. It is static so that m stays valid, and it answers "insert"
  // with empty columns and conditions.
  static const OmniInsertMode kInsert;
  if (m == nullptr) m = &kInsert;
  o.Mode = m->getName();
  o.MatchColumns = m->getMatchColumns();
  o.UpdateColumns = m->getUpdateColumns();
  o.OrderColumns = m->getOrderColumns();
  o.UpdateCondition = m->getUpdateCondition();
  o.DeleteCondition = m->getDeleteCondition();
  o.Mapping = mapping;
  o.Transformer = ToUDF(transformer);
  o.Filter = filter;
  // Validation comes last because it has to see the complete output; on failure nothing but the
  // error is returned.
  QV_RETURN_IF_ERROR(o.Validate());
  return o;
}

qv::Result<shared::ConfigQorvaneInput> QvdbSourceTable::toConfigInput() const {
  shared::ConfigQorvaneInput in;
  in.Table = table;
  in.Schema = schema;
  in.Mapping = mapping;
  in.Transformer = ToUDF(transformer);
  in.Filter = filter;
  QV_RETURN_IF_ERROR(in.Validate());
  return in;
}

qv::Result<std::string> OmniQVDBTarget::toErrorLimit() const {
  // Works on a copy, since ApplyErrorLimitRule may rewrite the text; the model keeps the limit as
  // it was given.
  std::string limit = error_limit;
  QV_RETURN_IF_ERROR(kafkaconfig::ApplyErrorLimitRule(limit));
  return limit;
}

qv::Result<shared::QorvaneConnection> V3::toQorvaneConnection() {
  // A generic lambda, because the target's and the source's qvdb members are different types that
  // share these field names.
  auto from = [](const auto& q) {
    return shared::QorvaneConnection{q.database, q.user, q.password, q.host, q.port};
  };
  // The target is asked first, so a job loading into the database uses the target's connection. A
  // job writing files has no qvdb target and falls through to its source.
  OmniTarget* t = GetEffectiveTarget();
  if (t && t->qvdb) return from(*t->qvdb);
  OmniSource* s = GetEffectiveSource();
  if (s && s->qvdb) return from(*s->qvdb);
  return qv::NewError("no database connection: neither the first target nor the first source has a qvdb member");
}

std::string V3::toMetadata() {
  std::string schema;
  OmniTarget* t = GetEffectiveTarget();
  OmniSource* s = GetEffectiveSource();
  // The source is consulted only when the target has no qvdb member. If a qvdb target is there but
  // its work schema is empty, the answer is "public" and the source's schema is not tried.
  if (t && t->qvdb) {
    schema = t->qvdb->getFinalWorkSchema();
  } else if (s && s->qvdb) {
    schema = s->qvdb->GetFinalWorkSchema();
  }
  return schema.empty() ? "public" : schema;
}

// Null when either option or its schedule is absent. Otherwise the pointer leads into the model.
OmniSchedule* V3::getOptionSchedule() { return option && option->schedule ? &*option->schedule : nullptr; }
OmniAlert* V3::getOptionAlert() { return option && option->alert ? &*option->alert : nullptr; }

qv::Result<shared::ConfigSchedule> V3::toSchedule() {
  shared::ConfigSchedule s;
  OmniSchedule* o = getOptionSchedule();
  // Without a schedule the defaults are returned as they are; Validate() runs only on values taken
  // from the model.
  if (o == nullptr) return s;
  s.RetryInterval = o->retry_interval;
  s.MaxRetries = o->max_retries;
  s.RunningDuration = o->running_duration;
  s.AutoStopRestartInterval = o->auto_stop_restart_interval;
  s.MaxRestartTimes = o->max_restart_times;
  s.QuitAtEOFAfter = o->quit_at_eof_after;
  QV_RETURN_IF_ERROR(qv::ErrWrap(s.Validate(), "V3 toSchedule failed"));
  return s;
}

qv::Result<shared::ConfigAlert> V3::toAlert() {
  shared::ConfigAlert a;
  OmniAlert* o = getOptionAlert();
  // As with the schedule, a missing alert is not an error and gives the default configuration.
  if (o == nullptr) return a;
  a.Command = o->command;
  a.Timeout = o->timeout;
  a.Workdir = o->workdir;
  QV_RETURN_IF_ERROR(qv::ErrWrap(a.Validate(), "V3 toAlert failed"));
  return a;
}

qv::Result<std::shared_ptr<shared::ConfigQorvaneOutput>> V3::toQorvaneOutput() {
  OmniTarget* t = GetEffectiveTarget();
  // A single output is made for exactly one table. With none or several the pointer is null and
  // the status OK, and the several-table case is left to toQorvaneOutputs().
  if (!t || !t->qvdb || t->qvdb->tables.size() != 1) return std::shared_ptr<shared::ConfigQorvaneOutput>();
  QV_ASSIGN_OR_RETURN(auto o, t->qvdb->tables[0].toConfigOutput());
  return std::make_shared<shared::ConfigQorvaneOutput>(std::move(o));
}

qv::Result<std::optional<std::vector<std::shared_ptr<shared::ConfigQorvaneOutput>>>> V3::toQorvaneOutputs() {
  using List = std::vector<std::shared_ptr<shared::ConfigQorvaneOutput>>;
  OmniTarget* t = GetEffectiveTarget();
  // An empty optional means there is no table list to speak of, which differs from a list that is
  // present. One invalid table fails the whole conversion, so no partial list is returned.
  if (!t || !t->qvdb || !t->qvdb->hasMultipleTables()) return std::optional<List>();
  List out;
  for (const auto& table : t->qvdb->tables) {
    QV_ASSIGN_OR_RETURN(auto o, table.toConfigOutput());
    out.push_back(std::make_shared<shared::ConfigQorvaneOutput>(std::move(o)));
  }
  return std::optional<List>(std::move(out));
}

qv::Result<shared::ConfigQorvaneOutput> V3::toQorvaneOutputNoEmpty() {
  OmniTarget* t = GetEffectiveTarget();
  // Unlike toQorvaneOutput(), a missing table is an error here, and the first table is converted
  // without asking how many there are.
  if (!t || !t->qvdb || t->qvdb->tables.empty()) return qv::NewError("missing target table");
  return t->qvdb->tables[0].toConfigOutput();
}

qv::Result<std::vector<std::shared_ptr<shared::ConfigQorvaneInput>>> V3::toQorvaneInputs() {
  std::vector<std::shared_ptr<shared::ConfigQorvaneInput>> out;
  OmniSource* s = GetEffectiveSource();
  if (!s || !s->qvdb) return out;
  for (const auto& t : s->qvdb->tables) {
    QV_ASSIGN_OR_RETURN(auto in, t.toConfigInput());
    out.push_back(std::make_shared<shared::ConfigQorvaneInput>(std::move(in)));
  }
  // Queries follow the tables, so two tables and one query give three inputs with the query last.
  // A query input has only its Query set and does not go through toConfigInput().
  for (const auto& q : s->qvdb->queries) {
    auto in = std::make_shared<shared::ConfigQorvaneInput>();
    in->Query = q;
    out.push_back(in);
  }
  return out;
}

std::vector<fileconfig::ConfigOutput> V3::toFileOutputs() {
  std::vector<fileconfig::ConfigOutput> out;
  for (const auto& t : targets) {
    // Targets without a file member are skipped, so the list may be shorter than targets. A file
    // without content gets a null formatter.
    if (!t.file) continue;
    out.push_back(fileconfig::ConfigOutput{{t.file->url}, t.file->content ? t.file->content->getReal() : nullptr});
  }
  return out;
}

qv::Result<std::shared_ptr<kafkaconfig::ForeignSourceJobConfig>> V3::toForeignSourceKafkaConfig() {
  OmniSource* src = GetEffectiveSource();
  // A null pointer with an OK status means the source is of another kind. This test precedes
  // LoadTarget, which would otherwise demand a database target from jobs that need none.
  if (!src || !src->isKafka()) return std::shared_ptr<kafkaconfig::ForeignSourceJobConfig>();
  // Not const, unlike the references in the sibling conversions, because the polling values are
  // written back into the model below.
  OmniKafkaSource& k = *src->kafka;
  QV_ASSIGN_OR_RETURN(OmniQVDBTarget * target, LoadTarget(*this, "kafka"));
  auto c = std::make_shared<kafkaconfig::ForeignSourceJobConfig>();
  c->Input.Key = Real(k.key_content);
  c->Input.Value = Real(k.value_content);
  c->Input.Meta = Real(k.meta);
  c->Input.Transformer = ToTransformer(k.transformer);
  QV_RETURN_IF_ERROR(FillTargetInput(*target, c->Input));
  // At most one of Output and Outputs is meant to be filled: a single table goes to the first,
  // several go to the second.
  QV_ASSIGN_OR_RETURN(c->Output, toQorvaneOutput());
  QV_ASSIGN_OR_RETURN(c->Outputs, toQorvaneOutputs());
  QV_RETURN_IF_ERROR(FillJobCommon(*this, *c));
  c->Source.Brokers = k.brokers;
  c->Source.Topic = k.topic;
  c->Source.Partitions = k.partitions;
  c->Source.FallbackOffset = k.fallback_offset;
  OmniBatchSize b = BatchSize(k.task);
  c->Commit.IdleDuration = b.idle_duration_ms;
  c->Commit.MaxRow = b.max_count;
  c->Commit.Interval = b.interval_ms;
  c->Commit.SaveFailingBatch = k.save_failing_batch;
  c->Commit.RecoverFailingBatch = k.recover_failing_batch;
  c->Commit.Consistency = k.consistency;
  // Zero and negative values count as not given. With time_out 500 and reader_poll_size 0 the job
  // polls with 500 and 200.
  c->Poll.Timeout = k.poll && k.poll->time_out > 0 ? k.poll->time_out : kDefaultPollTimeoutMs;
  c->Poll.BatchSize = k.poll && k.poll->reader_poll_size > 0 ? k.poll->reader_poll_size : kDefaultPollBatchSize;
  // Puts the values in effect back into the model, so that 0 becomes 200 there too. An absent poll
  // record is not created.
  if (k.poll) {
    k.poll->time_out = c->Poll.Timeout;
    k.poll->reader_poll_size = c->Poll.BatchSize;
  }
  c->Task = ToTask(k.task);
  c->Properties = k.rdkafka_prop;
  // Validate() needs every field set and so comes after the last assignment; Standardize() then
  // runs only on a configuration that passed.
  QV_RETURN_IF_ERROR(c->Validate());
  c->Standardize();
  return c;
}

qv::Result<std::shared_ptr<rabbitmqconfig::ForeignSourceJobConfig>> V3::toForeignSourceRabbitMQConfig() {
  OmniSource* src = GetEffectiveSource();
  // Null with an OK status for any other source, as in the Kafka conversion.
  if (!src || !src->isRabbitMQ()) return std::shared_ptr<rabbitmqconfig::ForeignSourceJobConfig>();
  const OmniRabbitMQSource& r = *src->rabbitmq;
  QV_ASSIGN_OR_RETURN(OmniQVDBTarget * target, LoadTarget(*this, "rabbitmq"));
  auto c = std::make_shared<rabbitmqconfig::ForeignSourceJobConfig>();
  c->Input.Data = Real(r.data_content);
  c->Input.Meta = Real(r.meta);
  c->Input.Transformer = ToTransformer(r.transformer);
  QV_RETURN_IF_ERROR(FillTargetInput(*target, c->Input));
  QV_ASSIGN_OR_RETURN(c->Output, toQorvaneOutput());
  QV_ASSIGN_OR_RETURN(c->Outputs, toQorvaneOutputs());
  QV_RETURN_IF_ERROR(FillJobCommon(*this, *c));
  c->Source.Server = r.server;
  c->Source.Stream = r.stream;
  c->Source.Queue = r.queue;
  c->Source.VirtualHost = r.vhost;
  c->Source.FallbackOffset = r.fallback_offset;
  // Takes the row limit and interval from the batch size; its idle duration is not used for this
  // source.
  OmniBatchSize b = BatchSize(r.task);
  c->Commit.MaxRow = b.max_count;
  c->Commit.Interval = b.interval_ms;
  c->Commit.Consistency = r.consistency;
  c->Task = ToTask(r.task);
  c->Properties = r.properties;
  QV_RETURN_IF_ERROR(c->Validate());
  c->Standardize();
  return c;
}

qv::Result<std::shared_ptr<fileconfig::ForeignSourceJobConfig>> V3::toForeignSourceFileConfig() {
  OmniSource* src = GetEffectiveSource();
  if (!src || !src->isFile()) return std::shared_ptr<fileconfig::ForeignSourceJobConfig>();
  const OmniFileSource& f = *src->file;
  QV_ASSIGN_OR_RETURN(OmniQVDBTarget * target, LoadTarget(*this, "file"));
  auto c = std::make_shared<fileconfig::ForeignSourceJobConfig>();
  c->Input.Content = Real(f.content);
  c->Input.Meta = Real(f.meta);
  QV_RETURN_IF_ERROR(FillTargetInput(*target, c->Input));
  // This conversion has no Outputs list, so a table is required and its absence is an error.
  QV_ASSIGN_OR_RETURN(c->Output, toQorvaneOutputNoEmpty());
  QV_RETURN_IF_ERROR(FillJobCommon(*this, *c));
  // Testing for an empty list first avoids indexing it; the URL is then empty text.
  c->Source.URL = f.uri.empty() ? std::string() : f.uri[0];
  // An exec record without a command counts as not given, and its workdir and stderr_as_fail are
  // then left out as well.
  if (f.exec && !f.exec->command.empty()) {
    c->Source.EXEC.Command = f.exec->command;
    c->Source.EXEC.Workdir = f.exec->workdir;
    c->Source.EXEC.StderrAsFail = f.exec->stderr_as_fail;
  }
  // Only the two statements are taken from the task; without one they keep their defaults.
  if (f.task) {
    c->Task.PrepareSQL = f.task->prepare_statement;
    c->Task.TeardownSQL = f.task->teardown_statement;
  }
  QV_RETURN_IF_ERROR(c->Validate());
  c->Standardize();
  return c;
}

// Follows the same steps as the file conversion, but toJobConfig() does not call it:
// OmniParseToS3() is what reaches it.
qv::Result<std::shared_ptr<s3config::Config>> V3::toForeignSourceS3Config() {
  OmniSource* src = GetEffectiveSource();
  if (!src || !src->isS3()) return std::shared_ptr<s3config::Config>();
  const OmniS3Source& s = *src->s3;
  QV_ASSIGN_OR_RETURN(OmniQVDBTarget * target, LoadTarget(*this, "s3"));
  auto c = std::make_shared<s3config::Config>();
  c->Input.Content = Real(s.content);
  QV_RETURN_IF_ERROR(FillTargetInput(*target, c->Input));
  QV_ASSIGN_OR_RETURN(c->Output, toQorvaneOutputNoEmpty());
  QV_RETURN_IF_ERROR(FillJobCommon(*this, *c));
  c->Source.URL = s.getFirstURI();
  c->Source.S3Param = s.s3param;
  if (s.task) {
    c->Task.PrepareStatement = s.task->prepare_statement;
    c->Task.TeardownStatement = s.task->teardown_statement;
  }
  QV_RETURN_IF_ERROR(c->Validate());
  c->Standardize();
  return c;
}

qv::Result<std::shared_ptr<fileconfig::ForeignTargetJobConfig>> V3::toForeignTargetFileConfig() {
  // Needed ahead of the loop, which would pass an empty list as if every target were a file.
  if (targets.empty()) return std::shared_ptr<fileconfig::ForeignTargetJobConfig>();
  for (const auto& t : targets) {
    // One target without a file member is enough to make this not a file-target job, which is
    // reported as null and not as an error.
    if (!t.file) return std::shared_ptr<fileconfig::ForeignTargetJobConfig>();
  }
  OmniSource* src = GetEffectiveSource();
  // Here the targets are known to be files, so a wrong source is an error instead of another null.
  if (!src || !src->isQvdb()) {
    return qv::NewError("a file target needs a database source: the first source is not a qvdb source");
  }
  auto c = std::make_shared<fileconfig::ForeignTargetJobConfig>();
  QV_ASSIGN_OR_RETURN(c->Inputs, toQorvaneInputs());
  c->Outputs = toFileOutputs();
  const auto& q = *src->qvdb;
  // Without a batch size the commit settings stay at their defaults.
  if (q.task && q.task->batch_size) {
    c->Commit.MaxRow = q.task->batch_size->max_count;
    c->Commit.Interval = q.task->batch_size->interval_ms;
  }
  QV_RETURN_IF_ERROR(FillJobCommon(*this, *c));
  return c;
}

qv::Result<std::shared_ptr<jobconfig::JobConfig>> V3::toJobConfig() {
  // The steps sit in a lambda so that an early return from any of them gets the one wrap below.
  auto run = [&]() -> qv::Result<std::shared_ptr<jobconfig::JobConfig>> {
    auto jc = std::make_shared<jobconfig::JobConfig>();
    // Each conversion answers null when the model is not of its kind, so the fields that do not
    // apply stay null, while a real failure in one ends the run. A Kafka source with only file
    // targets fails in this first step, for want of a database target.
    QV_ASSIGN_OR_RETURN(jc->ForeignSourceKafka, toForeignSourceKafkaConfig());
    QV_ASSIGN_OR_RETURN(jc->ForeignSourceFile, toForeignSourceFileConfig());
    QV_ASSIGN_OR_RETURN(jc->ForeignSourceRabbitMQ, toForeignSourceRabbitMQConfig());
    QV_ASSIGN_OR_RETURN(jc->ForeignTargetFile, toForeignTargetFileConfig());
    jc->SetYamlContent(yamlContent);
    return jc;
  };
  auto jc = run();
  if (!jc.ok()) return qv::ErrWrap(jc.status(), "V3 to jobConfig failed");
  return jc;
}

qv::Result<std::shared_ptr<jobconfig::JobConfig>> OmniParseToJobConfig(const std::string& content) {
  auto run = [&]() -> qv::Result<std::shared_ptr<jobconfig::JobConfig>> {
    QV_ASSIGN_OR_RETURN(auto model, parseContentByV3(content));
    // Comes before check(), so that a text in an older style goes to the V1 and V2 parser instead
    // of failing the V3 rules. The text must still be readable by parseContentByV3, since a
    // failure there returns first.
    if (!model->MatchStyle()) return parseContentByConfigV1AndV2(content);
    // Has to precede the conversion, which reads formatters that exist only after their records
    // were checked.
    QV_RETURN_IF_ERROR(model->check());
    return model->toJobConfig();
  };
  auto jc = run();
  if (!jc.ok()) return qv::ErrWrap(jc.status(), "OmniParseToJobConfig failed");
  return jc;
}

std::optional<std::shared_ptr<s3config::Config>> OmniParseToS3(const std::string& content) {
  auto model = parseContentByV3(content);
  // The order of the tests matters: model is dereferenced only after ok() has held.
  if (!model.ok() || !(*model)->check().ok() || !(*model)->MatchStyle()) return std::nullopt;
  OmniSource* src = (*model)->GetEffectiveSource();
  if (!src || !src->isS3()) return std::nullopt;
  auto c = (*model)->toForeignSourceS3Config();
  // Covers both a failed conversion and a null configuration. As every failure becomes nullopt, a
  // caller cannot tell a text that is not an S3 job from an S3 job with an error in it.
  if (!c.ok() || !*c) return std::nullopt;
  return *c;
}

}  // namespace qvss::parse
