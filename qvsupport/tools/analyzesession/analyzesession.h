// The analyze_session tool: gathers evidence about one database session that
// seems to hang. The coordinator mode dumps the activity and lock views,
// finds the session's busy server processes on every host, starts the
// segment mode on each host that has some (over the distributed shell),
// fetches every host's archive and bundles them; the segment mode checks the
// processes for stuck states, collects per-process evidence with the process
// collector, packs each core file and archives it all with host files and
// command outputs.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "qv/status.h"
#include "qvsupport/context/context.h"

namespace analyzesession {

inline constexpr const char* kName = "analyze_session";
inline constexpr const char* kCategory = "QVDB";
inline constexpr const char* kDescription = "Collect information from a hung QVDB session for remote analysis ";

// One busy server process.
struct pid {
  int Pid = 0;
  std::string Hostname;
  std::string Command;
};

struct cmdResults {
  std::string Output;
  qv::Status Failure;
};

void Args(context::Context& ctx);
void Help();
qv::Status RunTool(context::Context ctx);

qv::Status startCoordinator();
qv::Status startSegment();
qv::Status CollectDBInfo();

// The busy processes of the session in `ps -C postgres -o pid,command`
// output of one host (the idle pattern is tried first).
std::vector<pid> ParseProcessList(const std::string& output, const std::string& host, const std::string& session);
qv::Result<std::vector<pid>> findNonIdlePids(const std::vector<std::string>& hosts);
bool displayCollectionPrompt(const std::vector<pid>& pids);

// One line of the progress bar for second `i` of `d` (no carriage return).
std::string ProgressBarLine(int i, int d);
// Draws the bar once a second for `d` seconds until `stop` is set.
void DisplayTimedProgressBar(int d, const std::atomic<bool>& stop);

qv::Status checkForStuckPids(const std::vector<std::string>& pids);

}  // namespace analyzesession
