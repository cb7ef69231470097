// Mlogger: the support tool's fan-out logger. Every line is formatted once
// (qv::Sprintf verbs) and handed to each target in list order; lines carry a
// level prefix and no time stamp. The Fatal operations end the process with
// status 1 one second after the line; the Panic operations end it with
// status 2 after writing the text to standard error.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qv/sprintf.h"
#include "qvsupport/framework/mlogger/buffered_io_logger.h"
#include "qvsupport/framework/mlogger/logger.h"

namespace mlogger {

class Mlogger {
 public:
  explicit Mlogger(std::vector<std::shared_ptr<Logger>> loggers = {}, bool debug = false);

  // Appends a target. Safe while other tasks log.
  void AddLogger(std::shared_ptr<Logger> l);
  bool HasLogger(const Logger* l) const;
  std::vector<std::shared_ptr<Logger>> Loggers() const;
  bool Debug() const;

  // EnableDebug on every target, then the debug flag.
  void EnableDebug();

  // The common step: `text` to every target.
  void Log(unsigned level, std::string_view text);
  // `text` to the first target only (the console of Mlog()).
  void StdoutLog(unsigned level, std::string_view text);

  template <typename... A> void Debugf(std::string_view f, const A&... a) { Log(DEBUG, qv::Sprintf(f, a...)); }
  template <typename... A> void Debugln(std::string_view f, const A&... a) { Log(DEBUG, Ln(f, a...)); }
  template <typename... A> void Infof(std::string_view f, const A&... a) { Log(INFO, qv::Sprintf(f, a...)); }
  template <typename... A> void Infoln(std::string_view f, const A&... a) { Log(INFO, Ln(f, a...)); }
  template <typename... A> void Warnf(std::string_view f, const A&... a) { Log(WARN, qv::Sprintf(f, a...)); }
  template <typename... A> void Warnln(std::string_view f, const A&... a) { Log(WARN, Ln(f, a...)); }
  template <typename... A> void Errorf(std::string_view f, const A&... a) { Log(ERROR, qv::Sprintf(f, a...)); }
  template <typename... A> void Errorln(std::string_view f, const A&... a) { Log(ERROR, Ln(f, a...)); }
  template <typename... A> void ErrorlnStdout(std::string_view f, const A&... a) { StdoutLog(ERROR, Ln(f, a...)); }
  template <typename... A> void FatalfNoExit(std::string_view f, const A&... a) { Log(FATAL, qv::Sprintf(f, a...)); }
  template <typename... A> [[noreturn]] void Fatalf(std::string_view f, const A&... a) {
    Log(FATAL, qv::Sprintf(f, a...));
    ExitAfterFatal();
  }
  template <typename... A> [[noreturn]] void Fatalln(std::string_view f, const A&... a) {
    Log(FATAL, Ln(f, a...));
    ExitAfterFatal();
  }
  template <typename... A> [[noreturn]] void Panicf(std::string_view f, const A&... a) {
    std::string t = qv::Sprintf(f, a...);
    Log(PANIC, t);
    RaisePanic(t);
  }
  template <typename... A> [[noreturn]] void Panicln(std::string_view f, const A&... a) {
    std::string t = Ln(f, a...);
    Log(PANIC, t);
    RaisePanic(t);
  }

  // Waits one second and ends the process with status 1.
  [[noreturn]] static void ExitAfterFatal();
  // Waits one second, writes "panic: " and `text` to standard error and ends
  // the process with status 2 (panics are never recovered in this program).
  [[noreturn]] static void RaisePanic(std::string_view text);

 private:
  template <typename... A> static std::string Ln(std::string_view f, const A&... a) {
    std::string t = qv::Sprintf(f, a...);
    t.push_back('\n');
    return t;
  }

  mutable std::mutex mu_;  // guards loggers_ and debug_ (targets are added while others log)
  std::vector<std::shared_ptr<Logger>> loggers_;
  bool debug_;
};

// The process-wide logger: created at program start with one colour console
// target (INFO..PANIC); replaced by the run context's logger at start-up.
std::shared_ptr<Mlogger> Mlog();
void SetMlog(std::shared_ptr<Mlogger> l);

// A new Mlogger (debug off) made of a colour console target and a buffered
// target over `w`, both INFO..PANIC.
std::shared_ptr<Mlogger> DefaultStdoutLoggerWithBuffIO(Writer w);

}  // namespace mlogger
