/*
 * Parses the options into globals, prepares the external commands, builds the cluster map and then
 * hands over to RunCoordinator, which reads those globals instead of taking arguments. Each step
 * returns early on error, so no worker is launched before the options and the map are good.
 * Success needs both a completed check and a Verdict with no bad segment files and no relations
 * left unlocked.
 */
#include "qvsupport/tools/primarymirror/primarymirror.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "qvsupport/qvdbarray/qvdbarray.h"
#include "qvsupport/tools/primarymirror/tablechecker/tablechecker.h"
#include "qvsupport/utils/path.h"

namespace primarymirror {

std::string DBName;
int64_t BatchSize = 5;
// Counts passes, the first included: 1000 allows up to 999 retries, and 1 or less allows none.
int64_t MaxLockAttempts = 1000;

// The run's cluster map, read by RunCoordinator.
qvdbarray::QVDBArray QVDBArray;
std::shared_ptr<mlogger::Mlogger> LOG;

namespace {
std::string ps_cmd = "ps", scp_cmd = "scp", ssh_cmd = "ssh", rm_cmd = "rm", gzip_cmd = "gzip";
}  // namespace

void Args(context::Context& ctx) {
  ctx.Flags->String("d", "", "Database to run against");
  ctx.Flags->Int("batch-size", 5, "Number of tables to lock concurrently");
  ctx.Flags->Int("max-lock-attempts", 1000, "Maximum number of time to attempt table lock");
}

void Helpfunc() {
  std::string n = context::TOOL_NAME;
  std::printf(
      "\nUSAGE:\n    %s primarymirror_lengths [<OPTIONS>]\n\n"
      "DESCRIPTION:\n\tCheck ao and aocs tables for invalid file lengths on primary and mirror segments\n\n"
      "OPTIONS:\n"
      "\t-d\t\t\tDatabase to check\n"
      "\t-batch-size\t\tNumber of tables to lock concurrently [default=5]\n"
      "\t-max-lock-attempts\tMaximum number of times to attempt table lock. [default=1000]\n\n"
      "EXAMPLES:\n\n",
      n.c_str());
  std::fflush(stdout);
}

qv::Status RunTool(context::Context ctx) {
  LOG = ctx.Logger;
  DBName = ctx.Flags->GetString("d");
  BatchSize = ctx.Flags->GetInt("batch-size");
  MaxLockAttempts = ctx.Flags->GetInt("max-lock-attempts");
  if (DBName.empty()) return qv::NewError("A database name must be specified");
  // Zero would start no worker tasks, so a pass would end at once with no table examined and no
  // error.
  if (BatchSize <= 0) return qv::NewError("Must set a batch size of at least 1");

  QV_RETURN_IF_ERROR(utils::SetupBinaries({&ps_cmd, &scp_cmd, &ssh_cmd, &rm_cmd, &gzip_cmd}));
  LOG->Debugf("Commands found in bash: %s, %s, %s, %s, %s\n", ps_cmd, scp_cmd, ssh_cmd, rm_cmd, gzip_cmd);

  auto a = qvdbarray::BuildArray(qvdbarray::DEFAULT_OPTIONS());
  if (!a.ok()) {
    LOG->Errorln("Failed to populate qvdb array data");
    return a.status();
  }
  // Must be filled before RunCoordinator, which takes the worker hosts from it.
  QVDBArray = *a;

  // The report is already printed if the table check itself failed; Verdict is then skipped.
  if (qv::Status s = RunCoordinator(); !s.ok()) {
    LOG->Errorln("Tasklet coordinator service returned error");
    std::this_thread::sleep_for(std::chrono::seconds(4));
    return s;
  }
  // Differences found fail the run, so that a script notices them.
  return tablechecker::Verdict();
}

}  // namespace primarymirror
