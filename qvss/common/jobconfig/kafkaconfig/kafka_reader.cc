// Reading the two upper-case file shapes of a Kafka job.
#include "qv/sprintf.h"
#include "qvss/common/jobconfig/kafkaconfig/checks.h"
#include "qvss/common/jobconfig/kafkaconfig/kafka_config.h"
#include "qvss/common/jobconfig/shared/validate_node.h"
#include "qvss/common/jobconfig/shared/yaml_strict.h"
#include "qvss/log.h"

namespace qvss::kafkaconfig {

namespace {

const qv::Status ErrKeyColumnsRequired = qv::NewError("Columns definition for key is required in version 2");
const qv::Status ErrValueColumnsRequired = qv::NewError("Columns definition for value is required in version 2");
const qv::Status ErrNoKeyOrValue = qv::NewError("Must specify either Key or Value under KAFKA.INPUT");
const qv::Status ErrCSVWithKeyAndValue = qv::NewError("CSV is not supported when key and value are both speicified");

constexpr std::string_view kV1Deprecated = "**** configuration V1 will be deprecated! Please use the latest version ****";

// Version 1 reads a single Avro setting, the registry address. BuildConfigFromV1 copies it into
// the wider shared Avro option.
struct AvroOptionV1 {
  static constexpr std::string_view kTypeName = "kafkaconfig.AvroOptionV1";
  std::string SchemaURL;
  template <class V> void Fields(V& v) { v({"SchemaURL", "SCHEMA_REGISTRY_ADDR"}, SchemaURL); }
};

// A version 1 file describes the message value alone: one column list, one format name and a
// section of options per format. BuildConfigFromV1 gathers these into one
// shared::ConfigInputOption.
struct InputV1 {
  static constexpr std::string_view kTypeName = "kafkaconfig.InputV1";
  ConfigKafkaSource Source;
  std::vector<shared::Column> Columns;
  std::string Format;
  shared::DelimitedOption DelimitedOption;
  AvroOptionV1 AvroOption;
  shared::CustomOption CustomOption;
  FileInputOptions Options;
  template <class V> void Fields(V& v) {
    v({"Source", "SOURCE"}, Source);
    v({"Columns", "COLUMNS", "EMPTY"}, Columns);
    v({"Format", "FORMAT"}, Format);
    v({"DelimitedOption", "DELIMITED_OPTION", "EMPTY"}, DelimitedOption);
    v({"AvroOption", "AVRO_OPTION", "EMPTY"}, AvroOption);
    v({"CustomOption", "CUSTOM_OPTION", "EMPTY"}, CustomOption);
    v({"Options", "", "", true}, Options);
  }
};

struct KafkaV1 {
  static constexpr std::string_view kTypeName = "kafkaconfig.KafkaV1";
  InputV1 Input;
  shared::ConfigQorvaneOutput Output;
  ConfigKafkaCommit Commit;
  shared::ConfigMetadata Metadata;
  ConfigPoll Poll;
  ConfigTask Task;
  std::map<std::string, std::string> Properties;
  template <class V> void Fields(V& v) {
    v({"Input", "INPUT"}, Input);
    v({"Output", "OUTPUT"}, Output);
    v({"Commit", "COMMIT"}, Commit);
    v({"Metadata", "METADATA"}, Metadata);
    v({"Poll", "POLL"}, Poll);
    v({"Task", "TASK"}, Task);
    v({"Properties", "PROPERTIES", "EMPTY"}, Properties);
  }
};

struct ConfigV1 {
  static constexpr std::string_view kTypeName = "kafkaconfig.ConfigV1";
  FileConnection Connection;
  // Optional because a file without VERSION is read as version 1, so absence must not be an error
  // here.
  std::optional<std::string> Version;
  KafkaV1 Kafka;
  template <class V> void Fields(V& v) {
    v({"Connection", "", "", true}, Connection);
    v({"Version", "VERSION"}, Version);
    v({"Kafka", "KAFKA"}, Kafka);
  }
};

struct InputV2 {
  static constexpr std::string_view kTypeName = "kafkaconfig.InputV2";
  ConfigKafkaSource Source;
  std::optional<shared::ConfigTransformer> Transformer;
  // Key, Value and Meta are optional so that the later steps can tell a section left out from one
  // left empty: a KEY without columns is refused, while a missing KEY is passed over.
  std::optional<shared::ConfigInputOption> Key;
  std::optional<shared::ConfigInputOption> Value;
  std::optional<shared::Meta> Meta;
  FileInputOptions Options;
  template <class V> void Fields(V& v) {
    v({"Source", "SOURCE"}, Source);
    v({"Transformer", "TRANSFORMER"}, Transformer);
    v({"Key", "KEY"}, Key);
    v({"Value", "VALUE"}, Value);
    v({"Meta", "META"}, Meta);
    v({"Options", "", "", true}, Options);
  }
};

struct KafkaV2 {
  static constexpr std::string_view kTypeName = "kafkaconfig.KafkaV2";
  InputV2 Input;
  shared::ConfigQorvaneOutput Output;
  // The list is optional so that a missing OUTPUTS stays distinct from an empty one when
  // TakeFileOutputs sets the targets.
  std::optional<std::vector<shared::ConfigQorvaneOutput>> OutPuts;
  ConfigKafkaCommit Commit;
  shared::ConfigMetadata Metadata;
  ConfigPoll Poll;
  ConfigTask Task;
  std::map<std::string, std::string> Properties;
  template <class V> void Fields(V& v) {
    v({"Input", "INPUT"}, Input);
    v({"Output", "OUTPUT"}, Output);
    v({"OutPuts", "OUTPUTS", "EMPTY"}, OutPuts);
    v({"Commit", "COMMIT"}, Commit);
    v({"Metadata", "METADATA"}, Metadata);
    v({"Poll", "POLL"}, Poll);
    v({"Task", "TASK"}, Task);
    v({"Properties", "PROPERTIES", "EMPTY"}, Properties);
  }
};

struct ConfigV2 {
  static constexpr std::string_view kTypeName = "kafkaconfig.ConfigV2";
  FileConnection Connection;
  std::string Version;
  KafkaV2 Kafka;
  shared::ConfigSchedule Schedule;
  shared::ConfigAlert Alert;
  template <class V> void Fields(V& v) {
    v({"Connection", "", "", true}, Connection);
    v({"Version", "VERSION"}, Version);
    v({"Kafka", "KAFKA"}, Kafka);
    v({"Schedule", "SCHEDULE"}, Schedule);
    v({"Alert", "ALERT"}, Alert);
  }
};

// The warning is logged before decoding, so it appears even for a file that then fails to parse.
// Decoding and node validation come before the adjustments below, which work on the filled struct.
qv::Result<ConfigV1> ParseConfigV1(const std::string& text) {
  Glogger().Warn(kV1Deprecated);
  ConfigV1 v1;
  QV_RETURN_IF_ERROR(shared::DecodeStrict(text, v1));
  QV_RETURN_IF_ERROR(shared::ValidateNode(v1));
  // A metadata schema still equal to the placeholder takes the output's schema. This has to wait
  // until the whole file is decoded, and it copies the value as it stands before ParseConfig calls
  // Standardize.
  if (v1.Kafka.Metadata.Schema == shared::kOutputSchemaPlaceholder) v1.Kafka.Metadata.Schema = v1.Kafka.Output.Schema;
  v1.Kafka.Input.Format = ToUpper(v1.Kafka.Input.Format);
  return v1;
}

// Fills the common configuration from the version 1 sections. Outputs, Input.Key, Schedule and
// Alert are not assigned here, since version 1 has no sections for them.
qv::Status BuildConfigFromV1(ConfigV1& v1, ForeignSourceJobConfig& c) {
  auto& k = v1.Kafka;
  CopyConnection(v1.Connection, c.DBConnection);
  c.Source = k.Input.Source;
  c.Commit = k.Commit;
  c.Metadata.Schema = k.Metadata.Schema;
  c.Poll = k.Poll;
  c.Task = k.Task;
  c.Properties = k.Properties;
  c.Output = std::make_shared<shared::ConfigQorvaneOutput>(k.Output);
  QV_RETURN_IF_ERROR(CopyInputOptions(k.Input.Options, c.Input));
  // The flat version 1 fields are repacked as one input option, so the value formatter comes from
  // the same factory that serves version 2.
  shared::ConfigInputOption value;
  value.Columns = k.Input.Columns;
  value.Format = k.Input.Format;
  value.DelimitedOption = k.Input.DelimitedOption;
  value.CustomOption = k.Input.CustomOption;
  value.AvroOption.SchemaURL = k.Input.AvroOption.SchemaURL;
  // Version 1 has no key for this setting, so it is fixed at false.
  value.AvroOption.BytesToBase64 = false;
  QV_ASSIGN_OR_RETURN(c.Input.Value, shared::NewSourceDataFormatterFromConfigInputOption(&value));
  return qv::Status();
}

// Decodes and validates like ParseConfigV1, then checks the sections that are present one by one.
// Rules that span both KEY and VALUE are left to BuildConfigFromV2.
qv::Result<ConfigV2> ParseConfigV2(const std::string& text) {
  ConfigV2 v2;
  QV_RETURN_IF_ERROR(shared::DecodeStrict(text, v2));
  QV_RETURN_IF_ERROR(shared::ValidateNode(v2));
  auto& k = v2.Kafka;
  if (k.Metadata.Schema == shared::kOutputSchemaPlaceholder) k.Metadata.Schema = k.Output.Schema;
  if (k.Input.Key) {
    if (k.Input.Key->Columns.empty()) return ErrKeyColumnsRequired;
    // Upper-casing lets a file write "csv" or "Csv"; the CSV test in BuildConfigFromV2 compares
    // with "CSV" exactly and relies on this step.
    k.Input.Key->Format = ToUpper(k.Input.Key->Format);
  }
  if (k.Input.Value) {
    if (k.Input.Value->Columns.empty()) return ErrValueColumnsRequired;
    k.Input.Value->Format = ToUpper(k.Input.Value->Format);
  }
  if (k.Input.Meta) QV_RETURN_IF_ERROR(k.Input.Meta->Verify());
  return v2;
}

// Expects the result of ParseConfigV2, with format names already in upper case. On an error c is
// left partly filled, and ParseConfig then discards it.
qv::Status BuildConfigFromV2(ConfigV2& v2, ForeignSourceJobConfig& c) {
  auto& k = v2.Kafka;
  CopyConnection(v2.Connection, c.DBConnection);
  c.Commit = k.Commit;
  c.Metadata.Schema = k.Metadata.Schema;
  QV_RETURN_IF_ERROR(TakeFileOutputs(k.Output, k.OutPuts, c.Output, c.Outputs));
  c.Poll = k.Poll;
  c.Task = k.Task;
  c.Properties = k.Properties;
  c.Source = k.Input.Source;
  c.Schedule = v2.Schedule;
  c.Alert = v2.Alert;
  QV_RETURN_IF_ERROR(CopyInputOptions(k.Input.Options, c.Input));
  // Either section may be missing, but not both, as there would be no part of the message to turn
  // into columns.
  if (!k.Input.Key && !k.Input.Value) return ErrNoKeyOrValue;
  // CSV is accepted when it is the sole section. For example, VALUE with "csv" alone passes, but
  // adding a KEY with "json" fails here, because the value format has become "CSV" and both
  // sections exist.
  if (k.Input.Key && k.Input.Value && (k.Input.Key->Format == "CSV" || k.Input.Value->Format == "CSV")) {
    return ErrCSVWithKeyAndValue;
  }
  // An absent section goes to the factory as a null pointer. The address points into v2, which
  // outlives the call.
  QV_ASSIGN_OR_RETURN(c.Input.Key, shared::NewSourceDataFormatterFromConfigInputOption(k.Input.Key ? &*k.Input.Key : nullptr));
  QV_ASSIGN_OR_RETURN(c.Input.Value,
                      shared::NewSourceDataFormatterFromConfigInputOption(k.Input.Value ? &*k.Input.Value : nullptr));
  QV_ASSIGN_OR_RETURN(c.Input.Meta,
                      shared::NewSourceDataFormatterFromConfigInputOption(k.Input.Meta ? &*k.Input.Meta : nullptr));
  c.Input.Transformer = k.Input.Transformer;
  // SCHEDULE and ALERT are read from version 2 files alone, so their checks sit here and not in
  // the steps ParseConfig shares between versions.
  QV_RETURN_IF_ERROR(c.Schedule.Validate());
  QV_RETURN_IF_ERROR(c.Alert.Validate());
  return qv::Status();
}

}  // namespace

// The version is peeked first because the strict decoder must be given the right struct. No
// VERSION or "1" takes the first branch, "2" the second, and "3" ends with "Invalid version number
// 3".
qv::Result<std::shared_ptr<ForeignSourceJobConfig>> ParseConfig(const std::string& text) {
  auto version = PeekVersion(text);
  if (!version.ok()) return qv::ErrWrap(version.status(), "Failed to parse config file");
  auto c = std::make_shared<ForeignSourceJobConfig>();
  if (!*version || **version == "1") {
    QV_ASSIGN_OR_RETURN(auto v1, ParseConfigV1(text));
    QV_RETURN_IF_ERROR(BuildConfigFromV1(v1, *c));
  } else if (**version == "2") {
    QV_ASSIGN_OR_RETURN(auto v2, ParseConfigV2(text));
    QV_RETURN_IF_ERROR(BuildConfigFromV2(v2, *c));
  } else {
    return qv::Errorf("Invalid version number %s", **version);
  }
  // The order matters: a target must exist first, then Standardize normalises the outputs, and
  // Validate runs last so that it sees the normalised values.
  if (!HasTarget(c->Output, c->Outputs)) return ErrNoTarget;
  c->Standardize();
  QV_RETURN_IF_ERROR(c->Validate());
  return c;
}

}  // namespace qvss::kafkaconfig
