#include "qvpkg/src/logger.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qvpkg::logger {
namespace {

// Guards the sink: records from many threads must not interleave.
std::mutex g_mu;
Sink g_sink;
std::atomic<int> g_max{static_cast<int>(Level::Off)};

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    default: return "OFF";
  }
}

void Init(Level max, Sink sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_sink = std::move(sink);
  g_max.store(static_cast<int>(max));
}

bool Enabled(Level level) { return static_cast<int>(level) <= g_max.load(std::memory_order_relaxed); }

std::string FormatLine(Level level, std::string_view target, std::string_view message, long long unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = fmt::format("[{} {:<5} {}] ", stamp, LevelName(level), target);
  for (char c : message) {
    line.push_back(c);
    if (c == '\n') line += "    ";
  }
  line.push_back('\n');
  return line;
}

void Log(Level level, std::string_view target, std::string_view message) {
  std::string line = FormatLine(level, target, message, static_cast<long long>(time(nullptr)));
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_sink) g_sink(line);
}

LogTarget& LogTarget::operator=(LogTarget&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

LogTarget::~LogTarget() {
  if (fd_ >= 0) close(fd_);
}

LogTarget LogTarget::New() {
  LogTarget target;
  if (getenv("QVPKG_NO_LOGFILE") != nullptr) return target;
  char date[16];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(date, sizeof date, "%Y%m%d", &tm);

  std::string base;
  const char* home = getenv("HOME");
  if (home != nullptr && *home != '\0') {
    base = home;
  } else if (struct passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    base = pw->pw_dir;
  } else {
    base = "/tmp";
  }
  std::string dir = base + "/qvAdminLogs";
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return target;
  for (int i = 0; i <= 9999; ++i) {
    std::string candidate = dir + "/qvpkg_" + date + (i == 0 ? "" : "_" + std::to_string(i)) + ".log";
    if (lstat(candidate.c_str(), &st) == 0) continue;
    // O_EXCL: a run never appends to (or follows a link planted at) another run's file.
    int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      target.fd_ = fd;
      target.path_ = candidate;
      return target;
    }
    fprintf(stderr, "failed to create log file '%s' %s.\n", candidate.c_str(), strerror(errno));
  }
  fprintf(stderr, "failed to create log file, logs will not be recorded.\n");
  return target;
}

int LogTarget::Write(std::string_view bytes) {
  if (fd_ < 0) return 0;
  while (!bytes.empty()) {
    ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int LogTarget::Flush() {
  if (fd_ < 0) return 0;
  return fdatasync(fd_) == 0 ? 0 : errno;
}

}  // namespace qvpkg::logger
