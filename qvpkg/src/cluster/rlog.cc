#include "qvpkg/src/cluster/rlog.h"

#include <regex>

namespace qvpkg::cluster::rlog {
namespace {
constexpr const char* kTarget = "qvpkg::cluster::rlog";

const std::regex& LogLineExpr() {
  // Built once; std::regex matching is const and safe from several threads.
  static const std::regex expr(
      R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z *(ERROR|WARN|INFO|DEBUG|TRACE) *(.*)\] (.*)$)");
  return expr;
}

logger::Level LevelOf(const std::string& name) {
  if (name == "ERROR") return logger::Level::Error;
  if (name == "WARN") return logger::Level::Warn;
  if (name == "INFO") return logger::Level::Info;
  if (name == "DEBUG") return logger::Level::Debug;
  return logger::Level::Trace;
}
}  // namespace

std::optional<RemoteLogLine> parse_remote_log(std::string_view line) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(line.begin(), line.end(), m, LogLineExpr())) return std::nullopt;
  return RemoteLogLine{LevelOf(m[1].str()), m[2].str(), m[3].str()};
}

void show_remote_log(std::string_view host, std::string_view line) {
  if (auto parsed = parse_remote_log(line)) {
    QVPKG_LOG(parsed->level, kTarget, "[{}] [{}] {}", host, parsed->target, parsed->message);
    return;
  }
  if (line.size() > 3 && line.substr(0, 4) == "    ") return;
  QVPKG_WARN(kTarget, "get invalid log message from remote '{}'", line);
}

}  // namespace qvpkg::cluster::rlog
