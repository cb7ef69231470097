// The loader's command tree: its root (help and version only) and `load`.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "qvss/cmd/qvkafka/loader.h"
#include "qvss/cmd/qvsscli/client.h"
#include "qvss/cmd/qvsscli/flags.h"

namespace cmd {

// The function-local static is built on the first call and lives until the process ends, so
// options may be bound to its fields by reference. Each later call returns the same object.
LoaderSettings& L() {
  static LoaderSettings s;
  return s;
}

void runQvkafkaLoad(const std::string& file);

void ExecuteQvkafkaCmd(int argc, char** argv) {
  // The whole tree runs inside tearDown, which ends the process with status 0 once this lambda
  // returns and with 1 if an exception escapes it. Control does not come back to the caller.
  tearDown([&] {
    Settings& s = S();
    LoaderSettings& l = L();
    CLI::App app("qvkafka is a quick start for a kafka load job\n\n"
                 "It combines the client commands to start a Kafka load job quickly. It will be\n"
                 "discarded in the future: use the qvss server and the qvsscli commands instead.",
                 "qvkafka");
    // Both this and the option defaults must be set before `load` is added, because a subcommand
    // copies them from its parent when it is created. Fallthrough lets root flags stand after
    // `load`. With TakeLast, a repeated single-value flag such as `--qvfdist-port 1 --qvfdist-port
    // 2` yields 2 instead of a parse error.
    app.fallthrough();
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_version_flag("-v,--version", "qvkafka version 1.11.2", "version for qvkafka");
    AddRootFlags(app, getRootCmdFlags());

    std::vector<std::string> args;
    PropertyOption props{{}, &s.properties};
    auto* load = app.add_subcommand("load", "load command loads a job quickly");
    load->footer(
        "This command will be discarded in the future in favour of the qvss server and the qvsscli\n"
        "commands. Internally it starts a qvfdist server, submits the job, starts it and shows its progress.");
    load->add_option("args", args, "<job config yml file>");
    AddStartFlags(load, s);
    load->add_option("-c,--config", l.config, "qvss json configuration file. it's preferred to be set.");
    load->add_option("--debug-port", l.debugPort, "enable pprof debug server at specified port");
    load->add_flag("-d,--daemon", l.daemon, "accepted as qvss takes it; no effect in qvkafka");
    load->add_flag("--clear-job-store", l.clearJobStore, "accepted as qvss takes it; no effect in qvkafka");
    AddSubmitFlags(load, s, &props);
    load->add_flag("--partition", s.enablePartition, "display progress info by partition");
    load->add_option("--qvfdist-host", l.qvfdistHost,
                     "qvfdist host address, also the one address qvfdist listens on unless the qvss config names "
                     "a BindAddress. it will override the value of qvss config.");
    load->add_option("--qvfdist-port", l.qvfdistPort, "qvfdist host port. it will override the value of qvss config.");

    ParseOrExit(app, argc, argv);
    // Parsing has only collected raw texts in `props`; this moves them into s.properties, so it
    // must come before the load runs. With no --property given it changes nothing.
    ApplyPropertyOrExit(props);
    if (*load) {
      if (args.empty()) ArgError(load, errLackOfJobConfigYmlFile);
      runQvkafkaLoad(args[0]);
    } else {
      std::cout << app.help() << std::flush;
    }
  });
}

}  // namespace cmd
