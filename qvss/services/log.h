// The loggers behind the Logger interface: the main logger of each program,
// the progress logger of a Kafka job and the logger of one job's own file.
// Each writes CSV lines under a header row into a file of its own, may echo
// the lines to the console, and the main and progress loggers move to a new
// file on their signal or on a daily or hourly schedule.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qv/result.h"
#include "qvss/log.h"
#include "qvss/signal_hub.h"

namespace services {

// Header rows, each ending with a line feed.
extern const char* const LogHeader;           // "timestamp,pid,level,message\n"
extern const char* const LogHeaderWithJobId;  // "timestamp,job_id,pid,level,message\n"
extern const char* const ProgressLogHeader;   // "timestamp,pid,batch_id,...,total_rows\n"

// File-name suffix layouts (see FormatLocalTime): yy-mm-dd_HHMMSS.fff, used by
// the server, the loader, the progress and the per-job logs, and yyyymmdd,
// the client's (one file a day).
inline constexpr const char* kDefaultSuffixFormat = "%y-%m-%d_%H%M%S.%3N";
inline constexpr const char* kDailySuffixFormat = "%Y%m%d";

// What the creator of a logger passes.
struct LoggerOption {
  std::string ProgramName;          // first part of the file name; empty: "log_service_test"
  std::string Dir;                  // empty: the user's home followed by "/qvAdminLogs"
  std::string BackendLevel;         // level of the file; empty: "debug"
  std::string FrontendLevel;        // level of the console echo; empty: "info"
  bool EnableFrontendCSVLog = false;
  bool EnableFrontendLogColor = false;
  std::string RotatePolicy;          // "", "Daily" or "Hourly" (main logger only)
  std::string DatetimeSuffixFormat;  // empty: kDefaultSuffixFormat (main logger only)
  bool IncludeFields = false;        // the jobId column in the file and the readable console line
  std::string Header;                // empty: LogHeader (main logger only)
  bool DisableRotate = false;        // start no rotation task (main logger only)
  bool ConsoleToStderr = false;      // the console echo goes to standard error, leaving
                                     // standard output to a command's result
};

struct RotateOptions {
  int RotateSignal = 0;
  std::string TimeRotatePolicy;
};

// The source of the current time for file names and policies (replaceable,
// by default the system clock).
using NowFunc = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point Now();
void SetNow(NowFunc now);

// "Daily": until the next local midnight; "Hourly": until the next whole hour.
using RotatePolicyFunc = std::function<std::chrono::nanoseconds(std::chrono::system_clock::time_point now)>;
const std::map<std::string, RotatePolicyFunc>& TimeRotatePolicies();

// The default log directory: the running user's home directory from the
// user account database, followed by "/qvAdminLogs".
qv::Result<std::string> DefaultLogDir();

// A file logger with an optional console echo and rotation task.
class RotatableLogger : public qvss::Logger {
 public:
  ~RotatableLogger() override;

  void Write(qvss::LogLevel level, const qvss::LogFields& fields, std::string_view message) override;
  bool Enabled(qvss::LogLevel level) const override { return level <= backend_; }
  // Closes the file and ends the rotation task; a second call does nothing.
  // Later entries are dropped.
  void CloseLogger() override;
  // Starts the rotation task, once per logger.
  void Rotate(const RotateOptions& options);

  // The path of the file written now.
  std::string CurrentPath() const;

  enum class Console { kNone, kReadable, kPlain };
  struct Settings {
    std::string dir, name, suffix, header;
    qvss::LogLevel backend = qvss::LogLevel::Debug, frontend = qvss::LogLevel::Info;
    Console console = Console::kNone;
    bool color = false, include_fields = false, split = false;
    bool to_stderr = false;  // console echo on standard error
  };
  // Places and opens the file, writing the header into a new one.
  static qv::Result<std::shared_ptr<RotatableLogger>> Open(Settings s);

 private:
  explicit RotatableLogger(Settings s) : s_(std::move(s)), backend_(s_.backend) {}
  struct File {
    int fd = -1;
    std::string path;
  };
  // Places and opens a file; writes the header into it when it is new.
  qv::Result<File> PlaceFile(bool* header_failed, qv::Status* header_err) const;
  void RotationTask(std::stop_token st, RotateOptions opts);
  void RotateNow();

  const Settings s_;
  const qvss::LogLevel backend_;

  mutable std::mutex write_mu_;  // the output swap and every line written: lines never interleave
  File out_;
  std::string buf_;  // reusable line buffer, replaced when it grew beyond 64 KiB

  std::mutex mu_;  // closed_, the rotation task and its start
  bool closed_ = false;
  bool rotate_started_ = false;
  qvss::SignalSubscription rotate_sub_;
  std::jthread rotate_task_;

  std::mutex wake_mu_;  // signal_pending_, and the rotation task's waiting
  std::condition_variable_any wake_;
  bool signal_pending_ = false;
};

// A main logger (RotatableLogger): file at the backend level, console echo
// unless running as a daemon, rotation on SIGUSR2 and by RotatePolicy.
qv::Result<std::shared_ptr<qvss::Logger>> NewLogger(const LoggerOption& options);

// A progress logger: ProgramName and Dir only; debug level; messages split
// at commas; no console; rotation on SIGUSR1 only.
qv::Result<std::shared_ptr<qvss::Logger>> NewProgressLogger(const LoggerOption& options);

// Parses a level name (those of configuration, plus "trace").
qv::Result<qvss::LogLevel> ParseLogLevel(const std::string& name);

// The file name part made safe: "/" and control bytes become "_", so that a
// name given from outside never reaches another directory.
std::string SafeFileNamePart(std::string_view name);

}  // namespace services
