// The file unload job: the generic database-to-target job with the file
// plug-in ForeignTargetFileJob, whose writer sends every row to every
// configured output file (CSV or JSON). Files are opened for appending
// (created 0644) when the job is prepared; each batch ends with a commit
// that writes the 4096-byte buffer out and forces the file to disk.
#pragma once

#include <memory>
#include <string>

#include "qvss/common/config.h"
#include "qvss/common/jobconfig/fileconfig/file_config.h"
#include "qvss/server/loader/common/target_job.h"
#include "qvss/server/loader/common/tuple.h"

namespace qvss::fileunload {

inline constexpr const char* kPrefix = "qvfileunload";

struct JobOptions {
  std::shared_ptr<fileconfig::ForeignTargetJobConfig> Config;
  std::string Id;
  std::string Name;
  std::string Yaml;
};

// The writer of one output file.
class FileTargetWriter : public common::BaseTargetWriter {
 public:
  explicit FileTargetWriter(std::string path) : path_(std::move(path)) {}
  ~FileTargetWriter() override;
  // Opens the file for appending, creating it with mode 0644. `path` is the
  // output URL without its "file://" prefix.
  qv::Status Init() override;
  qv::Status WriteTuple(const common::Tuple& tuple) override;
  qv::Status WriteTuples(const std::vector<common::TuplePtr>& tuples) override;
  // Writes the buffer out and syncs the file.
  qv::Status Commit() override;
  qv::Status Rollback() override { return qv::Status(); }
  // Closes the file; rows not committed are dropped.
  qv::Status Close() override;
  qv::Status Write(const qv::Context&) override { return qv::NewError("unsupported operation"); }
  const std::string& Path() const { return path_; }

 private:
  qv::Status flush();
  std::string path_;
  int fd_ = -1;
  std::string buffer_;  // at most 4096 bytes between writes
};

class ForeignTargetFileJob : public common::ForeignTargetJob, public services::JobLogger {
 public:
  ForeignTargetFileJob(std::shared_ptr<fileconfig::ForeignTargetJobConfig> config, JobInfo info)
      : jobConfig_(std::move(config)), info_(std::move(info)) {}
  shared::ConfigCommit GetBatchCommitOptions() override { return jobConfig_->Commit; }
  shared::ConfigCommonContainer& GetConfigCommonContainer() override { return *jobConfig_; }
  std::string GetConfigKey() override { return jobConfig_->GetConfigKey(); }
  shared::QorvaneConnection GetDatabaseConnectionConfig() override { return jobConfig_->DBConnection; }
  std::string GetExternalTablePrefix() override { return kPrefix; }
  // One FileTargetWriter per output; "unsupported target data format"
  // before any file is opened; files already opened are closed again when a
  // later one fails to open.
  qv::Result<std::shared_ptr<common::TargetWriter>> InitTargetWriter() override;
  void SetJobLogger(std::shared_ptr<Logger> logger) override {
    SetLogger(logger);
    SetLoggerJobId(info_.ID);
  }

 private:
  std::shared_ptr<fileconfig::ForeignTargetJobConfig> jobConfig_;
  JobInfo info_;
};

// Never fails.
qv::Result<std::shared_ptr<common::QorvaneSourceForeignTargetJob>> NewJob(
    const JobOptions& options, std::shared_ptr<const ::common::Config> server_config,
    std::shared_ptr<qvfdist::Server> qvfdist_server);

}  // namespace qvss::fileunload
