/*
 * Backs up the catalog and transaction files of chosen database segments, one archive per
 * instance, taken while the cluster is stopped so that the files agree with each other. RunTool
 * checks the options and asks for consent, StartCoordinator queries the running server for its
 * version, system tables and file ids, and execWorkers drives remote workers through the checks,
 * the stop, the archiving, the restart and the optional fetch. The steps share file-level state
 * that Args and RunTool fill in beforehand. RemoveRunFiles takes back the run's output when it
 * fails before the archives are complete or while they are being fetched.
 */
#include "qvsupport/tools/catalogcollector/catalogcollector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>

#include "qv/sprintf.h"
#include "qvsupport/framework/tasklet/tasklet.h"
#include "qvsupport/qvdbarray/qvdbarray.h"
#include "qvsupport/tools/catalogcollector/catalogcollector_impl.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/remote.h"
#include "qvsupport/utils/strconv.h"

namespace catalogcollector {

// Filled by Args and dereferenced without a check from RunTool on, so Args has to run first.
Options opts;
// Set on the first line of RunTool; the functions below log through it without testing it.
std::shared_ptr<mlogger::Mlogger> LOG;
// Part of every archive name. It must not change after RunTool sets it, because the check, the
// fetch and the removal each rebuild the name from it instead of storing it.
std::string tarballTimestamp;
std::string workingDir;
// Local paths that RemoveRunFiles unlinks when the run fails. The list is cleared afterwards, so a
// second call does not touch them again.
std::vector<std::string> writtenFiles;

namespace {

// Queues the messages in vector order and waits. The queue gets pointers to the elements
// themselves, so the replies can be read from the same vector afterwards; the vector must not grow
// or shrink during the call.
qv::Status QueueAll(std::vector<tasklet::Message>& msgs) {
  std::vector<tasklet::Message*> order;
  for (auto& m : msgs) order.push_back(&m);
  return tasklet::QueueAndWait(order);
}

// The directories of every instance that a consistent restore needs, before
// its catalog files: the shared catalog, the commit log and the WAL, named as
// the server's major version names them (10 renamed pg_clog and pg_xlog).
std::vector<std::string> RequiredDirs(int server_version_num) {
  // For example, 90600 gives pg_clog and pg_xlog, while 100000 and 120004 give pg_xact and pg_wal.
  if (server_version_num >= 100000) return {"global", "pg_xact", "pg_wal"};
  return {"global", "pg_clog", "pg_xlog"};
}
// Archived too where the instance has it.
const char* const kDistributedLog = "pg_distributedlog";

// Local time as twelve digits, two each for year, month, day, hour, minute and second. Digits
// alone satisfy ValidTimestamp, so the default stamp is accepted.
std::string StartTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%y%m%d%H%M%S", &tm);
  return buf;
}

// Falls back to "." when getcwd fails, for instance because the path does not fit the buffer.
std::string CurrentDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// mkdir -p with mode 0755.
qv::Status MakeDirs(const std::string& dir) {
  std::string path;
  for (const auto& part : utils::SplitList(dir, '/')) {
    path += part;
    // An empty leading part leaves the path empty: mkdir is skipped and the slash appended below
    // makes the path absolute. EEXIST counts as success, so parents that are already there are
    // passed over.
    if (!path.empty() && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return qv::Errorf("mkdir %s: %s", path, std::strerror(errno));
    }
    path += "/";
  }
  return qv::Status::OK();
}

// A path as a glob pattern that matches only itself.
std::string GlobQuote(const std::string& path) {
  // Puts a backslash before each glob character, so "/data/seg[1]" becomes "/data/seg\[1\]".
  // Unquoted, the brackets would be a character class and the pattern would look for "/data/seg1"
  // instead.
  std::string out;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Fails when an archive of this run already exists on its host.
qv::Status CheckNoArchives(const std::map<std::string, std::vector<FileLocation>>& byHost) {
  // Each message is paired with the record it asks about, so that an error can name the archive.
  // The record pointers lead into byHost, which stays unchanged here.
  std::vector<std::pair<tasklet::Message, const FileLocation*>> msgs;
  for (const auto& [host, records] : byHost) {
    for (const auto& r : records) {
      auto m = tasklet::MsgPack(tasklet::FilepathGlob, tasklet::Call1{tasklet::Value(GlobQuote(r.GetSCPPath()))},
                                host);
      if (!m.ok()) return m.status();
      msgs.emplace_back(std::move(*m), &r);
    }
  }
  // Addresses are taken only once the list is complete, since appending could move the earlier
  // elements.
  std::vector<tasklet::Message*> order;
  for (auto& [m, r] : msgs) order.push_back(&m);
  QV_RETURN_IF_ERROR(tasklet::QueueAndWait(order));
  for (auto& [m, r] : msgs) {
    // A lookup that failed is an error and not "no archive": going on could overwrite a file that
    // nobody saw.
    if (m.Response != tasklet::MSG_ERR_NONE) {
      return qv::Errorf("Could not look for archive %s on %s: %s", r->GetSCPPath(), m.Host, m.ResponseName());
    }
    if (m.Data && std::holds_alternative<tasklet::StringList>(*m.Data) &&
        !std::get<tasklet::StringList>(*m.Data).empty()) {
      LOG->Errorln("Archive %s already exists on host %s", r->GetSCPPath(), m.Host);
      return qv::Errorf("Archive %s already exists on host %s: remove it or choose another -ts", r->GetSCPPath(),
                        m.Host);
    }
  }
  return qv::Status::OK();
}


// Before the stop: every instance has the directories a restore needs (a
// backup without them could not be restored consistently); fills each
// record's Dirs.
qv::Status CheckInstanceDirs(std::map<std::string, std::vector<FileLocation>>& byHost, int server_version_num) {
  // Sends two messages per instance, one for the required directories and one for the optional
  // one, and reads the replies back by position.
  const std::vector<std::string> required = RequiredDirs(server_version_num);
  std::vector<tasklet::Message> msgs;
  std::vector<FileLocation*> records;
  for (auto& [host, list] : byHost) {
    for (auto& r : list) {
      tasklet::StatList sl;
      sl.FileList = required;
      sl.Relpath = r.FileLoc;
      QV_ASSIGN_OR_RETURN(tasklet::Message st, tasklet::MsgPack(tasklet::StatFiles, tasklet::Call1{sl}, host));
      // The optional directory is looked up with a glob, because finding nothing then gives an
      // empty list and not a failure. It is quoted so that special characters in the instance path
      // match literally.
      QV_ASSIGN_OR_RETURN(tasklet::Message dl,
                          tasklet::MsgPack(tasklet::FilepathGlob,
                                           tasklet::Call1{tasklet::Value(GlobQuote(r.FileLoc + "/" + kDistributedLog))},
                                           host));
      // The two pushes must stay together and in this order: the loop below finds them at 2 * i
      // and 2 * i + 1. Record 3, for example, owns messages 6 and 7.
      msgs.push_back(std::move(st));
      msgs.push_back(std::move(dl));
      // Points at the record inside byHost, so the Dirs set below reach CollectArchives through
      // the same map.
      records.push_back(&r);
    }
  }
  QV_RETURN_IF_ERROR(QueueAll(msgs));
  for (size_t i = 0; i < records.size(); ++i) {
    const tasklet::Message& st = msgs[2 * i];
    const tasklet::Message& dl = msgs[2 * i + 1];
    FileLocation& r = *records[i];
    if (st.Response != tasklet::MSG_ERR_NONE || dl.Response != tasklet::MSG_ERR_NONE) {
      std::string list;
      for (const auto& d : required) list += (list.empty() ? "" : ", ") + d;
      return qv::Errorf("Instance %s on %s lacks a directory the backup needs (%s): %s", r.FileLoc, r.Hostname, list,
                        st.Response != tasklet::MSG_ERR_NONE ? st.ResponseName() : dl.ResponseName());
    }
    // Assigned and not appended, so the list starts from the required names whatever it held
    // before.
    r.Dirs = required;
    if (dl.Data && std::holds_alternative<tasklet::StringList>(*dl.Data) &&
        !std::get<tasklet::StringList>(*dl.Data).empty()) {
      r.Dirs.push_back(kDistributedLog);
    }
  }
  return qv::Status::OK();
}

// Takes back what a failed run wrote: its CSV files and, with `archives`,
// the archives on the hosts (none existed before: the run checked) and their
// fetched copies.
void RemoveRunFiles(const std::map<std::string, std::vector<FileLocation>>& byHost, bool archives) {
  // Results of unlink are ignored: a file that is already gone needs no removal.
  for (const auto& f : writtenFiles) ::unlink(f.c_str());
  writtenFiles.clear();
  // Callers pass false until archiving has begun. Before that, an archive with this name may
  // belong to an earlier run, which is just what CheckNoArchives refuses, and must not be deleted.
  if (!archives) return;
  std::vector<tasklet::Message> msgs;
  for (const auto& [host, records] : byHost) {
    tasklet::StringList paths;
    for (const auto& r : records) {
      paths.push_back(r.GetSCPPath());
      ::unlink(utils::CleanPath(workingDir + "/" + r.GetArchiveName() + ".tgz").c_str());
    }
    // One message per host carries all its paths. This needs running workers, so it has to come
    // before they are halted.
    auto m = tasklet::MsgPack(tasklet::RemoveFiles, tasklet::Call1{tasklet::Value(paths)}, host);
    if (m.ok()) msgs.push_back(std::move(*m));
  }
  // A failed removal is only logged, so the caller still reports the error that ended the run.
  if (qv::Status s = QueueAll(msgs); !s.ok()) {
    LOG->Warnln("Could not remove the archives of the failed run: %s", s);
  }
}

// Archives every record while the cluster is stopped; the first failed
// reply, in packing order, is the error.
qv::Status CollectArchives(const std::map<std::string, std::vector<FileLocation>>& byHost) {
  LOG->Infoln("Starting backup of catalog files...");
  std::vector<tasklet::Message> msgs;
  for (const auto& [host, records] : byHost) {
    for (const auto& r : records) {
      tasklet::CollectList c;
      // The directories come from CheckInstanceDirs, which must have run on this same map; without
      // it the archive would hold the catalog files alone.
      c.FileList = r.Dirs;
      c.FileList.insert(c.FileList.end(), r.CatFiles.begin(), r.CatFiles.end());
      c.WorkingDir = r.FileLoc;
      c.Relpath = r.FileLoc;
      // The name goes without an extension here, while GetSCPPath adds ".tgz" when the archive is
      // looked for, fetched or removed.
      c.ArchiveName = r.GetArchiveName();
      c.Compress = true;
      auto m = tasklet::MsgPack(tasklet::CollectFiles, tasklet::Call1{tasklet::Value(std::move(c))}, host);
      if (!m.ok()) {
        LOG->Errorln("Could not pack COLLECT_FILES message to %s", host);
        return m.status();
      }
      msgs.push_back(std::move(*m));
    }
  }
  qv::Status lost = QueueAll(msgs);
  for (auto& m : msgs) {
    if (m.Response != tasklet::MSG_ERR_NONE) {
      qv::Status e = qv::Errorf("Log collect failed on %s with error %s", m.Host, m.ResponseName());
      return lost.ok() ? e : qv::ErrWrap(lost, e.message());
    }
  }
  return qv::Status::OK();
}

}  // namespace

// Slashes and dots are refused, so a stamp cannot lead an archive path out of the instance's
// directory. An empty stamp passes, as all_of is true for no characters. The unsigned char
// parameter matters because isalnum is undefined for negative values.
bool ValidTimestamp(const std::string& ts) {
  return std::all_of(ts.begin(), ts.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

// Role and Segid are joined without a separator: Role "primary", Segid "2" and stamp "x1" give
// "catalogBackup-primary2-x1". Copies from different hosts land in one working directory, so this
// name has to tell them apart.
std::string FileLocation::GetArchiveName() const { return "catalogBackup-" + Role + Segid + "-" + tarballTimestamp; }

// The archive lies inside the instance's own directory. The existence check, the fetch and the
// removal all use this path, so a change here moves all three.
std::string FileLocation::GetSCPPath() const { return utils::CleanPath(FileLoc + "/" + GetArchiveName() + ".tgz"); }

// The defaults for -wd and -ts are worked out when the flags are registered, so the stamp shows
// that moment and not the time of the backup.
void Args(context::Context& ctx) {
  auto& f = *ctx.Flags;
  opts.dbname = f.String("d", "", "");
  opts.contents = f.String("c", "", "Comma separated list of segment IDs to be backed up");
  opts.retrieve = f.Bool("r", false, "Enables automatic retreival of backup TGZ files from segments");
  opts.workdir = f.String("wd", CurrentDir(),
                          "Set the working directory for files, uses current directory if not specified");
  opts.noConfirm = f.Bool("a", false, "Disable confirmation dialog");
  opts.timestamp = f.String("ts", StartTimestamp(), "");
}

void Help() {
  std::string n = context::TOOL_NAME;
  std::printf(
      "\nUSAGE:\n    %s catalogbackup -d dbname -c ID1,ID2,... [-r -wd <directory>]\n\n\nDESCRIPTION:\n"
      "    Utility to backup catalog and transaction files for segments prior to catalog repairs\n    \n"
      "\tThis utility will shut down the database.\n\n"
      "    NOTE: Will also generate table/relfileid dumps for each segment if needed for RCA\n\nOPTIONS:\n",
      n.c_str());
  const std::pair<const char*, const char*> lines[] = {
      {"-c", "The ID of the segments to be backed up"},
      {"-d", "The name of the database which needs to be backed up"},
      {"-r", "Retrieve backups from segments"},
      {"-wd", "Directory to copy all files to, current directory will be used otherwise"},
      {"-a", "Answer the confirmation with yes without asking"},
      {"-ts", "Time stamp that ends every archive name (letters, digits, '_' and '-'; default: the start time)"},
  };
  for (const auto& [name, text] : lines) std::printf("    %-13s%s\n", name, text);
  std::printf("\n");
  std::fflush(stdout);
}

// Reads one word and accepts "y" or "yes" in any letter case; "yep" is a refusal. With -a the
// answer is printed as if typed, so the output still shows it.
qv::Status DisplayConfirmationDialog() {
  std::fputs("WARNING: This tool will shut down the database.\n", stdout);
  std::fputs("\nProceed with backup? Yy|Nn (default=N): ", stdout);
  std::string answer = "n";
  if (*opts.noConfirm) {
    std::fputs("y\n", stdout);
    answer = "y";
  } else {
    // The prompt has no newline and would otherwise stay in the stdio buffer while the program
    // waits for input.
    std::fflush(stdout);
    std::string w;
    // At end of input the read fails and the answer stays "n", so a run without a terminal does
    // not stop the cluster unless -a is given.
    if (std::cin >> w) answer = w;
  }
  std::fflush(stdout);
  std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
  if (answer == "y" || answer == "yes") return qv::Status::OK();
  return qv::NewError("Confirmation dialog rejected");
}

qv::Status RunTool(context::Context ctx) {
  LOG = ctx.Logger;
  // The time stamp names files in data directories: checked first.
  if (!ValidTimestamp(*opts.timestamp)) {
    LOG->Errorln("-ts may hold only letters, digits, '_' and '-'");
    return qv::NewError("-ts may hold only letters, digits, '_' and '-'");
  }
  tarballTimestamp = *opts.timestamp;
  if (opts.dbname->empty()) {
    LOG->Errorln("A database name must be provided");
    return qv::NewError("No database name specified");
  }
  if (opts.contents->empty()) {
    LOG->Errorln("At least one segment ID must be specified");
    return qv::NewError("No segment specified");
  }
  std::vector<int> contents;
  for (const auto& part : utils::SplitList(*opts.contents, ',')) {
    // Parsing to 32 bits keeps the casts to int below from cutting off a value. One bad entry ends
    // the run before anything has been touched.
    auto n = utils::ParseInt(part, 10, 32);
    if (!n.ok()) return n.status();
    // A content named twice is backed up once: its archives have one name.
    if (std::find(contents.begin(), contents.end(), static_cast<int>(*n)) == contents.end()) {
      contents.push_back(static_cast<int>(*n));
    }
  }
  // The run stops the whole cluster: an id with no instance (a typo) or a
  // cluster that could not be stopped and started again is refused before
  // the question.
  {
    auto array = qvdbarray::BuildArray(qvdbarray::DEFAULT_OPTIONS());
    if (!array.ok()) {
      LOG->Errorln("Failed to populate qvdb array data");
      return array.status();
    }
    QV_RETURN_IF_ERROR(array->CheckContentsExist(contents));
    QV_RETURN_IF_ERROR(dbutil::CheckAdminPrograms());
  }
  workingDir = *opts.workdir;
  struct stat st {};
  if (::stat(workingDir.c_str(), &st) != 0) {
    // Saved at once, since later library calls may overwrite errno.
    int err = errno;
    if (err == ENOENT) {
      // Only a missing directory is created; other stat errors, such as a parent without search
      // permission, end the run. This happens before the question, so a refusal can leave a new
      // empty directory behind.
      if (qv::Status s = MakeDirs(workingDir); !s.ok()) {
        LOG->Errorf("Unable to create working directory: %s\n%v\n", workingDir, s);
        return s;
      }
    } else {
      qv::Status s = qv::Errorf("stat %s: %s", workingDir, std::strerror(err));
      LOG->Errorf("Cannot stat workding directory: %s\n%v\n", workingDir, s);
      return s;
    }
  }
  if (qv::Status s = DisplayConfirmationDialog(); !s.ok()) {
    LOG->Debugf("Error in confirmation dialog: %s", s);
    LOG->Debugf("Shutting down tool.");
    // _exit skips the stdio flush and exit handlers of a normal exit, so open streams are flushed
    // by hand first.
    std::fflush(nullptr);
    ::_exit(1);
  }
  return StartCoordinator(*opts.dbname, contents);
}

// Gathers what only a running server can answer, and so must finish its queries before execWorkers
// stops the cluster.
qv::Status StartCoordinator(const std::string& dbname, const std::vector<int>& contents) {
  LOG->Debugln("Starting Coordinator");
  LOG->Infoln("Collecting relfile information");
  dbutil::Options o = dbutil::GetDefaultPGOptions();
  o["dbname"] = dbname;
  LOG->Debugln("DB Options Map: %v", dbutil::FormatOptions(o));
  auto db = dbutil::QVDBConnectWithOptions(o, true);
  if (!db.ok()) {
    LOG->Errorf("Unable to create connection to QVDB: %v\n", db.status());
    return db.status();
  }
  // Closes the connection on each return from here on, the early error returns included.
  struct Closer {
    std::shared_ptr<dbutil::DB> db;
    ~Closer() { db->Close(); }
  } closer{*db};
  LOG->Debugln("DB Connection struct: %+v", dbutil::FormatOptions((*db)->options()));
  // Shows that the server answers before any file is written, so a failure here needs no cleanup.
  if (qv::Status s = (*db)->Exec("SELECT 1"); !s.ok()) {
    LOG->Errorf(
        "Unable to connect to QVDB.  Please verify that it is running and there are no errors in the log file:\n%v\n",
        s);
    return s;
  }
  // The directory names of the commit log and the WAL follow the version.
  int version = 0;
  {
    auto rows = (*db)->Query("SHOW server_version_num");
    // Carries a failed query's status into the same result type, so one test below covers a failed
    // query, a failed read, no rows and an empty row.
    auto all = rows.ok() ? dbutil::GetResultsArray(*rows) : qv::Result<std::vector<dbutil::Row>>(rows.status());
    if (rows.ok()) rows->Close();
    if (!all.ok() || all->empty() || all->front().empty()) {
      qv::Status s = all.ok() ? qv::NewError("no rows") : all.status();
      LOG->Errorf("Unable to read the server version: %v\n", s);
      return s;
    }
    auto v = utils::ParseInt(all->front().front(), 10, 32);
    if (!v.ok()) return qv::ErrWrap(v.status(), "server_version_num");
    version = static_cast<int>(*v);
  }
  LOG->Infoln("Dumping system history from QVDB");
  std::map<std::string, std::vector<FileLocation>> byHost;
  // No archive exists at this stage, so only the local files are removed. byHost is captured by
  // reference and still empty when this runs.
  auto fail = [&](const qv::Status& s) {
    RemoveRunFiles(byHost, false);
    return s;
  };
  if (qv::Status s = dumpSysTables(*db); !s.ok()) {
    LOG->Errorf("Error dumping system history:\n%v\n", s);
    return fail(s);
  }
  auto records = ProcessRelfileIDsForDBSegment(dbname, contents);
  if (!records.ok()) {
    LOG->Errorf("Failed to get relfile IDs for segments: %v\n", records.status());
    return fail(records.status());
  }
  // The map holds copies grouped by host. CheckInstanceDirs fills Dirs in these copies, not in
  // records, which later serves only to fetch the archives and needs just their host and path.
  for (const auto& r : *records) byHost[r.Hostname].push_back(r);
  LOG->Infoln("Starting segment dispatch");
  if (qv::Status s = execWorkers(byHost, version, *records); !s.ok()) {
    LOG->Errorf("Failed to exec segment processes: %v\n", s);
    return s;  // execWorkers took back what the run wrote
  }
  return qv::Status::OK();
}

// The order is launch, check, stop, archive, start, fetch, halt. Each return after the stop was
// attempted either tries to bring the cluster up again or reports that it is down.
qv::Status execWorkers(std::map<std::string, std::vector<FileLocation>>& byHost, int server_version_num,
                       const std::vector<FileLocation>& records) {
  std::vector<std::string> hosts;
  // Map keys are unique, so a host with several instances is listed once.
  for (const auto& [host, list] : byHost) hosts.push_back(host);
  LOG->Infoln("Starting tasklet workers");
  (void)tasklet::StartTaskletServer();
  if (qv::Status s = tasklet::LaunchWorkers(hosts); !s.ok()) {
    // No worker runs: nothing was made on the hosts.
    RemoveRunFiles(byHost, false);
    return qv::ErrWrap(s, "the cluster was not stopped");
  }
  // Every return after a successful launch goes through here, so the workers are not left running.
  // An earlier error is kept; a failure to halt becomes the result only when all else succeeded.
  auto halt = [&](qv::Status result) {
    if (qv::Status h = tasklet::HaltWorkers(); !h.ok()) {
      LOG->Errorln("Error halting workers: %s", h);
      if (result.ok()) result = h;
    }
    return result;
  };

  // Before the stop: nothing that exists is overwritten, and every instance
  // has what a restore needs.
  qv::Status checked = CheckNoArchives(byHost);
  // Skipped when an archive already exists, so that the first error is the one returned.
  if (checked.ok()) checked = CheckInstanceDirs(byHost, server_version_num);
  if (!checked.ok()) {
    RemoveRunFiles(byHost, false);
    return halt(checked);
  }
  LOG->Infoln("Stopping QVDB");
  if (qv::Status s = dbutil::StopQVDB(); !s.ok()) {
    LOG->Errorf("Error stopping QVDB:, please review %s\n%v\n", dbutil::LogHint(), s);
    // A failed stop may have stopped some instances.
    RemoveRunFiles(byHost, false);
    return halt(dbutil::StartAgainAfter(s));
  }
  if (qv::Status s = CollectArchives(byHost); !s.ok()) {
    // Comes before halt, because removing the remote archives needs the workers, and before the
    // restart, so a failed restart cannot prevent the cleanup.
    RemoveRunFiles(byHost, true);
    return halt(dbutil::StartAgainAfter(s));
  }
  LOG->Infof("Catalog backup complete\n");
  LOG->Infoln("Starting QVDB");
  // The cluster is started before any copying, so downtime does not grow with the size of the
  // archives.
  if (qv::Status s = dbutil::StartQVDB(); !s.ok()) {
    // The backup is complete and stays; the error says where the cluster stands.
    LOG->Errorf("Error starting QVDB, please review %s\n%v\n", dbutil::LogHint(), s);
    return halt(qv::Errorf("the catalog was backed up, but the cluster is down: starting it failed: %s; start it with "
                           "\"%s\"", s.message(), std::string(dbutil::kStartCommand)));
  }
  // The copies are fetched while the workers still run, so that a failed
  // copy takes back the run's archives on the hosts too.
  if (*opts.retrieve) {
    LOG->Infoln("Retrieving files from segments");
    if (qv::Status s = retrieveCatalogFiles(records); !s.ok()) {
      RemoveRunFiles(byHost, true);
      return halt(qv::ErrWrap(s, "Retrieving the archives failed, so the run's CSV files and archives were removed "
                                  "(the cluster is running)"));
    }
  }
  return halt(qv::Status::OK());
}

// Fetches one archive at a time and stops at the first failure. Copies already fetched are left
// for the caller, whose RemoveRunFiles call unlinks them by the same names in workingDir.
qv::Status retrieveCatalogFiles(const std::vector<FileLocation>& records) {
  LOG->Debugf("Working directory to download files to: %s\n", workingDir);
  for (const auto& r : records) {
    LOG->Debugf("Starting SCP for %s from host %s\n", r.GetSCPPath(), r.Hostname);
    if (qv::Status s = utils::SafeGetViaSCP(r.Hostname, r.GetSCPPath(), workingDir, 0.10); !s.ok()) {
      LOG->Errorf("Problems retrieving file %s from host %s\n%v\n", r.GetSCPPath(), r.Hostname, s);
      return qv::ErrWrapf(s, "%s from host %s", r.GetSCPPath(), r.Hostname);
    }
  }
  return qv::Status::OK();
}

}  // namespace catalogcollector
