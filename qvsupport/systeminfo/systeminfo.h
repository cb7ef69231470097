// SystemInfo: facts about one host from uname, sysctl and /proc/meminfo,
// gathered best effort (what could be read is returned together with an
// error that says something is missing; the reasons are in the DEBUG log).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qv/result.h"

namespace systeminfo {

struct meminfo {
  std::map<std::string, std::string> raw;  // /proc/meminfo names to their numbers
  int64_t MemTotal = 0;                    // kB
  int64_t SwapTotal = 0;                   // kB
};

struct vm {
  int64_t Overcommit_memory = 0;
  int64_t Overcommit_ratio = 0;
};

struct sysctl {
  std::map<std::string, std::string> raw;  // setting names to values
  vm Vm;
};

struct SystemInfo {
  std::string Os;        // always "linux"
  std::string Kernel;    // kernel release
  std::string Platform;  // hardware platform
  meminfo Meminfo;
  sysctl Sysctl;
  std::string Hostname;
  int CPUs = 0;          // logical processors this process may use
};

// Command paths of the namespace, replaced by full paths on first use.
inline std::string sysctl_cmd = "sysctl";
inline std::string uname_cmd = "uname";
// The memory facts file (a test may point it elsewhere).
inline std::string meminfo_path = "/proc/meminfo";

extern const qv::Status ErrIncomplete;  // "Errors occured gathering sysinfo. Information may not be complete."

// The facts with OK, or the facts gathered and ErrIncomplete.
struct Gathered {
  SystemInfo info;
  qv::Status status;
};
Gathered GetSystemInfo();

// Parsers of the commands' outputs.
std::map<std::string, std::string> ParseSysctl(const std::string& out);
// Lines that do not match are returned in `unmatched`.
std::map<std::string, std::string> ParseMeminfo(const std::string& text, std::vector<std::string>* unmatched);

}  // namespace systeminfo
