/*
 * Checks the options, picks instances by content id, starts workers on their hosts and then takes
 * one table's files from a stopped cluster. RunTool fills the shared state and validates it, then
 * hands over to RunCoordinator, which resolves the relation tree through SQL, asks for
 * confirmation, stops the cluster, has the archives written and starts it again. The order
 * matters: the tree and the file lists need a running cluster, and whatever can be refused is
 * refused before the stop. Once the archives are being written, a failed step goes through one
 * path that removes them and restarts the cluster.
 */
#include "qvsupport/tools/tablecollector/tablecollector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <set>
#include <thread>

#include "qv/sprintf.h"
#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/framework/tasklet/tasklet.h"
#include "qvsupport/tools/tablecollector/state.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/remote.h"
#include "qvsupport/utils/strconv.h"

namespace tablecollector {

// One object per process, built on the first call. Its fields have no lock; RunTool fills them
// before it launches workers.
State& S() {
  static State s;
  return s;
}

std::shared_ptr<mlogger::Mlogger> Log() { return S().log ? S().log : mlogger::Mlog(); }

namespace {

// Gives an empty string when getcwd fails, for instance when the path does not fit the buffer.
std::string CurrentDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Two digits each for year, month, day, hour, minute and second in local time: twelve digits, so
// the default stamp uses only characters that -ts accepts.
std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm lt{};
  ::localtime_r(&now, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%y%m%d%H%M%S", &lt);
  return buf;
}

// Makes the working directory (with its parents) when it is missing.
qv::Status EnsureWorkingDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return qv::Status::OK();
  // Only a missing path leads on to mkdir. Another stat error, such as a parent that may not be
  // searched, is returned, since creating the directory would not cure it.
  if (errno != ENOENT) {
    qv::Status e = qv::Errorf("stat %s: %s", dir, std::string(std::strerror(errno)));
    Log()->Errorf("Cannot stat workding directory: %s\n%v\n", dir, e);
    return e;
  }
  // With -p, mkdir also succeeds if the directory has appeared since the stat call. The "--" keeps
  // a name that starts with a dash from being read as an option.
  utils::CommandRun made = utils::RunCommand({"mkdir", "-p", "-m", "0755", "--", dir},
                                             utils::CommandOptions{std::nullopt, true, false});
  if (!made.status.ok()) {
    qv::Status e = qv::Errorf("mkdir %s: %s", dir, utils::StripString(made.result.out));
    Log()->Errorf("Unable to create working directory: %s\n%v\n", dir, e);
    return e;
  }
  return qv::Status::OK();
}

// OK means yes; a refusal is an error status, so the caller needs no separate result for it. The
// tree is printed first, so the user sees what will be collected before answering.
qv::Status DisplayConfirmationDialog(const OidNode& root) {
  Log()->Infoln("\nCollecting the following objects:\n");
  PrintTree(root, 0);
  std::fputs("\n\nWARNING: This tool will shut down the database.\n", stdout);
  std::fputs("\nProceed with backup? Yy|Nn (default=N): ", stdout);
  std::string answer = "N";
  if (S().yes) {
    answer = "y";
    std::fputs("y\n", stdout);
    std::fflush(stdout);
  } else {
    // The prompt has no line end, so it is flushed before the program blocks on input. If input
    // has ended, the read fails and the answer stays "N": an unattended run without -a is refused.
    std::fflush(stdout);
    std::string word;
    if (std::cin >> word) answer = word;
  }
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  // "YES" becomes "yes" and is accepted; "yep" is not.
  for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (answer == "y" || answer == "yes") return qv::Status::OK();
  return qv::NewError("Confirmation dialog rejected");
}

// Takes back what a failed run wrote: the archives on the hosts (none of
// them existed before the run, which checked) and the copies fetched here.
void RemoveArchives(const std::vector<FileLocation>& merged, const std::string& local_dir) {
  // Paths are grouped by host so that each host gets one message with its whole list instead of
  // one message per archive.
  std::map<std::string, tasklet::StringList> by_host;
  for (const auto& loc : merged) {
    by_host[loc.Hostname].push_back(GetSCPPath(loc));
    // The result is ignored because the run may have failed before this copy was fetched. An empty
    // local_dir means nothing was to be copied here.
    if (!local_dir.empty()) ::unlink(utils::CleanPath(local_dir + "/" + GetArchiveName(loc) + ".tgz").c_str());
  }
  std::vector<tasklet::Message> msgs;
  for (auto& [host, paths] : by_host) {
    auto m = tasklet::MsgPack(tasklet::RemoveFiles, tasklet::Call1{tasklet::Value(paths)}, host);
    if (m.ok()) msgs.push_back(std::move(*m));
  }
  // Pointers are taken only once msgs is complete, as a later push_back could move the messages
  // and leave the pointers dangling.
  std::vector<tasklet::Message*> order;
  for (auto& m : msgs) order.push_back(&m);
  // A failed removal is only logged, so the caller can still report the error that made the run
  // fail.
  if (qv::Status s = tasklet::QueueAndWait(order); !s.ok()) {
    Log()->Warnln("Could not remove the archives of the failed run: %s", s);
  }
}

}  // namespace

