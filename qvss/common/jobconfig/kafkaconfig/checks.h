// Checks and normalisations that every per-kind job configuration applies in
// the same way (the Kafka reader defined them; the others follow it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/status.h"
#include "qvss/common/jobconfig/shared/formats.h"
#include "qvss/common/jobconfig/shared/types.h"

namespace qvss::kafkaconfig {

extern const qv::Status ErrInvalidPort;           // "Invalid config parameter 'Port'"
extern const qv::Status ErrInvalidHeader;         // "Invalid config parameter 'Header'"
extern const qv::Status ErrInvalidNewLine;        // "Invalid config parameter 'NewLine'"
extern const qv::Status ErrTransformerPathEmpty;  // "Transformer path can't be empty"
// A configuration with no target table at all.
extern const qv::Status ErrNoTarget;

// The rejected-row limit as a job file gives it: "1" is refused
// (shared::ErrLimitInvalid), an empty text becomes "0".
qv::Status ApplyErrorLimitRule(std::string& limit);

// The connection keys at the top of every upper-case job file, embedded
// inline in each kind's top-level record: its keys are that record's own, so
// the reader's messages name the outer record. Unlike shared::QorvaneConnection
// it lets PASSWORD be left out (an empty one is still "missing Password").
struct FileConnection {
  static constexpr std::string_view kTypeName = "kafkaconfig.FileConnection";
  std::string Database, User;
  std::optional<std::string> Password;
  std::string Host;
  int64_t Port = 0;
  template <class V> void Fields(V& v) {
    v({"Database", "DATABASE"}, Database);
    v({"User", "USER"}, User);
    v({"Password", "PASSWORD"}, Password);
    v({"Host", "HOST"}, Host);
    v({"Port", "PORT"}, Port);
  }
};

// The FILTER, ENCODING and ERROR_LIMIT keys that close every upper-case
// INPUT section, embedded inline there like FileConnection.
struct FileInputOptions {
  static constexpr std::string_view kTypeName = "kafkaconfig.FileInputOptions";
  std::string Filter;
  std::string Encoding;
  std::string ErrorLimit;
  template <class V> void Fields(V& v) {
    v({"Filter", "FILTER", "NULL"}, Filter);
    v({"Encoding", "ENCODING", "UTF8"}, Encoding);
    v({"ErrorLimit", "ERROR_LIMIT"}, ErrorLimit);
  }
};

// The input options into a configuration's input; ERROR_LIMIT after
// ApplyErrorLimitRule (whose refusal is returned, leaving `in` partly set).
template <class Input>
qv::Status CopyInputOptions(FileInputOptions& o, Input& in) {
  QV_RETURN_IF_ERROR(ApplyErrorLimitRule(o.ErrorLimit));
  in.ErrorLimit = shared::ErrorLimit(o.ErrorLimit);
  in.Filter = o.Filter;
  in.Encoding = o.Encoding;
  return qv::Status();
}

// The connection of an upper-case file; an absent PASSWORD gives an empty one.
void CopyConnection(const FileConnection& c, shared::QorvaneConnection& out);

// PORT lies in 1 to 65535.
qv::Status ValidatePort(int64_t port);

// A CSV source format of a streaming job takes neither HEADER nor NEWLINE.
qv::Status ValidateStreamingCSV(const std::shared_ptr<shared::SourceDataFormatter>& f);

// Per output: empty SCHEMA "public", MODE lower-cased or "insert", a
// TRANSFORMER's TRANSFORM lower-cased and trimmed.
void StandardizeOutput(shared::ConfigQorvaneOutput& o);
// TRANSFORM lower-cased and trimmed of white space.
void StandardizeTransform(shared::ConfigQorvaneOutput& o);

using OutputRef = std::shared_ptr<shared::ConfigQorvaneOutput>;
using OutputList = std::optional<std::vector<OutputRef>>;
// OUTPUT when set, else the first OUTPUTS entry, else none.
shared::ConfigQorvaneOutput* FirstOutput(const OutputRef& output, const OutputList& outputs);
// OUTPUTS when set or when OUTPUT is absent, else OUTPUT alone.
std::vector<shared::ConfigQorvaneOutput*> AllOutputs(const OutputRef& output, const OutputList& outputs);
// The first output's TRANSFORM and every output's SCHEMA, MODE and TRANSFORM.
void StandardizeOutputs(const OutputRef& output, const OutputList& outputs);

// The targets of an upper-case file: OUTPUT when it names a TABLE (refused
// together with OUTPUTS), else OUTPUTS when given; otherwise neither is set.
qv::Status TakeFileOutputs(const shared::ConfigQorvaneOutput& output,
                           const std::optional<std::vector<shared::ConfigQorvaneOutput>>& outputs, OutputRef& out,
                           OutputList& outs);

// A target exists: an OUTPUT with a TABLE or an OUTPUTS entry.
bool HasTarget(const OutputRef& output, const OutputList& outputs);

// Every output's mode ("unknown mode type", missing match columns).
qv::Status ValidateOutputs(const std::vector<shared::ConfigQorvaneOutput*>& outputs);

// VERSION of a job file, read leniently (every other key ignored); absent
// when the key is missing or null. A syntax error or a VERSION that is not a
// scalar is the YAML reader's error.
qv::Result<std::optional<std::string>> PeekVersion(const std::string& text);

std::string ToLower(std::string s);
std::string ToUpper(std::string s);
std::string TrimSpace(const std::string& s);

}  // namespace qvss::kafkaconfig
