// qvkafka: the stand-alone loader. Its `load` command runs one Kafka job
// inside its own process: the server's controller is built but not prepared
// for serving (no RPC listener, no stored jobs, no event listeners, no
// schedule loop), the qvfdist server starts, the job is submitted and started
// through the job server in process, and its batch progress is printed until
// it ends. Exit status: 0 when the job ended without error or on SIGINT
// ("qvkafka stopped by user"), 3 when it ended in error, 1 on any failure to
// get there.
#pragma once

#include <string>

#include "qv/result.h"
#include "qvss/common/config.h"

namespace cmd {

// The loader's own flags.
struct LoaderSettings {
  std::string config;  // --config/-c
  std::string debugPort;
  bool daemon = false;          // accepted, no effect
  bool clearJobStore = false;   // accepted, no effect
  std::string qvfdistHost;
  int32_t qvfdistPort = 0;
};
LoaderSettings& L();

// The server configuration of the loader: --config read as the server
// reads it, else the defaults standardised; then the qvfdist flags.
common::Config parseServerConfig();

// Runs the loader's command tree on the process's arguments; never returns.
[[noreturn]] void ExecuteQvkafkaCmd(int argc, char** argv);

}  // namespace cmd
