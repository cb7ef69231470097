// The coordinator role: cluster map, selection, catalog outputs, the
// "QV_LOG_COLLECTOR" service that hands each worker its options, the worker
// start, the copies of the host archives and the bundle.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <set>

#include "qv/sprintf.h"
#include "qvsupport/framework/coordinator/coordinator.h"
#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/framework/rpc/rpc.h"
#include "qvsupport/framework/worker/worker.h"
#include "qvsupport/oscollector/oscollector.h"
#include "qvsupport/tools/qvlogcollector/qvlogcollector.h"
#include "qvsupport/utils/dump.h"
#include "qvsupport/utils/env.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/remote.h"
#include "qvsupport/utils/version.h"

namespace qvlogcollector {

using qvdbarray::Instance;

namespace {

// The per-host lists of the run, complete before the service is started
// and only read afterwards.
struct HostMaps {
  // Keys are host names. A value is one string of comma-separated entries, with a colon between an
  // entry's label and its path or name, which is why CheckListValue refuses both characters.
  HostLists contents, logDirectory, logFileName;
};
// Built on first use and shared by StartCoordinator, which fills it, and getOptionsForHost, which
// reads it for the service.
HostMaps& Maps() {
  static HostMaps m;
  return m;
}

// Report lines that StartCoordinator logs at its end in the order they were added: the database
// outputs first, then the segment logs.
std::vector<std::string>& Artifacts() {
  static std::vector<std::string> a;
  return a;
}

// Used for log lines. An empty map gives "map[]", and host h with value v gives "map[h:v]".
std::string MapText(const HostLists& m) {
  std::string s;
  for (const auto& [k, v] : m) s += (s.empty() ? "" : " ") + k + ":" + v;
  return "map[" + s + "]";
}

// "/data/x.tgz" gives "x.tgz". A path without a slash comes back whole, and one that ends in a
// slash gives an empty string.
std::string BaseName(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

class QVLogCollectorService final : public rpc::QVLogCollectorService::Service {
 public:
  // Turns the worker ID into a host address and replies with that host's options as strings. A
  // host that is in none of the lists still gets the full set of keys, with empty list values.
  grpc::Status GetArgs(grpc::ServerContext* ctx, const rpc::WorkerID* req, rpc::StringMap* rep) override {
    // Comes first, so that a refused caller is given no options.
    if (auto s = rpc::CheckCaller(ctx); !s.ok()) return s;
    auto log = Run().log;
    log->Debugln("QVLogCollectorService - GetArgs(): Called with worker ID: %s", req->id());
    auto m = getOptionsForHost(rpc::AddressForWorker(req->id()));
    std::string text;
    for (const auto& [k, v] : m) text += (text.empty() ? "" : " ") + k + ":" + v;
    log->Debugln("QVLogCollectorService - GetArgs(): Args for worker %s\n%+v", req->id(), "map[" + text + "]");
    rep->mutable_entries()->insert(m.begin(), m.end());
    return grpc::Status::OK;
  }
};

// The cluster map: online, else offline after the question, or from the
// recovery cluster's restore configuration.
qv::Result<qvdbarray::QVDBArray> ClusterMap() {
  auto log = Run().log;
  const Options& o = Opts();
  if (o.WithQvdrRecovery) {
    log->Infoln("Constructing segment information from QVDR restore configuration file");
    // Set even if the build below fails. StartCoordinator reads the flag to leave out the segment
    // history scan and the database outputs, which need a live database.
    Run().offline = true;
    auto a = qvdbarray::BuildArrayForQvdrRecoveryCluster();
    if (!a.ok()) log->Errorln("Failed to get QVDR Recovery Cluster segment information: %s", a.status());
    return a;
  }
  log->Infoln("Querying qv_segment_configuration for segment information");
  auto a = qvdbarray::BuildArray(qvdbarray::DEFAULT_OPTIONS());
  // The failed result is kept, because its status becomes the cause in the error returned when the
  // user declines offline mode.
  if (a.ok()) return a;
  std::cout << "\nUnable to connect to the Qorvane environment, the Qorvane cluster is probably unavailable.\n "
               "Do you want to proceed with the log collection using offline mode? Yy|Nn (default=N): "
            << std::flush;
  std::string w;
  if (o.DisablePrompt) {
    // -a answers every question yes: an unattended run goes on offline.
    std::cout << "y\n" << std::flush;
    w = "y";
  } else if (!(std::cin >> w)) {
    // End of input counts as a no, so a run without a terminal and without -a stops here and does
    // not slip into offline mode.
    w = "n";
  }
  // The lambda takes unsigned char because tolower is undefined for negative char values. "Yes"
  // and "Y" thus both match below.
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
  if (w != "y" && w != "yes") {
    // Nothing is collected: that is no success.
    return qv::ErrWrap(a.status(), "the cluster is unreachable and offline mode was not chosen, so nothing was collected");
  }
  log->Debugln("Validating offline mode support version");
  QV_ASSIGN_OR_RETURN(std::string version, utils::GetQVVersion());
  QV_ASSIGN_OR_RETURN(int cmp, utils::CompareVersionString(version, "7.2"));
  // The bound is inclusive: 7.2 itself compares as 0 and goes on, while anything lower is refused.
  if (cmp < 0) {
    log->Errorln("\nQVDB 7.2 is the minimum version supported for offline mode, found %s \n", version);
    return qv::NewError("QVDB 7.2 is the minimum version supported for offline mode");
  }
  log->Infoln("Getting segment information in offline mode");
  // Set only after the version was accepted, and before StartCoordinator decides whether to use
  // the database.
  Run().offline = true;
  auto off = qvdbarray::PopulateQvArrayOffline();
  // An ok result is not enough: an empty segment list, or a first segment without a data
  // directory, also counts as failure. The order of the tests matters, since the array may be read
  // only if the result is ok and front() needs a non-empty list.
  if (!off.ok() || off->Segments.empty() || off->Segments.front().SegDir.empty()) {
    std::string cause = off.ok() ? "" : off.status().message();
    log->Errorln("Failed to get segment information in offline mode err: %s \n", cause);
    // With an ok but unusable result there is no status to pass on, so a new error is made.
    return off.ok() ? qv::NewError("Failed to get segment information in offline mode") : off.status();
  }
  return off;
}

qv::Status MergeChecked(const char* what, const HostLists& add) {
  // All names are checked before the merge, so one bad host name leaves the shared contents
  // unchanged.
  for (const auto& [h, _] : add) QV_RETURN_IF_ERROR(CheckHostNamePart(h));
  MergeHostMap(Maps().contents, add);
  (void)what;
  return qv::Status::OK();
}

}  // namespace

qv::Status CheckListValue(const std::string& what, const std::string& value) {
  // The lists have no escaping. A directory "/data/a,b" would be split into the two entries
  // "/data/a" and "b", so the value is refused here with an error that names it.
  if (value.find_first_of(",:") != std::string::npos) {
    return qv::Errorf("%s %q holds \",\" or \":\", which the worker lists cannot carry; rename or move it", what,
                      value);
  }
  return qv::Status::OK();
}

// Gives the path from which the coordinator fetches a host's archive and which it then deletes.
// With base "/tmp", host "sdw1" and stamp "S" it is "/tmp/qv_log_collection_sdw1_S.tgz". The
// download asks for this exact name, so the worker has to write its archive under the same one,
// using the stamp and host name sent to it.
std::string RemoteArchive(const std::string& host) {
  return utils::CleanPath(Run().segdirBase + "/qv_log_collection_" + host + "_" + Run().stamp + ".tgz");
}

// Appends to what a host already has: "0:/d0" merged with "1:/d1" gives "0:/d0,1:/d1". A host that
// is new or has an empty value takes the added text as it is, which avoids a leading comma.
void MergeHostMap(HostLists& contents, const HostLists& add) {
  for (const auto& [h, text] : add) {
    auto it = contents.find(h);
    if (it != contents.end() && !it->second.empty()) {
      it->second += "," + text;
    } else {
      contents[h] = text;
    }
  }
}

// Each pair is an output file name and its SQL, run in the order listed. The $1 in
// qv_configuration_history is bound by collectDatabaseOutputs, which picks that entry by its name;
// renaming it, or adding another query with a parameter, needs a change there too.
const std::vector<std::pair<std::string, std::string>>& CatalogQueries() {
  static const std::vector<std::pair<std::string, std::string>> q = {
      {"version", "SELECT version() AS version"},
      {"system_initialization_timestamp",
       "SELECT datname, (pg_stat_file('base/'||oid||'/PG_VERSION')).modification AS datcreated FROM pg_database "
       "where datname='template0';"},
      {"uptime", "SELECT now() - pg_postmaster_start_time() AS uptime"},
      {"qv_segment_configuration", "SELECT * FROM qv_segment_configuration ORDER BY content ASC, preferred_role DESC"},
      {"qv_configuration_history",
       "SELECT to_char(c.time, 'YYYY-MM-DD HH24:MI:SS.US TZ') AS time, c.dbid, c.description FROM "
       "qv_configuration_history c WHERE c.time > $1 ORDER BY c.time"},
      {"pg_database", "SELECT oid,* FROM pg_database ORDER BY datname"},
      {"pg_db_role_setting_Roles",
       "select rolname, setconfig from pg_authid left outer join pg_db_role_setting on oid = setrole"},
      {"pg_db_role_setting_Database",
       "select datname, setconfig from pg_database left outer join pg_db_role_setting on oid = setdatabase"},
      {"pg_resqueue", "SELECT oid,* FROM pg_resqueue ORDER BY rsqname"},
      {"qv_resgroup_config", "select * from qv_toolkit.qv_resgroup_config order by groupname"},
  };
  return q;
}

// Best effort: problems are logged and not returned, so the log collection goes on without the
// database part. A query that fails, or whose file cannot be written, is skipped and the next one
// is tried.
void collectDatabaseOutputs(const std::string& dir) {
  auto log = Run().log;
  log->Infoln("Colecting database outputs in dir %s", dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    log->Errorln("Skipping execution of database queries: %s\n%s", dir, std::string(std::strerror(errno)));
    return;
  }
  log->Debugln("Connecting to database");
  dbutil::Options opts = dbutil::GetDefaultPGOptions();
  // template1 exists in a cluster from its creation, so no user database has to be known.
  opts["dbname"] = "template1";
  auto db = dbutil::QVDBConnectWithOptions(opts, true);
  // The trial statement also catches a connection that opened but cannot run queries. The
  // connection may be touched only when the connect result is ok, hence the conditional.
  qv::Status cs = db.ok() ? (*db)->Exec("SELECT 1") : db.status();
  if (!cs.ok()) {
    log->Warnln("Connecting to database in utility mode failed so skipping sql collection: %s", cs);
    return;
  }
  // 7776000 seconds are 90 days of 86400 seconds. The moment is cut down to a local calendar date
  // below, so the history window starts at the beginning of that day.
  std::time_t since = std::time(nullptr) - 7776000;
  std::tm tm{};
  localtime_r(&since, &tm);
  // The formatted date takes ten characters plus the terminator, which fits.
  char window[16];
  std::strftime(window, sizeof window, "%Y-%m-%d", &tm);
  bool heading = false;
  for (const auto& [file, query] : CatalogQueries()) {
    log->Debugln("Executing: %s", query);
    std::vector<std::string> params;
    // Only this query has a placeholder; the others run with an empty parameter list.
    if (file == "qv_configuration_history") params.push_back(window);
    auto rows = (*db)->Query(query, params);
    if (!rows.ok()) {
      log->Errorln("Failed to exec query %s:\n %s", query, rows.status());
      continue;
    }
    log->Debugln("Dumping to file: %s", file);
    qv::Status ws = utils::DumpRowsToFile(rows->get(), dir + "/" + file, '|');
    // Closed before the write status is looked at, so the rows are released on the failure path as
    // well.
    rows->Close();
    if (!ws.ok()) {
      log->Errorln("Error writing sql outputs for %s: %s", file, ws);
      continue;
    }
    // The heading goes in with the first file that was really written, so the report has no empty
    // section when none succeeded.
    if (!heading) Artifacts().push_back("\nDatabase SQL Output:");
    heading = true;
    Artifacts().push_back("\t*" + file);
  }
  (*db)->Close();
}

// Builds the string map that GetArgs sends to one worker. It reads the shared lists without
// changing them, so calls for several hosts do not affect each other.
std::map<std::string, std::string> getOptionsForHost(const std::string& host) {
  const Options& o = Opts();
  const RunState& r = Run();
  auto get = [&](const HostLists& m) {
    auto it = m.find(host);
    // A host missing from a list yields an empty string and no error.
    return it == m.end() ? std::string() : it->second;
  };
  // These keys are a contract with setOptionsFromServer. A key renamed on one side only arrives
  // there as an empty value, without any error. The free space limit travels as text, so 10 is
  // sent as "10.000000" and parsed back by the worker.
  return {
      {"start", o.StartLog},
      {"end", o.EndLog},
      {"dir", r.coordinatorDir},
      {"segdir", r.segmentDir},
      {"contents", get(Maps().contents)},
      {"free-space", qv::Sprintf("%f", r.freeSpace)},
      {"timestamp", r.stamp},
      {"seghostname", host},
      {"logfilename", get(Maps().logFileName)},
      {"logdirectory", get(Maps().logDirectory)},
  };
}

// Drives the whole run, and the order of its steps matters: the lists are completed first, then
// the service that reads them is started, then the workers that call it. Failures returned before
// the service starts end the run at once. After that, trouble with single hosts is gathered, so
// that the other hosts' archives are still fetched and the report is still logged.
qv::Status StartCoordinator() {
  auto log = Run().log;
  Options& o = Opts();
  RunState& r = Run();

  QV_ASSIGN_OR_RETURN(auto array, ClusterMap());
  QV_ASSIGN_OR_RETURN(auto pairs, BuildPairs(array));
  log->Infoln(o.SkipCoordinator ? "Skip coordinator set. Coordinator/standby logs will be excluded."
                                : "Coordinator/standby logs will be automatically included");
  std::vector<Pair> history;
  // The scan happens only if failed instances were asked for, no hosts were named and the database
  // can be queried. Otherwise the history stays empty.
  if (o.Hosts.empty() && o.GetFailed && !r.offline) {
    auto h = ScanSegHistory(array);
    if (!h.ok()) {
      log->Errorln("Failed to scan segment history");
      return h.status();
    }
    history = *h;
  }
  auto sel = SelectInstances(array, pairs, history, o);
  // An empty selection ends the process with exit code 1 instead of returning a status. No working
  // directory has been made at this point.
  if (sel.empty()) {
    log->Errorln("No segments selected. No segment logs will be collected");
    std::exit(1);
  }
  QV_ASSIGN_OR_RETURN(auto logDirs, CollectLogDirectory(sel));
  // Everything a worker list will carry is checked before anything is made.
  for (const auto& i : sel) {
    QV_RETURN_IF_ERROR(CheckHostNamePart(i.Hostname));
    QV_RETURN_IF_ERROR(CheckListValue("Data directory", i.SegDir));
  }
  for (const auto& [i, d] : logDirs) QV_RETURN_IF_ERROR(CheckListValue("Log directory", d));
  ConfirmCollection(sel, logDirs);
  QV_RETURN_IF_ERROR(SetupWorkingDir(r.coordinatorDir));
  // Set only after the setup succeeded, so the flag does not claim a directory that could not be
  // made.
  r.createdDir = true;

  HostMaps& maps = Maps();
  // With one of the "only" options the list starts empty. As its keys later decide which hosts get
  // a worker, just the hosts added below then take part.
  if (!o.WithQVTextOnly && !o.WithVexaOnly) maps.contents = GetSegContentMaps(sel);
  const Instance& coord = array.Coordinator;

  if (o.WithQVText || o.WithQVTextOnly) {
    QVTextDirs t = GetQVTextDir(coord);
    // Without a home directory there is no program to run and no file to copy. Both steps are
    // extras: their failure is logged and the collection continues.
    if (!t.home.empty()) {
      std::string out;
      if (qv::Status s = RunToFile({t.home + "/bin/qvtext-state", "-D"}, r.coordinatorDir + "/qvtext-state-D", &out);
          !s.ok()) {
        log->Errorln("error when get qvtext-state: %s", s);
      }
      std::string cp;
      if (qv::Status s = utils::ExecuteArgv({"cp", "--", t.home + "/lib/python/qvtextlib/consts.py",
                                             r.coordinatorDir + "/consts"},
                                            &cp);
          !s.ok()) {
        log->Errorln("error when get consts file: %s", s);
      }
    }
    log->Debugln("Dumping QVTEXT Maps: %v", MapText(t.dirs));
    for (const auto& [host, dirs] : t.dirs) {
      QV_RETURN_IF_ERROR(CheckHostNamePart(host));
      for (const auto& d : utils::SplitList(dirs, ',')) QV_RETURN_IF_ERROR(CheckListValue("QVText directory", d));
      auto it = maps.contents.find(host);
      if (it != maps.contents.end() && !it->second.empty()) {
        // The label of the host's first entry, the text before its first colon, is reused for the
        // added directories. "0:/data/p0" with directory "/qt/a" becomes
        // "0:/data/p0,0|QVTEXT:/qt/a".
        std::string first = it->second.substr(0, it->second.find(':'));
        for (const auto& d : utils::SplitList(dirs, ',')) it->second += qv::Sprintf(",%s|QVTEXT:%s", first, d);
      } else {
        // A host without entries has no label to borrow, so its own name is used, as in
        // "sdw1|QVTEXT:/qt/a".
        std::vector<std::string> entries;
        for (const auto& d : utils::SplitList(dirs, ',')) entries.push_back(qv::Sprintf("%s|QVTEXT:%s", host, d));
        // In this mode the segment entries were left out above, so the coordinator's three
        // configuration files are named one by one.
        if (o.WithQVTextOnly && host == coord.Hostname) {
          for (const char* f : {"qvtext.conf", "qvtxtenvs.conf", "zoo_cluster.conf"}) {
            entries.push_back(qv::Sprintf("%s|QVTEXT:%s", host, coord.SegDir + "/" + f));
          }
        }
        std::string l;
        for (auto& e : entries) l += (l.empty() ? "" : ",") + e;
        maps.contents[host] = l;
      }
    }
  }
  if (o.WithVexa || o.WithVexaOnly) {
    // Unlike the qvtext-state step above, a failure here ends the run.
    QV_RETURN_IF_ERROR(saveVexaCommandState(r.coordinatorDir));
    QV_ASSIGN_OR_RETURN(auto m, GetVexaHostToPathMap(sel));
    log->Debugln("Collected vexa hostToPaths map %v", MapText(m));
    QV_RETURN_IF_ERROR(MergeChecked("vexa", m));
  }
  if (o.WithQvupgrade) {
    QV_ASSIGN_OR_RETURN(auto m, QvupgradeFiles(sel, coord));
    QV_RETURN_IF_ERROR(MergeChecked("qvupgrade", m));
  }
  if (o.WithQvbackup) {
    QV_ASSIGN_OR_RETURN(auto text, QvbackupFiles(coord));
    // These files concern the coordinator host alone, so the text is wrapped as a map with one
    // entry.
    QV_RETURN_IF_ERROR(MergeChecked("qvbackup", {{coord.Hostname, text}}));
  }
  if (o.WithQvcc) {
    QV_ASSIGN_OR_RETURN(auto m, QvccFiles(sel, coord));
    log->Debugln("Collected qvcc hostToPaths map %v", MapText(m));
    QV_RETURN_IF_ERROR(MergeChecked("qvcc", m));
  }
  if (o.WithQvdrPrimary || o.WithQvdrRecovery) {
    QV_ASSIGN_OR_RETURN(auto m, QvdrFiles(sel, coord));
    log->Debugln("Collected qvdr hostToPaths map %v", MapText(m));
    QV_RETURN_IF_ERROR(MergeChecked("qvdr", m));
  }
  if (o.WithQvss) {
    std::string dir = o.QvssLogDir;
    // A directory given by the user wins; the admin log directory is looked up only if there is
    // none.
    if (dir.empty()) {
      auto d = utils::GetQvAdminLogDir();
      dir = d.ok() ? *d : "";
    }
    log->Infoln("Collecting qvss logs from %s", dir);
    QV_ASSIGN_OR_RETURN(auto m, QvssFiles(dir, coord));
    log->Debugln("Collected qvss hostToPaths map %v", MapText(m));
    QV_RETURN_IF_ERROR(MergeChecked("qvss", m));
  }
  log->Debugln("Dumping Content ID Maps: %v", MapText(maps.contents));
  std::vector<std::string> hostList;
  std::map<std::string, bool> status;
  // The keys of contents now fix which hosts are probed, get a worker and are asked for an
  // archive. A merge placed after this loop would add a host that takes no part in the run.
  for (const auto& [h, _] : maps.contents) {
    hostList.push_back(h);
    status[h] = true;
  }

  static std::unique_ptr<utils::FreeSpaceWatch> firstWatch;  // only logs; lives as long as the process
  // Created before the database outputs are written, so that the directory is already being
  // watched while they grow.
  firstWatch = std::make_unique<utils::FreeSpaceWatch>(3000, r.coordinatorDir, r.freeSpace);

  if (!r.offline) collectDatabaseOutputs(r.coordinatorDir);

  maps.logDirectory = getSegmentLogDirectory(logDirs);
  log->Debugln("Got logDirectoryMap: %v", MapText(maps.logDirectory));
  auto names = getSegmentLogFilenames(sel);
  if (!names.ok()) {
    log->Errorln("Error with segment log file names: %s", names.status());
    return names.status();
  }
  for (const auto& [h, l] : *names) {
    for (const auto& e : utils::SplitList(l, ',')) {
      // Only the part after the first colon is checked, since that colon belongs to the list
      // format. "0:a.csv" checks "a.csv" and passes; "0:a:b" checks "a:b" and is refused.
      auto c = e.find(':');
      QV_RETURN_IF_ERROR(CheckListValue("Log file name", c == std::string::npos ? e : e.substr(c + 1)));
    }
  }
  // This is the last write to the shared lists. It has to stay ahead of the service start, because
  // GetArgs may read them from then on.
  maps.logFileName = *names;
  log->Debugln("Got logFileNameMap: %v", MapText(maps.logFileName));

  (void)coordinator::StartService(std::make_shared<QVLogCollectorService>(), kServiceName);

  // A host that cannot be reached gets no worker; its copy below fails and
  // says so, and the others go on.
  std::vector<qv::Status> errs;
  std::vector<std::string> outs;
  // "true" does nothing and succeeds, so an error means that the host could not be reached or
  // could not run a command. The results are matched to hostList by index below.
  utils::ExecuteRemoteCommandsPar("true", hostList, &errs, &outs);
  std::vector<std::string> reachable;
  // Hosts where no worker ran to its end, and why: nothing is fetched from
  // them (it would cost another connect time-out), and no archive is said to
  // be kept there.
  std::map<std::string, std::string> noWorker;
  for (size_t i = 0; i < hostList.size(); ++i) {
    if (errs[i].ok()) {
      reachable.push_back(hostList[i]);
    } else {
      log->Warnln("Host %s cannot be reached, no worker is started there: %s", hostList[i], errs[i]);
      noWorker.emplace(hostList[i], errs[i].message());
    }
  }
  log->Debugln("let's startWorkers with hostList: %v", "[" + [&] {
    std::string s;
    for (auto& h : reachable) s += (s.empty() ? "" : " ") + h;
    return s;
  }() + "]");
  if (!reachable.empty()) {
    auto& c = coordinator::GetRPCCoordinator();
    // The downloads begin after this call has returned, so the workers' archives have to be in
    // place by then.
    qv::Status ws = c.StartWorkers(reachable);
    if (!ws.ok()) {
      log->Errorln("error starting workers: %s", ws);
      // emplace does not overwrite, so a host keeps the first reason recorded. If the start failed
      // as a whole, the entries added from the failed lists below do not replace that message.
      for (const auto& h : reachable) noWorker.emplace(h, "no worker could be started: " + ws.message());
    }
    auto failed = coordinator::FailedWorkers();
    for (const auto& id : failed["start"]) noWorker.emplace(rpc::AddressForWorker(id), "its worker could not be started");
    for (const auto& id : failed["heartbeat"]) noWorker.emplace(rpc::AddressForWorker(id), "its worker was lost");
  }

  std::set<std::string> collected;  // hosts whose archive is in the bundle
  // The downloads run in a lambda so that its early returns end only this step. The report of
  // collected files below is logged in any case, and the result is returned last.
  qv::Status result = [&]() -> qv::Status {
    // downloadCollection
    utils::FreeSpaceWatch watch(3000, r.coordinatorDir, r.freeSpace);
    int copied = 0;
    std::vector<std::string> missed;  // "host: what failed"
    for (const auto& [host, on] : status) {
      if (!on) continue;
      // A host with a recorded reason is not contacted again, but it still counts as missed and so
      // makes the run fail at the end.
      if (auto nw = noWorker.find(host); nw != noWorker.end()) {
        missed.push_back(host + ": " + nw->second);
        continue;
      }
      std::string remote = RemoteArchive(host);
      std::string source = qv::Sprintf("%s:%s", host, remote);
      log->Infoln("Downloading file %s %s", source, r.coordinatorDir);
      std::string local = r.coordinatorDir + "/" + BaseName(remote);
      // O_EXCL and O_NOFOLLOW make the open fail if the name already exists, even as a symbolic
      // link, so nothing is overwritten. Mode 0600 keeps the logs readable by the owner alone.
      int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      utils::RaceResult rr;
      if (fd < 0) {
        // A failed open is put into the same status as a failed copy, so both take the same path
        // below.
        rr.status = qv::Errorf("open %s: %s", local, std::string(std::strerror(errno)));
      } else {
        // The exact name, quoted for the remote shell: never a pattern.
        rr = utils::RunRacingWatch(utils::SshArgv(r.ssh, host, "cat -- " + utils::ShellQuote(remote)),
                            fd, watch);
        ::close(fd);
      }
      // Lack of space concerns all further copies too, so the loop is left at once rather than
      // moving on to the next host. The partial file is removed first; the archive on the remote
      // host is not deleted.
      if (rr.lowSpace) {
        ::unlink(local.c_str());
        return qv::NewError(
            "There does not appear to be enough free space to complete the log collection. Limit the number of "
            "hosts collected or use a -dir that has enough free space");
      }
      if (!rr.status.ok()) {
        // Removes the partial copy, but only if this run created the file. If the open failed
        // because the name was taken, that file belongs to something else and is left alone.
        if (fd >= 0) ::unlink(local.c_str());
        log->Warnln("Failed to Download Tarfile %s:\n%s\n%s\n", source, rr.errText, rr.status);
        log->Warnln("The remote tar file %s is kept on %s", remote, host);
        // The last line of the command's error output is preferred as the reason; the plain status
        // message stands in when there was no output.
        std::string why = utils::LastLine(rr.errText);
        missed.push_back(host + ": " + (why.empty() ? rr.status.message() : why));
        continue;
      }
      ++copied;
      collected.insert(host);
      std::string out;
      // The remote archive is deleted only once its copy has succeeded, so a failed download never
      // costs the data. A failed delete is just a warning, as the logs are already here.
      qv::Status rs = utils::ExecuteArgv(
          utils::SshArgv(r.ssh, host, "rm -f -- " + utils::ShellQuote(remote)), &out);
      if (!rs.ok()) log->Warnln("Could not delete remote tar file %s:\n%s\n%s\n", remote, out, rs);
    }
    std::string missing;
    for (const auto& m : missed) missing += (missing.empty() ? "" : "; ") + m;
    // With three hosts of which one failed, copied is 2: the bundle is made from two archives and
    // the returned error names the third. With none copied there is nothing worth bundling, and
    // the run stops here.
    if (copied == 0) {
      return qv::Errorf("No host archive could be collected, so no bundle was made%s",
                        missing.empty() ? std::string() : " (" + missing + ")");
    }
    // The limit is passed through this global, so it has to be set before CollectFiles is called.
    oscollector::FreeSpaceThreshold = r.freeSpace;
    auto c = oscollector::CollectFiles({r.coordinatorDir}, {{"qvpkg", "query"}}, r.workingDirectory, true,
                                       BaseName(r.coordinatorDir), log);
    if (!c.status.ok()) return qv::Errorf("could not bundle up collection: %s", c.status);
    log->Infoln("Created Tarfile %s", c.path);
    // The bundle holds what could be had; the run still fails for the rest.
    if (!missed.empty()) return qv::Errorf("the bundle %s lacks the logs of %s", c.path, missing);
    return qv::Status::OK();
  }();

  // outputCollectedFiles
  std::vector<std::string> lines;
  for (const auto& i : sel) {
    // Instances are listed by host: if a host's archive was not fetched, none of its segments are
    // reported as collected, although they were selected.
    if (collected.count(i.Hostname)) {
      lines.push_back(qv::Sprintf("\tHost: %s Segment: %d (%s)", i.Hostname, i.Content, i.Role));
    }
  }
  if (!lines.empty()) {
    Artifacts().push_back(qv::Sprintf("\nSegment Logs for time frame: %v - %v", o.StartLog, o.EndLog));
    Artifacts().insert(Artifacts().end(), lines.begin(), lines.end());
  }
  if (!Artifacts().empty()) {
    log->Infoln("Dumping Artifacts Collected");
    for (const auto& l : Artifacts()) log->Infoln("%s", l);
  }
  return result;
}

// ---- worker entry -------------------------------------------------------

void setOptionsFromServer(const std::map<std::string, std::string>& m) {
  // The worker's side of getOptionsForHost: it overwrites the local options with those the
  // coordinator sent. A missing key becomes an empty string, so it cannot be told apart from an
  // option that was sent empty.
  Options& o = Opts();
  auto get = [&](const char* k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  o.WorkerMode = true;
  // The coordinator has already chosen the instances and sends them as contents, so the local
  // selection options are reset.
  o.GetFailed = false;
  o.Hosts.clear();
  o.StartLog = get("start");
  o.EndLog = get("end");
  o.coordinatorDir = get("dir");
  o.segmentDir = get("segdir");
  o.Contents = get("contents");
  o.collectionTimeStamp = get("timestamp");
  o.segHostName = get("seghostname");
  o.logFileName = get("logfilename");
  o.logDirectory = get("logdirectory");
  char* end = nullptr;
  std::string fs = get("free-space");
  double v = std::strtod(fs.c_str(), &end);
  // The number counts only if the whole text was consumed: "10.000000" gives 10, while "10x" gives
  // 0. The empty text needs its own test, because strtod then stops at the terminator and would
  // look like a full match.
  o.FreeSpaceThreshold = (end && *end == 0 && !fs.empty()) ? v : 0;
}

namespace {

// The worker's part of the run: it fetches its options from the coordinator by worker ID, applies
// them, does the collection and then removes its segment directory. If the options cannot be
// fetched it only logs and returns, so no collection is started with local defaults.
void StartQVLogCollectorClient(worker::RPCTask& task, context::Context) {
  auto log = mlogger::Mlog();
  log->Debugln("Calling QVLOGCOLLECTOR Entry");
  auto stub = rpc::QVLogCollectorService::NewStub(task.Client);
  rpc::WorkerID id;
  id.set_id(task.Worker->ID);
  rpc::StringMap rep;
  auto c = rpc::NewCallContext();
  grpc::Status s = stub->GetArgs(c.get(), id, &rep);
  if (!s.ok()) {
    log->Errorln("Error calling GetArgs for QVLOGCOLLECTOR: %s", s.error_message());
    return;
  }
  std::map<std::string, std::string> m(rep.entries().begin(), rep.entries().end());
  std::string text;
  for (const auto& [k, v] : m) text += (text.empty() ? "" : " ") + k + ":" + v;
  log->Debugln("Args for worker: %s\n%+v", task.Worker->ID, "map[" + text + "]");
  // Has to come before setupWorkerEnv and StartWorker, which are to run with the coordinator's
  // options.
  setOptionsFromServer(m);
  if (qv::Status e = setupWorkerEnv(); !e.ok()) log->Errorln("Error setting up enironment: %s", e);
  // Read after the setup and kept as a copy, so the removal at the end does not depend on what
  // StartWorker does to the run state.
  std::string dir = Run().segmentDir;
  if (qv::Status e = StartWorker(); !e.ok()) log->Fatalln("Error running worker tool: %s", e);
  log->Debugln("QVLogCollector Worker - Finished and exiting");
  // The empty check keeps the removal from being called without a path. Its result is dropped, as
  // nothing after it depends on it.
  if (!dir.empty()) (void)utils::RemoveFilePath(dir);
}

}  // namespace

// Uses the same kServiceName under which StartCoordinator starts the service, which ties the
// worker entry to it; the two have to stay equal.
void RegisterWorkerEntry() { worker::AddWorkerEntry(kServiceName, StartQVLogCollectorClient); }

}  // namespace qvlogcollector
