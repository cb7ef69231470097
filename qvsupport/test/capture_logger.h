// A log target for tests that keeps every line it is given.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvsupport/framework/mlogger/logger.h"

namespace qvtest {

// Keeps each logged line in memory, with its level, so that a test can check it later. Output and
// Lines take the same mutex, and the other readers work on the copy Lines returns, so other
// threads may go on logging during a check.
class CaptureLogger : public mlogger::Logger {
 public:
  qv::Status DestroyLogger() override { return qv::Status::OK(); }
  void EnableDebug() override {}
  void Output(unsigned level, std::string_view text) override {
    std::lock_guard lk(mu_);
    lines_.push_back({level, std::string(text)});
  }
  std::vector<std::pair<unsigned, std::string>> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Has(unsigned level, const std::string& text) {
    for (auto& [l, t] : Lines()) {
      if (l == level && t == text) return true;
    }
    return false;
  }
  int Count(const std::string& part) {
    int n = 0;
    // The comparison adds 0 or 1, so a line holding the part twice counts once.
    for (auto& [l, t] : Lines()) n += t.find(part) != std::string::npos;
    return n;
  }
  // Waits (generously) until a line holding `part` arrives.
  bool WaitFor(const std::string& part, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The steady clock keeps a change of the wall clock from stretching or cutting the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(part) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<unsigned, std::string>> lines_;
};

}  // namespace qvtest