// Sets the stamp without a full run; RunTool overwrites it with the value of -ts.
void SetTimestamp(const std::string& ts) { S().ts = ts; }

qv::Result<uint32_t> ParseOid(const std::string& text) {
  // The test for empty text is needed because all_of is true for an empty range. Demanding digits
  // also refuses signs and blanks, which a signed parser might accept.
  bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
  if (!digits) return qv::Errorf("strconv.ParseUint: parsing %q: invalid syntax", text);
  auto v = utils::ParseInt(text, 10, 64);
  // The number is parsed as 64 bits and then compared with the 32-bit limit: 4294967295 passes,
  // 4294967296 does not. Text too long even for 64 bits fails in ParseInt and gets the same
  // message.
  if (!v.ok() || *v > 0xFFFFFFFFLL) return qv::Errorf("strconv.ParseUint: parsing %q: value out of range", text);
  return static_cast<uint32_t>(*v);
}

// RunTool reads these flags back by the same names, so both places must change together. The
// defaults for -wd and -ts are computed here, at registration, not when the run starts.
void Args(context::Context& ctx) {
  auto& f = *ctx.Flags;
  f.String("c", "", "Comma separated list of segment IDs to be backed up");
  f.Bool("r", false, "Enables automatic retreival of backup TGZ files from segments");
  f.String("wd", CurrentDir(), "Set the working directory for files, uses current directory if not specified");
  f.Bool("a", false, "Disable confirmation dialog");
  f.String("d", "", "");
  f.String("s", "", "");
  f.String("t", "", "");
  f.String("o", "", "");
  f.String("ts", LocalStamp(), "");
}

void Help() {
  std::string t = utils::FillIndexed(
      "\nUSAGE:\n"
      "    %[1]s tablecollect -d dbname (-s schema -t table | -o oid) -c ID1,ID2,... [-r -wd <directory>] [-ts stamp] [-a]\n"
      "\n"
      "DESCRIPTION:\n"
      "    Utility to backup table and index files from segments for data corruption RCA\n"
      "    This utility will prompt to shut down the database. ***If the database is not\n"
      "    shut down prior to collection, the collected files may not be valid!***\n"
      "    NOTE: Will also generate table/relfileid dumps for each segment if needed for RCA\n"
      "\n"
      "OPTIONS:\n"
      "    -c     The ID of the segments to collect data files from\n"
      "    -d     The name of the database from which to collect data files\n"
      "    -s     The schema of the table to be collected\n"
      "    -t     The name of the table to be collected\n"
      "    -o     The oid of the table (or of its index, toast table or visimap) instead of -s and -t\n"
      "    -r     Retrieve files from segments\n"
      "    -wd    Directory to copy all files to, current directory will be used otherwise\n"
      "    -ts    Time stamp that ends every archive name (letters, digits, '_' and '-'; default: now)\n"
      "    -a     Answer the confirmation with yes without asking\n",
      {context::TOOL_NAME});
  std::fputs(t.c_str(), stdout);
  std::fflush(stdout);
}

// The first pass gathers the matching instances, the second places them under their hosts in the
// order of the ids. For ids 1,0 a host with a mirror of content 1 and a primary of content 0 lists
// the mirror first.
HostMap generateContentHostMaps(const qvdbarray::QVDBArray& array, const std::vector<int>& ids) {
  std::vector<qvdbarray::Instance> collected;
  for (int id : ids) {
    if (id == array.Coordinator.Content) collected.push_back(array.Coordinator);
    if (id == -1 && array.HasStandby()) collected.push_back(array.Standby);
    for (const auto& s : array.Segments) {
      if (s.Content == id) collected.push_back(s);
    }
  }
  HostMap hosts;
  for (int id : ids) {
    for (const auto& i : collected) {
      if (i.Content == id) hosts[i.Hostname].push_back(i);
    }
  }
  return hosts;
}

