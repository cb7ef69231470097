// A child process for tests: the helper program started with arguments, its
// standard input and output on pipes, and signals sent to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qvss::testing {

class ChildProcess {
 public:
  // Starts `QVSS_HELPER args...` (or `program` when given a path).
  explicit ChildProcess(std::vector<std::string> args, std::string program = QVSS_HELPER);
  ~ChildProcess();

  // The next line of the child's standard output (without the line feed);
  // false at its end or after `timeout` (a safety net, not a clock).
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads lines until one satisfies `match`, for at most `limit` in all (a
  // child that keeps writing other lines does not hold it longer); the
  // lines read are appended to `seen` when given. False at the output's end
  // or the limit, with `what` it waited for and the last lines read written
  // to standard error.
  bool WaitFor(const std::function<bool(const std::string&)>& match, std::vector<std::string>* seen = nullptr,
               const std::string& what = "a matching line", std::chrono::milliseconds limit = kWaitLimit);
  bool WaitForLine(const std::string& exact, std::vector<std::string>* seen = nullptr,
                   std::chrono::milliseconds limit = kWaitLimit);

  void WriteLine(const std::string& line);
  void Signal(int signo);
  // Waits up to `limit` for the child's end; its exit status, or 128 +
  // signal. A child still running then is killed (SIGKILL, so 137), and
  // that is written to standard error.
  int Wait(std::chrono::milliseconds limit = kWaitLimit);

  static constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(120);
  pid_t pid() const { return pid_; }

 private:
  std::string program_;
  pid_t pid_ = -1;
  int in_ = -1;   // child's standard input
  int out_ = -1;  // child's standard output
  std::string buffered_;
  bool waited_ = false;
  int status_ = -1;
};

// A fresh, empty directory for one test: build/scratch/foundation/<name>_<pid>.
std::string ScratchDir(const std::string& name);

}  // namespace qvss::testing
