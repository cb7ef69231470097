#include "qvpkg/src/cluster/rlog.h"

#include <re2/re2.h>

namespace qvpkg::cluster::rlog {
namespace {
constexpr const char* kTarget = "qvpkg::cluster::rlog";

const RE2& LogLineExpr() {
  // Built once; RE2 matches in linear time without recursion, so a line of
  // any length is safe, and matching is safe from several threads.
  static const RE2 expr(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z *(ERROR|WARN|INFO|DEBUG|TRACE) *(.*)\] (.*))",
                        RE2::Quiet);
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
  std::string level, target, message;
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), LogLineExpr(), &level, &target, &message)) {
    return std::nullopt;
  }
  return RemoteLogLine{LevelOf(level), std::move(target), std::move(message)};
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
