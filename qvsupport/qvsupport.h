// The support tool program: its tool table, version, and entry point.
#pragma once

#include <functional>

#include "qv/status.h"
#include "qvsupport/context/context.h"
#include "qvsupport/toolrunner/toolrunner.h"

namespace qvsupport {

inline constexpr const char* VERSION = "1.1.0";

// The tool table, filled once before the entry point runs.
const toolrunner::ToolTable& TOOLS();

// The run routine of the version tool: "version 1.1.0" at INFO.
qv::Status PrintVersion(context::Context ctx);

// The general help for TOOLS(), to standard output.
void PrintHelp();

// The worker runtime run in "isworker" mode (none in a build without it).
using WorkerMain = std::function<qv::Status(context::Context)>;
void SetWorkerMain(WorkerMain w);

// Program start-up and the entry point; returns the exit status.
int Main(int argc, char** argv);

}  // namespace qvsupport
