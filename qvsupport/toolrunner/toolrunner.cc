/*
 * Holds a pointer to the program's tool table, prints the general help from a table, and runs one
 * tool inside the current process. RunTool finds the tool through Tools(), so SetTools has to come
 * first; until then each lookup misses in the empty table. Each run gets a context of its own,
 * whose logger appends to a string that is returned with the tool's status.
 */
#include "qvsupport/toolrunner/toolrunner.h"

#include <memory>

#include "qv/sprintf.h"

namespace toolrunner {

const std::vector<std::string> CategoryList = {"QVDB", "MISC"};

namespace {
const ToolTable* tools_table = nullptr;
const ToolTable kEmpty;
}  // namespace

void SetTools(const ToolTable* tools) { tools_table = tools; }
const ToolTable& Tools() { return tools_table ? *tools_table : kEmpty; }

void PrintHelp(std::ostream& out, const ToolTable& tools, const std::string& n) {
  out << qv::Sprintf(
      "\nUSAGE:\n    %s tool [ tool_options... ]\n        [ -hostfile FILE ] [ -help ] [ -verbose ]\n\nTOOLS:\n", n);
  for (const std::string& cat : CategoryList) {
    out << "    " << cat << "\n";
    for (const auto& [name, tool] : tools) {  // std::map: ascending byte order
      if (tool.Category == cat) out << qv::Sprintf("        %-25s%s\n", name, tool.Description);
    }
    out << "\n";
  }
  out << "GLOBAL OPTIONS:\n    -hostfile       Hostfile\n    -help           Show help\n    -verbose        Verbose\n\n"
         "EXAMPLES:\n    Display qvsupport version:\n        "
      << n << " version\n\n    Collect a core file:\n        " << n
      << " packcore -cmd collect -core core.1234\n\n    Show help for a specific tool:\n        " << n
      << " qv_log_collector -help\n\n";
  out.flush();
}

std::pair<std::string, qv::Status> RunTool(const std::string& name, const std::vector<std::string>& args,
                                           const context::Context& caller) {
  auto it = Tools().find(name);
  if (it == Tools().end()) return {"", qv::Errorf("RunTool(): no tool named %s", name)};
  const Tool& tool = it->second;
  auto built = context::BuildContext(name);
  if (!built.ok()) return {"", built.status()};
  context::Context ctx = std::move(built).value();
  auto text = std::make_shared<std::string>();
  // The writer owns the text too: a tool may keep its logger beyond the run.
  ctx.Logger = mlogger::DefaultStdoutLoggerWithBuffIO([text](std::string_view chunk) {
    text->append(chunk);
    return qv::Status::OK();
  });
  // Registers the options before Parse reads them; an option that is not registered by then makes
  // Parse fail, and the tool is not run.
  if (tool.ArgSet) tool.ArgSet(ctx);
  if (tool.Help) ctx.Flags->SetUsage(tool.Help);
  qv::Status ps = ctx.Flags->Parse(args);
  if (!ps.ok()) return {"", ps};
  // Debug output follows the caller's setting, because args carries the tool's own options only.
  if (caller.VerboseEnabled) ctx.Logger->EnableDebug();
  qv::Status err = tool.Exec ? tool.Exec(ctx) : qv::Status::OK();
  // Logged before the text is copied, so the failure line becomes part of the returned text.
  if (!err.ok()) ctx.Logger->Errorf("Tool %s Failed\n%s\n", name, err);
  // Buffered targets flush after every line; the text is complete here.
  return {*text, err};
}

}  // namespace toolrunner
