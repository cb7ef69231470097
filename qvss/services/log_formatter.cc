#include "qvss/services/log_formatter.h"

#include <unistd.h>

#include <cctype>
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

std::string FormatLocalTime(std::chrono::system_clock::time_point t, std::string_view layout) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);  // floor for times before the epoch
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out;
  std::string chunk;
  auto flush = [&] {
    if (chunk.empty()) return;
    char buf[256];
    size_t n = std::strftime(buf, sizeof buf, chunk.c_str(), &tm);
    out.append(buf, n);
    chunk.clear();
  };
  for (size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == '%' && i + 2 < layout.size() && std::isdigit(static_cast<unsigned char>(layout[i + 1])) &&
        layout[i + 2] == 'N') {
      flush();
      int digits = layout[i + 1] - '0';
      std::string frac = std::to_string(1000000000 + nanos).substr(1);  // nine digits
      out += frac.substr(0, digits);
      i += 2;
      continue;
    }
    chunk.push_back(layout[i]);
    if (layout[i] == '%' && i + 1 < layout.size()) chunk.push_back(layout[++i]);
  }
  flush();
  return out;
}

void AppendCSVField(std::string* out, std::string_view f) {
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
  AppendCSVField(out, FormatLocalTime(e.time, kLineTimeLayout));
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
  std::string out = FormatLocalTime(e.time, kLineTimeLayout);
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
  std::string out = FormatLocalTime(e.time, "%Y%m%d %H:%M:%S");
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
  for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (color) {
    out += std::string("\x1b[") + LevelColor(e.level) + "m[" + level + "]\x1b[0m:";
  } else {
    out += "[" + level + "]";
  }
  out += " ";
  out += e.message;
  out += "\n";
  return out;
}

}  // namespace services
