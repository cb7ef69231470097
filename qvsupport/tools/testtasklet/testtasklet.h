// The testtasklet tool: a live test of the tasklet framework against the
// hosts of -hostfile (category "TEST").
#pragma once

#include "qv/status.h"
#include "qvsupport/context/context.h"

namespace testtasklet {

inline constexpr const char* kCategory = "TEST";
inline constexpr const char* kDescription = "QVDB tasklet test";

void Args(context::Context& ctx);  // -idle-forever
void Helpfunc();
qv::Status RunTool(context::Context ctx);

}  // namespace testtasklet
