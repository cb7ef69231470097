/*
 * Turns one log entry into text: a CSV record for the log files, and two forms for the console.
 * FormatCSVLine appends to the caller's buffer without clearing it, while the console functions
 * return a new string. All of them take the time from SecondText, which does the local time
 * conversion once per second and thread. The pid text and the column names are built on first use
 * and then shared by all threads.
 */
#include "qvss/services/log_formatter.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>

#include "qvss/utils/util/util.h"

namespace services {

const std::vector<std::string>& KnownLogFieldNames() {
  static const std::vector<std::string> names = {"jobId"};
  return names;
}

const std::string& ProcessIdText() {
  static const std::string pid = std::to_string(getpid());
  return pid;
}

void AppendCSVField(std::string* out, std::string_view f) {
  // An empty field stays bare; its length is tested before the search for white space. Example:
  // say "hi" becomes "say ""hi""".
  bool quote = f == "\\." || (!f.empty() && util::FindFirstNotSpaceIndex(f) != 0);
  if (!quote) quote = f.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out->append(f);
    return;
  }
  out->push_back('"');
  for (char c : f) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

namespace {

// "yyyymmdd HH:MM:SS" of the second of `t`, cached per thread: the local
// time conversion is the dearest part of a line.
const std::string& SecondText(std::chrono::system_clock::time_point t, int64_t* nanos) {
  using namespace std::chrono;
  // INT64_MIN matches no real second, so the first call on each thread fills the cache.
  thread_local int64_t cached_sec = INT64_MIN;
  thread_local std::string cached;
  // floor, unlike a truncating cast, keeps the fraction non-negative for times before 1970 too.
  auto secs = floor<seconds>(t);
  *nanos = duration_cast<nanoseconds>(t - secs).count();
  int64_t s = secs.time_since_epoch().count();
  if (s != cached_sec) {
    cached = FormatLocalTime(secs, "%Y%m%d %H:%M:%S");
    cached_sec = s;
  }
  return cached;
}

// kLineTimeLayout: the second and five digits of its fraction.
void AppendLineTime(std::string* out, std::chrono::system_clock::time_point t) {
  int64_t nanos;
  out->append(SecondText(t, &nanos));
  char frac[16];
  // The division cuts and does not round: 123456789 ns gives .12345, and 999999999 ns gives
  // .99999, so there is never a carry into the cached second.
  std::snprintf(frac, sizeof frac, ".%05d", static_cast<int>(nanos / 10000));
  out->append(frac);
}

// The dash for a missing field keeps the number of columns constant. The view may point into the
// entry's map, so it must be used while that map is alive and unchanged.
std::string_view FieldOrDash(const LogLine& e, const std::string& name) {
  if (e.fields == nullptr) return "-";
  auto it = e.fields->find(name);
  return it == e.fields->end() ? std::string_view("-") : std::string_view(it->second);
}

const char* LevelColor(qvss::LogLevel l) {
  switch (l) {
    case qvss::LogLevel::Panic:
    case qvss::LogLevel::Fatal:
    case qvss::LogLevel::Error: return "31";
    case qvss::LogLevel::Warn: return "33";
    case qvss::LogLevel::Debug:
    case qvss::LogLevel::Trace: return "32";
    default: return "36";
  }
}

}  // namespace

void FormatCSVLine(std::string* out, const LogLine& e, bool include_fields, bool split) {
  AppendLineTime(out, e.time);  // never needs quoting
  if (include_fields) {
    for (const auto& name : KnownLogFieldNames()) {
      out->push_back(',');
      AppendCSVField(out, FieldOrDash(e, name));
    }
  }
  out->push_back(',');
  AppendCSVField(out, ProcessIdText());
  if (!split) {
    out->push_back(',');
    AppendCSVField(out, qvss::LogLevelName(e.level));
    out->push_back(',');
    AppendCSVField(out, e.message);
  } else {
    std::string_view m = e.message;
    // "7,a,b" becomes three columns, each quoted on its own. The last piece has no comma, so
    // substr takes the rest; an empty message still gives one empty column.
    for (;;) {
      out->push_back(',');
      size_t comma = m.find(',');
      AppendCSVField(out, m.substr(0, comma));
      if (comma == std::string_view::npos) break;
      m.remove_prefix(comma + 1);
    }
  }
  out->push_back('\n');
}

std::string FormatPlainConsoleLine(const LogLine& e) {
  std::string out;
  AppendLineTime(&out, e.time);
  out += ",";
  out += ProcessIdText();
  out += ",";
  out += qvss::LogLevelName(e.level);
  out += ",";
  out += e.message;
  out += "\n";
  return out;
}

std::string FormatReadableConsoleLine(const LogLine& e, bool color, bool include_fields) {
  int64_t nanos;
  std::string out = SecondText(e.time, &nanos);
  out += " ";
  if (color) out += "\x1b[36m";
  if (include_fields) {
    for (const auto& name : KnownLogFieldNames()) {
      out += FieldOrDash(e, name);
      out += " ";
    }
  }
  if (color) out += "\x1b[0m";
  out += ProcessIdText();
  out += " ";
  std::string level = qvss::LogLevelName(e.level);
  // toupper is undefined for negative char values, hence the cast.
  for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (color) {
    out += std::string("\x1b[") + LevelColor(e.level) + "m[" + level + "]\x1b[0m:";
  } else {
    // The colon after the level belongs to the coloured form only.
    out += "[" + level + "]";
  }
  out += " ";
  out += e.message;
  out += "\n";
  return out;
}

}  // namespace services
