/*
 * Filters and formats log records, passes them to one process-wide sink, and separately opens and
 * writes a log file of its own for a run. A record is tested by Enabled, first against g_max and
 * then against the level of its target, and goes on to Log, which formats it and calls the sink.
 * Log itself tests no level, so callers ask Enabled first, as the QVPKG_LOG macro does. Init and
 * SetFilters change the shared level, sink and filters under g_mu, and both end in UpdateMax,
 * which derives g_max from them.
 */
#include "qvpkg/src/logger.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <vector>

namespace qvpkg::logger {
namespace {

// Guards the sink: records from many threads must not interleave.
std::mutex g_mu;
// Empty until Init, and Log drops records while it is. It is called with g_mu held, so a sink must
// not log itself.
Sink g_sink;
// Init's level, and the highest level any target is written at.
std::atomic<int> g_level{static_cast<int>(Level::Off)};
std::atomic<int> g_max{static_cast<int>(Level::Off)};

// The filter directives; set at start-up, read without a lock after.
struct Filter {
  std::string target;  // empty: every target no other directive names
  int level;
};
// The order is that of the directives; LevelOf lets a later one win over an earlier one for the
// same target.
std::vector<Filter> g_filters;

// The index of a name is the numeric value of its Level ("WARN" gives 2), so the table must keep
// the order of the enum. Just the input is lower-cased, so the names must stay in lower case.
std::optional<int> ParseLevel(std::string_view word) {
  static const char* const names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    std::string_view n = names[i];
    if (word.size() == n.size() &&
        std::equal(word.begin(), word.end(), n.begin(), [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return i;
  }
  return std::nullopt;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The level of `target`: the longest directive naming it or a target above
// it, else the bare directive, else Init's level.
int LevelOf(std::string_view target) {
  int level = g_level.load(std::memory_order_relaxed);
  size_t best = 0;
  bool named = false;
  for (const Filter& f : g_filters) {
    if (f.target.empty()) {
      // A bare directive counts while no named one has matched, so its place in the list does not
      // matter.
      if (!named) level = f.level;
      continue;
    }
    // "qvpkg::cluster" covers "qvpkg::cluster::link" but not "qvpkg::clusters", because what
    // follows the name must begin with "::".
    bool covers = target.substr(0, f.target.size()) == f.target &&
                  (target.size() == f.target.size() || target.substr(f.target.size(), 2) == "::");
    if (covers && (!named || f.target.size() >= best)) {
      level = f.level;
      best = f.target.size();
      named = true;
    }
  }
  return level;
}

// Computes an upper bound, so that the quick test refuses no record its target would accept. Once
// a bare directive exists Init's level no longer applies: Init at Info with
// "warn,qvpkg::tui=debug" gives max(0, 2, 4) = 4. Callers hold g_mu.
void UpdateMax() {
  int max = g_level.load();
  bool bare = false;
  for (const Filter& f : g_filters) {
    if (f.target.empty()) bare = true;
  }
  if (bare) max = static_cast<int>(Level::Off);
  for (const Filter& f : g_filters) max = std::max(max, f.level);
  g_max.store(max);
}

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
  g_level.store(static_cast<int>(max));
  UpdateMax();
}

void SetFilters(std::string_view directives, std::string* bad) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_filters.clear();
  while (!directives.empty()) {
    size_t comma = directives.find(',');
    std::string_view d = Trim(directives.substr(0, comma));
    // The end must be told apart here: npos + 1 wraps to 0, and the same text would be read again
    // without end.
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (d.empty()) continue;
    size_t eq = d.find('=');
    std::string_view target = eq == std::string_view::npos ? std::string_view() : Trim(d.substr(0, eq));
    std::optional<int> level = ParseLevel(Trim(eq == std::string_view::npos ? d : d.substr(eq + 1)));
    // "=debug" is refused too, since with an empty target it would be stored as a bare directive.
    if (!level || (eq != std::string_view::npos && target.empty())) {
      if (bad) *bad += (bad->empty() ? "\"" : ", \"") + std::string(d) + "\"";
      continue;
    }
    g_filters.push_back({std::string(target), *level});
  }
  UpdateMax();
}

bool Enabled(Level level) { return static_cast<int>(level) <= g_max.load(std::memory_order_relaxed); }

bool Enabled(Level level, std::string_view target) {
  if (!Enabled(level)) return false;
  return g_filters.empty() || static_cast<int>(level) <= LevelOf(target);
}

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
  // Formatted before the lock is taken, so that threads wait for each other just during the sink
  // call.
  std::string line = FormatLine(level, target, message, static_cast<long long>(time(nullptr)));
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_sink) g_sink(line);
}

LogTarget& LogTarget::operator=(LogTarget&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    // Without this the destructor of `o` would close the descriptor that now belongs here.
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
  // The file name carries the local date, while the records carry UTC, so around midnight the two
  // can differ.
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
    // lstat rather than stat, so that a dangling link counts as a taken name. Names run from no
    // suffix over "_1" to "_9999".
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

// Loops because write may take just part of the bytes. After a failure the part written before it
// stays in the file.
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
