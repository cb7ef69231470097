// The server command's pieces, open to its tests.
#pragma once

#include <string>
#include <vector>

#include "qv/result.h"
#include "qvss/common/config.h"

namespace cmd {

// The server command's own flags; defined once.
struct QvssCmdFlags {
  std::string debugPort;
  bool clearJobStore = false;
  std::string config;
  bool daemon = false;
};
QvssCmdFlags& getQvssCmdFlags();

// Binds a TCP listener on the address and releases it at once: true when
// the bind succeeded, the bind error otherwise.
qv::Result<bool> addressValid(const std::string& host, int port);

// The arguments of the detached child: every "-d" and "--daemon" dropped.
std::vector<std::string> daemonChildArgs(const std::vector<std::string>& args);

// Starts this program again detached, without the daemon flag and with
// QVSS_DAEMON=true, and waits (at most 10 s) until it listens. Prints the
// outcome; returns 0 once the child listens, 1 when it did not start.
int daemonize(const common::Config& conf, const std::vector<std::string>& args);

void initQvssLogger(const std::string& backend, const std::string& frontend, const std::string& rotate);
void printConfigFile(const std::string& file);
// The configuration as JSON, secrets masked, then the listen address.
void printConfig(const common::Config& conf);

}  // namespace cmd
