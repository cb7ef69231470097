/*
 * Hands each formatted line to a list of targets, which filter by level themselves, and holds the
 * logger used across the process. Methods copy what they need from the list under the mutex and
 * call the targets after releasing it, so a slow target does not block AddLogger. The fatal and
 * panic endings pause, flush stdio and leave through _exit.
 */
#include "qvsupport/framework/mlogger/mlogger.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "qvsupport/framework/mlogger/stdout_logger.h"

namespace mlogger {

Mlogger::Mlogger(std::vector<std::shared_ptr<Logger>> loggers, bool debug)
    : loggers_(std::move(loggers)), debug_(debug) {}

void Mlogger::AddLogger(std::shared_ptr<Logger> l) {
  std::lock_guard lk(mu_);
  loggers_.push_back(std::move(l));
}

bool Mlogger::HasLogger(const Logger* l) const {
  std::lock_guard lk(mu_);
  for (const auto& t : loggers_) {
    if (t.get() == l) return true;
  }
  return false;
}

std::vector<std::shared_ptr<Logger>> Mlogger::Loggers() const {
  std::lock_guard lk(mu_);
  return loggers_;
}

bool Mlogger::Debug() const {
  std::lock_guard lk(mu_);
  return debug_;
}

void Mlogger::EnableDebug() {
  for (const auto& t : Loggers()) t->EnableDebug();
  // Locked only now, because Loggers() above takes the same non-recursive mutex.
  std::lock_guard lk(mu_);
  debug_ = true;
}

void Mlogger::Log(unsigned level, std::string_view text) {
  for (const auto& t : Loggers()) t->Output(level, text);
}

void Mlogger::StdoutLog(unsigned level, std::string_view text) {
  std::shared_ptr<Logger> first;
  {
    std::lock_guard lk(mu_);
    if (!loggers_.empty()) first = loggers_.front();
  }
  if (first) first->Output(level, text);
}

void Mlogger::ExitAfterFatal() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // _exit skips stdio's own flushing and all destructors, so buffered output has to be pushed out
  // here.
  std::fflush(nullptr);
  ::_exit(1);
}

void Mlogger::RaisePanic(std::string_view text) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(nullptr);
  std::string line = "panic: ";
  line.append(text);
  // The "panic: " prefix means the line is never empty, so back() is valid even for an empty text.
  if (line.back() != '\n') line.push_back('\n');
  (void)!::write(2, line.data(), line.size());
  ::_exit(2);
}

namespace {
std::mutex mlog_mu;  // guards mlog: the process-wide logger is replaced at start-up
// The default logger is built on first use, so logging works even during static initialisation.
// The returned reference may be used only while mlog_mu is held.
std::shared_ptr<Mlogger>& MlogSlot() {
  static std::shared_ptr<Mlogger> m =
      std::make_shared<Mlogger>(std::vector<std::shared_ptr<Logger>>{NewStdoutLogger(INFO, PANIC, true)});
  return m;
}
}  // namespace

std::shared_ptr<Mlogger> Mlog() {
  std::lock_guard lk(mlog_mu);
  return MlogSlot();
}

void SetMlog(std::shared_ptr<Mlogger> l) {
  std::lock_guard lk(mlog_mu);
  // Code still holding the previous logger keeps it alive and goes on logging to its targets.
  MlogSlot() = std::move(l);
}

std::shared_ptr<Mlogger> DefaultStdoutLoggerWithBuffIO(Writer w) {
  return std::make_shared<Mlogger>(std::vector<std::shared_ptr<Logger>>{
      NewStdoutLogger(INFO, PANIC, true), std::make_shared<BufferedIOLogger>(INFO, PANIC, std::move(w))});
}

}  // namespace mlogger
