// The segment configuration dump that the database's tools keep in the
// coordinator's data directory ("qvsegconfig_dump"): one instance a line,
// white-space separated dbid, content, role, preferred role, mode, status,
// port, host name, address and an optional data directory.
#pragma once

#include <string>
#include <vector>

#include "qv/result.h"

namespace cluster {

inline constexpr const char* kSegConfigDumpFile = "qvsegconfig_dump";

struct SegConfig {
  int DbID = 0;
  int ContentID = 0;
  std::string Role;
  std::string PreferredRole;
  std::string Mode;
  std::string Status;
  int Port = 0;
  std::string Hostname;
  std::string Address;
  std::string DataDir;  // empty for a nine-field line

  bool operator==(const SegConfig&) const = default;
};

// Reads <dir>/qvsegconfig_dump. Every line must have 9 or 10 fields (a blank
// line is an error) and integer dbid, content and port; nothing is returned
// with an error.
qv::Result<std::vector<SegConfig>> GetSegmentConfigurationFromFile(const std::string& coordinator_data_dir);

// Parses the text of a dump file (`path` names it in errors).
qv::Result<std::vector<SegConfig>> ParseSegmentConfiguration(const std::string& text, const std::string& path);

}  // namespace cluster
