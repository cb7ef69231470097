// DistShell: one command per host over ssh, in batches of a bounded size;
// every host's merged output and failure are kept for the caller.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qv/status.h"
#include "qvsupport/framework/mlogger/mlogger.h"

namespace distshell {

inline std::shared_ptr<mlogger::Mlogger> LOG;  // set by the user; Mlog() when unset

struct Host {
  std::string Name;
  std::string Stdout;
  std::string cmd;
  std::vector<std::string> args;
  qv::Status CmdError;
};

class DistShell {
 public:
  std::vector<Host> HOSTS;
  bool monitor = false;
  int maxBatch = 1;

  // Runs every host's command; the error lists the failed hosts.
  qv::Status Execute();
  void DumpHostStdout(const std::string& name);
  // Every failed host with what failed there, "h2: <its words>; h3: ...":
  // the last line the command or ssh wrote, else the exit status.
  std::string Failures() const;
  void DumpAllStdoutDebug();
};

DistShell New(const std::vector<std::string>& hosts, int maxBatch, bool monitor);

}  // namespace distshell
