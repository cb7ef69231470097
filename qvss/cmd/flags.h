// The command-line layer shared by the three programs of the load service:
// the table of long flag names, the flags every program accepts, and the
// print-and-exit routine.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "qv/sprintf.h"

namespace cmd {

// The long names of every command's flags; String gives the name.
enum class FlagName : int {
  Verbose = 0, LogDir, DebugPort, QvssHost, QvssPort, Name, IDOnly, QuitAtEOF, ForceResetEarliest,
  ForceResetLatest, ForceResetTimestamp, Partition, QvfdistHost, QvfdistPort, Force, Config, All, NoCheckCA,
  Property, ClearJobStore, EditInPlace, Show, Version, CsvLog, Color, IncludeErrorProcess, Username, Password,
  SkipExplain, Daemon,
};
// "verbose" ... "daemon"; "FlagName(<n>)" outside 0..29.
std::string String(FlagName f);
// "--" and the name.
std::string Long(FlagName f);

// The flags all three programs accept (persistent on their top command).
struct RootFlags {
  bool verbose = false;
  std::string logDir;
  bool csvLog = false;
  bool color = false;
};
// Defined once, however often asked for.
RootFlags& getRootCmdFlags();
// Adds the shared flags to a program's top command.
void AddRootFlags(CLI::App& app, RootFlags& f);

// Prints the formatted text on standard output and ends the process with
// status 1.
[[noreturn]] void logAndExitText(const std::string& text);
template <typename... A>
[[noreturn]] void logAndExit(std::string_view format, const A&... a) {
  logAndExitText(qv::Sprintf(format, a...));
}

// Runs the server's command tree on the process's arguments; returns the
// exit status.
int ExecuteQvssCmd(int argc, char** argv);

}  // namespace cmd
