// The client's command tree: flags, argument checks and dispatch.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "qvss/cmd/qvsscli/client.h"
#include "qvss/cmd/qvsscli/flags.h"
#include "qvss/cmd/qvsscli/put.h"

namespace cmd {

// Builds the command tree, parses the command line into the shared settings and one operand list,
// then hands control to the run function of the chosen subcommand. The whole body runs as a
// callback inside tearDown. Order matters: parser defaults come before the subcommands that
// inherit them, parsing comes before credentials and property values are resolved, and both come
// before dispatch. Operand counts are checked only at dispatch, so each subcommand reports a
// missing file or job with its own error. With no subcommand, the version or the help text is
// printed.
void ExecuteQvsscliCmd(int argc, char** argv) {
  tearDown([&] {
    Settings& s = S();
    CLI::App app("qvsscli is client command utility for the Qorvane Stream Server.\n\n"
                 "It provides subcommands to manage the load jobs of a stream server and to view\n"
                 "their status, progress and history.",
                 "qvsscli");
    // Lets a root option follow the subcommand, as in load --qvss-port 8080 a.yaml. Subcommands
    // copy this setting and the option defaults when they are created, so both must be set before
    // the first add_subcommand.
    app.fallthrough();
    // A flag given twice keeps its last value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // The minimum of zero lets a bare call parse, which the version and help branches at the end
    // rely on.
    app.require_subcommand(0, 1);
    app.add_option("--qvss-host", s.qvssHost, "qvss host address");
    app.add_option("--qvss-port", s.qvssPort, "qvss host port")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
              // A port, not a text: a typo must not dial some other port.
              if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
                  std::stoi(v) < 1 || std::stoi(v) > 65535) {
                return "not a port number (1-65535): " + v;
              }
              // An empty string means the value is valid; any other text becomes the parser's
              // error message.
              return "";
            },
            "PORT"));
    app.add_flag("--no-check-ca", s.noCheckCA, "allow connections to qvss server without certs");
    app.add_option("--config", s.cliConfig, "qvsscli JSON configuration file");
    app.add_flag("-v,--version", s.versionFlag, "show version information");
    app.add_option("-U,--username", s.cliUserName, "qvsscli username for authentication check");
    app.add_option("-P,--password", s.cliPassword,
                   std::string("qvsscli password for authentication check (without it: $") + kPasswordEnv +
                       ", else asked on a terminal)");
    AddRootFlags(app, getRootCmdFlags());

    // The subcommands with operands share this one vector, which works because a single top-level
    // subcommand runs per call. Its address is held by the parser, so it must outlive ParseOrExit.
    std::vector<std::string> args;
    // Each object pairs the collected option with the settings field it is meant for. Load and
    // submit share submitProps, while dryrun has its own, so its values stay apart from those of a
    // real submission.
    PropertyOption submitProps{{}, &s.properties};
    PropertyOption dryProps{{}, &s.dryRunProperties};

    auto* convert = app.add_subcommand("convert", "converts V1/V2 style config yaml file to new style yaml file");
    convert->footer(
        "V1/V2 job files differ in structure from the service's public schema. This command converts such a\n"
        "file to the new style, whose structure equals that schema; --edit-in-place (-i) replaces the file.");
    convert->add_option("args", args, "<file.yaml | /path/file.yaml>");
    convert->add_flag("-i,--edit-in-place", s.editInPlace, "convert the file in place");

    auto* dryrun = app.add_subcommand("dryrun", "dryrun a job by yaml file");
    dryrun->footer(
        "Prepares one batch of Kafka messages for the external table without inserting anything, prints the\n"
        "SQL statements the server would run, and helps to diagnose a failed job. A Kafka job's dry run then\n"
        "serves that one batch to readers of the external table (run the printed statements to read it) and\n"
        "ends once it is read, at once when the topic offers no message within 10 seconds, or at Ctrl-C.");
    dryrun->add_option("args", args, "job file");
    dryrun->add_flag("--include-error-process", s.includeErrorProcess, "include error handling process in dryrun command");
    AddProperty(dryrun, &dryProps, "Specify a value to set for a property in the config file(default [])");
    dryrun->add_option("--name", s.dryRunJobName, "job's name");

    auto* list = app.add_subcommand("list", "List qvss jobs or qvss cluster instances");
    // List takes no operands, yet they are collected here and on both nested commands so that the
    // dispatch below can refuse them with errListInvalidArgs.
    list->add_option("args", args);
    list->add_flag("--all", s.listAll, "list all jobs");
    auto* listJob = list->add_subcommand("job", "List qvss jobs and status")->alias("jobs");
    listJob->add_option("args", args);
    auto* listInstance = list->add_subcommand("instance", "list qvss cluster instances")->alias("instances");
    listInstance->add_option("args", args);

    auto* load = app.add_subcommand("load", "Load data from kafka into qorvane");
    load->add_option("args", args, "[config file]");
    AddSubmitFlags(load, s, &submitProps);
    AddStartFlags(load, s);
    load->add_flag("--partition", s.enablePartition, "display progress info by partition");
    load->add_flag("-s,--show", s.showProgress, "show loading progress");

    // The empty group name hides the subcommand from the help text; it still parses and dispatches
    // like the others.
    auto* monitor = app.add_subcommand("monitor", "monitor job")->group("");
    monitor->footer("Monitors the jobs continuously: the first reply carries every job's information, later\n"
                    "replies report every status change.");
    monitor->allow_extras();

    auto* progress = app.add_subcommand("progress", "progress loading data from kafka into qorvane");
    progress->add_option("args", args, "[job name | job ID]");
    progress->add_flag("--partition", s.enablePartition, "display progress info by partition");

    auto* put = app.add_subcommand("put", "put a data file into qorvane through the data API");
    put->add_option("args", args, "<data API config file>");

    auto* remove = app.add_subcommand("remove", "Remove job from stream server");
    remove->add_option("args", args, "[job name | job ID]");
    remove->add_flag("--all", s.removeAll, "remove all jobs");
    remove->add_flag("-f,--force", s.removeForce, "stop and remove job by job name/id");

    // No operand is bound here: runShadow reads the password from standard input, not from the
    // command line.
    auto* shadow = app.add_subcommand(
        "shadow", "shadow your password using the shadow key in config or a default key");
    shadow->footer("Shadows the password with the shadow key of the configuration (or its default key),\n"
                   "using AES-256 in CBC mode.");
    shadow->allow_extras();

    auto* start = app.add_subcommand("start", "Start loading data from kafka into qorvane");
    start->add_option("args", args, "[job name | job ID]");
    AddStartFlags(start, s);
    start->add_flag("--all", s.startAll, "start all jobs");

    auto* status = app.add_subcommand("status", "Show QVSS job status");
    status->add_option("args", args, "[job name | job ID]");

    auto* stop = app.add_subcommand("stop", "Stop a qvss job or all jobs");
    stop->add_option("args", args, "[job name | job ID]");
    stop->add_flag("--all", s.stopAll, "stop all jobs");

    auto* submit = app.add_subcommand("submit", "Submit a job which loads data from kafka into qorvane");
    submit->add_option("args", args, "[config file]");
    AddSubmitFlags(submit, s, &submitProps);

    auto* wait = app.add_subcommand("wait", "Wait a qvss job until stop")->group("");
    wait->add_option("args", args, "<job name | job ID>");

    ParseOrExit(app, argc, argv);
    // This has to follow parsing, since the user name and password flags may supply the values. It
    // runs ahead of dispatch for every subcommand, local ones such as convert included, and a
    // failure ends the run before any work starts.
    if (qv::Status cred = ResolveCredentials(); !cred.ok()) {
      std::cerr << "Error: " << cred.message() << "\n" << std::flush;
      Printf("%s\n", cred.message());
      Exit(1);
    }
    // The property options are complete only after parsing, so they are applied here. Both sets
    // are processed whichever subcommand was chosen; one that was not used is simply empty.
    ApplyPropertyOrExit(submitProps);
    ApplyPropertyOrExit(dryProps);

    // Guards the run functions, several of which index args[0] without a check of their own. They
    // depend on ArgError not returning.
    auto need = [&](CLI::App* cmd, bool ok, const qv::Status& err) {
      if (!ok) ArgError(cmd, err);
    };
    if (*convert) {
      need(convert, !args.empty(), errInvalidArgument);
      runConvert(args);
    } else if (*dryrun) {
      need(dryrun, !args.empty(), errLackOfConfigFile);
      runDryRun(args);
    } else if (*list) {
      // Picks the innermost command that was parsed, so an error is reported against the command
      // the user typed: list instances x is refused as instance, and list x as list.
      CLI::App* which = *listInstance ? listInstance : *listJob ? listJob : list;
      need(which, args.empty(), errListInvalidArgs);
      // There is no else, so runListInstance has to end the process itself. Plain list and list
      // job both go on to runListJob.
      if (which == listInstance) runListInstance();
      runListJob();
    } else if (*load) {
      need(load, !args.empty(), errLackOfConfigFile);
      // One job name cannot serve several files. A single file with a name passes, two files
      // without a name pass, and two files with a name are refused.
      need(load, args.size() == 1 || s.jobName.empty(), errSetJobNameWithMultipleJobConfigs);
      runLoad(args);
    } else if (*monitor) {
      runMonitor();
    } else if (*progress) {
      // Exactly one job is accepted here and for wait, whereas status takes one or more.
      need(progress, args.size() == 1, errLackOfJobID);
      runProgress(args);
    } else if (*put) {
      need(put, !args.empty(), errLackOfConfigFile);
      runPut(args);
    } else if (*remove) {
      // An empty operand list is valid only together with the all flag, so a bare remove cannot be
      // taken to mean every job. Start and stop follow the same rule.
      need(remove, !args.empty() || s.removeAll, errLackOfJobID);
      runRemove(args);
    } else if (*shadow) {
      runShadow();
    } else if (*start) {
      need(start, !args.empty() || s.startAll, errLackOfJobID);
      runStart(args);
    } else if (*status) {
      need(status, !args.empty(), errLackOfJobID);
      runStatus(args);
    } else if (*stop) {
      need(stop, !args.empty() || s.stopAll, errLackOfJobID);
      runStop(args);
    } else if (*submit) {
      need(submit, !args.empty(), errLackOfConfigFile);
      need(submit, args.size() == 1 || s.jobName.empty(), errSetJobNameWithMultipleJobConfigs);
      runSubmit(args);
    } else if (*wait) {
      need(wait, args.size() == 1, errLackOfJobID);
      runWait(args);
    } else if (s.versionFlag) {
      getVersion();
    } else {
      std::cout << app.help() << std::flush;
    }
  });
}

}  // namespace cmd
