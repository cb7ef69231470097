/*
 * Turns the cluster's instance records into a printed list of host names. RunTool reads the flags
 * registered by Args, loads the cluster layout with BuildArray and passes both to HostList, which
 * picks the groups and has InstancesToHostnames reduce each one to distinct names. Since that
 * happens per group, a host serving two groups is printed once for each.
 */
#include "qvsupport/tools/hostfile/hostfile.h"

#include <cstdio>
#include <set>

#include "qv/sprintf.h"

namespace hostfile {

void Args(context::Context& ctx) {
  ctx.Flags->Bool("coordinator", false, "");
  ctx.Flags->Bool("segs", false, "");
  ctx.Flags->Bool("all", false, "");
  ctx.Flags->Bool("short", false, "");
}

void Help() {
  const std::string& n = context::TOOL_NAME;
  std::string t = qv::Sprintf(
      "\nUSAGE:\n    %s hostfile [ -all | -coordinator | -segs ] [ -short ]\n\n"
      "DESCRIPTION:\n    Generate hostfiles for use with qvsupport, qvssh, etc...\n\n"
      "OPTIONS:\n"
      "    -all         Include all hosts (default)\n"
      "    -coordinator Include coordinator hosts\n"
      "    -segs        Include segment hosts\n"
      "    -short       Use short hostnames (sdw1 instead of sdw1.example.com)\n"
      "    -verbose     Also print DEBUG lines\n\n"
      "EXAMPLES:\n"
      "    Coordinator hosts:\n        %s hostfile -coordinator\n\n"
      "    Segment hosts with short names:\n        %s hostfile -segs -short\n\n"
      "    All hosts into a file in the home directory:\n        %s hostfile -all > ~/hostfile\n\n",
      n, n, n, n);
  std::fputs(t.c_str(), stdout);
  std::fflush(stdout);
}

// The set both sorts and removes duplicates. It is filled after shortening, so "sdw1.example.com"
// and "sdw1.other.net" become a single "sdw1" with shortnames, but stay two names without.
std::vector<std::string> InstancesToHostnames(const std::vector<qvdbarray::Instance>& instances, bool shortnames) {
  std::set<std::string> names;
  for (const qvdbarray::Instance& i : instances) {
    // For a name without a dot, find returns npos and substr then keeps the whole name.
    names.insert(shortnames ? i.Hostname.substr(0, i.Hostname.find('.')) : i.Hostname);
  }
  std::vector<std::string> out;
  auto log = mlogger::Mlog();
  for (const std::string& n : names) {
    log->Debugln("Adding %s", n);
    out.push_back(n);
  }
  return out;
}

std::vector<std::string> HostList(const qvdbarray::QVDBArray& a, bool coordinator, bool segs, bool all, bool shortnames) {
  // With no group chosen, everything is printed; -all also wins over a single group, so -all -segs
  // still includes the coordinator hosts.
  if (!coordinator && !segs) all = true;
  if (all) coordinator = segs = true;
  std::vector<std::string> out;
  if (coordinator) {
    // Coordinator and standby are converted in separate calls, which keeps the coordinator first
    // even when the standby's name sorts before it.
    out = InstancesToHostnames({a.Coordinator}, shortnames);
    // An absent standby is an all-zero record (content 0).
    if (a.Standby.Content != 0) {
      for (auto& h : InstancesToHostnames({a.Standby}, shortnames)) out.push_back(h);
    }
  }
  if (segs) {
    for (auto& h : InstancesToHostnames(a.Segments, shortnames)) out.push_back(h);
  }
  return out;
}

qv::Status RunTool(context::Context ctx) {
  auto& f = *ctx.Flags;
  bool coordinator = f.GetBool("coordinator"), segs = f.GetBool("segs"), all = f.GetBool("all"),
       shortnames = f.GetBool("short");
  auto log = ctx.Logger;
  log->Debugln("coordinator=%t segs=%t all=%t short=%t", coordinator, segs, all, shortnames);
  auto a = qvdbarray::BuildArray(qvdbarray::DEFAULT_OPTIONS());
  if (!a.ok()) return qv::Errorf("Failed to populate qvdbarray with error: %s", a.status().message());
  log->Debugln("Coordinator: %v", a->Coordinator);
  log->Debugln("Standby: %v", a->Standby);
  log->Debugln("Segments: %v", a->Segments);
  std::vector<std::string> hosts = HostList(*a, coordinator, segs, all, shortnames);
  log->Debugln("Hostnames: %v", hosts);
  std::string out;
  // Each name gets its own line end, the last one included; an empty list prints nothing.
  for (const std::string& h : hosts) out += h + "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return qv::Status::OK();
}

}  // namespace hostfile
