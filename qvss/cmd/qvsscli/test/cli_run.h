// Runs a built program of the client as a child process, as a user would:
// arguments, optional standard input, and its output and exit status.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace cmd::clitest {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// `program args...` with `input` on standard input (closed after it), a
// log directory of its own, in `cwd` when given. A program still running
// after kRunLimit is killed (status 137, the cause at the end of `err`).
inline constexpr std::chrono::seconds kRunLimit{240};
RunResult RunCli(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
              const std::string& cwd = "");

// The whole file, empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A fresh, empty directory below the build tree for one test.
std::string Scratch(const std::string& name);

// A loopback TCP port that nothing listened on a moment ago (bound to port
// 0 and released).
std::string FreePort();

// Standard output without the logger's console lines ("<date> <time>
// [<job id>] <pid> [LEVEL] ..."), which share it.
std::string Printed(const std::string& out);

}  // namespace cmd::clitest
