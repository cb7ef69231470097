// The S3 job configuration of namespace s3config (V3 files only) and the
// optional settings of the database's s3 protocol, with their INI rendering.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/status.h"
#include "qvss/common/jobconfig/shared/formats.h"
#include "qvss/common/jobconfig/shared/types.h"

namespace qvss::s3config {

extern const qv::Status errMissingURL;          // "Missing S3 URL"
extern const qv::Status errWrongURL;            // "URL must begin with s3://"
extern const qv::Status errMissingInputValue;   // "Missing Config.Input.Content"
extern const qv::Status errInvalidVersion;      // "Only 1 and 2 are supported"
extern const qv::Status errInvalidNewline;      // "The newline could only be \r or \n or \r\n"
extern const qv::Status errInvalidLoglevel;     // "Log level should be any of 'DEBUG/INFO/WARNING/ERROR' "
extern const qv::Status errInvalidLogtype;      // "Log type should be any of 'INTERNAL/REMOTE' "

// The s3 protocol settings of a job. Every field is optional: an empty text,
// a zero number or an absent boolean is "not set". The credentials are the
// user's and are passed through unchanged.
struct S3Param {
  std::string Version;
  std::string AccessID;
  std::string Secret;
  std::string Token;
  int64_t ChunkSize = 0;
  int64_t ThreadNum = 0;
  std::string NewLine;
  std::optional<bool> AutoCompress;
  std::string LogLevel;
  std::string LogType;
  std::string LogServerHost;
  int32_t LogServerPort = 0;
  std::optional<bool> Encryption;
  std::optional<bool> DebugCurl;
  std::string Proxy;
  std::optional<bool> VerifyCert;
  std::string ServerSideEncryption;
  int64_t LowSpeedLimit = 0;
  int64_t LowSpeedTime = 0;

  // The keys of the V3 file, which are also those of the INI text.
  template <class V> void V3Fields(V& v) {
    v("version", Version);
    v("accessid", AccessID);
    v("secret", Secret);
    v("token", Token);
    v("chunksize", ChunkSize);
    v("threadnum", ThreadNum);
    v("qvcheckcloud_newline", NewLine);
    v("autocompress", AutoCompress);
    v("loglevel", LogLevel);
    v("logtype", LogType);
    v("logserverhost", LogServerHost);
    v("logserverport", LogServerPort);
    v("encryption", Encryption);
    v("debug_curl", DebugCurl);
    v("proxy", Proxy);
    v("verifycert", VerifyCert);
    v("server_side_encryption", ServerSideEncryption);
    v("low_speed_limit", LowSpeedLimit);
    v("low_speed_time", LowSpeedTime);
  }

  // Validates the settings and records the INI section name.
  qv::Status Check(const std::string& section);
  // "[section]\n" and one "key = value\n" line per setting that is set.
  std::string Format2Ini() const;
  const std::string& Section() const { return section_; }

 private:
  std::string section_;
};

// Check of an absent parameter record passes; Format2Ini of one is empty.
qv::Status CheckS3Param(S3Param* p, const std::string& section);
std::string Format2Ini(const S3Param* p);

struct ConfigS3Source {
  std::string URL;  // "s3://...", possibly with protocol options
  std::shared_ptr<s3config::S3Param> S3Param;
  const std::string& GetS3Path() const { return URL; }
};

struct ConfigInput {
  std::shared_ptr<shared::SourceDataFormatter> Content;
  std::string Filter;
  std::string Encoding;
  shared::ErrorLimit ErrorLimit;
};

struct ConfigS3Task {
  std::string PrepareStatement;
  std::string TeardownStatement;
};

class Config : public shared::ConfigCommonContainer {
 public:
  shared::QorvaneConnection DBConnection;
  ConfigS3Source Source;
  ConfigInput Input;
  shared::ConfigQorvaneOutput Output;
  shared::ConfigMetadata Metadata;
  shared::ConfigSchedule Schedule;
  shared::ConfigAlert Alert;
  ConfigS3Task Task;

  // OUTPUT MODE lower-cased.
  void Standardize();
  // URL present with the "s3://" scheme, the port, a content format, the
  // output mode.
  qv::Status Validate() const;

  shared::ConfigAlert* GetAlert() override { return &Alert; }
  std::string GetConfigKeyByID(int i) override { return i == 0 ? GetConfigKey() : std::string(); }
  shared::ConfigForeignInput GetForeignInput() override;
  std::vector<shared::ConfigQorvaneInput*> GetQorvaneInputs() override;
  shared::ConfigQorvaneOutput* GetQorvaneOutput() override { return &Output; }
  std::vector<shared::ConfigQorvaneOutput*> GetQorvaneOutputs() override { return {&Output}; }
  shared::ConfigMetadata* GetMetadata() override { return &Metadata; }
  shared::ConfigSchedule* GetSchedule() override { return &Schedule; }

  // The digest of DATABASE, METADATA SCHEMA, OUTPUT TABLE and URL; the S3
  // settings are not part of it.
  std::string GetConfigKey() const;
  const std::string& GetPrepareStatement() const { return Task.PrepareStatement; }
  const std::string& GetTeardownStatement() const { return Task.TeardownStatement; }
};

}  // namespace qvss::s3config
