// The part that the RabbitMQ queue job (queue.h) and the RabbitMQ stream job
// (stream_job.h) share: the plug-in operations of the generic source job
// that do not depend on the kind, the job file's PROPERTIES and how they are
// read, the TLS settings, the broker addresses, the transformer, the idle
// end of data, and RabbitMQBaseReader with the record step of both readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qvss/common/config.h"
#include "qvss/common/jobconfig/rabbitmqconfig/rabbitmq_config.h"
#include "qvss/plugin/plugin.h"
#include "qvss/server/loader/common/plugin.h"
#include "qvss/server/loader/common/source_job.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/qvfdist/server.h"
#include "qvss/utils/util/util.h"

namespace qvss::rabbitmq {

inline constexpr const char* kExternalTablePrefix = "qvrabbitmqload";
inline constexpr const char* kDefaultConsumerPrefix = "qvss_rabbitmq_consumer_";
inline constexpr int64_t kDefaultEofWhenIdleMs = 5000;
inline constexpr int64_t kNoQuitAfter = INT64_MAX;

extern const std::set<std::string> queueJobSupportedProperties;
extern const std::set<std::string> streamJobSupportedProperties;

struct SSLCertificate {
  std::string KeyFile, CertFile, CACertFile;
};

// What the readers need for TLS: the checked paths and the server name.
struct TLSConfig {
  SSLCertificate Cert;
  std::string ServerName;
};

qv::Result<bool> parseBoolProperty(Logger& log, const std::string& name, const std::string& value);
qv::Result<int64_t> parseIntProperty(Logger& log, const std::string& name, const std::string& value);
// Today's date on the local clock with the given hours:minutes:seconds, in
// milliseconds since the epoch.
qv::Result<int64_t> parseTimestampByQuitAtEOFAfter(Logger& log, const std::string& time_of_day);
// One address per comma-separated piece of `server`, trimmed, filled into
// `tmpl` ("amqp://%s/%s", ...) with the virtual host ("/" becomes "").
std::vector<std::string> parseUris(const std::string& tmpl, const std::string& server, const std::string& vhost);
using util::MaskServerCredentials;

class RabbitMQBaseJob : public common::ForeignSourceJob, public services::JobLogger {
 public:
  RabbitMQBaseJob(std::shared_ptr<rabbitmqconfig::ForeignSourceJobConfig> config, JobInfo info)
      : jobConfig(std::move(config)), info(std::move(info)) {}

  shared::ConfigCommonContainer& GetConfigCommonContainer() override { return *jobConfig; }
  std::string GetExternalTablePrefix() override { return kExternalTablePrefix; }
  std::string GetConfigKey() override { return jobConfig->GetConfigKey(); }
  shared::QorvaneConnection GetDatabaseConnectionConfig() override { return jobConfig->DBConnection; }
  shared::ConfigCommit GetBatchCommitOptions() override { return jobConfig->Commit; }
  std::string GetConsistency() override { return jobConfig->Commit.Consistency; }
  shared::ConfigTask GetPrepareTeardownTaskOptions() override { return jobConfig->Task; }
  qv::Result<std::shared_ptr<const format::Container>> InitFormatContainer() override;
  std::pair<std::shared_ptr<common::OffsetHistoryStore>, qv::Status> InitOffsetHistoryStore(
      std::shared_ptr<db::QVDBConnection> conn) override;
  void SetJobLogger(std::shared_ptr<Logger> logger) override;
  qv::Result<int> EstimateLoad() override { return jobConfig->Input.Transformer ? 2 : 1; }

  qv::Status InitTransformer();
  std::string getConsumerName(const std::string& job_id) const;
  qv::Result<int64_t> getEofWhenIdle();
  qv::Result<bool> getUseSSL();
  qv::Result<std::string> getServerName() const;
  qv::Result<SSLCertificate> getSSLCertificate() const;
  // Checks the three files and the server name (TLS errors in the order
  // "Certificate misconfiguration", "cacertfile not found", "Loading certfile
  // or keyfile failed", "ServerName does not exist").
  qv::Result<TLSConfig> makeTLSConf(const SSLCertificate& cert) const;
  qv::Result<int64_t> quitAfter();
  // Logs every property the kind does not support; true when it logged any.
  bool warnUnSupportedProperties(const std::set<std::string>& supported);

  std::shared_ptr<rabbitmqconfig::ForeignSourceJobConfig> jobConfig;
  JobInfo info;
  std::shared_ptr<const format::Container> formatContainer;
  std::shared_ptr<plugin::Transformer> transformer;
};

// A job's information: the id (the job key when empty), the name (the id
// when empty), the file and the SCHEDULE and ALERT settings.
JobInfo NewJobInfo(rabbitmqconfig::ForeignSourceJobConfig& config, const std::string& id, const std::string& name,
                   const std::string& yaml);

// Settings a reader takes from its job when it is built.
struct ReaderSettings {
  std::shared_ptr<const format::Container> formatter;
  bool useMeta = false;
  bool quitAtEof = false;
  int64_t quitAtEofAfterTimestamp = kNoQuitAfter;
  int64_t eofWhenIdleInMillis = kDefaultEofWhenIdleMs;
  std::shared_ptr<plugin::Transformer> transformer;
  plugin::Properties transformerProperties;
};

class RabbitMQBaseReader : public services::JobLogger {
 public:
  explicit RabbitMQBaseReader(ReaderSettings s) : settings_(std::move(s)) {}
  void LinkDownstream(std::shared_ptr<flow::PutFlow> flow) { downstream_ = std::move(flow); }
  qv::Status Err() {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }
  void setErr(qv::Status st) {
    std::lock_guard<std::mutex> lk(mu_);
    err_ = std::move(st);
  }

 protected:
  enum class Step { kPut, kRejected, kTransformFailed, kFormatFailed };
  // The record step: the transformer, then the container. On kPut `record`
  // holds the framed record; on a failure `err` says why.
  Step record(const format::FPool& pool, std::string body, const std::string& meta, format::FDataPtr* record,
              qv::Status* err);
  // The idle rule at time `now_ms` with the last activity at `last_ms`: the
  // milliseconds to wait before the next look, or -1 when the source ended
  // (with the idle time in `idle`).
  int64_t idleCheck(int64_t now_ms, int64_t last_ms, int64_t* idle) const;
  // Puts `item` downstream. The flow holds its lock while a put waits, so
  // each attempt waits at most a second and `between` runs between attempts
  // (the queue reader ends a run there whose broker closed). Returns the put's
  // result, or -1 once the run ended or the flow was closed (the item then
  // stays with the caller).
  int64_t putItem(const qv::Context& run, flow::FlowDataPtr& item, const std::function<void()>& between);
  // Closes the flow once; later calls do nothing.
  void closeDownstream();

  std::atomic<bool> downstreamClosed_{false};

  std::mutex mu_;  // guards closed_ and err_
  bool closed_ = false;
  qv::Status err_;
  std::shared_ptr<flow::PutFlow> downstream_;
  ReaderSettings settings_;
};

int64_t NowMillis();

}  // namespace qvss::rabbitmq
