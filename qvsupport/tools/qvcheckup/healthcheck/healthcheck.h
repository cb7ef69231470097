// The health checks of qvcheckup: the check table, the runner that prints
// one verdict line per check, and the memory-sizing checks over the health
// cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qv/sprintf.h"
#include "qvsupport/tools/qvcheckup/healthcache/healthcache.h"

namespace healthcheck {

enum CheckType : int { SYSTEMCHECK = 0, DATABASECHECK = 1, UTILITYCHECK = 2, TESTONLY = 3 };
enum CheckNumber : int {
  SLEEP_CHECK = 0,
  EXAMPLE_CHECK = 1,
  KERNEL_MEMORY_SETTINGS = 2,
  SYSTEM_MEMORY_CHECK = 3,
  DATABASE_MEMORY_CHECK = 4,
  RESOURCE_QUEUE_MEMORY_CHECK = 5,
};

struct CheckResult {
  bool Passed = true;
  bool Warning = false;
  std::vector<std::string> Errorlist;

  template <typename... A> void addError(std::string_view f, const A&... a) {
    Errorlist.push_back(qv::Sprintf(f, a...));
    Passed = false;
  }
  template <typename... A> void addWarning(std::string_view f, const A&... a) {
    Errorlist.push_back(qv::Sprintf(f, a...));
    Warning = true;
  }
  template <typename... A> void addMessage(std::string_view f, const A&... a) {
    Errorlist.push_back(qv::Sprintf(f, a...));
  }
  // "FAILED", "PASSED" or "WARNING".
  std::string Verdict() const;
};

struct Check {
  int CheckID = 0;
  std::string CheckName;
  std::string CheckText;
  std::function<qv::Result<CheckResult>()> Exec;
  bool Standalone = false;
  int Type = SYSTEMCHECK;

  qv::Status RunCheck() const;
};

const std::vector<Check>& CHECKS();
// Filled from CHECKS() by the tool before the run.
extern std::map<int, Check> Checks;

// The verdict of a check that could not run.
inline constexpr const char* kNotChecked = "NOT CHECKED";

// Builds the cache for `array` and runs every check that is not test-only,
// in check-number order; the first error ends the run, and every check left
// (all of them when the cache could not be built) prints kNotChecked. Returns
// that error.
qv::Status RunChecks(const qvdbarray::QVDBArray& array);

struct Resqueue {
  int64_t Usercount = 0;
  std::string Priority;
  int64_t MemoryLimit = 0;  // kB; below 1: no limit
  int64_t ActiveStatements = 0;
};
extern const char* const kActiveResqueuesQuery;
// The resource queues that non-superuser roles are assigned to, from the
// coordinator over a utility-mode connection.
qv::Result<std::map<std::string, Resqueue>> GetActiveResqueues();

// The per-host memory figures (MemTotal and SwapTotal in kB).
struct HostMemory {
  int64_t memtotal = 0;   // MB
  int64_t swaptotal = 0;  // MB
  int64_t usermem = 0;    // MB
  double kernelmem = 0;   // MB
};
HostMemory ComputeHostMemory(int64_t memtotal_kb, int64_t swaptotal_kb);
// The vm.overcommit_ratio the host's memory asks for (usermem > 0).
int64_t OvercommitSuggestion(const HostMemory& m);
// The per-segment memory limit suggested for a host (segcount >= hostcount > 0).
int64_t VmemSuggestion(const HostMemory& m, int64_t segcount, int64_t hostcount);

// The checks over given inputs (the Exec routines pass the cache's maps).
CheckResult KernelMemorySettings(const healthcache::SysinfoMapT& sys);
CheckResult SystemMemory(const healthcache::SysinfoMapT& sys);
qv::Result<CheckResult> DatabaseMemory(const qvdbarray::QVDBArray& array, const healthcache::SysinfoMapT& sys,
                                       const healthcache::GucinfoMapT& gucs);
// `queues` holds the query's result or its error.
qv::Result<CheckResult> ResourceQueueMemory(const qvdbarray::QVDBArray& array, const healthcache::SysinfoMapT& sys,
                                            const healthcache::GucinfoMapT& gucs,
                                            const qv::Result<std::map<std::string, Resqueue>>& queues);

}  // namespace healthcheck
