#include "qvsupport/qvsupport.h"

#include <signal.h>

#include <cstdio>
#include <iostream>

#include "qv/sprintf.h"
#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/gucinfo/gucinfo.h"
#include "qvsupport/qvdbarray/qvdbarray.h"
#include "qvsupport/tools/hello_example/hello_example.h"
#include "qvsupport/tools/hostfile/hostfile.h"
#include "qvsupport/tools/qvcheckcat/qvcheckcat.h"
#include "qvsupport/tools/analyzesession/analyzesession.h"
#include "qvsupport/tools/catalogcollector/catalogcollector.h"
#include "qvsupport/tools/packcore/packcore.h"
#include "qvsupport/tools/qvlogcollector/qvlogcollector.h"
#include "qvsupport/tools/qvstatscheck/qvstatscheck.h"
#include "qvsupport/tools/storagercacollector/storagercacollector.h"
#include "qvsupport/tools/tablecollector/tablecollector.h"
#include "qvsupport/tools/qvcheckup/qvcheckup.h"
#include "qvsupport/tools/primarymirror/primarymirror.h"
#include "qvsupport/tools/testtasklet/testtasklet.h"
#include "qvsupport/framework/tasklet/tasklet.h"
#include "qvsupport/framework/worker/worker.h"
#include "qvsupport/utils/remote.h"
#include "qvsupport/utils/path.h"

namespace qvsupport {

namespace {

void Nothing() {}
void NoArgs(context::Context&) {}

WorkerMain& WorkerSlot() {
  static WorkerMain w;
  return w;
}

}  // namespace

const toolrunner::ToolTable& TOOLS() {
  static const toolrunner::ToolTable t = {
      {"hostfile", {hostfile::RunTool, hostfile::Args, hostfile::Help, hostfile::kCategory, hostfile::kDescription}},
      {"qvcheckcat",
       {qvcheckcat::RunTool, qvcheckcat::Args, qvcheckcat::Print_help_qvcheckcat, qvcheckcat::kCategory,
        qvcheckcat::kDescription}},
      {"qvstatscheck",
       {qvstatscheck::RunTool, qvstatscheck::Args, qvstatscheck::Help, qvstatscheck::kCategory,
        qvstatscheck::kDescription}},
      {"packcore",
       {packcore::RunTool, packcore::Args, packcore::Print_help_packcore, packcore::kCategory, packcore::kDescription}},
      {analyzesession::kName,
       {analyzesession::RunTool, analyzesession::Args, analyzesession::Help, analyzesession::kCategory,
        analyzesession::kDescription}},
      {"storage_rca_collector",
       {storagercacollector::RunTool, storagercacollector::Args, storagercacollector::Help,
        storagercacollector::kCategory, storagercacollector::kDescription}},
      {qvlogcollector::kToolName,
       {qvlogcollector::RunTool, qvlogcollector::Args, qvlogcollector::Help, qvlogcollector::kCategory,
        qvlogcollector::kDescription}},
      {catalogcollector::kToolName,
       {catalogcollector::RunTool, catalogcollector::Args, catalogcollector::Help, catalogcollector::kCategory,
        catalogcollector::kDescription}},
      {"version", {PrintVersion, NoArgs, Nothing, "MISC", "Displays qvsupport version"}},
      {"hello",
       {hello_example::RunTool, hello_example::Args, hello_example::Helpfunc, hello_example::kCategory,
        hello_example::kDescription}},
      {"replicate", {utils::Replicate, NoArgs, utils::Print_help_replicate, "MISC", "Replicate tool to all hosts"}},
      {"replcheck",
       {utils::CheckReplicated, NoArgs, utils::Print_help_replcheck, "MISC", "Check if tool is replicated to all hosts"}},
      {"qvcheckup",
       {qvcheckup::RunTool, qvcheckup::Args, qvcheckup::Helpfunc, qvcheckup::kCategory, qvcheckup::kDescription}},
      {primarymirror::kToolName,
       {primarymirror::RunTool, primarymirror::Args, primarymirror::Helpfunc, primarymirror::kCategory,
        primarymirror::kDescription}},

      {tablecollector::kName,
       {tablecollector::RunTool, tablecollector::Args, tablecollector::Help, tablecollector::kCategory,
        tablecollector::kDescription}},
      {"testtasklet",
       {testtasklet::RunTool, testtasklet::Args, testtasklet::Helpfunc, testtasklet::kCategory,
        testtasklet::kDescription}},
  };
  return t;
}

qv::Status PrintVersion(context::Context ctx) {
  ctx.Logger->Infof("version %s\n", std::string(VERSION));
  return qv::Status::OK();
}

void PrintHelp() {
  std::fflush(stdout);
  toolrunner::PrintHelp(std::cout, TOOLS(), context::TOOL_NAME);
}

void SetWorkerMain(WorkerMain w) { WorkerSlot() = std::move(w); }

namespace {

// What the program does before the entry point: the process-wide logger, the
// start-up context with its log file, PATH and the prerequisite commands,
// and the default connection options.
void Startup(const char* argv0) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer that closed a pipe is an error value, not the end
  context::SetProgramPath(argv0 ? argv0 : "qvsupport");
  auto mlog = mlogger::Mlog();
  auto c = context::BuildContext("empty");
  if (!c.ok()) mlog->Panicf("Building global context failed: %s", c.status());
  context::SetGlobalContext(*c);
  utils::AddDefaultDirsToPath();
  qv::Status s = utils::SetupBinaries({&utils::cmd::md5, &utils::cmd::scp, &utils::cmd::chmod, &utils::cmd::stat});
  if (!s.ok()) mlog->Fatalln("%s", s);
  (void)qvdbarray::DEFAULT_OPTIONS();
  (void)gucinfo::DEFAULT_OPTIONS();
}

}  // namespace

