/*
 * Validates an S3 load job and renders its optional protocol settings as an INI section.
 * S3Param::Check has to succeed before Format2Ini, because it records the section name that the
 * rendering prints. The job itself is handled by Config, whose Standardize lower-cases the output
 * mode before Validate tests it. The free functions accept a null parameter record, so a job
 * without S3 settings needs no special handling.
 */
#include "qvss/common/jobconfig/s3config/s3_config.h"

#include "qvss/common/jobconfig/kafkaconfig/checks.h"
#include "qvss/common/jobconfig/kafkaconfig/job_key.h"

namespace qvss::s3config {

const qv::Status errMissingURL = qv::NewError("Missing S3 URL");
const qv::Status errWrongURL = qv::NewError("URL must begin with s3://");
const qv::Status errMissingInputValue = qv::NewError("Missing Config.Input.Content");
const qv::Status errInvalidVersion = qv::NewError("Only 1 and 2 are supported");
const qv::Status errInvalidNewline = qv::NewError("The newline could only be \r or \n or \r\n");
const qv::Status errInvalidLoglevel = qv::NewError("Log level should be any of 'DEBUG/INFO/WARNING/ERROR' ");
const qv::Status errInvalidLogtype = qv::NewError("Log type should be any of 'INTERNAL/REMOTE' ");

namespace {

constexpr std::string_view kS3Scheme = "s3://";

void Line(std::string& out, std::string_view key, const std::string& value) {
  out.append(key).append(" = ").append(value).append("\n");
}

void Text(std::string& out, std::string_view key, const std::string& value) {
  if (!value.empty()) Line(out, key, value);
}

// Zero means "not set", so an explicit 0 in the job file leaves no line in the INI text.
void Number(std::string& out, std::string_view key, int64_t value) {
  if (value != 0) Line(out, key, std::to_string(value));
}

// Absent and false differ: a verifycert of false is written as "verifycert = false", while an
// absent one writes nothing.
void Flag(std::string& out, std::string_view key, const std::optional<bool>& value) {
  if (value) Line(out, key, *value ? "true" : "false");
}

}  // namespace

qv::Status S3Param::Check(const std::string& section) {
  if (!Version.empty() && Version != "1" && Version != "2") return errInvalidVersion;
  if (!NewLine.empty() && NewLine != "\r" && NewLine != "\n" && NewLine != "\r\n") return errInvalidNewline;
  // Upper-cased only for the comparison. A level of "debug" passes and is later written to the INI
  // text as "debug".
  std::string level = kafkaconfig::ToUpper(LogLevel);
  if (!LogLevel.empty() && level != "DEBUG" && level != "INFO" && level != "WARNING" && level != "ERROR") {
    return errInvalidLoglevel;
  }
  std::string type = kafkaconfig::ToUpper(LogType);
  if (!LogType.empty() && type != "INTERNAL" && type != "REMOTE") return errInvalidLogtype;
  // Stored only after every check has passed, so a first call that fails leaves the section name
  // empty.
  section_ = section;
  return qv::Status();
}

std::string S3Param::Format2Ini() const {
  std::string out = "[" + section_ + "]\n";
  Text(out, "version", Version);
  Text(out, "accessid", AccessID);
  Text(out, "secret", Secret);
  Text(out, "token", Token);
  Number(out, "chunksize", ChunkSize);
  Number(out, "threadnum", ThreadNum);
  if (!NewLine.empty()) {
    // Written as visible escapes, since a raw line break would split the INI line. A single line
    // feed becomes a backslash and an n inside quotes. The last branch stands for "\r\n" and
    // relies on Check having refused other values.
    std::string escaped = NewLine == "\n" ? "\\n" : NewLine == "\r" ? "\\r" : "\\r\\n";
    Line(out, "qvcheckcloud_newline", "\"" + escaped + "\"");
  }
  Flag(out, "autocompress", AutoCompress);
  Text(out, "loglevel", LogLevel);
  Text(out, "logtype", LogType);
  Text(out, "logserverhost", LogServerHost);
  Number(out, "logserverport", LogServerPort);
  Flag(out, "encryption", Encryption);
  Flag(out, "debug_curl", DebugCurl);
  Text(out, "proxy", Proxy);
  Flag(out, "verifycert", VerifyCert);
  Text(out, "server_side_encryption", ServerSideEncryption);
  Number(out, "low_speed_limit", LowSpeedLimit);
  Number(out, "low_speed_time", LowSpeedTime);
  return out;
}

qv::Status CheckS3Param(S3Param* p, const std::string& section) { return p ? p->Check(section) : qv::Status(); }

std::string Format2Ini(const S3Param* p) { return p ? p->Format2Ini() : std::string(); }

void Config::Standardize() { Output.Mode = kafkaconfig::ToLower(Output.Mode); }

qv::Status Config::Validate() const {
  if (Source.URL.empty()) return errMissingURL;
  if (Source.URL.rfind(kS3Scheme, 0) != 0) return errWrongURL;
  QV_RETURN_IF_ERROR(kafkaconfig::ValidatePort(DBConnection.Port));
  if (!Input.Content) return errMissingInputValue;
  return Output.Validate();
}

shared::ConfigForeignInput Config::GetForeignInput() {
  return shared::ConfigForeignInput{Input.Filter, Input.Encoding, Input.ErrorLimit};
}

std::vector<shared::ConfigQorvaneInput*> Config::GetQorvaneInputs() {
  // Data comes from S3, not from a database query, and the missing return relies on this call not
  // coming back.
  shared::PanicUnsupported("foreign source s3 job");
}

std::string Config::GetConfigKey() const {
  // The URL enters as written, so changing options inside it gives a new key, while changing
  // S3Param keeps the old one.
  return kafkaconfig::JobKeyHash({DBConnection.Database, Metadata.Schema, Output.Table, Source.URL});
}

}  // namespace qvss::s3config
