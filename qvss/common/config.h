// The JSON configuration of the load service, read by qvss at start and by
// qvsscli and qvkafka for the settings they share: defaults, normalisation,
// checks, getters, TLS settings and keep-alive arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qv/status.h"

namespace common {

// Every certificate section.
struct SSLConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string CAFile;
  std::string MinTLSVersion;   // "", "1.0", "1.1", "1.2" or "1.3"
  bool DBClientShared = false;  // hand the qvfdist files to the database client

  // "Unknown TLS version" for a non-empty version outside the list.
  qv::Status Verify() const;
};

// "Unknown TLS version"
extern const qv::Status ErrUnknownTLSVersion;

// The TLS settings built from a certificate section: the PEM texts of the
// one certificate, its key and the CA certificates (the roots for verifying
// servers and the CAs for verifying clients), and the minimum protocol
// version (an OpenSSL version number, 0 for the library's default).
struct TLSConfig {
  std::string CertPEM;
  std::string KeyPEM;
  std::string CAPEM;
  int MinVersion = 0;
};

// Loads and checks the files of `ssl`; the error texts are those GetTLSConfig
// logs ("could not load TLS keys: %v", "could not read ca file: %v", "could
// not append ca", "Unknown TLS version").
qv::Result<TLSConfig> LoadTLSConfig(const SSLConfig& ssl);
// The same, ending the process at fatal level through the process-wide
// logger on failure (used at start only, once Glogger is set).
TLSConfig GetTLSConfig(const SSLConfig& ssl);

struct ListenConfig {
  std::string Host;
  int32_t Port = 5000;
  int32_t DebugPort = 0;
  std::optional<SSLConfig> Certificate;
};

struct QvfdistConfig {
  std::string Host;  // empty: the output of /bin/hostname -f
  int32_t Port = 8080;
  bool ReuseTables = true;
  std::optional<SSLConfig> Certificate;
  std::string BindAddress;  // empty: Host
};

struct Shadow {
  std::string Key;
  std::string DefaultKey;  // the shadow key when Key is empty
  // Key when not empty, else DefaultKey.
  const std::string& GetKey() const { return Key.empty() ? DefaultKey : Key; }
};

struct LoggingConfig {
  std::string BackendLevel;
  std::string FrontendLevel;
  std::string SplitByJob;  // "StartTime": one log file per job
  std::string Rotate;      // "Daily" or "Hourly"
  std::string Dir;         // set from the command line, never read from the file
};

struct PrometheusConfig {
  std::string Listening;
};
struct Monitor {
  std::optional<PrometheusConfig> Prometheus;
};

struct JobFileStoreConfig {
  std::string Directory;
};
struct JobStoreConfig {
  std::optional<JobFileStoreConfig> File;
};

struct KeepAliveConfig {
  std::string MaxConnectionIdle;
  std::string Time;
  std::string Timeout;
  std::string MinTime;
  bool PermitWithoutStream = false;
  // Parsed by verify.
  std::chrono::nanoseconds MaxConnectionIdleTime{0}, TimeTime{0}, TimeoutTime{0}, MinTimeTime{0};
};

struct Authentication {
  std::string Username;
  std::string Password;  // may be shadowed ("SHADOW:...")
};

struct EtcdConfig {
  std::vector<std::string> Endpoints;
  int64_t DialTimeout = 0;  // seconds
  std::string UserName;
  std::string Password;
  std::optional<SSLConfig> Certificate;
};
// One endpoint on the local host at port 2379, 5 seconds to dial.
EtcdConfig DefaultEtcdConfig();

struct ClusterConfig {
  std::string ID;
  std::string Host;
  int32_t Port = 0;
  std::optional<EtcdConfig> Etcd;
  // The instance's certificate, its key and the cluster's CA: when all
  // three are named, the internal service is served and called over mutual
  // TLS, every instance verified by the CA.
  std::optional<SSLConfig> Certificate;
  // Port, 5001 when 0.
  int32_t GetPort() const { return Port == 0 ? 5001 : Port; }
};

// Keep-alive parameters of the RPC server, with the framework's defaults
// filled in for values not configured.
struct KeepaliveServerParameters {
  std::chrono::nanoseconds MaxConnectionIdle{0};  // 0: no idle limit
  std::chrono::nanoseconds Time{std::chrono::hours(2)};
  std::chrono::nanoseconds Timeout{std::chrono::seconds(20)};
};
struct KeepaliveEnforcementPolicy {
  std::chrono::nanoseconds MinTime{std::chrono::minutes(5)};
  bool PermitWithoutStream = false;
};

