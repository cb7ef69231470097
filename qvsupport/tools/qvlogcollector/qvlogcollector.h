// The qv_log_collector tool: gathers, for a span of days or minutes, the
// server logs, configuration files and catalog outputs of the coordinator,
// the standby and selected segment instances (and, on request, the files of
// companion products) into one compressed bundle on the coordinator host.
//
// One program plays both roles. The coordinator role selects the instances,
// writes the catalog outputs, serves each host's options through the RPC
// service "QV_LOG_COLLECTOR", starts one worker per host, copies every
// host's archive back and packs the bundle. The worker role (started by the
// coordinator, or by the hidden -w option) archives its host's share.
//
// Everything a worker receives travels in three lists of "key:value"
// entries joined by ","; the coordinator refuses a path or name holding ","
// or ":" rather than hand out a list the worker would misread. Host names
// and the run's time stamp become parts of file names, so a host name may
// not hold "/" and a stamp holds only letters, digits, "_" and "-".
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qvsupport/utils/remote.h"
#include "qv/result.h"
#include "qvsupport/context/context.h"
#include "qvsupport/qvdbarray/qvdbarray.h"

namespace qvlogcollector {

inline constexpr const char* kToolName = "qv_log_collector";
inline constexpr const char* kCategory = "QVDB";
inline constexpr const char* kDescription = "Basic QVDB log collection utility";
inline constexpr const char* kServiceName = "QV_LOG_COLLECTOR";

// The option values of a run (the option table of the tool).
struct Options {
  bool GetFailed = false;
  std::string StartLog, EndLog;
  bool DisablePrompt = false;
  std::string Contents, Hosts;
  std::string coordinatorDir = "./";
  std::string segmentDir = "/tmp";
  bool SkipCoordinator = false;
  bool WithQVText = false, WithQVTextOnly = false, WithVexa = false, WithVexaOnly = false;
  bool WithQvupgrade = false, WithQvbackup = false, WithQvcc = false;
  bool WithQvdrPrimary = false, WithQvdrRecovery = false, WithQvss = false;
  std::string QvssLogDir;
  double FreeSpaceThreshold = 10;
  bool WorkerMode = false;
  std::string CoordinatorSCP;
  std::string collectionTimeStamp, segHostName, logFileName, logDirectory;
  std::string HostFile;  // the global -hostfile
};

// The state of the one run of this process.
struct RunState {
  std::shared_ptr<mlogger::Mlogger> log;
  std::string stamp;
  std::string workingDirectory;  // where the bundle (coordinator) or host archive (worker) goes
  std::string coordinatorDir;    // the collection directory of a coordinator run
  std::string segmentDir;        // coordinator: template with one "%s"; worker: the staging directory
  std::string segdirBase;        // the -segdir value
  double freeSpace = 0.1;        // the fraction
  bool createdDir = false;       // this run made the directory it removes at the end
  bool offline = false;
  std::string ps = "ps", scp = "scp", ssh = "ssh", rm = "rm", gzip = "gzip";
};

Options& Opts();
RunState& Run();

// ---- options and run --------------------------------------------------

void Args(context::Context& ctx);
void Help();
qv::Status RunTool(context::Context ctx);

// The -free-space value as a fraction (above 1: a percentage).
using utils::ScaleFreeSpace;
// The option conflicts in their order; `worker_copy` leaves out the
// coordinator-only checks of -qvsslogdir and the two recovery options.
qv::Status CheckConflicts(const Options& o, bool worker_copy);
// -timestamp and host names become parts of paths.
qv::Status CheckTimeStamp(const std::string& stamp);
qv::Status CheckHostNamePart(const std::string& host);
qv::Status SetupStartEndLog();
// Makes one directory (not its parents) with mode 0700.
qv::Status SetupWorkingDir(const std::string& path);
qv::Status StartCollectors();
qv::Status setupWorkerEnv();

// ---- instance selection and log locations ----------------------------

// One primary and its mirror (an empty mirror, Dbid 0, when there is none).
struct Pair {
  qvdbarray::Instance primary, mirror;
  bool hasMirror() const { return mirror.Dbid != 0; }
};
// The segments placed by content slot; contents outside 0..N-1 (N the
// preferred primaries), or two instances of one kind in a slot, are an error.
qv::Result<std::vector<Pair>> BuildPairs(const qvdbarray::QVDBArray& a);
// The selection of -h, -failed-segs (given the history pairs), -c or the host
// file, then the coordinator and standby; warnings go to the run's log.
std::vector<qvdbarray::Instance> SelectInstances(const qvdbarray::QVDBArray& a, const std::vector<Pair>& pairs,
                                                 const std::vector<Pair>& history, const Options& o);
qv::Result<std::vector<Pair>> ScanSegHistory(const qvdbarray::QVDBArray& a);
// The instance log directories for a log_directory value ("log": none).
std::map<qvdbarray::Instance, std::string> LogDirectoriesFor(const std::string& setting,
                                                             const std::vector<qvdbarray::Instance>& sel);
qv::Result<std::map<qvdbarray::Instance, std::string>> CollectLogDirectory(const std::vector<qvdbarray::Instance>& sel);
using HostLists = std::map<std::string, std::string>;
HostLists getSegmentLogDirectory(const std::map<qvdbarray::Instance, std::string>& dirs);
HostLists GetSegContentMaps(const std::vector<qvdbarray::Instance>& sel);
// Rows of (content, log_filename) to per-host lists.
HostLists createHostToSegmentMapping(const std::vector<qvdbarray::Instance>& sel,
                                     const std::vector<std::pair<int, std::string>>& rows);
qv::Result<HostLists> getSegmentLogFilenames(const std::vector<qvdbarray::Instance>& sel);
void ConfirmCollection(const std::vector<qvdbarray::Instance>& sel,
                       const std::map<qvdbarray::Instance, std::string>& dirs);

// ---- coordinator ------------------------------------------------------

qv::Status StartCoordinator();
void collectDatabaseOutputs(const std::string& dir);
// The ten catalog outputs: file name and query (the history query without
// its window).
const std::vector<std::pair<std::string, std::string>>& CatalogQueries();
// A value of a worker list may hold neither "," nor ":".
qv::Status CheckListValue(const std::string& what, const std::string& value);
// The remote archive of a host: <segdir>/qv_log_collection_<host>_<stamp>.tgz.
std::string RemoteArchive(const std::string& host);
// Appends a product map to the contents map.
void MergeHostMap(HostLists& contents, const HostLists& add);
void RegisterWorkerEntry();

// The options a worker receives (the ten keys).
std::map<std::string, std::string> getOptionsForHost(const std::string& host);
void setOptionsFromServer(const std::map<std::string, std::string>& m);

// ---- worker collection ------------------------------------------------

using TimePoint = std::chrono::system_clock::time_point;
struct Span {
  TimePoint start, end;
};
// The span of two option texts: a date end covers its whole day, a minute
// end its whole minute.
qv::Result<Span> SpanOf(const std::string& start, const std::string& end);
qv::Result<Span> getStartEndDates();
bool inTimeSpan(TimePoint start, TimePoint end, TimePoint t);
bool inDateSpan(TimePoint start, TimePoint end, TimePoint t);
qv::Status StartWorker();
qv::Result<std::map<std::string, std::string>> logStringToMap(const std::string& text, const std::string& desc);
qv::Result<std::map<std::string, std::vector<std::string>>> logStringToMapArray(const std::string& text,
                                                                                const std::string& desc);
qv::Result<bool> checkTimeSpanInLog(TimePoint start, TimePoint end, const std::string& file);
qv::Result<std::vector<std::string>> getFileLogs(const std::string& dir, const std::string& pattern,
                                                 const std::string& content, const Span& span);
// The administrator's logs of the span below `home` (its qvAdminLogs).
std::vector<std::string> findQVAdminLogs(const std::string& home, const Span& span, bool qvupgrade, bool qvbackup,
                                         bool qvss, bool qvdr);
qv::Result<int> GetPortFromPgConf(const std::string& datadir);
// The pg_settings dump of the instance in `datadir`: its path, or "" for a
// mirror in recovery.
qv::Result<std::string> GenerateCatalogFile(const std::string& catalog, const std::string& datadir);
std::vector<std::string> CollectFilePathsFromDirectory(const std::string& dir);

// The fixed lists of a worker archive.
const std::vector<std::string>& OSFiles();
const std::vector<std::vector<std::string>>& OSCommands();

// ---- product collectors -----------------------------------------------

struct QVTextDirs {
  HostLists dirs;  // host to its directories joined by ","
  std::string home;
};
QVTextDirs GetQVTextDir(const qvdbarray::Instance& coordinator);
HostLists readQVTextConfFile(const std::string& file, size_t hostCol, size_t dirCol);
std::string getQVTextHome(const std::string& file);
qv::Status saveVexaCommandState(const std::string& dir);
qv::Result<HostLists> GetVexaHostToPathMap(const std::vector<qvdbarray::Instance>& sel);
qv::Result<int> parseVexaMajorVersion(const std::string& output);
std::map<std::string, std::string> readVexaConfFile(const std::string& file);
qv::Result<HostLists> QvupgradeFiles(const std::vector<qvdbarray::Instance>& sel, const qvdbarray::Instance& coord);
qv::Result<std::string> QvbackupFiles(const qvdbarray::Instance& coord);
qv::Status ReadAndGetQvBackupPath(std::set<std::string>& dirs, const std::string& file);
qv::Result<std::set<std::string>> CollectBackupDirPathIn(const std::string& home);
qv::Result<HostLists> QvccFiles(const std::vector<qvdbarray::Instance>& sel, const qvdbarray::Instance& coord);
qv::Result<std::string> parseQvccVersion(const std::string& output);
qv::Result<HostLists> QvdrFiles(const std::vector<qvdbarray::Instance>& sel, const qvdbarray::Instance& coord);
qv::Result<HostLists> QvssFiles(const std::string& dir, const qvdbarray::Instance& coord);

// Runs a program without a shell and writes its standard output to `file`
// (mode 0644); the combined output is returned in `*out` when the program
// fails.
qv::Status RunToFile(const std::vector<std::string>& argv, const std::string& file, std::string* out);
// Runs a program without a shell; its combined output trimmed.
qv::Result<std::string> RunOutput(const std::vector<std::string>& argv);

}  // namespace qvlogcollector