qv::Result<std::vector<int>> ParseContentList(const std::string& text) {
  std::vector<int> ids;
  size_t start = 0;
  for (;;) {
    // After a trailing comma, start equals the text's length, which substr allows; the empty piece
    // then fails to parse. So "0," is an error, and so is an empty text, which gives one empty
    // piece.
    size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    QV_ASSIGN_OR_RETURN(int64_t v, utils::ParseInt(piece, 10, 32));
    ids.push_back(static_cast<int>(v));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return ids;
}

// Reads the table choice, -r, -wd and the confirmation flag from the shared state, so that must be
// filled first. The workers must already be running, because building the tree lists files through
// them.
qv::Status RunCoordinator(const std::string& dbname, const HostMap& hosts) {
  State& s = S();
  Log()->Debugln("Starting Coordinator");
  Log()->Infoln("Collecting relfile information");
  auto opened = dbutil::QVDBConnect(dbname, false);
  if (!opened.ok()) {
    Log()->Errorf("Unable to create connection to QVDB: %v\n", opened.status());
    return opened.status();
  }
  std::shared_ptr<dbutil::DB> db = *opened;
  // The destructor closes the connection on whichever return path is taken, so the early returns
  // below need no cleanup of their own.
  struct Closer {
    std::shared_ptr<dbutil::DB> db;
    ~Closer() { db->Close(); }
  } closer{db};
  Log()->Debugln("DB Connection struct: %+v", dbutil::FormatOptions(db->options()));
  // A trivial query shows whether the server answers, so a cluster that is down gets a clear
  // message instead of a failed catalog query later.
  if (qv::Status ping = db->Exec("SELECT 1"); !ping.ok()) {
    Log()->Errorf(
        "Unable to connect to QVDB.  Please verify that it is running and there are no errors in the log file:\n%v\n",
        ping);
    return ping;
  }

  uint32_t oid = 0;
  // When -o is given it wins, and -s and -t are not looked at.
  if (!s.oid.empty()) {
    auto v = ParseOid(s.oid);
    if (!v.ok()) {
      Log()->Errorln("Could not convert oid to int: %s\n   %s", s.oid, v.status());
      return v.status();
    }
    oid = *v;
  } else {
    auto found = getOIDByName(*db, s.schema, s.table);
    if (!found.ok()) {
      Log()->Errorln("Unable to find oid with name %s.%s", s.schema, s.table);
      return found.status();
    }
    oid = *found;
  }

  auto child = oidIsChild(*db, oid);
  if (!child.ok()) {
    Log()->Errorln("oidIsChild check failed: %s", child.status());
    return child.status();
  }
  uint32_t root_oid = oid;
  // The user may name an index or a toast table. Climbing to the root table first means the whole
  // family is collected, whichever member was named.
  if (*child) {
    auto r = getParent(*db, oid);
    if (!r.ok()) {
      Log()->Errorln("Could not get root oid");
      return r.status();
    }
    root_oid = *r;
  }
  Log()->Debugln("oid: %d rootoid: %d", oid, root_oid);

  std::unique_ptr<OidNode> root;
  if (qv::Status built = getChildren(*db, root_oid, nullptr, hosts, &root); !built.ok()) {
    Log()->Errorln("Could not collect database child objects");
    return built;
  }
  Log()->Debugln("Got dbtree: %v", qv::Sprintf("{Oid:%d Relname:%s Children:%d}", root->Oid, root->Relname,
                                                static_cast<int>(root->Children.size())));

  // Archives are never overwritten: refuse while the cluster still runs.
  std::vector<FileLocation> merged = Files(*root);
  QV_RETURN_IF_ERROR(CheckNoArchives(merged, s.retrieve ? s.wd : std::string()));

  // A refusal returns here, before the stop, so the cluster keeps running and there is nothing to
  // take back.
  if (qv::Status c = DisplayConfirmationDialog(*root); !c.ok()) {
    Log()->Debugln("Error in confirmation dialog: %s", c);
    Log()->Debugln("Shutting down tool.");
    return c;
  }

  Log()->Infoln("Stopping QVDB");
  if (qv::Status st = dbutil::StopQVDB(); !st.ok()) {
    Log()->Errorf("Error stopping QVDB:, please review %s\n%v\n", dbutil::LogHint(), st);
    // A failed stop may have stopped some of the instances.
    return dbutil::StartAgainAfter(st);
  }
  // From here a failure takes back this run's archives and starts the
  // cluster again (or says that it is down and how to start it).
  auto failed = [&](const qv::Status& cause) {
    RemoveArchives(merged, s.retrieve ? s.wd : std::string());
    return dbutil::StartAgainAfter(cause);
  };
  if (qv::Status c = CollectFiles(*root); !c.ok()) {
    Log()->Errorf("Failed to get relfile IDs for segments: %v\n", c);
    return failed(c);
  }
  if (s.retrieve) {
    Log()->Infoln("Retrieving files from segments");
    if (qv::Status r = retrieveTableFiles(merged, s.wd); !r.ok()) {
      return failed(qv::ErrWrap(r, "Retrieving files from segments failed"));
    }
  }
  Log()->Infoln("Starting QVDB");
  // This failure does not go through the cleanup above, which would delete archives that are
  // already complete.
  if (qv::Status st = dbutil::StartQVDB(); !st.ok()) {
    // The archives are complete: they stay, and the error says where the
    // cluster stands.
    Log()->Errorf("Error starting QVDB, please review %s\n%v\n", dbutil::LogHint(), st);
    return qv::Errorf("the table files were collected, but the cluster is down: starting it failed: %s; start it "
                      "with \"%s\"", st.message(), std::string(dbutil::kStartCommand));
  }
  return qv::Status::OK();
}

qv::Status RunTool(context::Context ctx) {
  State& s = S();
  // Stored first, so that the error messages below already reach the run's logger.
  s.log = ctx.Logger;
  const auto& f = *ctx.Flags;
  s.contents = f.GetString("c");
  s.retrieve = f.GetBool("r");
  s.wd = f.GetString("wd");
  s.yes = f.GetBool("a");
  s.db = f.GetString("d");
  s.schema = f.GetString("s");
  s.table = f.GetString("t");
  s.oid = f.GetString("o");
  s.ts = f.GetString("ts");

  // The time stamp names files inside data directories.
  if (!utils::CheckTimeStamp(s.ts).ok()) {
    qv::Status e = qv::NewError("-ts may hold only letters, digits, '_' and '-'");
    Log()->Errorln("%s", e);
    return e;
  }
  struct Required {
    bool missing;
    const char *message, *error;
  };
  // The first missing entry decides the error, so the order is the order of reporting. -o stands
  // in for both -s and -t, while -d and -c are needed in either case.
  for (const Required& r : {
           Required{s.db.empty(), "A database name must be provided", "No database name specified"},
           Required{s.schema.empty() && s.oid.empty(), "A schema name or oid must be provided",
                    "No schema name specified"},
           Required{s.table.empty() && s.oid.empty(), "A table name or oid must be provided",
                    "No table name specified"},
           Required{s.contents.empty(), "At least one segment ID must be specified", "No segment specified"},
       }) {
    if (r.missing) {
      Log()->Errorln("%s", std::string(r.message));
      return qv::NewError(r.error);
    }
  }
  QV_ASSIGN_OR_RETURN(std::vector<int> ids, ParseContentList(s.contents));

  auto array = qvdbarray::BuildArray(qvdbarray::DEFAULT_OPTIONS());
  if (!array.ok()) {
    Log()->Errorln("Failed to populate qvdb array data");
    return array.status();
  }
  // The run stops the whole cluster: an id with no instance (a typo) or a
  // cluster that could not be stopped and started again is refused before
  // anything starts.
  QV_RETURN_IF_ERROR(array->CheckContentsExist(ids));
  QV_RETURN_IF_ERROR(dbutil::CheckAdminPrograms());
  HostMap hosts = generateContentHostMaps(*array, ids);
  QV_RETURN_IF_ERROR(EnsureWorkingDir(s.wd));

  // The map's keys are unique, so each host is listed once even when several of its instances were
  // chosen.
  std::vector<std::string> hostlist;
  for (const auto& [h, _] : hosts) hostlist.push_back(h);
  (void)tasklet::StartTaskletServer();
  if (!hostlist.empty()) QV_RETURN_IF_ERROR(tasklet::LaunchWorkers(hostlist));

  // The result is kept rather than returned at once, so the workers are halted after a failed run
  // too. An error from halting becomes the result only if the run itself succeeded; otherwise the
  // first error stands.
  qv::Status result = RunCoordinator(s.db, hosts);
  if (qv::Status h = tasklet::HaltWorkers(); !h.ok()) {
    Log()->Warnln("Error halting workers: %s", h);
    if (result.ok()) result = h;
  }
  return result;
}

}  // namespace tablecollector
