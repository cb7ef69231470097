/*
 * Gathers catalog and storage query results about one table from the coordinator and chosen
 * primaries, and packs them into a .tgz archive. RunTool copies the flags into one process-wide
 * State, claims the archive name and derives the run directory from it. StartCoordinator then
 * picks the instances, makes the directory, asks for confirmation, dumps and packs. The functions
 * share State through S(), so RunTool must fill it before they run. If a step returns an error,
 * RunTool deletes the archive and whatever directory run_dir_made still names.
 */
#include "qvsupport/tools/storagercacollector/storagercacollector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "qv/sprintf.h"
#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/utils/dump.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/remote.h"
#include "qvsupport/utils/strconv.h"

namespace storagercacollector {

namespace {

// The state of the run (one per process).
struct State {
  // Null until RunTool sets it; SelectInstances tests for that and can run without a logger.
  std::shared_ptr<mlogger::Mlogger> log;
  // table is compared with pg_class.relname as it stands, so it is a bare name without a schema.
  // contents is the comma-separated list of content ids.
  std::string db, table, contents, dir, timestamp;
  bool a = false, translog = false;
  double free_space = 0.10;
  // run_dir is the archive path without its ".tgz" suffix.
  std::string run_dir, archive;
  std::string run_dir_made;  // run_dir once this run made it
  // RunTool hands pointers to these to SetupBinaries, so commands must be started after that call.
  std::string ps = "ps", scp = "scp", ssh = "ssh", rm = "rm", gzip = "gzip";
  std::vector<std::string> collectedArtifacts;
};

// The object is built on the first call and lives until the process ends, so references to it stay
// valid.
State& S() {
  static State s;
  return s;
}

qv::Status ErrNoSpace() { return qv::Errorf("There does not appear to be enough free space for collection"); }

// An empty string is refused too, so an oid that was never fetched does not pass as a number.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return false;
  return true;
}

// chmod follows because mkdir's mode is reduced by the umask: under umask 077, 0755 would become
// 0700. An existing directory is an error, which the run directory relies on. The parent must
// already exist.
qv::Status SetupWorkingDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) != 0) return qv::Errorf("mkdir %s: %s", dir, std::string(std::strerror(errno)));
  if (chmod(dir.c_str(), 0755) != 0) return qv::Errorf("chmod %s: %s", dir, std::string(std::strerror(errno)));
  return qv::Status::OK();
}

utils::TaskResult runCmd(const std::vector<std::string>& argv) { return utils::RunOnTask(argv); }

// Returns only when the user agrees. A refusal ends the process with status 0, so RunTool's
// cleanup is not reached and the directory and the claimed archive are removed here.
qv::Status ConfirmCollection(const std::vector<qvdbarray::Instance>& selected) {
  State& s = S();
  s.log->Infof("\nStorage rca artifacts for the following instances will be collected:\n");
  for (const auto& i : selected) s.log->Infof("\t%s:%d%s\n", i.Hostname, i.Port, i.SegDir);
  s.log->Infof("OUTPUT DIRECTORY\n\t%s\n", s.run_dir);
  std::fputs("\nProceed with collection? Yy|Nn (default=Y): ", stdout);
  // This preset stands when no word is read, so just pressing Enter accepts. Otherwise the first
  // word decides, and anything but y or yes, in either case, is a refusal.
  std::string answer = "y";
  if (s.a) {
    std::fputs("y\n", stdout);
  } else {
    // The prompt has no newline and could stay in the buffer while the program waits for input.
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    auto words = utils::SplitCommandLine(line);
    if (!words.empty()) answer = words.front();
  }
  std::fflush(stdout);
  for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (answer == "y" || answer == "yes") return qv::Status::OK();
  (void)rmdir(s.run_dir.c_str());  // removed only while still empty
  ::unlink(s.archive.c_str());
  std::exit(0);
}

