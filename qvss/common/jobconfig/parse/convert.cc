/*
 * Turns upper-case job configurations into V3 models and decides whether a job text needs that
 * conversion. The two text entry points first parse the text as V3 and ask MatchStyle; if it does
 * not match, they read it as version 1 or 2 and pass the result to JobConfigToV3. That function
 * picks the converter for the source that is set. Each converter builds the tables, then the
 * target, then the source, and hands them to Model for a check of the whole. The first failing
 * step ends the conversion, and its error travels up to the entry point, which adds a prefix.
 */
#include "qvss/common/jobconfig/parse/convert.h"

namespace qvss::parse {

namespace {

// Keeps the column order and carries over name and type alone.
std::vector<OmniForeignSourceColumn> Columns(const std::vector<shared::Column>& cols) {
  std::vector<OmniForeignSourceColumn> out;
  for (const auto& c : cols) out.push_back(OmniForeignSourceColumn{c.Name, c.Type});
  return out;
}

// An absent transformer stays absent and does not become an empty one.
std::optional<OmniTransformer> Transformer(const std::optional<shared::ConfigTransformer>& t) {
  if (!t) return std::nullopt;
  return OmniTransformer{t->Path, t->OnInit, t->Transform, t->Properties};
}

// The qvdb target of an upper-case configuration, checked.
template <class Input>
qv::Result<std::vector<OmniTarget>> Targets(const shared::QorvaneConnection& db, const std::string& work_schema,
                                            const Input& in, std::vector<QvdbTargetTable> tables) {
  // Input is a template parameter because each source kind has its own input struct; the code
  // needs just Encoding, ErrorLimit and Filter from it.
  OmniQVDBTarget q;
  q.host = db.Host;
  q.port = db.Port;
  q.user = db.User;
  q.password = db.Password;
  q.database = db.Database;
  q.work_schema = work_schema;
  q.encoding = in.Encoding;
  q.error_limit = in.ErrorLimit.String();
  q.filter_expression = in.Filter;
  q.tables = std::move(tables);
  // The target is checked by itself before it is moved into the list, so a bad connection or table
  // setting is reported before any source is built.
  QV_RETURN_IF_ERROR(q.check());
  OmniTarget t;
  t.qvdb = std::move(q);
  return std::vector<OmniTarget>{std::move(t)};
}

qv::Result<std::optional<OmniForeignSourceDataFormat>> Content(const std::shared_ptr<shared::SourceDataFormatter>& f) {
  return formatConvert(f);
}

// The option section: schedule and alert as the upper-case reader left them.
OmniJobOption Option(const shared::ConfigSchedule& s, const shared::ConfigAlert& a) {
  OmniJobOption o;
  // The values are matched by position, so their order must follow OmniSchedule; the same holds
  // for OmniAlert below.
  o.schedule = OmniSchedule{s.MaxRetries, s.RetryInterval, s.RunningDuration, s.AutoStopRestartInterval,
                            s.MaxRestartTimes, s.QuitAtEOFAfter};
  o.alert = OmniAlert{a.Command, a.Timeout, a.Workdir};
  return o;
}

// Last step of all three converters. The check runs after targets, sources and option are in
// place, so a model is returned only when it passes as a whole.
qv::Result<std::shared_ptr<V3>> Model(std::vector<OmniTarget> targets, std::vector<OmniSource> sources,
                                      OmniJobOption option) {
  auto m = std::make_shared<V3>();
  m->version = "v3";
  m->targets = std::move(targets);
  m->sources = std::move(sources);
  m->option = std::move(option);
  QV_RETURN_IF_ERROR(m->check());
  return m;
}

// Wraps the single output in a list of one, so both target forms go through sharedOutputs2Tables.
std::vector<std::shared_ptr<shared::ConfigQorvaneOutput>> Single(const std::shared_ptr<shared::ConfigQorvaneOutput>& o) {
  return {o};
}

}  // namespace

// Finds the runtime type of the formatter by trying one cast after another and fills the matching
// member of the result. A CSV formatter, for example, sets out.csv and leaves avro, json and the
// others unset.
qv::Result<std::optional<OmniForeignSourceDataFormat>> formatConvert(
    const std::shared_ptr<shared::SourceDataFormatter>& f) {
  OmniForeignSourceDataFormat out;
  // No formatter is a success with an empty optional, which callers store as an absent section; an
  // unsupported formatter is an error instead.
  if (!f) return std::optional<OmniForeignSourceDataFormat>();
  if (auto a = std::dynamic_pointer_cast<shared::AvroSourceDataFormat>(f)) {
    // Filled by position: a new or moved member in OmniForeignSourceFormatAvro means changing this
    // list too.
    out.avro = OmniForeignSourceFormatAvro{a->SourceColumnName, a->SchemaURL,          a->BytesToBase64,
                                           a->IgnoreDeserializeError, a->SchemaPathOnQvdb, a->SchemaCaOnQvdb,
                                           a->SchemaCertOnQvdb, a->SchemaKeyOnQvdb,     a->SchemaMinTlsVersion};
  } else if (auto b = std::dynamic_pointer_cast<shared::BinarySourceDataFormat>(f)) {
    out.binary = OmniForeignSourceFormatBinary{b->SourceColumnName};
  } else if (auto c = std::dynamic_pointer_cast<shared::CSVSourceDataFormat>(f)) {
    OmniForeignSourceFormatCSV csv;
    csv.columns = Columns(c->Columns);
    csv.delimiter = c->Delimiter;
    csv.quote = c->Quote;
    csv.null_string = c->Null;
    csv.escape = c->Escape;
    csv.force_not_null = c->ForceNotNull;
    csv.newline = c->NewLine;
    csv.fill_missing_fields = c->FillMissingFields;
    csv.header = c->Header;
    out.csv = std::move(csv);
  } else if (auto d = std::dynamic_pointer_cast<shared::DelimitedSourceDataFormat>(f)) {
    out.delimited = OmniForeignSourceFormatDelimited{Columns(d->Columns), d->Delimiter, d->EolPrefix, d->Quote,
                                                     d->Escape};
  } else if (auto j = std::dynamic_pointer_cast<shared::JSONSourceDataFormat>(f)) {
    OmniForeignSourceFormatJSON json;
    // JSON rows arrive in one column, so a single column is built here and not a list.
    json.column = OmniForeignSourceColumn{j->Column.Name, j->Column.Type};
    json.is_jsonl = j->IsJsonl;
    json.newline = j->NewLine;
    out.json = std::move(json);
  } else if (auto u = std::dynamic_pointer_cast<shared::CustomSourceDataFormat>(f)) {
    out.custom = OmniForeignSourceFormatCustom{Columns(u->Columns), u->Name, u->Options};
  } else if (std::dynamic_pointer_cast<shared::ProtobufSourceDataFormat>(f)) {
    // Wraps the same error as the final branch, with a reason added, because this format is known
    // but cannot be written in V3.
    return qv::ErrWrap(shared::ErrorUnknownDataFormat, "the PROTOBUF format of the rows has no V3 form");
  } else {
    return shared::ErrorUnknownDataFormat;
  }
  return std::optional<OmniForeignSourceDataFormat>(std::move(out));
}

// Builds one target table. The mode is expressed by which member of OmniMode is set, so exactly
// one of insert, update and merge is filled.
qv::Result<QvdbTargetTable> sharedOutput2Table(const shared::ConfigQorvaneOutput& o) {
  QvdbTargetTable t;
  t.table = o.Table;
  t.schema = o.Schema;
  t.filter = o.Filter;
  OmniMode mode;
  // An empty mode means insert. The comparison is exact, so "INSERT" would end in ErrUnknownMode;
  // the mode has to be normalised before this call.
  if (o.Mode.empty() || o.Mode == "insert") {
    // Insert has no settings to copy; the presence of the empty member is what selects it.
    mode.insert.emplace();
  } else if (o.Mode == "update") {
    OmniUpdateMode u;
    u.match_columns = o.MatchColumns;
    u.update_columns = o.UpdateColumns;
    u.order_columns = o.OrderColumns;
    u.update_condition = o.UpdateCondition;
    mode.update = std::move(u);
  } else if (o.Mode == "merge") {
    // Merge takes the same four settings as update plus the delete condition, which the update
    // branch does not carry over.
    OmniMergeMode m;
    m.match_columns = o.MatchColumns;
    m.update_columns = o.UpdateColumns;
    m.order_columns = o.OrderColumns;
    m.update_condition = o.UpdateCondition;
    m.delete_condition = o.DeleteCondition;
    mode.merge = std::move(m);
  } else {
    return shared::ErrUnknownMode;
  }
  t.mode = std::move(mode);
  // An empty mapping is not copied, so the table keeps its default.
  if (!o.Mapping.items.empty()) t.mapping = o.Mapping;
  if (o.Transformer) {
    t.transformer = UserDefinedFunctionTransformer{o.Transformer->Transform, o.Transformer->Properties,
                                                   o.Transformer->Columns};
  }
  return t;
}

// Converts in list order and stops at the first output that fails. Each pointer is dereferenced
// without a test, so the list must not hold null.
qv::Result<std::vector<QvdbTargetTable>> sharedOutputs2Tables(
    const std::vector<std::shared_ptr<shared::ConfigQorvaneOutput>>& outputs) {
  std::vector<QvdbTargetTable> tables;
  for (const auto& o : outputs) {
    QV_ASSIGN_OR_RETURN(auto t, sharedOutput2Table(*o));
    tables.push_back(std::move(t));
  }
  return tables;
}

qv::Result<std::shared_ptr<V3>> kafkaToV3(kafkaconfig::ForeignSourceJobConfig& c) {
  // Target: the single OUTPUT, or every OUTPUTS entry in order.
  QV_ASSIGN_OR_RETURN(auto tables, sharedOutputs2Tables(c.Output ? Single(c.Output)
                                                                 : c.Outputs.value_or(decltype(c.Outputs)::value_type{})));
  // With neither target form set, the table list is empty here and it is up to the target check to
  // accept or refuse it.
  QV_ASSIGN_OR_RETURN(auto targets, Targets(c.DBConnection, c.Metadata.Schema, c.Input, std::move(tables)));

  OmniKafkaSource k;
  k.topic = c.Source.Topic;
  k.brokers = c.Source.Brokers;
  k.partitions = c.Source.Partitions;
  k.fallback_offset = c.Source.FallbackOffset;
  QV_ASSIGN_OR_RETURN(k.key_content, Content(c.Input.Key));
  QV_ASSIGN_OR_RETURN(k.value_content, Content(c.Input.Value));
  QV_ASSIGN_OR_RETURN(k.meta, Content(c.Input.Meta));
  k.transformer = Transformer(c.Input.Transformer);
  k.rdkafka_prop = c.Properties;
  // Batch size comes first here, while ConfigPoll declares Timeout first; swapping the two would
  // still compile.
  k.poll = OmniKafkaPoll{c.Poll.BatchSize, c.Poll.Timeout};
  OmniKafkaTask task;
  // The three commit limits are passed in the order rows, interval, idle duration.
  task.batch_size = OmniBatchSize{c.Commit.MaxRow, c.Commit.Interval, c.Commit.IdleDuration};
  // Values up to 9223372036854775807 pass through the cast to the signed type unchanged.
  task.window_size = static_cast<int64_t>(c.Task.BatchInterval);
  task.window_statement = c.Task.BatchSQL;
  task.prepare_statement = c.Task.PrepareSQL;
  task.teardown_statement = c.Task.TeardownSQL;
  k.task = std::move(task);
  k.save_failing_batch = c.Commit.SaveFailingBatch;
  k.recover_failing_batch = c.Commit.RecoverFailingBatch;
  k.consistency = c.Commit.Consistency;
  OmniSource source;
  source.kafka = std::move(k);
  // Checked before the move into Model, while source still holds its contents.
  QV_RETURN_IF_ERROR(source.check());
  return Model(std::move(targets), {std::move(source)}, Option(c.Schedule, c.Alert));
}

qv::Result<std::shared_ptr<V3>> fileToV3(fileconfig::ForeignSourceJobConfig& c) {
  // The file configuration holds one output by value, so there is no choice between a single
  // output and a list.
  QV_ASSIGN_OR_RETURN(auto table, sharedOutput2Table(c.Output));
  QV_ASSIGN_OR_RETURN(auto targets, Targets(c.DBConnection, c.Metadata.Schema, c.Input, {std::move(table)}));

  OmniFileSource f;
  // URL and EXEC are tested separately, so the source may get either, both or neither.
  if (!c.Source.URL.empty()) f.uri = {c.Source.URL};
  if (!c.Source.EXEC.Command.empty()) {
    f.exec = OmniExecSource{c.Source.EXEC.Command, c.Source.EXEC.Workdir, c.Source.EXEC.StderrAsFail};
  }
  QV_ASSIGN_OR_RETURN(f.content, Content(c.Input.Content));
  QV_ASSIGN_OR_RETURN(f.meta, Content(c.Input.Meta));
  // The task section is created when at least one statement is given, so a job without any has no
  // empty task.
  if (!c.Task.PrepareSQL.empty() || !c.Task.TeardownSQL.empty()) {
    f.task = OmniTask{c.Task.PrepareSQL, c.Task.TeardownSQL};
  }
  OmniSource source;
  source.file = std::move(f);
  return Model(std::move(targets), {std::move(source)}, Option(c.Schedule, c.Alert));
}

qv::Result<std::shared_ptr<V3>> rabbitmqToV3(rabbitmqconfig::ForeignSourceJobConfig& c) {
  // Target: the single OUTPUT, or the first OUTPUTS entry only.
  std::vector<std::shared_ptr<shared::ConfigQorvaneOutput>> outputs;
  if (c.Output) {
    outputs.push_back(c.Output);
  } else if (c.Outputs && !c.Outputs->empty()) {
    // front() on an empty vector is undefined, hence the test for empty above. Without any output
    // the list stays empty.
    outputs.push_back(c.Outputs->front());
  }
  QV_ASSIGN_OR_RETURN(auto tables, sharedOutputs2Tables(outputs));
  QV_ASSIGN_OR_RETURN(auto targets, Targets(c.DBConnection, c.Metadata.Schema, c.Input, std::move(tables)));

  OmniRabbitMQSource r;
  r.server = c.Source.Server;
  r.vhost = c.Source.VirtualHost;
  r.stream = c.Source.Stream;
  r.queue = c.Source.Queue;
  r.fallback_offset = c.Source.FallbackOffset;
  r.properties = c.Properties;
  QV_ASSIGN_OR_RETURN(r.data_content, Content(c.Input.Data));
  QV_ASSIGN_OR_RETURN(r.meta, Content(c.Input.Meta));
  r.transformer = Transformer(c.Input.Transformer);
  r.consistency = c.Commit.Consistency;
  OmniRabbitMQTask task;
  // The third value, which kafkaToV3 takes from the idle duration, is fixed at 0 for this source.
  task.batch_size = OmniBatchSize{c.Commit.MaxRow, c.Commit.Interval, 0};
  task.prepare_statement = c.Task.PrepareSQL;
  task.teardown_statement = c.Task.TeardownSQL;
  r.task = std::move(task);
  OmniSource source;
  source.rabbitmq = std::move(r);
  QV_RETURN_IF_ERROR(source.check());
  return Model(std::move(targets), {std::move(source)}, Option(c.Schedule, c.Alert));
}

// The first source set wins, in the order Kafka, file, RabbitMQ. With none set the result is
// ErrNoSourcesFound.
qv::Result<std::shared_ptr<V3>> JobConfigToV3(const jobconfig::JobConfig& jc) {
  if (jc.ForeignSourceKafka) return kafkaToV3(*jc.ForeignSourceKafka);
  if (jc.ForeignSourceFile) return fileToV3(*jc.ForeignSourceFile);
  if (jc.ForeignSourceRabbitMQ) return rabbitmqToV3(*jc.ForeignSourceRabbitMQ);
  return jobconfig::ErrNoSourcesFound;
}

qv::Result<std::string> ConfigConvert(const std::string& content) {
  // The steps run inside a lambda so that every early return from the macros lands in one place,
  // where the prefix is added once.
  auto run = [&]() -> qv::Result<std::string> {
    // A parse error here ends the call before the upper-case reader is tried, so parseContentByV3
    // must accept upper-case text too and leave the decision to MatchStyle.
    QV_ASSIGN_OR_RETURN(auto model, parseContentByV3(content));
    if (model->MatchStyle()) return content;
    QV_ASSIGN_OR_RETURN(auto jc, parseContentByConfigV1AndV2(content));
    QV_ASSIGN_OR_RETURN(auto v3, JobConfigToV3(*jc));
    return v3->Yaml();
  };
  auto out = run();
  if (!out.ok()) return qv::ErrWrap(out.status(), "ConfigConvert failed");
  return out;
}

qv::Result<std::shared_ptr<V3>> OmniParseToV3(const std::string& content) {
  auto run = [&]() -> qv::Result<std::shared_ptr<V3>> {
    QV_ASSIGN_OR_RETURN(auto model, parseContentByV3(content));
    if (model->MatchStyle()) {
      // ConfigConvert skips this check for V3 text. A converted model needs no check here, as
      // Model has already run it.
      QV_RETURN_IF_ERROR(model->check());
      return model;
    }
    QV_ASSIGN_OR_RETURN(auto jc, parseContentByConfigV1AndV2(content));
    return JobConfigToV3(*jc);
  };
  auto out = run();
  if (!out.ok()) return qv::ErrWrap(out.status(), "OmniParseToJobConfig failed");
  return out;
}

}  // namespace qvss::parse
