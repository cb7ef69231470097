// A logger for tests that keeps every entry it is given, with its level and
// fields, for assertions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qvss/log.h"

namespace qvss::testing {

struct LogEntry {
  LogLevel level;
  LogFields fields;
  std::string message;
};

class EntryLogger : public Logger {
 public:
  // The level operations drop entries above `max_level`.
  explicit EntryLogger(LogLevel max_level = LogLevel::Trace) : max_level_(max_level) {}

  void Write(LogLevel l, const LogFields& f, std::string_view m) override { entries.push_back({l, f, std::string(m)}); }
  bool Enabled(LogLevel l) const override { return l <= max_level_; }
  void CloseLogger() override { ++closed; }

  std::vector<LogEntry> entries;
  int closed = 0;  // CloseLogger calls

 private:
  LogLevel max_level_;
};

}  // namespace qvss::testing
