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

// The same local calendar day at 00:00:00.000.
std::chrono::system_clock::time_point ParseDate(std::chrono::system_clock::time_point t);

}  // namespace utils
