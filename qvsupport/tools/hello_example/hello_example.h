// The hello tool: a test tool that prints a greeting (category "TEST": it
// runs but the general help never lists it).
#pragma once

#include "qv/status.h"
#include "qvsupport/context/context.h"

namespace hello_example {

inline constexpr const char* kCategory = "TEST";
inline constexpr const char* kDescription = "Prints hello";

void Args(context::Context& ctx);  // registers nothing
void Helpfunc();                   // prints nothing
// Prints "hello, world!" and a line end to standard output.
qv::Status RunTool(context::Context ctx);

}  // namespace hello_example
