// Reading the upper-case RABBITMQ job file (version 2).
#include "qv/sprintf.h"
#include "qvss/common/jobconfig/kafkaconfig/checks.h"
#include "qvss/common/jobconfig/rabbitmqconfig/rabbitmq_config.h"
#include "qvss/common/jobconfig/shared/validate_node.h"
#include "qvss/common/jobconfig/shared/yaml_strict.h"

namespace qvss::rabbitmqconfig {

namespace {

const qv::Status ErrDataColumnsRequired = qv::NewError("Columns definition for value is required in version 2");
const qv::Status ErrNoData = qv::NewError("Must specify either Key or Value under Rabbitmq.INPUT");

// The optional sections keep "absent" apart from "present but empty", a difference the parsing and
// building steps below rely on.
struct InputV2 {
  static constexpr std::string_view kTypeName = "rabbitmqconfig.InputV2";
  ConfigRabbitmqSource Source;
  std::optional<shared::ConfigTransformer> Transformer;
  std::optional<shared::ConfigInputOption> Data;
  std::optional<shared::Meta> Meta;
  kafkaconfig::FileInputOptions Options;
  template <class V> void Fields(V& v) {
    v({"Source", "SOURCE"}, Source);
    v({"Transformer", "TRANSFORMER"}, Transformer);
    v({"Data", "DATA"}, Data);
    v({"Meta", "META"}, Meta);
    v({"Options", "", "", true}, Options);
  }
};

// OUTPUT is held by value and OUTPUTS as an optional list; TakeFileOutputs later moves both into
// the job's own form.
struct RabbitmqV2 {
  static constexpr std::string_view kTypeName = "rabbitmqconfig.RabbitmqV2";
  InputV2 Input;
  shared::ConfigQorvaneOutput Output;
  std::optional<std::vector<shared::ConfigQorvaneOutput>> OutPuts;
  shared::ConfigCommit Commit;
  shared::ConfigMetadata Metadata;
  std::map<std::string, std::string> Properties;
  template <class V> void Fields(V& v) {
    v({"Input", "INPUT"}, Input);
    v({"Output", "OUTPUT"}, Output);
    v({"OutPuts", "OUTPUTS", "EMPTY"}, OutPuts);
    v({"Commit", "COMMIT"}, Commit);
    v({"Metadata", "METADATA"}, Metadata);
    v({"Properties", "PROPERTIES", "EMPTY"}, Properties);
  }
};

// Mirrors the file's layout and lives only during parsing; BuildConfigFromV2 carries its contents
// over to the job configuration.
struct ConfigV2 {
  static constexpr std::string_view kTypeName = "rabbitmqconfig.ConfigV2";
  kafkaconfig::FileConnection Connection;
  std::string Version;
  RabbitmqV2 Rabbitmq;
  shared::ConfigSchedule Schedule;
  shared::ConfigAlert Alert;
  template <class V> void Fields(V& v) {
    v({"Connection", "", "", true}, Connection);
    v({"Version", "VERSION"}, Version);
    v({"Rabbitmq", "RABBITMQ"}, Rabbitmq);
    v({"Schedule", "SCHEDULE"}, Schedule);
    v({"Alert", "ALERT"}, Alert);
  }
};

// Decodes and checks the nodes first, so the adjustments that follow work on a well-formed tree.
qv::Result<ConfigV2> ParseConfigV2(const std::string& text) {
  ConfigV2 v2;
  QV_RETURN_IF_ERROR(shared::DecodeStrict(text, v2));
  QV_RETURN_IF_ERROR(shared::ValidateNode(v2));
  auto& r = v2.Rabbitmq;
  // Resolved here because BuildConfigFromV2 copies the metadata schema as it stands. The
  // replacement comes from OUTPUT, not from entries of OUTPUTS.
  if (r.Metadata.Schema == shared::kOutputSchemaPlaceholder) r.Metadata.Schema = r.Output.Schema;
  if (r.Input.Data) {
    // A DATA section without columns is refused here, while a missing DATA section passes and is
    // refused later with ErrNoData.
    if (r.Input.Data->Columns.empty()) return ErrDataColumnsRequired;
    // Upper-cased before the formatter is chosen from it, so "json" and "JSON" are treated alike.
    r.Input.Data->Format = kafkaconfig::ToUpper(r.Input.Data->Format);
  }
  if (r.Input.Meta) QV_RETURN_IF_ERROR(r.Input.Meta->Verify());
  return v2;
}

// Stops at the first failure and may leave the target partly filled; ParseConfig then returns the
// error and drops the object.
qv::Status BuildConfigFromV2(ConfigV2& v2, ForeignSourceJobConfig& c) {
  auto& r = v2.Rabbitmq;
  kafkaconfig::CopyConnection(v2.Connection, c.DBConnection);
  c.Commit = r.Commit;
  c.Metadata.Schema = r.Metadata.Schema;
  QV_RETURN_IF_ERROR(kafkaconfig::TakeFileOutputs(r.Output, r.OutPuts, c.Output, c.Outputs));
  c.Source = r.Input.Source;
  c.Schedule = v2.Schedule;
  c.Alert = v2.Alert;
  QV_RETURN_IF_ERROR(kafkaconfig::CopyInputOptions(r.Input.Options, c.Input));
  if (!r.Input.Data) return ErrNoData;
  QV_ASSIGN_OR_RETURN(c.Input.Data, shared::NewSourceDataFormatterFromConfigInputOption(&*r.Input.Data));
  // An absent META reaches the factory as a null pointer, so the factory decides what a missing
  // section yields.
  QV_ASSIGN_OR_RETURN(c.Input.Meta,
                      shared::NewSourceDataFormatterFromConfigInputOption(r.Input.Meta ? &*r.Input.Meta : nullptr));
  c.Properties = r.Properties;
  c.Input.Transformer = r.Input.Transformer;
  return qv::Status();
}

}  // namespace

qv::Result<std::shared_ptr<ForeignSourceJobConfig>> ParseConfig(const std::string& text) {
  // The version is read before the strict decoding, so a file of another version is reported as
  // such instead of failing on keys this layout does not know.
  auto version = kafkaconfig::PeekVersion(text);
  if (!version.ok()) return qv::ErrWrap(version.status(), "Failed to parse config file");
  // A missing version counts as empty text and is refused too.
  if (version->value_or("") != "2") return qv::Errorf("Invalid version number %s", version->value_or(""));
  QV_ASSIGN_OR_RETURN(auto v2, ParseConfigV2(text));
  auto c = std::make_shared<ForeignSourceJobConfig>();
  QV_RETURN_IF_ERROR(BuildConfigFromV2(v2, *c));
  QV_RETURN_IF_ERROR(c->Schedule.Validate());
  QV_RETURN_IF_ERROR(c->Alert.Validate());
  // Tested on the built configuration, since the file's outputs have been taken over only by then.
  if (!kafkaconfig::HasTarget(c->Output, c->Outputs)) return kafkaconfig::ErrNoTarget;
  // Normalizes the outputs first, so that Validate checks the form the job will use.
  c->Standardize();
  QV_RETURN_IF_ERROR(c->Validate());
  return c;
}

}  // namespace qvss::rabbitmqconfig
