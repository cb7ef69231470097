// The process's leveled logger and its file sink.
//
// Every record is one line: "[2024-05-01T08:09:10Z INFO  qvpkg::tui] message",
// continuation lines of a multi-line message indented by four blanks. The
// coordinator of a cluster operation parses this form from its workers'
// standard error, so it must not change.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qvpkg::logger {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
const char* LevelName(Level level);

// A sink receives complete, line-feed-terminated records.
using Sink = std::function<void(std::string_view line)>;

// Installs the process logger: records up to `max` go to `sink`.
// Safe to call again (tests replace the sink).
void Init(Level max, Sink sink);

// Per-target levels from filter directives, comma-separated: "target=level"
// sets the level of a target and of the targets below it ("qvpkg::cluster"
// covers "qvpkg::cluster::link"; the longest match wins), a bare "level"
// sets the level of every other target; levels are off, error, warn, info,
// debug and trace, in any case. Without directives Init's level holds for
// all. Directives that cannot be read are left out and named in *bad.
// REQUIRES: no record is being written (start-up).
void SetFilters(std::string_view directives, std::string* bad);

// Whether records of `level` are written for some target (a quick test
// before a record is formatted).
bool Enabled(Level level);

// Whether records of `level` are written for `target`.
bool Enabled(Level level, std::string_view target);

// Writes one record (formats the line; serialised by one lock).
void Log(Level level, std::string_view target, std::string_view message);

// The line for a record at `unix_seconds`.
std::string FormatLine(Level level, std::string_view target, std::string_view message, long long unix_seconds);

// The daily log file: "<home or /tmp>/qvAdminLogs/qvpkg_<YYYYMMDD>[_<n>].log",
// a new file for every run, none when QVPKG_NO_LOGFILE is set or the
// directory is missing. Without a file every write is accepted and dropped.
class LogTarget {
 public:
  static LogTarget New();
  LogTarget() = default;
  LogTarget(LogTarget&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  LogTarget& operator=(LogTarget&& o) noexcept;
  ~LogTarget();

  // Writes all bytes; returns 0 or the errno of a failed write.
  int Write(std::string_view bytes);
  // Forces the data to stable storage (fdatasync); nothing without a file.
  int Flush();
  bool HasFile() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace qvpkg::logger

#define QVPKG_LOG(level, target, ...)                                      \
  do {                                                                     \
    if (::qvpkg::logger::Enabled(level, target))                           \
      ::qvpkg::logger::Log(level, target, ::fmt::format(__VA_ARGS__));     \
  } while (0)
#define QVPKG_ERROR(target, ...) QVPKG_LOG(::qvpkg::logger::Level::Error, target, __VA_ARGS__)
#define QVPKG_WARN(target, ...) QVPKG_LOG(::qvpkg::logger::Level::Warn, target, __VA_ARGS__)
#define QVPKG_INFO(target, ...) QVPKG_LOG(::qvpkg::logger::Level::Info, target, __VA_ARGS__)
#define QVPKG_DEBUG(target, ...) QVPKG_LOG(::qvpkg::logger::Level::Debug, target, __VA_ARGS__)
