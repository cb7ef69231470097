// The hostfile tool: prints the host names of the running cluster, one per
// line, for use as a host file of the support tools and remote-shell
// utilities.
#pragma once

#include <string>
#include <vector>

#include "qv/status.h"
#include "qvsupport/context/context.h"
#include "qvsupport/qvdbarray/qvdbarray.h"

namespace hostfile {

inline constexpr const char* kCategory = "MISC";
inline constexpr const char* kDescription = "Generate hostfiles for use with qvsupport, qvssh, etc...";

// Registers -coordinator, -segs, -all and -short.
void Args(context::Context& ctx);
void Help();
qv::Status RunTool(context::Context ctx);

// The host lists for the options, in print order: the coordinator group
// (coordinator, then standby) and the segment group, each distinct and sorted.
std::vector<std::string> HostList(const qvdbarray::QVDBArray& a, bool coordinator, bool segs, bool all, bool shortnames);

// Distinct host names of `instances` (cut at the first "." when `shortnames`),
// in ascending byte order.
std::vector<std::string> InstancesToHostnames(const std::vector<qvdbarray::Instance>& instances, bool shortnames);

}  // namespace hostfile
