// Runs a shell command line for the cluster tests: its exit status and its
// standard output and error together, within a bound (the command is killed
// with its process group when it does not end in time).
#pragma once

#include "qvtestbed/testbed.h"

namespace qvpkg::test {

using Outcome = qvtestbed::ShellRun;
using qvtestbed::RunShell;

}  // namespace qvpkg::test
