// Running an external program without a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"

namespace utils {

struct CommandResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;     // standard output (with standard error when merged)
  std::string err;     // standard error when not merged
};

struct CommandOptions {
  std::optional<std::string> stdin_text;  // standard input; empty input when unset
  bool merge_output = false;              // standard error into `out`
  bool inherit_output = false;            // the child writes to this process's outputs
};

// Runs argv[0] (a path, or a name found through $PATH) with the arguments and
// waits for it. The result is returned with the error "exit status N" (or
// "signal: N") when the program did not succeed; an error without a result
// when it could not be started.
struct CommandRun {
  CommandResult result;
  qv::Status status;  // OK exactly when the program ran and exited with 0
  bool started = false;
};
CommandRun RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts = {});

// Starts `argv` (argv[0] a full path) without waiting: default signal
// dispositions and an empty signal mask; standard output and error go to
// `out_fd` when it is not -1, standard error to `err_fd` instead when that
// is not -2 (-1: left as it is). Returns the child's pid.
qv::Result<int> Spawn(const std::vector<std::string>& argv, int out_fd = -1, int err_fd = -2);

// Splits a command line at white space.
std::vector<std::string> SplitCommandLine(const std::string& line);

}  // namespace utils
