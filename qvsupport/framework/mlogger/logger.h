// Log levels and the interface every log target of the support tool
// implements. A target decides on its own, by its level window, whether it
// writes a line; the fan-out logger (Mlogger) only hands lines on.
#pragma once

#include <string_view>

#include "qv/status.h"

namespace mlogger {

// Levels, lowest first. Windows and comparisons use these numbers.
enum Level : unsigned {
  DEBUG = 0,
  INFO = 1,
  WARN = 2,
  ERROR = 3,
  FATAL = 4,
  PANIC = 5,
};

// The window [min, max] a target writes: the smaller level is the lower end,
// the larger the upper end, both limited to PANIC.
struct LevelWindow {
  unsigned min = INFO;
  unsigned max = PANIC;
  static LevelWindow Of(unsigned a, unsigned b);
  bool Contains(unsigned level) const { return min <= level && level <= max; }
};

// One log target. Output may be called from any task; each target serialises
// its own lines.
class Logger {
 public:
  virtual ~Logger() = default;
  // Releases what the target holds (flushes and closes a file); the first
  // error is returned.
  virtual qv::Status DestroyLogger() = 0;
  // Lowers the window's lower end to DEBUG.
  virtual void EnableDebug() = 0;
  // Writes `text` (already formatted, line end included by the caller) when
  // `level` lies in the window.
  virtual void Output(unsigned level, std::string_view text) = 0;
  // No target needs to run on the main thread.
  virtual bool RunOnMainThread() const { return false; }
};

}  // namespace mlogger
