// The file job configurations of namespace fileconfig: a file source (a local
// file or a command's output loaded into one table; upper-case FILE files of
// version 2 and V3 file sources) and a file target (an unload job; V3 only).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv/result.h"
#include "qvss/common/jobconfig/shared/formats.h"
#include "qvss/common/jobconfig/shared/types.h"

namespace qvss::fileconfig {

extern const qv::Status errWrongURL;           // "URL must begin with file://"
extern const qv::Status errMissingInputValue;  // "Missing FILE.INPUT.VALUE"
extern const qv::Status errCSVNotSupported;    // "CSV is not supported with META"
extern const qv::Status errWrongExec;          // "Exec command not exist"
extern const qv::Status errMultiSource;        // "File url and EXEC can only exist one"
extern const qv::Status errNoSource;           // "Source must include one of URL or EXEC"

// A command whose standard output is the input.
struct ConfigExec {
  static constexpr std::string_view kTypeName = "fileconfig.ConfigExec";
  std::string Command;
  std::string Workdir;
  bool StderrAsFail = false;
  template <class V> void Fields(V& v) {
    v({"Command", "COMMAND", "NULL"}, Command);
    v({"Workdir", "WORKDIR", "NULL"}, Workdir);
    v({"StderrAsFail", "STDERR_AS_FAIL"}, StderrAsFail);
  }
};

struct ConfigFileSource {
  static constexpr std::string_view kTypeName = "fileconfig.ConfigFileSource";
  std::string URL;  // "file://" and a local path
  ConfigExec EXEC;
  template <class V> void Fields(V& v) {
    v({"URL", "URL", "NULL"}, URL);
    v({"EXEC", "EXEC"}, EXEC);
  }
  // URL without "file://"; empty when URL is empty.
  std::string GetFilePath() const;
  // COMMAND and WORKDIR when COMMAND is set, else two empty texts.
  std::pair<std::string, std::string> GetCmd() const;
};

struct ConfigInput {
  std::shared_ptr<shared::SourceDataFormatter> Content;
  std::shared_ptr<shared::SourceDataFormatter> Meta;
  std::string Filter;
  std::string Encoding;
  shared::ErrorLimit ErrorLimit;
};

struct ConfigTask {
  static constexpr std::string_view kTypeName = "fileconfig.ConfigTask";
  std::string PrepareSQL;
  std::string TeardownSQL;
  template <class V> void Fields(V& v) {
    v({"PrepareSQL", "PREPARE_SQL", "NULL"}, PrepareSQL);
    v({"TeardownSQL", "TEARDOWN_SQL", "NULL"}, TeardownSQL);
  }
};

class ForeignSourceJobConfig;

// The configuration of an upper-case FILE job file (version "2").
qv::Result<std::shared_ptr<ForeignSourceJobConfig>> ParseForeignSourceJobConfigOfV2(const std::string& text);

class ForeignSourceJobConfig : public shared::ConfigCommonContainer {
 public:
  shared::QorvaneConnection DBConnection;
  ConfigFileSource Source;
  ConfigInput Input;
  shared::ConfigQorvaneOutput Output;
  shared::ConfigMetadata Metadata;
  ConfigTask Task;
  shared::ConfigSchedule Schedule;
  shared::ConfigAlert Alert;

  // OUTPUT MODE lower-cased, TRANSFORM lower-cased and trimmed.
  void Standardize();
  // One source (URL or EXEC), the URL's scheme, the command on the PATH, the
  // port and the output mode.
  qv::Status Validate();

  shared::ConfigAlert* GetAlert() override { return &Alert; }
  std::string GetConfigKeyByID(int i) override;
  shared::ConfigForeignInput GetForeignInput() override;
  std::vector<shared::ConfigQorvaneInput*> GetQorvaneInputs() override;
  shared::ConfigQorvaneOutput* GetQorvaneOutput() override { return &Output; }
  std::vector<shared::ConfigQorvaneOutput*> GetQorvaneOutputs() override { return {&Output}; }
  shared::ConfigMetadata* GetMetadata() override { return &Metadata; }
  shared::ConfigSchedule* GetSchedule() override { return &Schedule; }

  // The digest of DATABASE, METADATA SCHEMA, OUTPUT TABLE and URL (COMMAND
  // when URL is empty).
  std::string GetConfigKey() const;

  const shared::ErrorLimit& GetErrLimit() const { return Input.ErrorLimit; }
  const std::string& GetFilter() const { return Input.Filter; }
  const std::string& GetEncoding() const { return Input.Encoding; }
  const std::string& GetOutputFilter() const { return Output.Filter; }
  const std::string& GetMetaSchema() const { return Metadata.Schema; }
  const std::string& GetPrepareStatement() const { return Task.PrepareSQL; }
  const std::string& GetTeardownStatement() const { return Task.TeardownSQL; }
};

struct ConfigFileTarget {
  std::string URL;
};

// Where an unload job writes its rows.
struct ConfigOutput {
  ConfigFileTarget Target;
  std::shared_ptr<shared::TargetDataFormatter> Content;
};

class ForeignTargetJobConfig : public shared::ConfigCommonContainer {
 public:
  shared::QorvaneConnection DBConnection;
  std::vector<std::shared_ptr<shared::ConfigQorvaneInput>> Inputs;
  std::vector<ConfigOutput> Outputs;
  shared::ConfigMetadata Metadata;
  shared::ConfigCommit Commit;
  shared::ConfigSchedule Schedule;
  shared::ConfigAlert Alert;

  qv::Status Validate() { return qv::Status(); }
  void Standardize() {}

  shared::ConfigAlert* GetAlert() override { return &Alert; }
  std::string GetConfigKeyByID(int i) override;
  shared::ConfigForeignInput GetForeignInput() override;
  std::vector<shared::ConfigQorvaneInput*> GetQorvaneInputs() override;
  shared::ConfigQorvaneOutput* GetQorvaneOutput() override;
  std::vector<shared::ConfigQorvaneOutput*> GetQorvaneOutputs() override;
  shared::ConfigMetadata* GetMetadata() override { return &Metadata; }
  shared::ConfigSchedule* GetSchedule() override { return &Schedule; }

  // The digest of DATABASE, METADATA SCHEMA, every input's TABLE and QUERY
  // (each when not empty) and every output's URL.
  std::string GetConfigKey() const;
};

// Whether the first word of `command` names an executable: a word with a
// slash is tested as a path, any other is searched on the PATH.
bool CommandExists(const std::string& command);

}  // namespace qvss::fileconfig
