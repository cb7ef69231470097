/*
 * Backs the logging interface with a process-wide logger slot, level names, value joining and the
 * building of entries. The slot starts with a logger writing to standard error and may be replaced
 * at start. Level operations check the level and join their values before Write is reached, and
 * entries carry their fields along to it.
 */
#include "qvss/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qvss {

namespace {

// Used before a front end installs its main logger.
class StderrLogger : public Logger {
 public:
  void Write(LogLevel level, const LogFields&, std::string_view message) override {
    std::lock_guard<std::mutex> lk(mu_);
    // The precision bounds the read, since a string_view need not end in a NUL.
    std::fprintf(stderr, "%s: %.*s\n", LogLevelName(level), static_cast<int>(message.size()), message.data());
  }
  // Lower values are more severe: Info (4) passes, Debug (5) does not.
  bool Enabled(LogLevel level) const override { return level <= LogLevel::Info; }
  void CloseLogger() override {}

 private:
  std::mutex mu_;  // keeps lines whole
};

std::shared_ptr<Logger>& GlobalSlot() {
  // Built on first use, so logging during static initialization already finds a logger.
  static std::shared_ptr<Logger> slot = std::make_shared<StderrLogger>();
  return slot;
}

}  // namespace

const char* LogLevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Panic: return "panic";
    case LogLevel::Fatal: return "fatal";
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warning";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
  }
  return "unknown";
}

namespace log_detail {

std::string Join(const qv::FmtList& values, bool blanks) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      // With blanks false, the values 1, 2, "a", 3 give "1 2a3"; with blanks true, "1 2 a 3".
      bool texts = values[i - 1].kind == qv::FmtArg::Kind::kString || values[i].kind == qv::FmtArg::Kind::kString;
      if (blanks || !texts) out.push_back(' ');
    }
    out += values[i].Natural(false);
  }
  return out;
}

void ExitFatal() { std::exit(1); }

}  // namespace log_detail

LogEntry Logger::WithField(std::string key, std::string value) {
  LogFields f;
  f.emplace(std::move(key), std::move(value));
  return LogEntry(this, std::move(f));
}

LogEntry Logger::WithFields(LogFields fields) { return LogEntry(this, std::move(fields)); }

LogEntry Logger::WithError(const qv::Status& err) { return WithField("error", err.message()); }

LogEntry LogEntry::WithField(std::string key, std::string value) const {
  LogFields f = fields_;
  // Works on a copy: this entry stays unchanged, and a key already present takes the new value.
  f[std::move(key)] = std::move(value);
  return LogEntry(logger_, std::move(f));
}

LogEntry LogEntry::WithFields(const LogFields& fields) const {
  LogFields f = fields_;
  for (const auto& [k, v] : fields) f[k] = v;
  return LogEntry(logger_, std::move(f));
}

LogEntry LogEntry::WithError(const qv::Status& err) const { return WithField("error", err.message()); }

Logger& Glogger() { return *GlobalSlot(); }
// The returned copy keeps its logger alive even if the slot is later replaced.
std::shared_ptr<Logger> GloggerShared() { return GlobalSlot(); }

// Written once at start, before other tasks log; read without a lock after.
void InitGlobalLogger(std::shared_ptr<Logger> logger) {
  // A null logger is ignored, so Glogger can dereference the slot unchecked.
  if (logger) GlobalSlot() = std::move(logger);
}

}  // namespace qvss
