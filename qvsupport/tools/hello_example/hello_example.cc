/*
 * Writes a fixed greeting to standard output, flushes it and returns OK, ignoring the context.
 */
#include "qvsupport/tools/hello_example/hello_example.h"

#include <cstdio>

namespace hello_example {

void Args(context::Context&) {}
void Helpfunc() {}

qv::Status RunTool(context::Context) {
  std::fputs("hello, world!\n", stdout);
  std::fflush(stdout);
  return qv::Status::OK();
}

}  // namespace hello_example