// The dumps of every selected instance; stops with the free-space error
// once the watchdog finds the disk short.
qv::Status collectDatabaseOutputs(const std::string& dir, const std::vector<qvdbarray::Instance>& selected,
                                  const utils::FreeSpaceWatch& watch) {
  State& s = S();
  s.log->Infof("Collecting database outputs in dir %s\n", dir);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    s.log->Errorf("Skipping execution of database queries: %s\n%s\n", dir, std::string(std::strerror(errno)));
    return qv::Status::OK();
  }
  std::vector<std::shared_ptr<dbutil::DB>> open;  // closed when all instances are done
  for (const auto& inst : selected) {
    s.log->Debugf("Connecting to database\n");
    // Host and port are those of the instance itself, so each one is queried directly and yields
    // its own results.
    dbutil::Options opts = dbutil::GetDefaultPGOptions();
    opts["dbname"] = s.db;
    opts["port"] = std::to_string(inst.Port);
    opts["host"] = inst.Hostname;
    s.log->Infof("%s", utils::FillIndexed("Connecting to database %[1]s running on port %[2]s on host %[3]s\n",
                                          {opts["dbname"], opts["port"], opts["host"]}));
    auto db = dbutil::QVDBConnectWithOptions(opts, true);
    // db is dereferenced only when the connection attempt succeeded, and a trivial query then
    // checks that the server answers. One unreachable instance fails the whole collection.
    qv::Status connected = db.ok() ? (*db)->Exec("select 1") : db.status();
    if (!connected.ok()) {
      s.log->Errorf("Connecting to database in utility mode failed so skipping sql collection: %s\n",
                    connected.message());
      for (auto& o : open) o->Close();
      return qv::Errorf("could not connect to database %s on %s:%d: %s", s.db, inst.Hostname, inst.Port,
                        connected.message());
    }
    open.push_back(*db);
    // If a lookup below fails, relam stays 0 or oid stays empty. DumpList then leaves out the
    // dumps that depend on the table and still returns the general ones.
    int relam = 0;
    std::string oid;
    const std::string relam_query = "select relam from pg_class where relname = $1";
    s.log->Debugf("Running query %s to get relam\n", relam_query);
    // The first pass reads relam, the second the oid. The table name is sent as parameter $1, so
    // it needs no quoting.
    for (int q = 0; q < 2; ++q) {
      auto rows = (*db)->Query(q == 0 ? relam_query : "select oid from pg_class where relname = $1", {s.table});
      if (!rows.ok()) continue;
      if (rows->NumRows() == 0) {
        std::fputs("No rows were returned!\n", stdout);
        std::fflush(stdout);
        // The table is the subject of the run: without it there is nothing
        // to collect.
        for (auto& o : open) o->Close();
        return qv::Errorf("table %s does not exist in database %s on content %d", s.table, s.db, inst.Content);
      }
      // Copied into a string because the pointer from PQgetvalue is valid only as long as the
      // result it belongs to.
      std::string v = PQgetvalue(rows->get(), 0, 0);
      if (q == 0) {
        auto n = utils::Atoi(v);
        if (n.ok()) relam = static_cast<int>(*n);
      } else {
        oid = v;
      }
    }
    // Each instance gets its own directory: content -1 goes to "coordinator", content 2 to
    // "segment_2".
    std::string inst_dir =
        inst.Content == -1 ? dir + "/coordinator" : dir + qv::Sprintf("/segment_%d", inst.Content);
    for (const auto& d : DumpList(s.db, inst.Dbid, inst.Content, oid, relam, s.translog)) {
      // Tested before each dump, so a dump that has begun is finished first. The error makes
      // RunTool delete what was collected so far.
      if (watch.Low()) return ErrNoSpace();
      s.log->Debugf("Executing: %s\n", d.Query);
      // Each text is sent whole (its "set" and its select) over the simple protocol.
      auto rows = (*db)->Query(d.Query);
      // A failed query costs only its own file; the remaining dumps still run.
      if (!rows.ok()) {
        s.log->Errorf("Failed to exec query %s:\n %s\n", d.Query, rows.status().message());
        continue;
      }
      s.log->Debugf("Dumping to file: %s\n", d.File);
      (void)SetupWorkingDir(inst_dir);
      // The result of making the directory is ignored because from the second dump on it already
      // exists. If it really could not be made, writing the file fails here and is logged.
      qv::Status w = utils::DumpRowsToFile(rows->get(), inst_dir + "/" + d.File, '|');
      if (!w.ok()) {
        s.log->Errorf("Error writing sql outputs for %s: %s\n", d.File, w.message());
        continue;
      }
      // Reached only after the file was written, so the closing list leaves out failed dumps.
      s.collectedArtifacts.push_back("\t*" + d.File);
    }
  }
  for (auto& db : open) db->Close();
  return qv::Status::OK();
}

