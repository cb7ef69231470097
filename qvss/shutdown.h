// Process-wide shutdown: the hook list, the shutdown flag, the Shutdown event
// and the signal task that ties them to SIGTERM, SIGINT and SIGQUIT.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace qvss {

// Appends a hook. Hooks run newest first in the signal task once SIGTERM or
// SIGINT arrives. A hook must not add a hook; one added during the shutdown
// waits until all hooks have returned and never runs.
void AddShutdownHook(std::function<void()> hook);

// True once the shutdown has begun (read on every RPC call).
bool IsShuttingDown();

// A one-shot event: closed once, then wakes every present and future waiter.
class ShutdownEvent {
 public:
  void Close();
  bool IsClosed() const;
  void Wait() const;
  // True when the event closed within `d`.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;  // guards closed_
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// The process-wide shutdown event, closed after the hooks returned.
ShutdownEvent& Shutdown();

// Installs the signal task unless the running program file (the target of
// the process's own executable link) is named exactly "qvsscli": SIGPIPE is
// then ignored and SIGTERM, SIGINT and SIGQUIT go to the task. Returns
// whether it installed. Call once, at start of the program.
bool InstallSignalTask();
// The same decision for a given program path.
bool InstallSignalTaskFor(const std::string& program_path);

// The stacks of all threads of the process, at most `limit` bytes.
std::string DumpAllStacks(size_t limit);

// The size of the SIGQUIT dump buffer.
inline constexpr size_t kStackDumpLimit = 1048576;

}  // namespace qvss
