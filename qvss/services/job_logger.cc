/*
 * Stamps log entries with a short job id and passes them on to a wrapped logger or, when none is
 * set, to the process-wide one. SetupJobLogger chooses the target from the configuration,
 * NewJobLogger opens a file for one job, and Write adds the id to the fields on the way through. A
 * job logger can also travel inside a context as a copy, which the two context functions find
 * again. The setters take no lock, so they must run before other tasks log through the object.
 */
#include "qvss/services/job_logger.h"

#include "qvss/common/config.h"

namespace services {

namespace {
// The context key of the job logger; only NewContextWithLogger stores under it.
const int kJobLoggerKey = 1;
}  // namespace

void JobLogger::SetLogger(const std::shared_ptr<qvss::Logger>& logger) {
  if (!logger) return;
  if (auto* jl = dynamic_cast<JobLogger*>(logger.get())) {
    // Taking over the inner logger instead of wrapping the wrapper keeps a single layer; a nested
    // job logger would find jobId already set and its own id would be ignored.
    SetLogger(*jl);
    return;
  }
  logger_ = logger;
}

void JobLogger::SetLogger(const JobLogger& other) {
  logger_ = other.logger_;
  jobId_ = other.jobId_;
}

void JobLogger::SetLoggerJobId(const std::string& id) { jobId_ = id.substr(0, 8); }

void JobLogger::CloseLogger() {
  if (!logger_ || logger_.get() == &qvss::Glogger()) return;
  logger_->CloseLogger();
}

qvss::Logger& JobLogger::effective() const { return logger_ ? *logger_ : qvss::Glogger(); }

void JobLogger::Write(qvss::LogLevel level, const qvss::LogFields& fields, std::string_view message) {
  // A "jobId" among the entry's own fields replaces the job logger's.
  if (fields.count("jobId")) {
    effective().Write(level, fields, message);
    return;
  }
  qvss::LogFields f = fields;
  f.emplace("jobId", jobId_);
  effective().Write(level, f, message);
}

// The copy is taken now, so a later SetLoggerJobId on this object does not show in the context.
qv::Context JobLogger::NewContextWithLogger(const qv::Context& ctx) const {
  return qv::WithValue(ctx, &kJobLoggerKey, std::make_shared<const JobLogger>(*this));
}

std::shared_ptr<qvss::Logger> ContextEffectiveLoggerShared(const qv::Context& ctx) {
  auto v = ctx.Value(&kJobLoggerKey);
  if (!v) return qvss::GloggerShared();
  auto jl = std::static_pointer_cast<const JobLogger>(v);
  // Logging does not change a JobLogger; the interface's operations are
  // simply not const.
  return std::const_pointer_cast<JobLogger>(jl);
}

// The reference is good only while a context holding the value lives; code that may outlive it
// needs the shared variant.
qvss::Logger& ContextEffectiveLogger(const qv::Context& ctx) {
  auto v = ctx.Value(&kJobLoggerKey);
  if (!v) return qvss::Glogger();
  return const_cast<JobLogger&>(*static_cast<const JobLogger*>(v.get()));
}

qv::Result<std::shared_ptr<JobLogger>> NewJobLogger(const LoggerOption& o) {
  RotatableLogger::Settings s;
  auto backend = ParseLogLevel(o.BackendLevel.empty() ? "debug" : o.BackendLevel);
  if (!backend.ok()) return qv::ErrWrap(backend.status(), "NewJobLogger failed");
  auto frontend = ParseLogLevel(o.FrontendLevel.empty() ? "info" : o.FrontendLevel);
  if (!frontend.ok()) return qv::ErrWrap(frontend.status(), "NewJobLogger failed");
  s.backend = *backend;
  s.frontend = *frontend;
  s.dir = o.Dir;
  s.name = o.ProgramName.empty() ? "log_service_test" : o.ProgramName;
  s.suffix = kDefaultSuffixFormat;
  s.header = LogHeaderWithJobId;
  s.include_fields = true;
  s.color = o.EnableFrontendLogColor;
  s.console = o.EnableFrontendCSVLog ? RotatableLogger::Console::kPlain : RotatableLogger::Console::kReadable;
  auto l = RotatableLogger::Open(std::move(s));
  if (!l.ok()) return qv::ErrWrap(l.status(), "NewJobLogger failed");
  return std::make_shared<JobLogger>(std::shared_ptr<qvss::Logger>(*l));
}

qv::Status SetupJobLogger(JobLogger& jl, const common::Config& config, const std::string& job_name,
                          const std::string& job_id) {
  if (!config.GetSplitLogByJob().empty()) {
    LoggerOption o;
    o.ProgramName = "qvss_" + job_name;
    o.Dir = config.GetLoggingDir();
    o.BackendLevel = config.GetBackendLogLevel();
    o.FrontendLevel = config.GetFrontendLogLevel();
    QV_ASSIGN_OR_RETURN(auto own, NewJobLogger(o));
    // The new logger's id is still empty and is copied too, so SetLoggerJobId has to come after
    // this call. The file logger lives on through jl when own goes away.
    jl.SetLogger(*own);
  } else {
    jl.SetLogger(qvss::GloggerShared());
  }
  jl.SetLoggerJobId(job_id);
  return qv::Status();
}

}  // namespace services