// The archive; the run directory is removed only once the archive is made.
qv::Status createTarFile() {
  State& s = S();
  s.log->Debugf("Creating tar file of %s\n", s.run_dir);
  const std::string& archive = s.archive;
  // The archive path must come right after "zcvf", whose f takes the next argument. With -C and
  // "." the entries are stored relative to the run directory, not under its full path.
  auto tar = runCmd({"tar", "zcvf", archive, "-C", s.run_dir, "."});
  if (!tar.Failure.ok()) {
    s.log->Warnf("Failed to create Tarfile %s:\n%s\n%s\n", archive, tar.Output, tar.Failure.message());
    s.run_dir_made.clear();  // kept for the operator
    return qv::Errorf("Failed to create Tarfile %s; the collected files are kept in %s", archive, s.run_dir);
  }
  (void)chmod(archive.c_str(), 0600);
  s.log->Debugf("Removing output directory %s after tarfile creation\n", s.run_dir);
  auto rm = runCmd({s.rm, "-rf", s.run_dir});
  if (!rm.Failure.ok())
    s.log->Warnf("Failed to remove directory %s:\n%s\n%s\n", s.run_dir, rm.Output, rm.Failure.message());
  // Cleared even if the removal failed: the archive is complete by then, so leftover files are
  // worth only a warning.
  s.run_dir_made.clear();
  s.log->Infof("Created Tarfile %s\n", archive);
  return qv::Status::OK();
}

}  // namespace

// free-space remains text until RunTool parses it, and an empty timestamp tells RunTool to make
// one.
void Args(context::Context& ctx) {
  auto& f = *ctx.Flags;
  f.String("db", "", "");
  f.String("t", "", "");
  f.String("c", "", "");
  f.String("dir", "./", "");
  f.Bool("a", false, "");
  f.Bool("translog", false, "");
  f.String("free-space", "10", "");
  f.String("timestamp", "", "");
  f.String("scp", "", "");
}

void Help() {
  const std::string& n = context::TOOL_NAME;
  // The indexed placeholder lets one argument fill every mention of the tool name.
  std::string t = utils::FillIndexed(
      "\nUSAGE:\n    %[1]s storage_rca_collector -db database -t table [ -c contentids ] [ -dir PATH ] [ -a ] "
      "[ -translog ]\n\n"
      "DESCRIPTION:\n"
      "    storage_rca_collector automates the collection of coordinator and segment storage artifacts\n"
      "    for root cause analysis. The tool fails when run without options: database and table name\n"
      "    are required. It collects:\n"
      "        pg_class\n        pg_stat_last_operation\n        the transaction log and the distributed log\n"
      "        pg_appendonly\n"
      "        the segment data of an append-optimized column-oriented relation\n"
      "        the segment data of an append-optimized row-oriented relation\n\n"
      "OPTIONS:\n"
      "    -db         Database name\n"
      "    -t          name of the relation\n"
      "    -c          list of content ids of segments\n"
      "    -a          Answer Yes to all prompts\n"
      "    -dir        output directory (defaults to current directory)\n"
      "    -translog   transaction logs required or not\n\n"
      "EXAMPLES:\n"
      "    Collect the artifacts of the coordinator only\n"
      "        %[1]s storage_rca_collector -db postgres -t test_table\n\n"
      "    Collect the artifacts of primaries 0 and 1 and the coordinator\n"
      "        %[1]s storage_rca_collector -db postgres -t test_table -c 0,1\n\n"
      "    The same without prompts\n"
      "        %[1]s storage_rca_collector -db postgres -t test_table -c 0,1 -a\n\n"
      "    The same with the transaction logs\n"
      "        %[1]s storage_rca_collector -db postgres -t test_table -c 0,1 -translog\n\n"
      "    The same into another directory\n"
      "        %[1]s storage_rca_collector -db postgres -t test_table -c 0,1 -dir <dir>\n\n",
      {n});
  std::fputs(t.c_str(), stdout);
  std::fflush(stdout);
}

