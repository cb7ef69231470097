// S3Job: loads the objects under an S3 URL into one table in one
// transaction. The database reads the objects itself through its s3
// protocol; the job only serves that protocol's parameters (credentials,
// chunk size and the rest) as an INI text from a qvfdist read session whose
// address the external table's LOCATION names. Every run loads all objects
// again: the job keeps no offsets.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "qvss/common/config.h"
#include "qvss/common/jobconfig/s3config/s3_config.h"
#include "qvss/job.h"
#include "qvss/server/engine/ext/ext_table_engine.h"
#include "qvss/server/loader/common/job_support.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/qvfdist/server.h"

namespace api {
class JobInfo;
}

namespace qvss::s3load {

inline constexpr const char* kPrefix = "s3";
inline constexpr const char* kParameterPath = "s3parameters/";

// The source URL as the LOCATION writes it: blanks and control characters of
// the URL itself percent-encoded (the reader decodes it once), its protocol
// options (" name=value" pieces after it) kept as written.
std::string LocationURL(const std::string& url);

extern const qv::Status ErrEmptyJobConfig;  // "empty job config"

struct JobOptions {
  std::shared_ptr<s3config::Config> Config;
  std::shared_ptr<const ::common::Config> ServerConfig;
  std::shared_ptr<qvfdist::Server> QvfdistServer;
  std::string Id;
  std::string Name;
  std::string Yaml;
};

class S3Job : public qvss::Job, public services::JobLogger {
 public:
  JobInfo GetInfo() const override { return info_; }
  JobExecSummary GetJobExecSummary() const override { return {totalAffectedRows_.load(), totalRejectedRows_.load()}; }
  // The start options are not used: an S3 job always ends with its statement.
  qv::Status Prepare(const qv::Context& ctx, const JobInitOptions* options) override;
  qv::Status Do(const qv::Context& ctx) override;
  qv::Status DryRun(const google::protobuf::Message* request, DryRunStream& stream) override;
  // The dry run's report as YAML: the statements a run would send, recorded
  // on a recording connection over a real one, and notes on the error log.
  qv::Result<std::string> DryRunDescription(const qv::Context& ctx);
  // The job file without database passwords and without the s3 secret and
  // token.
  qv::Result<std::shared_ptr<api::JobInfo>> PBInfo() const;

  // The LOCATION prefix of the job's external table: the source URL, and
  // when there are s3 parameters, " config_server=<scheme>://<token>@<qvfdist>/s3parameters/".
  std::string Location() const;

 private:
  friend qv::Result<std::shared_ptr<S3Job>> NewJob(const JobOptions& options);
  S3Job() = default;

  // `dry`: on the recording connection, without opening one and without the
  // parameter session.
  qv::Status prepare(const qv::Context& ctx, bool dry = false);
  qv::Status dryRunDo(const qv::Context& ctx);
  qv::Status checkS3Protocol();
  // `committed` is set once the load is committed.
  qv::Status run(const qv::Context& ctx, std::string& start_time, bool& committed);
  void clean();
  bool encrypted() const;
  void logIfError(const qv::Status& err, const std::string& message) {
    if (!err.ok()) Debugf("%s, reason: %v", message, err);
  }

  std::mutex mu_;
  JobInfo info_;
  std::shared_ptr<s3config::Config> config_;
  std::shared_ptr<const ::common::Config> serverConfig_;
  std::shared_ptr<qvfdist::Server> qvfdistServer_;
  // The token of this job's qvfdist sessions, in every URL it gives the
  // database; the same for all its runs, so that a reused table stays valid.
  const std::string qvfdistToken_ = qvfdist::NewToken();
  std::shared_ptr<ext::ExternalTableEngine> loadengine_;
  std::shared_ptr<db::QVDBConnection> dbconn_;
  std::shared_ptr<qvfdist::ReadSession> session_;
  std::string urlPrefix_;
  std::atomic<int64_t> totalAffectedRows_{-1}, totalRejectedRows_{-1};
  std::atomic<int32_t> stopped_{0};
  common::LoadTxnKeeper loadTxn_;
};

// Fails with ErrEmptyJobConfig without a configuration.
qv::Result<std::shared_ptr<S3Job>> NewJob(const JobOptions& options);

}  // namespace qvss::s3load
