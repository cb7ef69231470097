// The leveled logging interface of the load service.
//
// Every part logs through a Logger: the process-wide one (Glogger, set once
// at start by each front end with InitGlobalLogger) or a per-job one that
// adds the job id. Implementations provide Write(); the level operations
// (Debugf, Infof, ...) format with qv::Sprintf and are the same for all.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "qv/sprintf.h"
#include "qv/status.h"

namespace qvss {

// Severity, most severe first. A logger set to a level writes that level and
// the more severe ones. Trace is never written by the suite.
enum class LogLevel { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// Extra fields of an entry. The log files write only "jobId" as a column.
using LogFields = std::map<std::string, std::string>;

class LogEntry;

// Thrown by the Panic operations; it unwinds the calling task, whose runner
// catches it at the task boundary (it never crosses a module's interface).
struct LogPanic {
  std::string message;
};

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one entry. Implementations must be safe for concurrent use.
  virtual void Write(LogLevel level, const LogFields& fields, std::string_view message) = 0;

  // Whether an entry of `level` would be written.
  virtual bool Enabled(LogLevel level) const = 0;

  // Closes the logger's output.
  virtual void CloseLogger() = 0;

  template <typename... A> void Debugf(std::string_view f, const A&... a) { Logf(LogLevel::Debug, {}, f, a...); }
  template <typename... A> void Infof(std::string_view f, const A&... a) { Logf(LogLevel::Info, {}, f, a...); }
  template <typename... A> void Printf(std::string_view f, const A&... a) { Logf(LogLevel::Info, {}, f, a...); }
  template <typename... A> void Warnf(std::string_view f, const A&... a) { Logf(LogLevel::Warn, {}, f, a...); }
  template <typename... A> void Warningf(std::string_view f, const A&... a) { Logf(LogLevel::Warn, {}, f, a...); }
  template <typename... A> void Errorf(std::string_view f, const A&... a) { Logf(LogLevel::Error, {}, f, a...); }
  // Writes the entry, then ends the process with exit status 1.
  template <typename... A> [[noreturn]] void Fatalf(std::string_view f, const A&... a) {
    Logf(LogLevel::Fatal, {}, f, a...);
    ExitFatal();
  }
  // Writes the entry, then throws LogPanic.
  template <typename... A> [[noreturn]] void Panicf(std::string_view f, const A&... a) {
    std::string m = qv::Sprintf(f, a...);
    Write(LogLevel::Panic, {}, m);
    throw LogPanic{m};
  }

  void Debug(std::string_view m) { Log(LogLevel::Debug, {}, m); }
  void Info(std::string_view m) { Log(LogLevel::Info, {}, m); }
  void Print(std::string_view m) { Log(LogLevel::Info, {}, m); }
  void Warn(std::string_view m) { Log(LogLevel::Warn, {}, m); }
  void Warning(std::string_view m) { Log(LogLevel::Warn, {}, m); }
  void Error(std::string_view m) { Log(LogLevel::Error, {}, m); }

  LogEntry WithField(std::string key, std::string value);
  LogEntry WithFields(LogFields fields);
  LogEntry WithError(const qv::Status& err);

  void Log(LogLevel level, const LogFields& fields, std::string_view m) {
    if (Enabled(level)) Write(level, fields, m);
  }
  template <typename... A>
  void Logf(LogLevel level, const LogFields& fields, std::string_view f, const A&... a) {
    if (Enabled(level)) Write(level, fields, qv::Sprintf(f, a...));
  }

 protected:
  [[noreturn]] void ExitFatal();
};

// A logger together with extra fields; the same level operations.
class LogEntry {
 public:
  LogEntry(Logger* logger, LogFields fields) : logger_(logger), fields_(std::move(fields)) {}
  LogEntry WithField(std::string key, std::string value) const;
  LogEntry WithError(const qv::Status& err) const;
  const LogFields& Fields() const { return fields_; }

  template <typename... A> void Debugf(std::string_view f, const A&... a) { logger_->Logf(LogLevel::Debug, fields_, f, a...); }
  template <typename... A> void Infof(std::string_view f, const A&... a) { logger_->Logf(LogLevel::Info, fields_, f, a...); }
  template <typename... A> void Warnf(std::string_view f, const A&... a) { logger_->Logf(LogLevel::Warn, fields_, f, a...); }
  template <typename... A> void Errorf(std::string_view f, const A&... a) { logger_->Logf(LogLevel::Error, fields_, f, a...); }
  void Info(std::string_view m) { logger_->Log(LogLevel::Info, fields_, m); }
  void Warn(std::string_view m) { logger_->Log(LogLevel::Warn, fields_, m); }
  void Error(std::string_view m) { logger_->Log(LogLevel::Error, fields_, m); }
  void Debug(std::string_view m) { logger_->Log(LogLevel::Debug, fields_, m); }

 private:
  Logger* logger_;
  LogFields fields_;
};

// The process-wide logger. Until InitGlobalLogger is called it writes plain
// lines to standard error at info level, so early messages are never lost.
Logger& Glogger();
std::shared_ptr<Logger> GloggerShared();
void InitGlobalLogger(std::shared_ptr<Logger> logger);

}  // namespace qvss
