/*
 * Parses version 2 file job texts into a ForeignSourceJobConfig and supplies the job keys and
 * accessors of file source and file target jobs. A text is decoded into the V2 structs, which
 * mirror its layout, then copied into the configuration, standardized and validated. The order
 * counts, since the copy relies on checks made during parsing. Source jobs panic when asked for
 * table inputs, and target jobs when asked for a foreign input or a table output.
 */
#include "qvss/common/jobconfig/fileconfig/file_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "qv/sprintf.h"
#include "qvss/common/jobconfig/kafkaconfig/checks.h"
#include "qvss/common/jobconfig/kafkaconfig/job_key.h"
#include "qvss/common/jobconfig/shared/validate_node.h"
#include "qvss/common/jobconfig/shared/yaml_strict.h"

namespace qvss::fileconfig {

// Built at program start. Initializers of globals in other source files must not use these, since
// the order between files is not fixed.
const qv::Status errWrongURL = qv::NewError("URL must begin with file://");
const qv::Status errMissingInputValue = qv::NewError("Missing FILE.INPUT.VALUE");
const qv::Status errCSVNotSupported = qv::NewError("CSV is not supported with META");
const qv::Status errWrongExec = qv::NewError("Exec command not exist");
const qv::Status errMultiSource = qv::NewError("File url and EXEC can only exist one");
const qv::Status errNoSource = qv::NewError("Source must include one of URL or EXEC");

namespace {

constexpr std::string_view kFileScheme = "file://";

struct InputV2 {
  static constexpr std::string_view kTypeName = "fileconfig.InputV2";
  ConfigFileSource Source;
  // Optional, so that a missing VALUE can be told from an empty one. ParseFileConfigV2 refuses it
  // when missing, while META may be absent.
  std::optional<shared::ConfigInputOption> Value;
  std::optional<shared::Meta> Meta;
  kafkaconfig::FileInputOptions Options;
  template <class V> void Fields(V& v) {
    v({"Source", "SOURCE"}, Source);
    v({"Value", "VALUE"}, Value);
    v({"Meta", "META"}, Meta);
    v({"Options", "", "", true}, Options);
  }
};

struct FileV2 {
  static constexpr std::string_view kTypeName = "fileconfig.FileV2";
  InputV2 Input;
  shared::ConfigQorvaneOutput Output;
  shared::ConfigMetadata Metadata;
  ConfigTask Task;
  template <class V> void Fields(V& v) {
    v({"Input", "INPUT"}, Input);
    v({"Output", "OUTPUT"}, Output);
    v({"Metadata", "METADATA"}, Metadata);
    v({"Task", "TASK"}, Task);
  }
};

struct ForeignSourceJobConfigV2 {
  static constexpr std::string_view kTypeName = "fileconfig.ForeignSourceJobConfigV2";
  kafkaconfig::FileConnection Connection;
  std::string Version;
  FileV2 File;
  shared::ConfigSchedule Schedule;
  shared::ConfigAlert Alert;
  template <class V> void Fields(V& v) {
    v({"Connection", "", "", true}, Connection);
    v({"Version", "VERSION"}, Version);
    v({"File", "FILE"}, File);
    v({"Schedule", "SCHEDULE"}, Schedule);
    v({"Alert", "ALERT"}, Alert);
  }
};

qv::Result<ForeignSourceJobConfigV2> ParseFileConfigV2(const std::string& text) {
  ForeignSourceJobConfigV2 v2;
  QV_RETURN_IF_ERROR(shared::DecodeStrict(text, v2));
  QV_RETURN_IF_ERROR(shared::ValidateNode(v2));
  auto& f = v2.File;
  // The placeholder must be replaced before the copy into the configuration, because this schema
  // is part of the job key.
  if (f.Metadata.Schema == shared::kOutputSchemaPlaceholder) f.Metadata.Schema = f.Output.Schema;
  if (v2.Version != "2") return qv::NewError("Invalid Version: " + v2.Version);
  if (!f.Input.Value) return errMissingInputValue;
  // Upper-cased before the comparison below, so that "csv" together with META is refused too.
  f.Input.Value->Format = kafkaconfig::ToUpper(f.Input.Value->Format);
  if (f.Input.Meta) {
    if (f.Input.Value->Format == "CSV") return errCSVNotSupported;
    QV_RETURN_IF_ERROR(f.Input.Meta->Verify());
  }
  return v2;
}

qv::Status buildForeignSourceJobConfigFromV2(ForeignSourceJobConfigV2& v2, ForeignSourceJobConfig& c) {
  auto& f = v2.File;
  kafkaconfig::CopyConnection(v2.Connection, c.DBConnection);
  c.Source = f.Input.Source;
  c.Metadata.Schema = f.Metadata.Schema;
  c.Output = f.Output;
  c.Task = f.Task;
  c.Schedule = v2.Schedule;
  c.Alert = v2.Alert;
  QV_RETURN_IF_ERROR(kafkaconfig::CopyInputOptions(f.Input.Options, c.Input));
  // Value is dereferenced without a test, because ParseFileConfigV2 has already refused a text
  // without it.
  QV_ASSIGN_OR_RETURN(c.Input.Content, shared::NewSourceDataFormatterFromConfigInputOption(&*f.Input.Value));
  QV_ASSIGN_OR_RETURN(c.Input.Meta,
                      shared::NewSourceDataFormatterFromConfigInputOption(f.Input.Meta ? &*f.Input.Meta : nullptr));
  return qv::Status();
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // Any one execute bit is enough: mode 0755 leaves 0111 and passes, 0644 leaves 0 and fails.
  return (st.st_mode & 0111) != 0;
}

}  // namespace

bool CommandExists(const std::string& command) {
  // Only the text up to the first space counts, so "gzip -dc a" looks for gzip. A leading space
  // gives an empty word, which counts as not found.
  std::string word = command.substr(0, command.find(' '));
  if (word.empty()) return false;
  if (word.find('/') != std::string::npos) return IsExecutableFile(word);
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (true) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty element means the current directory, as in a shell: "/bin::/opt" tries /bin, "."
    // and /opt. An unset PATH tries "." alone.
    if (dir.empty()) dir = ".";
    if (IsExecutableFile(dir + "/" + word)) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

qv::Result<std::shared_ptr<ForeignSourceJobConfig>> ParseForeignSourceJobConfigOfV2(const std::string& text) {
  QV_ASSIGN_OR_RETURN(auto v2, ParseFileConfigV2(text));
  auto c = std::make_shared<ForeignSourceJobConfig>();
  QV_RETURN_IF_ERROR(buildForeignSourceJobConfigFromV2(v2, *c));
  QV_RETURN_IF_ERROR(c->Schedule.Validate());
  QV_RETURN_IF_ERROR(c->Alert.Validate());
  // Comes before Validate so that the output check sees the mode in lower case.
  c->Standardize();
  QV_RETURN_IF_ERROR(c->Validate());
  return c;
}

std::string ConfigFileSource::GetFilePath() const {
  if (URL.empty()) return std::string();
  return URL.size() > kFileScheme.size() ? URL.substr(kFileScheme.size()) : std::string();
}

std::pair<std::string, std::string> ConfigFileSource::GetCmd() const {
  if (EXEC.Command.empty()) return {};
  return {EXEC.Command, EXEC.Workdir};
}

void ForeignSourceJobConfig::Standardize() {
  Output.Mode = kafkaconfig::ToLower(Output.Mode);
  kafkaconfig::StandardizeTransform(Output);
}

qv::Status ForeignSourceJobConfig::Validate() {
  // This test and the next leave exactly one source set, which GetConfigKey relies on.
  if (!Source.URL.empty() && !Source.EXEC.Command.empty()) return errMultiSource;
  if (Source.URL.empty() && Source.EXEC.Command.empty()) return errNoSource;
  if (!Source.URL.empty() && Source.URL.rfind(kFileScheme, 0) != 0) return errWrongURL;
  if (!Source.EXEC.Command.empty() && !CommandExists(Source.EXEC.Command)) return errWrongExec;
  QV_RETURN_IF_ERROR(kafkaconfig::ValidatePort(DBConnection.Port));
  return Output.Validate();
}

// A source job has a single output, so 0 is the only index with a key.
std::string ForeignSourceJobConfig::GetConfigKeyByID(int i) { return i == 0 ? GetConfigKey() : std::string(); }

shared::ConfigForeignInput ForeignSourceJobConfig::GetForeignInput() {
  return shared::ConfigForeignInput{Input.Filter, Input.Encoding, Input.ErrorLimit};
}

std::vector<shared::ConfigQorvaneInput*> ForeignSourceJobConfig::GetQorvaneInputs() {
  shared::PanicUnsupported("foreign source file job");
}

std::string ForeignSourceJobConfig::GetConfigKey() const {
  // Picks the source in use. The output mode and filters are not part of the key, so changing them
  // keeps it.
  const std::string& where = Source.URL.empty() ? Source.EXEC.Command : Source.URL;
  return kafkaconfig::JobKeyHash({DBConnection.Database, Metadata.Schema, Output.Table, where});
}

std::string ForeignTargetJobConfig::GetConfigKeyByID(int) { shared::PanicUnsupported("foreign target file job"); }

shared::ConfigForeignInput ForeignTargetJobConfig::GetForeignInput() {
  shared::PanicUnsupported("foreign target file job");
}

std::vector<shared::ConfigQorvaneInput*> ForeignTargetJobConfig::GetQorvaneInputs() {
  std::vector<shared::ConfigQorvaneInput*> out;
  // The pointers are borrowed: Inputs owns the objects, so they must not be used after it lets go
  // of them.
  for (auto& i : Inputs) out.push_back(i.get());
  return out;
}

shared::ConfigQorvaneOutput* ForeignTargetJobConfig::GetQorvaneOutput() {
  shared::PanicUnsupported("foreign target file job");
}

std::vector<shared::ConfigQorvaneOutput*> ForeignTargetJobConfig::GetQorvaneOutputs() {
  shared::PanicUnsupported("foreign target file job");
}

std::string ForeignTargetJobConfig::GetConfigKey() const {
  kafkaconfig::JobKeyDigest d;
  d.Add(DBConnection.Database).Add(Metadata.Schema);
  for (const auto& in : Inputs) d.Add(in->Table).Add(in->Query);
  for (const auto& out : Outputs) d.Add(out.Target.URL);
  return d.Hex();
}

}  // namespace qvss::fileconfig
