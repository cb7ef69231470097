/*
 * Prepares the checkup and starts it: RunTool copies the context into the namespace's globals,
 * resolves the external commands and hands over to StartCoordinator, whose error it returns
 * unchanged. LOG has to be set first, because both functions log through it.
 */
#include "qvsupport/tools/qvcheckup/qvcheckup.h"

#include <cstdio>

#include "qvsupport/utils/path.h"

namespace qvcheckup {

std::shared_ptr<mlogger::Mlogger> LOG;
std::string HostFile, ExecPath, RemoteInstallPath;
context::Context MyContext;
std::string ps_cmd = "ps", scp_cmd = "scp", ssh_cmd = "ssh", rm_cmd = "rm", gzip_cmd = "gzip";

void Args(context::Context&) {}

void Helpfunc() {
  std::string n = context::TOOL_NAME;
  std::printf("\nUSAGE:\n    %s qvcheckup [ -verbose ]\n\nDESCRIPTION:\n    Perform various system health checks across all Qorvane nodes\n"
              "\nOPTIONS:\n    -verbose    Also print DEBUG lines\n",
              n.c_str());
  std::fflush(stdout);
}

qv::Status RunTool(context::Context ctx) {
  LOG = ctx.Logger;
  HostFile = ctx.HostFile;
  ExecPath = ctx.ExecPath;
  MyContext = ctx;
  // The names are passed by address so that they can be replaced in place before they are used.
  QV_RETURN_IF_ERROR(utils::SetupBinaries({&ps_cmd, &scp_cmd, &ssh_cmd, &rm_cmd, &gzip_cmd}));
  LOG->Debugf("Commands found in bash: %s, %s, %s, %s, %s\n", ps_cmd, scp_cmd, ssh_cmd, rm_cmd, gzip_cmd);
  if (qv::Status s = StartCoordinator(); !s.ok()) {
    LOG->Errorln("Checkup startup failed...");
    return s;
  }
  return qv::Status::OK();
}

}  // namespace qvcheckup
