// Running a job's alert program.
//
// The program is started without a shell and without arguments (a name
// without a slash is looked up on the server's own search path), in its own
// process group, with standard input, output and error on /dev/null, no
// other descriptor of the server, default signal handling, and an
// environment of exactly QVSSJOB_NAME, QVSSJOB_STATUS and QVSSJOB_DETAIL.
// RunAlertProgram waits for it; past its time limit the whole process
// group is killed.
#pragma once

#include <chrono>
#include <string>

#include "qv/status.h"
#include "qvss/log.h"

namespace listener {

struct AlertRun {
  std::string Command;
  std::string Workdir;  // empty: the server's working directory
  std::string JobName;
  std::string Status;  // the name of the new status, "JobStatusStopped" ...
  std::string Detail;  // the event's message
  std::chrono::nanoseconds Limit{0};  // must be positive
};

// OK when the program ran and ended with status 0. Otherwise the error says
// why: it could not be started, ended with another status or by a signal,
// or was killed at its limit (which is also logged at warning level).
qv::Status RunAlertProgram(const AlertRun& run, qvss::Logger& logger);

}  // namespace listener
