// The leveled logging interface of the load service.
//
// Every part logs through a Logger: the process-wide one (Glogger, set once
// at start by each front end with InitGlobalLogger) or a per-job one that
// adds the job id. Implementations provide Write(); the level operations
// (Debug, Debugf, Debugln, ...) are the same for all:
//   L(values...)        joins the values into one message (a blank between
//                       two neighbours when neither is a text)
//   Lf(format, values...) formats with qv::Sprintf
//   Lln(values...)      joins the values separated by blanks
// Print is the info level and Warning the warn level. Fatal writes the entry
// and ends the process with status 1; Panic writes it and throws LogPanic.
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

// The name a log line shows: "panic", "fatal", "error", "warning" (warn),
// "info", "debug", "trace"; "unknown" for any other value.
const char* LogLevelName(LogLevel level);

// Extra fields of an entry. The log files write only "jobId" as a column.
using LogFields = std::map<std::string, std::string>;

class LogEntry;

// Thrown by the Panic operations; it unwinds the calling task, whose runner
// catches it at the task boundary (it never crosses a module's interface).
struct LogPanic {
  std::string message;
};

namespace log_detail {
// Joins values: with `blanks` always separated by a blank, otherwise a blank
// only between two neighbours of which neither is a text.
std::string Join(const qv::FmtList& values, bool blanks);
[[noreturn]] void ExitFatal();

template <typename... A>
std::string JoinValues(bool blanks, const A&... a) {
  qv::FmtList list{qv::MakeFmtArg(a)...};
  return Join(list, blanks);
}
}  // namespace log_detail

// The 24 level operations, shared by Logger and LogEntry. D provides
// `bool LevelEnabled(LogLevel)` and `void Emit(LogLevel, std::string_view)`.
template <typename D>
class LevelOps {
 public:
#define QVSS_LEVEL_OPS_(Name, Level)                                                          \
  template <typename... A> void Name(const A&... a) {                                         \
    if (self().LevelEnabled(Level)) self().Emit(Level, log_detail::JoinValues(false, a...));  \
  }                                                                                           \
  template <typename... A> void Name##f(std::string_view f, const A&... a) {                  \
    if (self().LevelEnabled(Level)) self().Emit(Level, qv::Sprintf(f, a...));                 \
  }                                                                                           \
  template <typename... A> void Name##ln(const A&... a) {                                     \
    if (self().LevelEnabled(Level)) self().Emit(Level, log_detail::JoinValues(true, a...));   \
  }
  QVSS_LEVEL_OPS_(Debug, LogLevel::Debug)
  QVSS_LEVEL_OPS_(Info, LogLevel::Info)
  QVSS_LEVEL_OPS_(Print, LogLevel::Info)
  QVSS_LEVEL_OPS_(Warn, LogLevel::Warn)
  QVSS_LEVEL_OPS_(Warning, LogLevel::Warn)
  QVSS_LEVEL_OPS_(Error, LogLevel::Error)
#undef QVSS_LEVEL_OPS_

  // Write the entry, then end the process with exit status 1.
  template <typename... A> [[noreturn]] void Fatal(const A&... a) {
    FatalMessage(log_detail::JoinValues(false, a...));
  }
  template <typename... A> [[noreturn]] void Fatalf(std::string_view f, const A&... a) {
    FatalMessage(qv::Sprintf(f, a...));
  }
  template <typename... A> [[noreturn]] void Fatalln(const A&... a) {
    FatalMessage(log_detail::JoinValues(true, a...));
  }
  // Write the entry, then throw LogPanic with its message.
  template <typename... A> [[noreturn]] void Panic(const A&... a) {
    PanicMessage(log_detail::JoinValues(false, a...));
  }
  template <typename... A> [[noreturn]] void Panicf(std::string_view f, const A&... a) {
    PanicMessage(qv::Sprintf(f, a...));
  }
  template <typename... A> [[noreturn]] void Panicln(const A&... a) {
    PanicMessage(log_detail::JoinValues(true, a...));
  }

 private:
  D& self() { return static_cast<D&>(*this); }
  [[noreturn]] void FatalMessage(const std::string& m) {
    if (self().LevelEnabled(LogLevel::Fatal)) self().Emit(LogLevel::Fatal, m);
    log_detail::ExitFatal();
  }
  [[noreturn]] void PanicMessage(std::string m) {
    if (self().LevelEnabled(LogLevel::Panic)) self().Emit(LogLevel::Panic, m);
    throw LogPanic{std::move(m)};
  }
};

class Logger : public LevelOps<Logger> {
 public:
  virtual ~Logger() = default;

  // Writes one entry. Implementations must be safe for concurrent use.
  virtual void Write(LogLevel level, const LogFields& fields, std::string_view message) = 0;

  // Whether an entry of `level` would be written.
  virtual bool Enabled(LogLevel level) const = 0;

  // Closes the logger's output.
  virtual void CloseLogger() = 0;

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

  // For LevelOps.
  bool LevelEnabled(LogLevel level) const { return Enabled(level); }
  void Emit(LogLevel level, std::string_view m) { Write(level, {}, m); }

 protected:
  [[noreturn]] void ExitFatal() { log_detail::ExitFatal(); }
};

// A logger together with extra fields; the same level operations. It refers
// to its logger, which must outlive it.
class LogEntry : public LevelOps<LogEntry> {
 public:
  LogEntry(Logger* logger, LogFields fields) : logger_(logger), fields_(std::move(fields)) {}
  LogEntry WithField(std::string key, std::string value) const;
  LogEntry WithFields(const LogFields& fields) const;
  LogEntry WithError(const qv::Status& err) const;
  const LogFields& Fields() const { return fields_; }

  // For LevelOps.
  bool LevelEnabled(LogLevel level) const { return logger_->Enabled(level); }
  void Emit(LogLevel level, std::string_view m) { logger_->Write(level, fields_, m); }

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
