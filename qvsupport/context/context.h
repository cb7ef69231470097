// The run context of the support tool and the process-wide values of a run:
// the program's name, its log files under /tmp, worker mode, and the context
// of the current run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvsupport/context/flag_set.h"
#include "qvsupport/framework/mlogger/mlogger.h"

namespace context {

// One run of a tool. Tools get a copy; the logger and the option set are
// shared between copies.
struct Context {
  std::string ToolName;       // the tool ("isworker" in worker mode)
  std::string ToolVersion;    // VERSION, set by the entry point; empty from toolrunner::RunTool
  std::shared_ptr<mlogger::Mlogger> Logger;
  bool VerboseEnabled = false;
  std::shared_ptr<FlagSet> Flags;  // the set named "context"
  std::string HostFile;       // value of -hostfile
  std::string ExecPath;       // this program as started (found through $PATH for a bare name)
  std::string ExecRemotePath; // where the program is placed and started on other hosts
};

// Process-wide values. Written at start-up (and by BuildContext), read after.
inline std::string TOOL_NAME;  // base name of the program as started
inline std::string LOGFILE;    // the last log file created
inline const std::string HOSTFILE;  // the initial HostFile of every context: empty
inline bool IsWorker = false;
inline std::vector<std::string> PROGRAM_ARGS;  // the program's arguments as started, its name first
inline std::string FlagWorkerID;
inline std::string FlagBrokerAddr;
inline std::string FlagSecretFile;  // -secret_file of a worker: the run secret, removed once read

// Records the program's first command-line word; call before BuildContext.
void SetProgramPath(const std::string& argv0);
const std::string& ProgramPath();

// The context of the current run (the start-up context until the entry point
// replaces it).
Context GlobalContext();
void SetGlobalContext(const Context& c);

// The log file name for a local time stamp: "/tmp/<TOOL_NAME>.<YYYYMMDDhhmmss>.<mmm>.log".
std::string LogFileName(const std::string& tool_name);

// Builds the context for `tool_name`: sets TOOL_NAME and LOGFILE, attaches a
// file target for LOGFILE (INFO..PANIC, debug when Mlog() is in debug mode)
// to Mlog(), finds ExecPath and ExecRemotePath. A log file that cannot be
// created ends the process (FATAL line, one second, status 1). When LOGFILE
// is a file this process already logs to (two contexts in one millisecond),
// no second target is attached, so the file holds every line once.
qv::Result<Context> BuildContext(const std::string& tool_name);

// ExecRemotePath for an absolute program path and $QVHOME.
std::string RemotePathFor(const std::string& abs_exec_path, const std::string& qvhome);

}  // namespace context
