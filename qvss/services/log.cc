/*
 * Writes log entries as CSV lines to files, can echo them to the console, and moves on to new
 * files when asked. The factory functions turn options into Settings and call Open, which places
 * the first file; Rotate then starts a task that waits for a signal or a deadline and swaps the
 * output in RotateNow. Writers share out_ with that task under write_mu_, while mu_ guards closing
 * and the start of rotation; where both are needed, mu_ is taken first. CloseLogger must end the
 * task before the object goes away, because the task uses it.
 */
#include "qvss/services/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "qv/sprintf.h"
#include "qvss/job.h"
#include "qvss/services/log_formatter.h"
#include "qvss/utils/util/util.h"

namespace services {

const char* const LogHeader = "timestamp,pid,level,message\n";
// Goes with include_fields: the header and the formatted lines must have the same columns.
const char* const LogHeaderWithJobId = "timestamp,job_id,pid,level,message\n";
const char* const ProgressLogHeader =
    "timestamp,pid,batch_id,start_time,end_time,total_byte,speed,total_read_count,inserted_rows,rejected_rows,"
    "total_rows\n";

namespace {

std::mutex now_mu;  // guards now_func
NowFunc& NowSlot() {
  static NowFunc f;
  return f;
}

// A line that cannot be written is dropped with a note on standard error.
void NoteDropped(const std::string& name, const char* what, int err) {
  std::fprintf(stderr, "%s log: line dropped, %s: %s\n", name.c_str(), what, std::strerror(err));
}

// write may take only part of the data: of 10 bytes with 4 written, the view moves on to the
// remaining 6. A return of 0 counts as failure, so the loop cannot spin. On failure errno is left
// for the caller, and part of the line may already be in the file.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::mutex stdout_mu;  // console lines of all loggers stay whole

void WriteConsole(const std::string& line, bool to_stderr) {
  std::lock_guard<std::mutex> lk(stdout_mu);
  FILE* f = to_stderr ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace

// The replacement function runs with now_mu held, so it must not call Now or SetNow itself. An
// empty function brings back the system clock.
std::chrono::system_clock::time_point Now() {
  std::lock_guard<std::mutex> lk(now_mu);
  return NowSlot() ? NowSlot()() : std::chrono::system_clock::now();
}

void SetNow(NowFunc now) {
  std::lock_guard<std::mutex> lk(now_mu);
  NowSlot() = std::move(now);
}

const std::map<std::string, RotatePolicyFunc>& TimeRotatePolicies() {
  static const std::map<std::string, RotatePolicyFunc> policies = {
      {"Daily",
       [](std::chrono::system_clock::time_point now) -> std::chrono::nanoseconds {
         // The start of the day of the moment 24 hours from now.
         std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::hours(24));
         // At 22:30 the moment 24 hours on is normally 22:30 tomorrow; cleared to 00:00 it gives a
         // wait of 1 h 30 min.
         std::tm tm{};
         localtime_r(&t, &tm);
         tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
         // The flag from localtime_r belongs to another time of day; -1 lets mktime work out
         // daylight saving for midnight.
         tm.tm_isdst = -1;
         auto midnight = std::chrono::system_clock::from_time_t(std::mktime(&tm));
         return midnight - now;
       }},
      {"Hourly",
       [](std::chrono::system_clock::time_point now) -> std::chrono::nanoseconds {
         // 10:20 rounds down to 10:00, so the wait is 40 minutes; exactly at 10:00 it is a full
         // hour, not zero.
         auto hour = std::chrono::floor<std::chrono::hours>(now);
         return hour + std::chrono::hours(1) - now;
       }},
  };
  return policies;
}

qv::Result<std::string> DefaultLogDir() {
  QV_ASSIGN_OR_RETURN(std::string home, util::HomeDir());
  return home + "/qvAdminLogs";
}

qv::Result<qvss::LogLevel> ParseLogLevel(const std::string& name) {
  std::string l;
  for (char c : name) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static const std::map<std::string, qvss::LogLevel> levels = {
      {"panic", qvss::LogLevel::Panic}, {"fatal", qvss::LogLevel::Fatal}, {"error", qvss::LogLevel::Error},
      {"warn", qvss::LogLevel::Warn},   {"warning", qvss::LogLevel::Warn}, {"info", qvss::LogLevel::Info},
      {"debug", qvss::LogLevel::Debug}, {"trace", qvss::LogLevel::Trace}};
  auto it = levels.find(l);
  // An empty name fails here too, which is why the factories put in their default first.
  if (it == levels.end()) return qv::NewError(qv::Sprintf("not a valid log level: %q", name));
  return it->second;
}

std::string SafeFileNamePart(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // replaced too, spoiling UTF-8 names.
    if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return out;
}

// A failed header is reported apart from the result because the callers differ: Open gives up,
// while RotateNow goes on with the new file.
qv::Result<RotatableLogger::File> RotatableLogger::PlaceFile(bool* header_failed, qv::Status* header_err) const {
  std::error_code ec;
  std::filesystem::create_directories(s_.dir, ec);
  if (ec) return qv::NewError(qv::Sprintf("create log directory %s: %s", s_.dir, ec.message()));
  chmod(s_.dir.c_str(), 0755);
  File f;
  f.path = s_.dir + "/" + SafeFileNamePart(s_.name) + "_" + FormatLocalTime(Now(), s_.suffix) + ".log";
  // Asked before open, which creates the file. An existing file, such as today's under a daily
  // suffix, is appended to without a second header.
  bool existed = access(f.path.c_str(), F_OK) == 0;
  f.fd = open(f.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (f.fd < 0) return qv::NewError(qv::Sprintf("open log file %s: %s", f.path, std::strerror(errno)));
  *header_failed = false;
  if (!existed && !s_.header.empty() && !WriteAll(f.fd, s_.header)) {
    *header_failed = true;
    *header_err = qv::NewError(qv::Sprintf("write header of %s: %s", f.path, std::strerror(errno)));
  }
  return f;
}

qv::Result<std::shared_ptr<RotatableLogger>> RotatableLogger::Open(Settings s) {
  if (s.dir.empty()) {
    QV_ASSIGN_OR_RETURN(s.dir, DefaultLogDir());
  }
  std::shared_ptr<RotatableLogger> l(new RotatableLogger(std::move(s)));
  bool header_failed = false;
  qv::Status header_err;
  QV_ASSIGN_OR_RETURN(l->out_, l->PlaceFile(&header_failed, &header_err));
  if (header_failed) {
    close(l->out_.fd);
    // Keeps the destructor's CloseLogger from closing the same descriptor twice.
    l->out_.fd = -1;
    return header_err;
  }
  return l;
}

RotatableLogger::~RotatableLogger() { CloseLogger(); }

std::string RotatableLogger::CurrentPath() const {
  std::lock_guard<std::mutex> lk(write_mu_);
  return out_.path;
}

void RotatableLogger::Write(qvss::LogLevel level, const qvss::LogFields& fields, std::string_view message) {
  // Larger levels are more verbose. The file level also limits the console: with the backend at
  // error and the frontend at info, an info entry appears in neither.
  if (level > backend_) return;
  LogLine e{Now(), level, &fields, message};
  // The console echo is built in a fresh buffer, outside the file lock.
  if (s_.console != Console::kNone && level <= s_.frontend) {
    WriteConsole(s_.console == Console::kPlain ? FormatPlainConsoleLine(e)
                                               : FormatReadableConsoleLine(e, s_.color, s_.include_fields),
                 s_.to_stderr);
  }
  std::lock_guard<std::mutex> lk(write_mu_);
  if (out_.fd < 0) return;
  buf_.clear();
  FormatCSVLine(&buf_, e, s_.include_fields, s_.split);
  if (!WriteAll(out_.fd, buf_)) NoteDropped(s_.name, "write failed", errno);
  // clear keeps the capacity, so one huge message would otherwise hold its memory for as long as
  // the logger lives.
  if (buf_.capacity() > 65536) std::string().swap(buf_);
}

void RotatableLogger::CloseLogger() {
  // Both are moved out under mu_ but ended after it is released: RotateNow takes mu_, so joining
  // the task while holding it could deadlock.
  std::jthread task;
  qvss::SignalSubscription sub;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    task = std::move(rotate_task_);
    sub = std::move(rotate_sub_);
    {
      std::lock_guard<std::mutex> wl(write_mu_);
      if (out_.fd >= 0 && close(out_.fd) != 0) {
        int err = errno;
        qvss::Glogger().Errorf("error close log file:%s, err:%v", out_.path, std::strerror(err));
      }
      out_.fd = -1;
    }
  }
  sub.Reset();
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
}

void RotatableLogger::Rotate(const RotateOptions& options) {
  std::lock_guard<std::mutex> lk(mu_);
  if (rotate_started_ || closed_) return;
  rotate_started_ = true;
  // Subscribed before Rotate returns, so that the signal never finds its
  // default action (which would end the process) once a logger exists.
  if (options.RotateSignal != 0) {
    rotate_sub_ = qvss::SubscribeSignal(options.RotateSignal, [this](int) {
      {
        // Setting the flag under wake_mu_ keeps the wake-up from being lost between the task's
        // check and its sleep. Signals that arrive before the task wakes merge into one rotation.
        std::lock_guard<std::mutex> lk(wake_mu_);
        signal_pending_ = true;
      }
      wake_.notify_all();
    });
  }
  rotate_task_ = std::jthread([this, options](std::stop_token st) { RotationTask(st, options); });
}

void RotatableLogger::RotationTask(std::stop_token st, RotateOptions opts) {
  // An unknown or empty policy name is no error; the task then has no deadline and waits for the
  // signal alone.
  const RotatePolicyFunc* policy = nullptr;
  auto it = TimeRotatePolicies().find(opts.TimeRotatePolicy);
  if (it != TimeRotatePolicies().end()) policy = &it->second;
  auto next = std::chrono::steady_clock::time_point::max();
  // The deadline runs on the steady clock, so setting the system time does not shift a wait
  // already begun.
  if (policy) next = std::chrono::steady_clock::now() + (*policy)(Now());

  for (;;) {
    bool rotate = false;
    {
      std::unique_lock<std::mutex> lk(wake_mu_);
      bool woke = policy ? wake_.wait_until(lk, st, next, [&] { return signal_pending_; })
                         : wake_.wait(lk, st, [&] { return signal_pending_; });
      if (st.stop_requested()) break;
      // A signal leaves next alone, so the scheduled rotation still comes at its time.
      if (woke) {
        signal_pending_ = false;
        rotate = true;
      } else if (std::chrono::steady_clock::now() >= next) {
        next = std::chrono::steady_clock::now() + (*policy)(Now());
        rotate = true;
      }
    }
    // Called without wake_mu_, so a signal arriving during the rotation can set the flag and lead
    // to another one.
    if (rotate) RotateNow();
  }
  WriteConsole(qv::Sprintf("%s log file rotation task ends\n", s_.name), s_.to_stderr);
}

void RotatableLogger::RotateNow() {
  bool header_failed = false;
  qv::Status header_err;
  auto placed = PlaceFile(&header_failed, &header_err);
  if (!placed.ok()) {
    // Keep writing to the old file and keep waiting.
    std::fprintf(stderr, "%s log file rotate failed: %s\n", s_.name.c_str(), placed.status().message().c_str());
    return;
  }
  File old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // CloseLogger may have run while the file was being opened; the new descriptor then has no
    // owner and is closed here.
    if (closed_) {
      close(placed->fd);
      return;
    }
    std::lock_guard<std::mutex> wl(write_mu_);
    old = out_;
    out_ = *placed;
  }
  // The same path again (a rotation within the suffix's resolution) keeps
  // the one file open.
  if (old.fd >= 0) close(old.fd);
  if (header_failed) {
    WriteConsole(qv::Sprintf("%s log file rotate, write header got error: %v\n", s_.name, header_err), s_.to_stderr);
  }
  WriteConsole(qv::Sprintf("%s log file rotate at %s\n", s_.name, FormatLocalTime(Now(), "%Y%m%d %H:%M:%S")), s_.to_stderr);
}

qv::Result<std::shared_ptr<qvss::Logger>> NewLogger(const LoggerOption& o) {
  RotatableLogger::Settings s;
  QV_ASSIGN_OR_RETURN(s.backend, ParseLogLevel(o.BackendLevel.empty() ? "debug" : o.BackendLevel));
  QV_ASSIGN_OR_RETURN(s.frontend, ParseLogLevel(o.FrontendLevel.empty() ? "info" : o.FrontendLevel));
  s.dir = o.Dir;
  s.name = o.ProgramName.empty() ? "log_service_test" : o.ProgramName;
  s.suffix = o.DatetimeSuffixFormat.empty() ? kDefaultSuffixFormat : o.DatetimeSuffixFormat;
  s.header = o.Header.empty() ? LogHeader : o.Header;
  s.include_fields = o.IncludeFields;
  s.color = o.EnableFrontendLogColor;
  s.to_stderr = o.ConsoleToStderr;
  if (!qvss::RunAsDaemon()) {
    s.console = o.EnableFrontendCSVLog ? RotatableLogger::Console::kPlain : RotatableLogger::Console::kReadable;
  }
  QV_ASSIGN_OR_RETURN(auto l, RotatableLogger::Open(std::move(s)));
  if (!o.DisableRotate) l->Rotate(RotateOptions{SIGUSR2, o.RotatePolicy});
  return std::shared_ptr<qvss::Logger>(l);
}

qv::Result<std::shared_ptr<qvss::Logger>> NewProgressLogger(const LoggerOption& o) {
  RotatableLogger::Settings s;
  // No frontend level is set, because the console stays at kNone.
  s.backend = qvss::LogLevel::Debug;
  s.dir = o.Dir;
  s.name = o.ProgramName.empty() ? "log_service_test" : o.ProgramName;
  s.suffix = kDefaultSuffixFormat;
  s.header = ProgressLogHeader;
  s.split = true;
  auto l = RotatableLogger::Open(std::move(s));
  if (!l.ok()) return qv::ErrWrap(l.status(), "NewProgressLogger failed");
  (*l)->Rotate(RotateOptions{SIGUSR1, ""});
  return std::shared_ptr<qvss::Logger>(*l);
}

}  // namespace services