// Lists the queries for one instance in the order they are run. For a segment with relam 3434 and
// no translog that is six: two on pg_class, two on pg_aoseg and two on pg_appendonly. The
// coordinator gets two more, and translog adds another two.
std::vector<DatabaseOutput> DumpList(const std::string& db, int dbid, int content, const std::string& oid, int relam,
                                     bool translog) {
  std::vector<DatabaseOutput> out;
  auto add = [&](const char* file, const char* query) {
    // The placeholders are numbered differently in the two texts: in the file name 1 is the
    // database, 2 the dbid and 3 the oid, while in the query 1 is the oid. With postgres, 2 and
    // 16384, the row-oriented dump goes to "postgres_2_16384_pg_aoseg.out" and reads
    // pg_aoseg_16384.
    out.push_back({utils::FillIndexed(file, {db, std::to_string(dbid), oid}), utils::FillIndexed(query, {oid})});
  };
  // Dumps come in pairs that differ in the setting: the plain name holds the result with it on,
  // the "_inv" name the result with it off. Each text carries its own "set", so a pair does not
  // depend on what ran before it.
  add("%[1]s_%[2]d_pg_class.out", "set qv_select_invisible=on; select xmin,xmax,cmin,cmax,ctid,oid,* from pg_class;");
  add("%[1]s_%[2]d_pg_class_inv.out",
      "set qv_select_invisible=off; select xmin,xmax,cmin,cmax,ctid,oid,* from pg_class;");
  if (content == -1) {
    add("%[1]s_%[2]d_pg_stat_last_operation.out",
        "set qv_select_invisible=on; select xmin,xmax,cmin,cmax,ctid,* from pg_stat_last_operation;");
    add("%[1]s_%[2]d_pg_stat_last_operation_inv.out",
        "set qv_select_invisible=off; select xmin,xmax,cmin,cmax,ctid,* from pg_stat_last_operation;");
  }
  // The object id names tables in the texts: only digits may go there.
  bool ao = (relam == 3434 || relam == 3435) && AllDigits(oid);
  // The two relam values lead to different segment tables: 3435 to pg_aocsseg, 3434 to pg_aoseg.
  // Both also add the pg_appendonly pair further down.
  if (ao && relam == 3435) {
    add("%[1]s_%[2]d_%[3]s_qv_aocsseg.out", "set qv_select_invisible=on; select * from pg_aoseg.pg_aocsseg_%[1]s;");
    add("%[1]s_%[2]d_%[3]s_qv_toolkit_qv_aocsseg.out",
        "set qv_select_invisible=on; select * from qv_toolkit.__qv_aocsseg(%[1]s);");
    add("%[1]s_%[2]d_%[3]s_qv_aocsseg_inv.out", "set qv_select_invisible=off;select * from pg_aoseg.pg_aocsseg_%[1]s;");
    add("%[1]s_%[2]d_%[3]s_qv_toolkit_qv_aocsseg_inv.out",
        "set qv_select_invisible=off; select * from qv_toolkit.__qv_aocsseg(%[1]s);");
  }
  if (ao && relam == 3434) {
    add("%[1]s_%[2]d_%[3]s_pg_aoseg.out",
        "set qv_select_invisible=on; select xmin, xmax,cmin,cmax,ctid,*  from pg_aoseg.pg_aoseg_%[1]s;");
    add("%[1]s_%[2]d_%[3]s_pg_aoseg_inv.out",
        "set qv_select_invisible=off; select xmin, xmax,cmin,cmax,ctid,*  from pg_aoseg.pg_aoseg_%[1]s;");
  }
  if (ao) {
    add("%[1]s_%[2]d_pg_appendonly.out",
        "set qv_select_invisible=on; select xmin,xmax,cmin,cmax,ctid,* from pg_appendonly;");
    add("%[1]s_%[2]d_pg_appendonly_inv.out",
        "set qv_select_invisible=off; select xmin,xmax,cmin,cmax,ctid,* from pg_appendonly;");
  }
  if (translog) {
    add("%[1]s_%[2]d_qv_transaction_log", "select * from qv_transaction_log;");
    add("%[1]s_%[2]d_qv_distributed_log", "select * from qv_distributed_log;");
  }
  return out;
}

