// The tool table of the support tool and running a tool in this process.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "qv/status.h"
#include "qvsupport/context/context.h"

namespace toolrunner {

// One row of the tool table.
struct Tool {
  std::function<qv::Status(context::Context)> Exec;  // runs the tool
  std::function<void(context::Context&)> ArgSet;     // registers the tool's options on Context.Flags
  std::function<void()> Help;                        // prints the tool's help to standard output
  std::string Category;                              // "QVDB", "MISC" or "TEST"
  std::string Description;                           // the line of the general help
};

using ToolTable = std::map<std::string, Tool>;

// The categories the general help lists, in order. "TEST" is not among them:
// its tools run but are never listed.
extern const std::vector<std::string> CategoryList;

// Hands the program's tool table to the in-process runner (at start-up, before
// any tool runs; only read afterwards).
void SetTools(const ToolTable* tools);
const ToolTable& Tools();

// Writes the general help for `tools`, with `tool_name` as the program name.
void PrintHelp(std::ostream& out, const ToolTable& tools, const std::string& tool_name);

// Runs tool `name` of the table in this process with only its own options
// parsed from `args`. Its lines go to the console and to an in-memory buffer;
// returned are the buffered lines (file-style prefixes, INFO..PANIC) and the
// tool's error. A name that is not in the table is an error.
std::pair<std::string, qv::Status> RunTool(const std::string& name, const std::vector<std::string>& args,
                                           const context::Context& caller);

}  // namespace toolrunner
