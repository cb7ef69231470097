#include "qvsupport/systeminfo/systeminfo.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "qv/sprintf.h"
#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/strconv.h"

namespace systeminfo {

const qv::Status ErrIncomplete = qv::NewError("Errors occured gathering sysinfo. Information may not be complete.");

namespace {

int LogicalCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::string TrimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

qv::Result<int64_t> MapInt(const std::map<std::string, std::string>& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end()) return qv::Errorf("map does not contain %s", name);
  auto v = utils::Atoi(it->second);
  if (!v.ok()) return qv::Errorf("Cannot convert %s output to int: %s", name, v.status());
  return *v;
}

// Runs a fact command with an empty standard input and the outputs apart;
// failures are logged at DEBUG under `fn`.
bool RunFact(const std::string& path, const std::string& arg, const char* fn, std::string* out) {
  utils::CommandRun run = utils::RunCommand({path, arg}, utils::CommandOptions{std::string(), false});
  if (!run.status.ok()) {
    auto log = mlogger::Mlog();
    log->Debugln("%s(): %s", std::string(fn), run.status);
    log->Debugln(" out: %s", run.result.out);
    log->Debugln(" err: %s", run.result.err);
    log->Debugln("GetSystemInfo(): %s", run.status);
    return false;
  }
  *out = run.result.out;
  return true;
}

}  // namespace

std::map<std::string, std::string> ParseSysctl(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t p = line.find(" = ");
    if (p == std::string::npos || p == 0) continue;
    size_t q = line.find(" = ", p + 3);
    m[line.substr(0, p)] = line.substr(p + 3, q == std::string::npos ? std::string::npos : q - p - 3);
  }
  return m;
}

std::map<std::string, std::string> ParseMeminfo(const std::string& text, std::vector<std::string>* unmatched) {
  static const std::regex re(R"(^([A-Za-z0-9_()]+):[^0-9]+([0-9]+))");
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch sm;
    if (std::regex_search(line, sm, re)) {
      m[sm[1].str()] = sm[2].str();
    } else if (unmatched) {
      unmatched->push_back(line);
    }
  }
  return m;
}

Gathered GetSystemInfo() {
  auto log = mlogger::Mlog();
  Gathered g;
  bool failed = false;
  SystemInfo& si = g.info;

  qv::Status s = utils::SetupBinaries({&sysctl_cmd, &uname_cmd});
  if (!s.ok()) {
    log->Debugln("GetSystemInfo(): %s", s);
    failed = true;
  }
  si.Os = "linux";
  si.CPUs = LogicalCPUs();

  std::string out;
  if (!uname_cmd.empty()) {
    if (RunFact(uname_cmd, "-nri", "getUnameInfo", &out)) {
      std::vector<std::string> parts = utils::SplitList(TrimLineEnd(out), ' ');
      if (parts.size() >= 1) si.Hostname = parts[0];
      if (parts.size() >= 2) si.Kernel = parts[1];
      if (parts.size() >= 3) si.Platform = parts[2];
    } else {
      failed = true;
    }
  }

  if (!sysctl_cmd.empty()) {
    if (RunFact(sysctl_cmd, "-a", "getSysctlInfo", &out)) {
      si.Sysctl.raw = ParseSysctl(out);
      auto om = MapInt(si.Sysctl.raw, "vm.overcommit_memory");
      auto orr = MapInt(si.Sysctl.raw, "vm.overcommit_ratio");
      if (om.ok()) si.Sysctl.Vm.Overcommit_memory = *om;
      if (orr.ok()) si.Sysctl.Vm.Overcommit_ratio = *orr;
      for (const qv::Status& e : {om.ok() ? qv::Status() : om.status(), orr.ok() ? qv::Status() : orr.status()}) {
        if (!e.ok()) {
          log->Debugln("GetSystemInfo(): %s", e);
          failed = true;
        }
      }
    } else {
      failed = true;
    }
  }

  std::ifstream in(meminfo_path);
  if (!in) {
    log->Debugln("GetSystemInfo(): %s", qv::Sprintf("open %s: %s", meminfo_path, std::string(std::strerror(errno))));
    failed = true;
  } else {
    std::ostringstream ss;
    ss << in.rdbuf();
    std::vector<std::string> unmatched;
    si.Meminfo.raw = ParseMeminfo(ss.str(), &unmatched);
    for (const std::string& l : unmatched) log->Debugln("getMeminfoInfo(): No match: %s", l);
    auto mt = MapInt(si.Meminfo.raw, "MemTotal");
    auto st = MapInt(si.Meminfo.raw, "SwapTotal");
    if (mt.ok()) si.Meminfo.MemTotal = *mt;
    if (st.ok()) si.Meminfo.SwapTotal = *st;
    for (const qv::Status& e : {mt.ok() ? qv::Status() : mt.status(), st.ok() ? qv::Status() : st.status()}) {
      if (!e.ok()) {
        log->Debugln("Getsysteminfo(): %s", e);
        failed = true;
      }
    }
  }
  if (failed) g.status = ErrIncomplete;
  return g;
}

}  // namespace systeminfo