// Returns the primaries named in contents, in that order, followed by the coordinator; empty
// contents give the coordinator alone. Ids that match no primary go to missing_out, which may be
// null, and it is for the caller to treat them as an error.
std::vector<qvdbarray::Instance> SelectInstances(const qvdbarray::QVDBArray& array, const std::string& contents,
                                                 std::vector<std::string>* missing_out) {
  State& s = S();
  std::vector<std::string> missing;
  std::vector<qvdbarray::Instance> selected;
  if (!contents.empty()) {
    if (s.log) s.log->Infof("Verifying content ID's passed through -c option\n");
    for (const auto& text : utils::SplitList(contents, ',')) {
      bool found = false;
      for (const auto& seg : array.Segments) {
        // The ids are compared as text, so "01" does not match content 1. Only the instance with
        // role "p" is taken.
        if (std::to_string(seg.Content) == text && seg.Role == "p") {
          selected.push_back(seg);
          found = true;
          break;
        }
      }
      // -1 is not reported as missing, because the coordinator is added below in any case.
      if (!found && text != "-1") missing.push_back(text);
    }
  }
  selected.push_back(array.Coordinator);
  for (const auto& m : missing) {
    if (s.log) s.log->Errorf("Content ID %s not found\n", m);
  }
  if (missing_out) *missing_out = missing;
  return selected;
}

qv::Status StartCollectors() {
  State& s = S();
  s.log->Debugf("Starting coordinator collection mode\n");
  std::string args;
  for (size_t i = 1; i < context::PROGRAM_ARGS.size(); ++i) args += (i > 1 ? " " : "") + context::PROGRAM_ARGS[i];
  s.log->Infof("Running storage_rca_collector with arguments: \"%s\"\n", args);
  return StartCoordinator();
}

// The order protects the disk: unknown content ids are refused before anything is created here,
// and the user is asked before any dump runs.
qv::Status StartCoordinator() {
  State& s = S();
  auto array = qvdbarray::BuildArray(qvdbarray::DEFAULT_OPTIONS());
  if (!array.ok()) {
    s.log->Errorf("Failed to populate qvdb array data\n");
    return array.status();
  }
  std::vector<std::string> missing;
  auto selected = SelectInstances(*array, s.contents, &missing);
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ",") + m;
    return qv::Errorf("no primary has content ID %s", list);
  }
  s.log->Infof("Querying qv_segment_configuration for segment information\n");
  QV_RETURN_IF_ERROR(SetupWorkingDir(s.run_dir));
  // Set only after the directory was made by this run. Had it existed already, the call above
  // would have failed, so cleanup cannot delete someone else's directory.
  s.run_dir_made = s.run_dir;
  QV_RETURN_IF_ERROR(ConfirmCollection(selected));
  utils::FreeSpaceWatch watch(3000, s.run_dir, s.free_space);
  qv::Status dumped = collectDatabaseOutputs(s.run_dir, selected, watch);
  // Returning before createTarFile means an incomplete collection is not packed.
  if (!dumped.ok()) {
    s.log->Errorf("%s\n", dumped.message());
    return dumped;
  }
  QV_RETURN_IF_ERROR(createTarFile());
  if (!s.collectedArtifacts.empty()) {
    s.log->Infof("Dumping Artifacts Collected\n");
    for (const auto& line : s.collectedArtifacts) s.log->Infof("%s\n", line);
  }
  return qv::Status::OK();
}

