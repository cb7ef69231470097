/*
 * Turns flag numbers into option names through one table, and registers the shared options with
 * CLI11, which writes parsed values into the RootFlags it was given. That object must therefore
 * outlive parsing.
 */
#include "qvss/cmd/flags.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace cmd {

namespace {
// Indexed by enumerator value, so both lists must keep the same order: CsvLog is 23 and picks
// "csv-log".
constexpr std::array<const char*, 30> kFlagNames = {
    "verbose",      "log-dir",     "debug-port", "qvss-host",      "qvss-port",
    "name",         "id-only",     "quit-at-eof", "force-reset-earliest", "force-reset-latest",
    "force-reset-timestamp", "partition", "qvfdist-host", "qvfdist-port", "force",
    "config",       "all",         "no-check-ca", "property",      "clear-job-store",
    "edit-in-place", "show",       "version",    "csv-log",        "color",
    "include-error-process", "username", "password", "skip-explain", "daemon",
};
}  // namespace

std::string String(FlagName f) {
  const int n = static_cast<int>(f);
  if (n >= 0 && n < static_cast<int>(kFlagNames.size())) return kFlagNames[n];
  return "FlagName(" + std::to_string(n) + ")";
}

std::string Long(FlagName f) { return "--" + String(f); }

RootFlags& getRootCmdFlags() {
  static std::once_flag once;
  static RootFlags* flags = nullptr;
  // Never deleted, so the reference stays valid until the process ends; call_once makes concurrent
  // first calls share one object.
  std::call_once(once, [] { flags = new RootFlags(); });
  return *flags;
}

void AddRootFlags(CLI::App& app, RootFlags& f) {
  app.add_flag(Long(FlagName::Verbose), f.verbose, "enable debug log");
  app.add_option("-l," + Long(FlagName::LogDir), f.logDir, "log directory, default is $HOME/qvAdminLogs");
  app.add_flag(Long(FlagName::CsvLog), f.csvLog, "enable csv log formatter in frontend log");
  app.add_flag(Long(FlagName::Color), f.color, "enable log colors. if --csv-log is true, will ignore  --color option");
}

void logAndExitText(const std::string& text) {
  // _Exit does not flush stdio buffers, so without the flushes below the message could be lost
  // when stdout is a pipe or file.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  // No exit handlers: once tasks run (the job manager, the event bus, the
  // RPC library), destroying static objects under them can hang the exit.
  std::_Exit(1);
}

}  // namespace cmd
