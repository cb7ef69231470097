#include "qvss/common/jobconfig/kafkaconfig/checks.h"

#include <algorithm>
#include <cctype>

#include <yaml-cpp/yaml.h>

#include "qv/sprintf.h"
#include "qv/yaml.h"

namespace qvss::kafkaconfig {

const qv::Status ErrInvalidPort = qv::NewError("Invalid config parameter 'Port'");
const qv::Status ErrInvalidHeader = qv::NewError("Invalid config parameter 'Header'");
const qv::Status ErrInvalidNewLine = qv::NewError("Invalid config parameter 'NewLine'");
const qv::Status ErrTransformerPathEmpty = qv::NewError("Transformer path can't be empty");
const qv::Status ErrNoTarget = qv::NewError("no target table: set OUTPUT with a TABLE or list the targets in OUTPUTS");

qv::Result<std::optional<std::string>> PeekVersion(const std::string& text) {
  YAML::Node root;
  try {
    root = qv::LoadYaml(text);
  } catch (const YAML::Exception& e) {
    return qv::Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg);
  }
  if (!root.IsDefined() || root.IsNull()) return std::optional<std::string>();
  if (!root.IsMap()) return qv::Errorf("yaml: line %d: cannot unmarshal the document into a mapping", root.Mark().line + 1);
  YAML::Node v = root["VERSION"];
  if (!v.IsDefined() || v.IsNull()) return std::optional<std::string>();
  if (!v.IsScalar()) return qv::Errorf("yaml: line %d: cannot unmarshal VERSION into string", v.Mark().line + 1);
  return std::optional<std::string>(v.Scalar());
}

std::string ToLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string ToUpper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string TrimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

qv::Status ApplyErrorLimitRule(std::string& limit) {
  if (limit == "1") return shared::ErrLimitInvalid;
  if (limit.empty()) limit = "0";
  return qv::Status();
}

void CopyConnection(const FileConnection& c, shared::QorvaneConnection& out) {
  out.Database = c.Database;
  out.User = c.User;
  out.Password = c.Password.value_or("");
  out.Host = c.Host;
  out.Port = c.Port;
}

qv::Status ValidatePort(int64_t port) {
  if (port < 1 || port > 65535) return ErrInvalidPort;
  return qv::Status();
}

qv::Status ValidateStreamingCSV(const std::shared_ptr<shared::SourceDataFormatter>& f) {
  auto csv = std::dynamic_pointer_cast<shared::CSVSourceDataFormat>(f);
  if (!csv) return qv::Status();
  if (csv->Header) return ErrInvalidHeader;
  if (!csv->NewLine.empty()) return ErrInvalidNewLine;
  return qv::Status();
}

void StandardizeTransform(shared::ConfigQorvaneOutput& o) {
  if (o.Transformer) o.Transformer->Transform = ToLower(TrimSpace(o.Transformer->Transform));
}

void StandardizeOutput(shared::ConfigQorvaneOutput& o) {
  if (o.Schema.empty()) o.Schema = "public";
  o.Mode = ToLower(o.Mode);
  if (o.Mode.empty()) o.Mode = "insert";
  StandardizeTransform(o);
}

shared::ConfigQorvaneOutput* FirstOutput(const OutputRef& output, const OutputList& outputs) {
  if (output) return output.get();
  if (outputs && !outputs->empty()) return outputs->front().get();
  return nullptr;
}

std::vector<shared::ConfigQorvaneOutput*> AllOutputs(const OutputRef& output, const OutputList& outputs) {
  std::vector<shared::ConfigQorvaneOutput*> out;
  if (outputs) {
    for (const auto& o : *outputs) out.push_back(o.get());
  } else if (output) {
    out.push_back(output.get());
  }
  return out;
}

void StandardizeOutputs(const OutputRef& output, const OutputList& outputs) {
  if (auto* first = FirstOutput(output, outputs)) StandardizeTransform(*first);
  for (auto* o : AllOutputs(output, outputs)) StandardizeOutput(*o);
}

qv::Status TakeFileOutputs(const shared::ConfigQorvaneOutput& output,
                           const std::optional<std::vector<shared::ConfigQorvaneOutput>>& outputs, OutputRef& out,
                           OutputList& outs) {
  if (!output.Table.empty()) {
    if (outputs) return shared::ErrorBothOutputAndOutputs;
    out = std::make_shared<shared::ConfigQorvaneOutput>(output);
  } else if (outputs) {
    outs.emplace();
    for (const auto& o : *outputs) outs->push_back(std::make_shared<shared::ConfigQorvaneOutput>(o));
  }
  return qv::Status();
}

bool HasTarget(const OutputRef& output, const OutputList& outputs) {
  return (output && !output->Table.empty()) || (outputs && !outputs->empty());
}

qv::Status ValidateOutputs(const std::vector<shared::ConfigQorvaneOutput*>& outputs) {
  for (auto* o : outputs) QV_RETURN_IF_ERROR(o->Validate());
  return qv::Status();
}

}  // namespace qvss::kafkaconfig
