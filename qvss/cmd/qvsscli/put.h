// qvsscli put: loads a local data file through the data API.
#pragma once

#include <string>
#include <vector>

namespace cmd {

// Reads the data-API configuration file named by the first argument and
// loads its data file; --username and --password (both set) are sent as
// the call credentials. Silent on success; a failure ends through
// checkErrAndLogExit with the prefix of its step (status 1).
[[noreturn]] void runPut(const std::vector<std::string>& args);

}  // namespace cmd
