// The process collector: a core dump, repeated lsof and pstack samples and an
// strace trace of a few running processes, all at once, into one collection
// directory.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "qv/status.h"

namespace pidcollector {

struct Command {
  std::string Bin;
  std::string Args;  // one %d: the process id
  std::string Filename;
};

inline int Interval = 1;
inline int MaxDuration = 30;
inline std::vector<Command> Commands = {{"lsof", "-p %d", "lsof"}, {"pstack", "%d", "pstack"}};
inline const std::string TempDirName = "process-collector-";
inline std::string bash = "bash", gcore = "gcore", strace = "strace";
inline std::atomic<bool> Terminate{false};

struct ResultSet {
  int Pid = 0;
  std::vector<std::string> Errors;
};

struct Collected {
  std::string dir;
  qv::Status status;
};
Collected CollectPids(const std::string& dir, const std::vector<int>& pids);

}  // namespace pidcollector
