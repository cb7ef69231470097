// Re-logging of a remote worker's standard-error log lines on the coordinator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qvpkg/src/logger.h"

namespace qvpkg::cluster::rlog {

// A worker log line taken apart: level, remote target, message.
struct RemoteLogLine {
  logger::Level level;
  std::string target;
  std::string message;
};

// Parses "[<UTC time>Z <LEVEL> <target>] <message>"; the target runs to the
// last "] " of the line. None for any other form.
std::optional<RemoteLogLine> parse_remote_log(std::string_view line);

// Logs the line at its own level as "[<host>] [<target>] <message>"; a line
// of another form is a warning, except an indented continuation line, which
// is dropped.
void show_remote_log(std::string_view host, std::string_view line);

}  // namespace qvpkg::cluster::rlog