// Options are checked before anything is written, so a bad flag leaves no trace on disk. On
// success the archive stays; on failure the cleanup at the end runs.
qv::Status RunTool(context::Context ctx) {
  State& s = S();
  const auto& f = *ctx.Flags;
  s.log = ctx.Logger;
  s.db = f.GetString("db");
  s.table = f.GetString("t");
  s.contents = f.GetString("c");
  s.dir = f.GetString("dir");
  s.a = f.GetBool("a");
  s.translog = f.GetBool("translog");
  s.timestamp = f.GetString("timestamp");
  QV_ASSIGN_OR_RETURN(s.free_space, utils::ParseFreeSpace(f.GetString("free-space")));
  // Tested before the single cases, so that a call without options is told about both and not just
  // the database.
  if (s.db.empty() && s.table.empty()) {
    Help();
    s.log->Errorf("database and table are required\n");
    return qv::Errorf("run the tool with required options");
  }
  if (s.db.empty()) {
    Help();
    return qv::Errorf("database name is required");
  }
  if (s.table.empty()) {
    Help();
    return qv::Errorf("table name is required");
  }
  // The time stamp becomes part of a path.
  QV_RETURN_IF_ERROR(utils::CheckTimeStamp(s.timestamp));
  QV_RETURN_IF_ERROR(utils::SetupBinaries({&s.ps, &s.scp, &s.ssh, &s.rm, &s.gzip}));
  s.log->Debugf("Commands found in bash: %s, %s, %s, %s, %s\n", s.ps, s.scp, s.ssh, s.rm, s.gzip);
  if (s.timestamp.empty()) s.timestamp = utils::CollectionTimeStamp();
  struct stat st;
  if (stat(s.dir.c_str(), &st) != 0) {
    // Only a missing directory is created; another cause, such as denied permission, ends the run.
    if (errno != ENOENT) {
      // Turned into text before logging, which could change errno.
      std::string cause = std::strerror(errno);
      s.log->Errorf("Cannot stat output directory: %s\n%v\n", s.dir, cause);
      return qv::Errorf("%s", cause);
    }
    // With -p, the mode given by -m applies to the last directory only; parents made on the way
    // follow the umask.
    auto made = utils::RunCommand({"mkdir", "-p", "-m", "0755", s.dir});
    if (!made.status.ok()) {
      s.log->Errorf("Unable to create output directory: %s\n%v\n", s.dir, made.status.message());
      return made.status;
    }
  }
  // Two runs in one second get two archives: the name is claimed, never
  // reused, together with its working directory.
  struct stat taken_st;
  // The test rejects a stem at which anything already exists, because the same stem later names
  // the working directory. lstat also sees a symbolic link whose target is gone.
  auto archive = utils::ClaimNewFile(s.dir + qv::Sprintf("/storage_rca_collection_%s", s.timestamp), ".tgz",
                                     [&](const std::string& stem) { return lstat(stem.c_str(), &taken_st) == 0; });
  if (!archive.ok()) return archive.status();
  s.archive = *archive;
  // Cuts the four characters of ".tgz", so the 4 must change along with the suffix passed above.
  // "/tmp/out/storage_rca_collection_S.tgz" gives "/tmp/out/storage_rca_collection_S".
  s.run_dir = s.archive.substr(0, s.archive.size() - 4);
  qv::Status started = StartCollectors();
  if (!started.ok()) {
    // A run that failed leaves neither its archive nor its directory.
    ::unlink(s.archive.c_str());
    // run_dir_made is empty if the directory was never made or if packing failed, and then nothing
    // is removed. The "--" keeps a path that starts with a dash from being read as an option.
    if (!s.run_dir_made.empty()) (void)runCmd({s.rm, "-rf", "--", s.run_dir_made});
    s.log->Errorf("Artifact collection might have failed on one or more hosts...\n");
    return started;
  }
  return qv::Status::OK();
}

}  // namespace storagercacollector
