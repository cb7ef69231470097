/*
 * Runs numbered health checks, prints a verdict for each and judges memory sizing against figures
 * gathered beforehand. RunChecks fills the process-wide health cache, then walks the Checks map by
 * number; RunCheck calls the entry's Exec, and the cache-backed routines copy maps out of the
 * cache and pass them to a function that judges its arguments. Two kinds of bad news are kept
 * apart: a CheckResult with errors is a verdict and the run goes on, while an error status means
 * the check could not be carried out and keeps the later ones from running.
 */
#include <cmath>
#include <set>

#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/framework/mlogger/stdout_logger.h"
#include "qvsupport/tools/qvcheckup/healthcheck/healthcheck.h"

namespace healthcheck {

// Keyed by check number. RunChecks looks up 0 to CHECKS().size() - 1, so an entry under a higher
// key is not run and a number without an entry is passed over.
std::map<int, Check> Checks;

// Declared outside the unnamed namespace to keep external linkage; CHECKS() stores them as Exec.
qv::Result<CheckResult> doSleep();
qv::Result<CheckResult> doExampleCheck();

namespace {

const char* const kRed = "\x1b[31m";
const char* const kGreen = "\x1b[32m";
const char* const kYellow = "\x1b[33m";
const char* const kReset = "\x1b[0m";

// A setting of `inst` read as an integer.
qv::Result<int64_t> IntSetting(const healthcache::GucinfoMapT& gucs, const qvdbarray::Instance& inst,
                               const std::string& name) {
  // A missing instance or setting is an error and not a 0, since a limit of 0 would pass the "too
  // high" comparisons unnoticed.
  auto g = gucs.find(inst);
  if (g == gucs.end()) return qv::Errorf("no settings were read for dbid %d", inst.Dbid);
  auto s = g->second.Gucs.find(name);
  if (s == g->second.Gucs.end()) return qv::Errorf("setting %s not found on dbid %d", name, inst.Dbid);
  return s->second.GetInt();
}

// Keeps the smallest value (and its host), 0 counting as unset.
void TrackSmallest(int64_t v, int64_t& smallest, std::string* smallest_host = nullptr, const std::string& host = "") {
  // The values 12800, 25700 and 9000 in turn leave 12800, 12800 and 9000. A tie keeps the earlier
  // host.
  if (smallest == 0 || v < smallest) {
    smallest = v;
    if (smallest_host) *smallest_host = host;
  }
}

// largest / smallest above 1.05, a zero smallest with a non-zero largest
// being a mismatch.
bool Mismatch(int64_t largest, int64_t smallest) {
  // Tested first, as the ratio would divide by zero. For the ratio itself, 68812 against 65536 is
  // 1.04999 and matches, while 68813 is 1.050003 and does not.
  if (smallest == 0) return largest != 0;
  return static_cast<double>(largest) / static_cast<double>(smallest) > 1.05;
}

// Exec takes no arguments, so this routine and the next ones fetch their inputs from the cache. An
// accessor's error leaves as an error status, not as a FAILED verdict.
qv::Result<CheckResult> doKernelMemorySettingsCheck() {
  QV_ASSIGN_OR_RETURN(auto sys, healthcache::GetSysinfo());
  return KernelMemorySettings(sys);
}

qv::Result<CheckResult> doSystemMemoryCheck() {
  QV_ASSIGN_OR_RETURN(auto sys, healthcache::GetSysinfo());
  return SystemMemory(sys);
}

qv::Result<CheckResult> doDatabaseMemoryCheck() {
  QV_ASSIGN_OR_RETURN(auto array, healthcache::GetQVDBArray());
  QV_ASSIGN_OR_RETURN(auto sys, healthcache::GetSysinfo());
  QV_ASSIGN_OR_RETURN(auto gucs, healthcache::GetGucInfo());
  return DatabaseMemory(array, sys, gucs);
}

qv::Result<CheckResult> doResourceQueueMemoryCheck() {
  QV_ASSIGN_OR_RETURN(auto array, healthcache::GetQVDBArray());
  QV_ASSIGN_OR_RETURN(auto sys, healthcache::GetSysinfo());
  QV_ASSIGN_OR_RETURN(auto gucs, healthcache::GetGucInfo());
  // The settings are read before the query, so that a setting error stops the
  // run whatever the queues are.
  QV_RETURN_IF_ERROR(IntSetting(gucs, array.Coordinator, "qv_vmem_protect_limit").status());
  QV_RETURN_IF_ERROR(IntSetting(gucs, array.Coordinator, "statement_mem").status());
  // The query's result is passed on unopened, so a failed query becomes a FAILED verdict and the
  // run can continue.
  return ResourceQueueMemory(array, sys, gucs, GetActiveResqueues());
}

}  // namespace

std::string CheckResult::Verdict() const {
  // Errors outrank warnings: a result holding both reads FAILED.
  if (!Passed) return "FAILED";
  return Warning ? "WARNING" : "PASSED";
}

const std::vector<Check>& CHECKS() {
  // Built once, on the first call. The ids have to stay consecutive from 0, because RunChecks
  // takes the table's size as the end of the numbers it looks up.
  static const std::vector<Check> checks = {
      {SLEEP_CHECK, "Sleep", "Sleep for interval", doSleep, false, TESTONLY},
      {EXAMPLE_CHECK, "Example Check", "Run an example healthcheck", doExampleCheck, false, TESTONLY},
      {KERNEL_MEMORY_SETTINGS, "Kernel Memory Settings", "Check kernel memory settings", doKernelMemorySettingsCheck,
       false, SYSTEMCHECK},
      {SYSTEM_MEMORY_CHECK, "System Memory", "Check for mismatching memory values", doSystemMemoryCheck, false,
       SYSTEMCHECK},
      {DATABASE_MEMORY_CHECK, "Database Memory Settings", "Check for misconfigured qv_vmem_protect settings",
       doDatabaseMemoryCheck, false, SYSTEMCHECK},
      {RESOURCE_QUEUE_MEMORY_CHECK, "Resource Queue Memory", "Check for misconfigured resource queue memory settings",
       doResourceQueueMemoryCheck, false, SYSTEMCHECK},
  };
  return checks;
}

qv::Status Check::RunCheck() const {
  auto log = mlogger::Mlog();
  log->Debugln("Runcheck(): starting %s", CheckName);
  // Returns before the name is printed, so RunChecks can write the whole NOT CHECKED line itself
  // without the name appearing twice.
  QV_ASSIGN_OR_RETURN(CheckResult r, Exec());
  log->Infof("\t%-30s....", CheckName);
  std::string v = r.Verdict();
  if (mlogger::ColourWanted(1)) {
    const char* colour = !r.Passed ? kRed : (r.Warning ? kYellow : kGreen);
    log->Infof("%s%s%s\n", colour, v, kReset);
  } else {
    log->Infof("%s\n", v);
  }
  // Lines of a PASSED result are not shown, so a message added without an error or warning stays
  // hidden.
  if (!r.Passed || (r.Warning && !r.Errorlist.empty())) {
    log->Infoln("");
    // The text goes through %s so that a percent sign in it is not read as a format directive.
    for (const auto& l : r.Errorlist) log->Infoln("%s", l);
  }
  return qv::Status::OK();
}

qv::Status RunChecks(const qvdbarray::QVDBArray& array) {
  auto log = mlogger::Mlog();
  log->Infoln("");
  log->Infoln("Running System Healthchecks");
  log->Infoln("");
  // A failure here does not return: the loop still has to print a line for each check it would
  // have run.
  qv::Status failed = healthcache::BuildCache(array);
  int n = static_cast<int>(CHECKS().size());
  for (int i = 0; i < n; ++i) {
    auto it = Checks.find(i);
    if (it == Checks.end() || it->second.Type == TESTONLY) continue;
    // Once failed holds an error no further check is started, and that first error is the one
    // returned.
    if (failed.ok()) failed = it->second.RunCheck();
    // A check that could not run still gets its line: an operator never
    // reads silence as health.
    if (!failed.ok()) log->Infof("\t%-30s....%s\n", it->second.CheckName, std::string(kNotChecked));
  }
  log->Infoln("");
  return failed;
}

HostMemory ComputeHostMemory(int64_t memtotal_kb, int64_t swaptotal_kb) {
  HostMemory m;
  m.memtotal = memtotal_kb / 1024;
  m.swaptotal = swaptotal_kb / 1024;
  double mem = static_cast<double>(m.memtotal), swap = static_cast<double>(m.swaptotal);
  // For 65536 MB of memory and 32768 MB of swap this is 98304 - (3276.8 + 7680) = 87347.2, cut to
  // 87347. It goes negative on small hosts: 4096 MB without swap gives -3788, so callers must be
  // ready for that.
  m.usermem = static_cast<int64_t>((swap + mem) - (mem * 0.05 + 7680));
  // Kept as a double, and cut to whole MB where it is used: 87347 / 1.7 * 0.026 is about 1335.9,
  // used as 1335.
  m.kernelmem = static_cast<double>(m.usermem) / 1.7 * 0.026;
  return m;
}

int64_t OvercommitSuggestion(const HostMemory& m) {
  // With usermem 87347 and kernelmem 1335 the share is 98.47 percent, rounded down to a multiple
  // of 5: 95. As kernelmem is a fixed fraction of usermem, ComputeHostMemory's figures lead to 95,
  // or to 100 when usermem is 65 MB or less and kernelmem is cut to 0.
  double kernel = static_cast<double>(static_cast<int64_t>(m.kernelmem));
  double user = static_cast<double>(m.usermem);
  return static_cast<int64_t>(5 * std::floor(((user - kernel) / user * 100) / 5));
}

int64_t VmemSuggestion(const HostMemory& m, int64_t segcount, int64_t hostcount) {
  const int64_t othermem = 0;
  double share = std::ceil(static_cast<double>(m.usermem - othermem) / 1.7);
  // The segments per host are an integer division made before the cast, so fewer segments than
  // hosts would give a divisor of 0. With usermem 87347 and 4 segments on 1 host: 51381 / 4 is cut
  // to 12845.
  int64_t per_segment = static_cast<int64_t>(share / static_cast<double>(segcount / hostcount));
  // Adding 50 and rounding down rounds to the nearest hundred: 12845 becomes 12895, then 12800.
  return static_cast<int64_t>(100 * std::floor(static_cast<double>(per_segment + 50) / 100));
}

CheckResult KernelMemorySettings(const healthcache::SysinfoMapT& sys) {
  CheckResult r;
  bool ratio_differs = false, memory_differs = false;
  for (const auto& [host, info] : sys) {
    HostMemory m = ComputeHostMemory(info.Meminfo.MemTotal, info.Meminfo.SwapTotal);
    // Keeps OvercommitSuggestion from dividing by a usermem of 0. The host fails, but
    // ratio_differs stays false, so the note on the ratio is not added for it alone.
    if (m.usermem <= 0) {
      // Too little memory for any ratio to be suggested; said so rather than divided by.
      r.addError("[%s] usermem = %d MB. No vm.overcommit_ratio can be suggested for this little memory", host,
                 m.usermem);
    } else {
      int64_t suggestion = OvercommitSuggestion(m);
      if (info.Sysctl.Vm.Overcommit_ratio != suggestion) {
        r.addError("[%s] vm.overcommit_ratio = %d. Expected = %d", host, info.Sysctl.Vm.Overcommit_ratio, suggestion);
        ratio_differs = true;
      }
    }
    // Checked whatever the host's memory, so one host can add two lines.
    if (info.Sysctl.Vm.Overcommit_memory != 2) {
      r.addError("[%s] vm.overcommit_memory = %d. Expected = 2", host, info.Sysctl.Vm.Overcommit_memory);
      memory_differs = true;
    }
  }
  if (ratio_differs) {
    r.addMessage("");
    r.addMessage("Note: The vm.overcommit_ratio may be influenced by other factors.");
    r.addMessage("See the memory-sizing section of the Qorvane best practices guide for how the ratio is calculated.");
  }
  if (memory_differs) {
    r.addMessage("");
    r.addMessage("See the kernel settings section of the Qorvane installation guide on setting vm.overcommit_memory to 2.");
  }
  // Only on failure, so that a passing result keeps an empty Errorlist.
  if (!r.Passed) r.addMessage("");
  return r;
}

CheckResult SystemMemory(const healthcache::SysinfoMapT& sys) {
  CheckResult r;
  int64_t maxmem = 0, minmem = 0, maxswap = 0, minswap = 0;
  std::string maxmem_host, minmem_host, maxswap_host, minswap_host;
  for (const auto& [host, info] : sys) {
    HostMemory m = ComputeHostMemory(info.Meminfo.MemTotal, info.Meminfo.SwapTotal);
    // Strictly greater, so among equal hosts the first in name order is the one reported. With no
    // hosts all figures stay 0 and nothing mismatches.
    if (m.memtotal > maxmem) maxmem = m.memtotal, maxmem_host = host;
    TrackSmallest(m.memtotal, minmem, &minmem_host, host);
    if (m.swaptotal > maxswap) maxswap = m.swaptotal, maxswap_host = host;
    TrackSmallest(m.swaptotal, minswap, &minswap_host, host);
  }
  auto mismatch = [&r](const char* title, const char* resolution, const std::string& max_host, int64_t max,
                       const std::string& min_host, int64_t min) {
    // Shared by memory and swap, so both can be reported in one result. Each addError, the blank
    // ones included, marks the result as failed.
    if (!Mismatch(max, min)) return;
    r.addError("%s", title);
    r.addError("    Largest node: %s %d MB", max_host, max);
    r.addError("    Smallest node: %s %d MB", min_host, min);
    r.addError("");
    r.addError("%s", resolution);
    r.addError("");
  };
  mismatch("Error: Node memory size mismatch", "Resolution: Check for failed DIMMs or misconfigured VM settings",
           maxmem_host, maxmem, minmem_host, minmem);
  mismatch("Error: Node swap size mismatch.", "Resolution: Check for mismatching swap file sizes", maxswap_host,
           maxswap, minswap_host, minswap);
  return r;
}

qv::Result<CheckResult> DatabaseMemory(const qvdbarray::QVDBArray& array, const healthcache::SysinfoMapT& sys,
                                       const healthcache::GucinfoMapT& gucs) {
  CheckResult r;
  // Read before anything is judged: a missing or non-integer setting returns an error status even
  // for a cluster without primaries.
  QV_ASSIGN_OR_RETURN(int64_t vmem_setting, IntSetting(gucs, array.Coordinator, "qv_vmem_protect_limit"));
  int64_t segcount = 0;
  std::set<std::string> hosts;
  for (const auto& s : array.Segments) {
    if (s.Role != "p") continue;
    ++segcount;
    // Hosts are counted by distinct Address of the acting primaries, so hostcount cannot exceed
    // segcount and, past the test for zero below, VmemSuggestion gets a divisor of at least 1.
    hosts.insert(s.Address);
  }
  int64_t hostcount = static_cast<int64_t>(hosts.size());
  if (segcount == 0) {
    // Nothing to share the memory among: a verdict, not a division by zero.
    r.addError("ERROR: The cluster has no acting primary segments; no qv_vmem_protect_limit can be suggested");
    return r;
  }
  int64_t vmem_suggestion = 0;
  for (const auto& [host, info] : sys) {
    HostMemory m = ComputeHostMemory(info.Meminfo.MemTotal, info.Meminfo.SwapTotal);
    int64_t vmem = VmemSuggestion(m, segcount, hostcount);
    mlogger::Mlog()->Debugln(
        "[%s] hostcount = %d segcount = %d memtotal = %d swaptotal = %d othermem = %d usermem = %d kernelmem = %d "
        "vmem = %d",
        host, hostcount, segcount, m.memtotal, m.swaptotal, 0, m.usermem, static_cast<int64_t>(m.kernelmem), vmem);
    // One limit serves the whole cluster, so the host with the smallest suggestion decides.
    TrackSmallest(vmem, vmem_suggestion);
  }
  // Also catches the 0 left when sys is empty and the negative suggestions of small hosts, so the
  // ratio below has a positive divisor.
  if (vmem_suggestion <= 100) {
    r.addError("ERROR: Installed system memory is too low. Is this a production system?");
    return r;
  }
  // Against a suggestion of 12800, a setting of 14000 is 1.09 and passes, 15000 is 1.17 and warns,
  // 17000 is 1.33 and fails. A setting below the suggestion passes without remark.
  double ratio = static_cast<double>(vmem_setting) / static_cast<double>(vmem_suggestion);
  if (ratio > 1.3) {
    r.addError("ERROR: The qv_vmem_protect_limit is set too high: setting: %d suggestion: %d", vmem_setting,
               vmem_suggestion);
  } else if (ratio > 1.15) {
    r.addWarning("WARN: The qv_vmem_protect_limit is set too high: %d suggestion: %d", vmem_setting, vmem_suggestion);
  }
  if (!r.Passed || r.Warning) {
    r.addMessage("");
    r.addMessage("Note: these suggestions follow a published memory-sizing calculation and may not fit your use case.");
    r.addMessage("See the memory-sizing section of the Qorvane best practices guide for the calculation.");
    r.addMessage("");
  }
  return r;
}

qv::Result<CheckResult> ResourceQueueMemory(const qvdbarray::QVDBArray& array, const healthcache::SysinfoMapT& sys,
                                            const healthcache::GucinfoMapT& gucs,
                                            const qv::Result<std::map<std::string, Resqueue>>& queues) {
  auto log = mlogger::Mlog();
  CheckResult r;
  // The value only reaches the debug line at the end; reading it still makes a missing or
  // non-integer setting an error.
  QV_ASSIGN_OR_RETURN(int64_t vmem_setting, IntSetting(gucs, array.Coordinator, "qv_vmem_protect_limit"));
  QV_ASSIGN_OR_RETURN(int64_t statement_mem, IntSetting(gucs, array.Coordinator, "statement_mem"));
  if (!queues.ok()) {
    r.addError("ERROR: Could not get resource queues: %s", queues.status().message());
    return r;
  }
  int64_t total_memory = 0, total_queries = 0;
  for (const auto& [name, q] : *queues) {
    // An unlimited queue is left out of total_memory, as its -1 would lower the sum, but its
    // statements still count below.
    if (q.MemoryLimit < 1) {
      r.addWarning("WARN: Resource queue %s does not have a memory limit", name);
    } else {
      total_memory += q.MemoryLimit;
    }
    total_queries += q.ActiveStatements;
    log->Debugln("Queue: %s Values: {%d %s %d %d}", name, q.Usercount, q.Priority, q.MemoryLimit, q.ActiveStatements);
  }
  int64_t usermem = 0;
  for (const auto& [host, info] : sys) {
    double mem = static_cast<double>(info.Meminfo.MemTotal), swap = static_cast<double>(info.Meminfo.SwapTotal);
    // The formula of ComputeHostMemory in kB, 7864320 being 7680 * 1024, because queue limits are
    // in kB too. 65536 MB with 32768 MB of swap gives 89443532 kB.
    int64_t seg_usermem = static_cast<int64_t>((swap + mem) - (mem * 0.05 + 7864320));
    log->Debugln("[%s] memtotal = %d swaptotal = %d usermem = %d kernelmem = %d", host, info.Meminfo.MemTotal,
                 info.Meminfo.SwapTotal, seg_usermem,
                 static_cast<int64_t>(static_cast<double>(seg_usermem) / 1.7 * 0.026));
    TrackSmallest(seg_usermem, usermem);
  }
  // Comes before the low-memory test, so a small host without queues is told about the queues.
  if (queues->empty()) {
    r.addError("ERROR: No resource queues have been assigned to users");
    r.addMessage("");
    r.addMessage("Best practices mandate that at least one resource queue is being used by users");
    return r;
  }
  // Also keeps a zero or negative usermem out of the divisions below.
  if (usermem < 100000) {
    r.addError("User memory is too low for a production environment. Is this a production system?");
    return r;
  }
  double m = static_cast<double>(total_memory) / static_cast<double>(usermem);
  // The higher limit is tested first, so a share above 0.9 gives the error alone and not the
  // warning as well.
  if (m > 0.9) {
    r.addError("ERROR: Active resource queues allocate more than 90 percent of available system memory");
  } else if (m > 0.8) {
    r.addWarning("WARN: Active resource queues allocate more than 80 percent of available system memory.");
  }
  // Multiplied as doubles, so a large product cannot overflow an integer. With 89443532 kB and a
  // statement_mem of 128000, 629 active statements are the first to exceed 0.9.
  if (static_cast<double>(statement_mem) * static_cast<double>(total_queries) / static_cast<double>(usermem) > 0.9) {
    r.addWarning(
        "WARN: Statement memory potentially too high. Total number of available active queries * the statement_mem "
        "is > 90 percent of available system memory");
  }
  if (!r.Passed || r.Warning) {
    r.addMessage("");
    r.addMessage("Total available system memory: %d kB", usermem);
    r.addMessage("Total available query slots: %d", total_queries);
    r.addMessage("Total memory allocated to resource queues: %d kB", total_memory);
    r.addMessage("GUC statement_mem setting: %d", statement_mem);
  }
  log->Debugln("vmem_setting: %v Total Resqueue Memory: %d Active Statements: %d usermem: %d statement_mem: %d",
               vmem_setting, total_memory, total_queries, usermem, statement_mem);
  return r;
}

}  // namespace healthcheck