int Main(int argc, char** argv) {
  Startup(argc > 0 ? argv[0] : nullptr);
  context::PROGRAM_ARGS.assign(argv, argv + argc);
  tasklet::RegisterWorkerEntry();
  qvlogcollector::RegisterWorkerEntry();
  if (!WorkerSlot()) SetWorkerMain(worker::StartWorker);
  toolrunner::SetTools(&TOOLS());
  if (argc < 2) {
    PrintHelp();
    return 1;
  }
  std::string name = argv[1];
  const toolrunner::Tool* tool = nullptr;
  if (name == "isworker") {
    context::IsWorker = true;
  } else {
    auto it = TOOLS().find(name);
    if (it == TOOLS().end()) {
      PrintHelp();
      return 1;
    }
    tool = &it->second;
  }

  auto built = context::BuildContext(name);
  if (!built.ok()) {
    std::printf("ERROR: Unable to build Context for tool %s: %s\n", name.c_str(), built.status().message().c_str());
    std::fflush(stdout);
    return 2;
  }
  context::Context ctx = std::move(built).value();
  auto& flags = *ctx.Flags;
  bool* verbose = flags.Bool("verbose", false, "Verbose");
  std::string* hostfile = flags.String("hostfile", "", "Hostfile");
  bool* help = flags.Bool("help", false, "Show help");
  if (!context::IsWorker && tool->ArgSet) tool->ArgSet(ctx);
  std::string* worker_id = flags.String("worker_id", "", "Generated worker ID");
  std::string* broker = flags.String("coordinator_broker", "", "Address:Port for the coordinator broker");
  std::string* secret_file = flags.String("secret_file", "", "File holding the run's secret (removed once read)");
  if (!context::IsWorker && tool->Help) flags.SetUsage(tool->Help);

  std::vector<std::string> args(argv + 2, argv + argc);
  qv::Status ps = flags.Parse(args);
  if (!ps.ok()) {
    ctx.Logger->Errorf("Parsing command line arguments failed: %s\n", ps);
    ctx.Logger->Errorf("Try 'qvsupport -help'\n");
    return 1;
  }
  if (*help) {
    if (context::IsWorker) {
      flags.PrintDefaults();
    } else if (tool->Help) {
      tool->Help();
    }
    return 1;
  }
  ctx.HostFile = *hostfile;
  if (*verbose) {
    ctx.Logger->EnableDebug();
    ctx.VerboseEnabled = true;
  }
  mlogger::SetMlog(ctx.Logger);
  ctx.ToolVersion = VERSION;
  context::SetGlobalContext(ctx);

  if (context::IsWorker) {
    context::FlagWorkerID = *worker_id;
    context::FlagBrokerAddr = *broker;
    context::FlagSecretFile = *secret_file;
    const WorkerMain& w = WorkerSlot();
    if (!w) {
      ctx.Logger->Errorf("Worker mode is not available in this build\n");
      return 1;
    }
    (void)w(ctx);
    return 0;
  }
  qv::Status err = tool->Exec ? tool->Exec(ctx) : qv::Status::OK();
  if (!err.ok()) {
    ctx.Logger->Errorf("Tool %s Failed\n%s\n", name, err);
    return 1;
  }
  return 0;
}

}  // namespace qvsupport
