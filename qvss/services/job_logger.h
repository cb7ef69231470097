// JobLogger: the logger wrapper that every job, and every object working for
// a job, holds. It stamps each line with the first 8 bytes of the job's id
// (the field "jobId") and writes to the job's own log file when there is
// one, else to the process-wide logger of the moment.
#pragma once

#include <memory>
#include <string>

#include "qv/context.h"
#include "qv/result.h"
#include "qvss/log.h"
#include "qvss/services/log.h"

namespace common {
class Config;
}

namespace services {

class JobLogger : public qvss::Logger {
 public:
  JobLogger() = default;
  explicit JobLogger(std::shared_ptr<qvss::Logger> logger) : logger_(std::move(logger)) {}

  // The wrapped logger; null means the process-wide one at each call.
  const std::shared_ptr<qvss::Logger>& GetLogger() const { return logger_; }
  const std::string& GetLoggerJobId() const { return jobId_; }

  // Null: no change. A JobLogger: take its wrapped logger and its job id.
  // Any other logger: wrap it, keeping the job id.
  // REQUIRES: called while the owner is being prepared, before other tasks
  // log through it.
  void SetLogger(const std::shared_ptr<qvss::Logger>& logger);
  void SetLogger(const JobLogger& other);
  // Keeps the first 8 bytes of the id.
  void SetLoggerJobId(const std::string& id);

  // Closes the wrapped logger, unless there is none or it is the
  // process-wide logger itself.
  void CloseLogger() override;

  // The wrapped logger, else the process-wide one.
  qvss::Logger& effective() const;

  // A child context carrying (a copy of) this job logger.
  qv::Context NewContextWithLogger(const qv::Context& ctx) const;

  void Write(qvss::LogLevel level, const qvss::LogFields& fields, std::string_view message) override;
  bool Enabled(qvss::LogLevel level) const override { return effective().Enabled(level); }

 private:
  std::shared_ptr<qvss::Logger> logger_;
  std::string jobId_;
};

// The job logger carried by the context, else the process-wide logger.
qvss::Logger& ContextEffectiveLogger(const qv::Context& ctx);
// The same, keeping the logger alive for the caller.
std::shared_ptr<qvss::Logger> ContextEffectiveLoggerShared(const qv::Context& ctx);

// A job logger over a new per-job log file "<ProgramName>_<time>.log" in
// Dir, with the job_id column, always echoing to the console (also as a
// daemon) and never rotating. Errors read "NewJobLogger failed: <cause>".
qv::Result<std::shared_ptr<JobLogger>> NewJobLogger(const LoggerOption& options);

// How a job sets up its logger, first thing in its preparation: with the
// configuration's splitbyjob set, a new per-job file "qvss_<job name>_<time>.log"
// in the configured log directory at the configured levels; otherwise the
// process-wide logger. Then the job's id. A failure fails the preparation.
qv::Status SetupJobLogger(JobLogger& jl, const common::Config& config, const std::string& job_name,
                          const std::string& job_id);

}  // namespace services
