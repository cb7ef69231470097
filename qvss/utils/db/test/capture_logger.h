// A logger for tests that keeps every line as "<level number> <message>"
// followed by " key=value" for each field.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qvss/log.h"
#include "qvss/services/job_logger.h"

namespace qvss::testing {

class CaptureLogger : public Logger {
 public:
  void Write(LogLevel level, const LogFields& fields, std::string_view m) override {
    std::lock_guard<std::mutex> lk(mu_);
    std::string line = std::to_string(static_cast<int>(level)) + " " + std::string(m);
    for (const auto& [k, v] : fields) line += " " + k + "=" + v;
    lines_.push_back(line);
  }
  bool Enabled(LogLevel) const override { return true; }
  void CloseLogger() override {}

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  // Whether a line begins with `prefix`.
  bool Has(const std::string& prefix) {
    for (const auto& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// A context carrying `logger` as its job logger.
inline qv::Context WithLogger(std::shared_ptr<Logger> logger) {
  return services::JobLogger(std::move(logger)).NewContextWithLogger(qv::Context::Background());
}

}  // namespace qvss::testing
