// Parsing the user's time options (start and end of a log collection).
#pragma once

#include <chrono>
#include <string>

#include "qv/result.h"

namespace utils {

// Which form ParseTime recognised.
enum class TimeForm { kDate, kDateTime };

struct ParsedTime {
  std::chrono::system_clock::time_point time;
  TimeForm form = TimeForm::kDate;
};

// "2024-03-05" (the date form) or "2024-03-05 14:30" (date and time), both in
// the local time zone; digits exactly as shown. When neither parses, the
// error of the date-and-time attempt is returned.
qv::Result<ParsedTime> ParseTime(const std::string& text);

// A local time from its fields: "value out of range" for a field outside its
// range, "day out of range" for a day the month does not have.
qv::Result<std::chrono::system_clock::time_point> LocalTime(int y, int mo, int d, int h, int mi, int sec = 0);

// The same local calendar day at 00:00:00.000.
std::chrono::system_clock::time_point ParseDate(std::chrono::system_clock::time_point t);

// The zone a time stamp without its own offset is read in.
struct TimeZone {
  enum class Kind { kLocal, kFixed } kind = Kind::kLocal;
  int offset_seconds = 0;  // east of UTC, for kFixed
  static TimeZone Local() { return {}; }
  static TimeZone UTC() { return {Kind::kFixed, 0}; }
  static TimeZone Fixed(int offset_seconds) { return {Kind::kFixed, offset_seconds}; }
};

// Parses `text` with a strftime-style `layout` (the time stamps in database
// log file names), in `zone` unless the text carries a numeric offset (%z).
// Directives: %Y %y %m %B %b %d %e %A %a %H %I %M %S %p %Z %z; any other
// character after '%', and a '%' at the very end, matches nothing and is
// dropped. All other layout text must appear unchanged in `text`.
qv::Result<std::chrono::system_clock::time_point> StrftimeParseInLocation(const std::string& layout,
                                                                          const std::string& text, TimeZone zone);

}  // namespace utils
