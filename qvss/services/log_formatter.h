// The line formats of the log files and of the console echo.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "qvss/log.h"
#include "qvss/utils/util/util.h"

namespace services {

// One entry as the formatters see it.
struct LogLine {
  std::chrono::system_clock::time_point time;
  qvss::LogLevel level = qvss::LogLevel::Info;
  const qvss::LogFields* fields = nullptr;
  std::string_view message;
};

// The log fields that become columns: the one field "jobId".
const std::vector<std::string>& KnownLogFieldNames();

using util::FormatLocalTime;

// yyyymmdd HH:MM:SS.fffff, the time of every line.
inline constexpr const char* kLineTimeLayout = "%Y%m%d %H:%M:%S.%5N";

// Appends one field with the RFC 4180 quoting of the log files: quoted when
// it holds the separator, a double quote, CR or LF, begins with white space,
// or is exactly "\."; inner double quotes are doubled.
void AppendCSVField(std::string* out, std::string_view field);

// The CSV record of a file: time; with include_fields each known field or
// "-"; pid; unless split the level name; in split mode the message cut at
// every comma, otherwise the message as one column. Ends with a line feed.
void FormatCSVLine(std::string* out, const LogLine& e, bool include_fields, bool split);

// The plain comma-separated console line: time,pid,level,message (no quoting).
std::string FormatPlainConsoleLine(const LogLine& e);

// The readable console line: "yyyymmdd HH:MM:SS [fields ]pid [LEVEL]: message",
// with colour escapes when asked.
std::string FormatReadableConsoleLine(const LogLine& e, bool color, bool include_fields);

// The process id in decimal, taken once.
const std::string& ProcessIdText();

}  // namespace services
