// The qvss program: the load service's server.
#include "qvss/cmd/flags.h"
#include "qvss/shutdown.h"

int main(int argc, char** argv) {
  qvss::InstallSignalTask();
  return cmd::ExecuteQvssCmd(argc, argv);
}