class Config {
 public:
  ListenConfig ListenAddress;
  QvfdistConfig Qvfdist;
  std::optional<Shadow> shadow;
  std::optional<LoggingConfig> logging = LoggingConfig{};
  std::optional<Monitor> monitor;
  std::optional<JobStoreConfig> jobstore;
  std::string serverid;
  std::optional<KeepAliveConfig> keepalive;
  std::optional<Authentication> authentication;
  int64_t grpcmaxrecvmsgsize = 0;
  std::optional<ClusterConfig> cluster;
  // How long an alert program whose job sets no Timeout may run before it
  // is killed (a duration text such as "60s"; empty: 60 seconds). Alerts run
  // inside the event delivery, so an unbounded one would stall the manager.
  std::string alerttimeout;
  // Bounds on what callers can make the server hold: open data-API
  // sessions, open job streams (monitor, progress, wait) and the bytes of
  // one job text. 0 takes the default below.
  int64_t maxdatasessions = 0;
  int64_t maxjobstreams = 0;
  int64_t maxjobtextsize = 0;
  static constexpr int64_t kDefaultMaxDataSessions = 64;
  static constexpr int64_t kDefaultMaxJobStreams = 100;
  static constexpr int64_t kDefaultMaxJobTextSize = 1 << 20;
  int64_t GetMaxDataSessions() const { return maxdatasessions > 0 ? maxdatasessions : kDefaultMaxDataSessions; }
  int64_t GetMaxJobStreams() const { return maxjobstreams > 0 ? maxjobstreams : kDefaultMaxJobStreams; }
  int64_t GetMaxJobTextSize() const { return maxjobtextsize > 0 ? maxjobtextsize : kDefaultMaxJobTextSize; }

  // Fills the qvfdist host and bind address; switches table reuse off in
  // cluster mode (with a warning on standard output).
  qv::Status Standardize();
  // The checks of a configuration; normalises level names and parses the
  // keep-alive durations.
  qv::Status Verify();

  std::string GrpcAddress() const;
  std::string QvfdistAddress() const;
  std::string QvfdistBindAddress() const;
  bool QvssUseSSL() const;
  bool QvfdistUseSSL() const;
  bool ReuseTables() const { return Qvfdist.ReuseTables; }
  std::string GetShadowKey() const { return shadow ? shadow->GetKey() : std::string(); }
  std::string GetBackendLogLevel() const { return logging ? logging->BackendLevel : ""; }
  std::string GetFrontendLogLevel() const { return logging ? logging->FrontendLevel : ""; }
  std::string GetSplitLogByJob() const { return logging ? logging->SplitByJob : ""; }
  std::string GetRotatePolicy() const { return logging ? logging->Rotate : ""; }
  std::string GetLoggingDir() const { return logging ? logging->Dir : ""; }
  void SetLoggingDir(const std::string& dir);
  const JobFileStoreConfig* GetJobFileStoreConfig() const;
  const std::string& GetServerID() const { return serverid; }
  const std::string& GetListenHost() const { return ListenAddress.Host; }
  int32_t GetDebugPort() const { return ListenAddress.DebugPort; }
  std::string GetPromAddress() const;
  std::chrono::nanoseconds GetMaxIdleTime() const { return keepalive ? keepalive->MaxConnectionIdleTime : std::chrono::nanoseconds(0); }
  std::chrono::nanoseconds GetMinTime() const { return keepalive ? keepalive->MinTimeTime : std::chrono::nanoseconds(0); }
  std::chrono::nanoseconds GetKeepaliveTime() const { return keepalive ? keepalive->TimeTime : std::chrono::nanoseconds(0); }
  std::chrono::nanoseconds GetKeepaliveTimeout() const { return keepalive ? keepalive->TimeoutTime : std::chrono::nanoseconds(0); }
  bool GetPermitWithoutStream() const { return keepalive && keepalive->PermitWithoutStream; }
  std::pair<KeepaliveServerParameters, KeepaliveEnforcementPolicy> PrepareKeepaliveArgs() const;
  // alerttimeout parsed, 60 seconds when not set.
  std::chrono::nanoseconds GetAlertTimeout() const;
  // The qvfdist certificate when its DBClientShared is true.
  std::optional<SSLConfig> GetDatabaseClientSSLConfig() const;

  // The configuration as JSON with the same keys; secrets as ten asterisks.
  std::string ToJson() const;
};

// %v of a configuration prints its JSON form, secrets masked.
inline std::string QvFormat(const Config& c, bool) { return c.ToJson(); }

// Listen port 5000, qvfdist port 8080, table reuse on, an empty logging section.
Config NewDefaultConfig();

// Reads `file` (may be empty: the defaults) as JSON over the defaults, then
// Standardize and Verify. A file that cannot be read or parsed gives
// "Parse qvss config file failed: <cause>".
qv::Result<Config> GetConfig(const std::string& file);

// Reads a JSON text over `config` (the step of GetConfig after reading the
// file); the cause without the prefix.
qv::Status ParseConfigJson(const std::string& text, Config* config);

// An IPv4 or IPv6 loopback address, or "localhost" in any letter case.
bool IsLoopbackAddress(const std::string& text);

}  // namespace common
