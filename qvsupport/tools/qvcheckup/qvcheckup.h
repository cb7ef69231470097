// The qvcheckup tool: memory-sizing health checks of a running cluster, with
// one tasklet worker per host (category "QVDB").
#pragma once

#include "qv/status.h"
#include "qvsupport/context/context.h"

namespace qvcheckup {

inline constexpr const char* kCategory = "QVDB";
inline constexpr const char* kDescription = "QVDB Health Check";

void Args(context::Context& ctx);  // no options of its own
void Helpfunc();
qv::Status RunTool(context::Context ctx);

// The coordinator flow: cluster map, workers, checks, halt.
qv::Status StartCoordinator();

}  // namespace qvcheckup
