// primarymirror_lengths end to end: a cluster with mirrors on the first two
// SSH test hosts whose fixture holds ao_row and ao_column tables (their
// extent files empty, eof 0 on every instance), the tool run as qvadmin with
// one worker per host. The database pm_spaced holds two more, in a second
// tablespace. Each case puts back what it changed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "hosts_cluster.h"
#include "program_runner.h"
#include "qv/sprintf.h"
#include "qvsupport/utils/exec.h"
#include "qvtestbed/testbed.h"

namespace {

using qvsupport_test::Background;
using qvsupport_test::StartBackground;

namespace fs = std::filesystem;

const std::string kClusterDir = std::string(QV_RUN_DIR) + "/testbed/primarymirror";

// A libpq session that fails the test on any error.
class Session {
 public:
  explicit Session(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  ~Session() { PQfinish(conn_); }
  std::string Value(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    std::string v;
    if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK)
      ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_);
    else if (PQntuples(r) > 0)
      v = PQgetvalue(r, 0, 0);
    PQclear(r);
    return v;
  }

 private:
  PGconn* conn_;
};

class PrimaryMirrorHostsTest : public qvsupport_test::HostsClusterTest {
 protected:
  static void SetUpTestSuite() {
    std::string fixture = std::string(QV_RUN_DIR) + "/primarymirror_fixture.sql";
    fs::create_directories(QV_RUN_DIR);
    std::ofstream(fixture) << "CREATE TABLE pm_row (a int, b text) USING ao_row;\n"
                              "CREATE TABLE pm_col (a int, b text) USING ao_column;\n"
                              "CREATE TABLE pm_held (a int) USING ao_row;\n"
                              "CREATE DATABASE pm_spaced;\n"
                              "\\c pm_spaced\n"
                              "CREATE TABLE ts_row (a int, b text) USING ao_row TABLESPACE pm_space;\n"
                              "CREATE TABLE ts_col (a int, b text) USING ao_column TABLESPACE pm_space;\n";
    StartSuiteCluster(kClusterDir, fixture, {"pm_space"});
  }
  static void TearDownTestSuite() { StopSuiteCluster(); }

  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> tool = {"primarymirror_lengths"};
    tool.insert(tool.end(), args.begin(), args.end());
    return QvadminArgv(tool);
  }

  // Runs the tool to its end; the exit status and the merged output.
  static std::pair<int, std::string> Run(const std::vector<std::string>& args) {
    auto r = utils::RunCommand(Argv(args), utils::CommandOptions{std::string(), true, false});
    int status = 0;
    if (!r.status.ok()) {
      const std::string m = r.status.message(), prefix = "exit status ";
      status = m.rfind(prefix, 0) == 0 ? std::atoi(m.c_str() + prefix.size()) : -1;
    }
    return {status, r.result.out};
  }

  // The tool in the background, its output in a file, for cases that act
  // while it runs.
  static Background Start(const std::vector<std::string>& args) {
    return StartBackground(Argv(args), std::string(QV_RUN_DIR) + "/primarymirror_" + std::to_string(::getpid()) + ".out");
  }

  static const qvtestbed::Instance& Seg(int content, bool mirror) {
    for (const auto& i : cluster_.instances)
      if (i.content == content && i.mirror == mirror) return i;
    static qvtestbed::Instance none;
    ADD_FAILURE() << "no instance for content " << content;
    return none;
  }
  static std::string Coordinator() { return cluster_.ConnString("postgres"); }
  static std::string Utility(int content, const std::string& db = "postgres") {
    return cluster_.InstanceConnString(Seg(content, false), db);
  }
  static std::string Oid(const std::string& table) {
    return Session(Coordinator()).Value("SELECT '" + table + "'::regclass::oid");
  }

  // The pids of the workers whose ID begins with `host` + ":", started by the
  // coordinator whose broker is at `broker`.
  static std::vector<pid_t> WorkerPids(const std::string& host, const std::string& broker) {
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
      std::string n = e.path().filename();
      if (n.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "cmdline");
      std::vector<std::string> words;
      for (std::string w; std::getline(in, w, '\0');) words.push_back(w);
      bool worker = false, id = false, from = false;
      for (auto& w : words) {
        worker |= w == "isworker";
        id |= w.rfind(host + ":", 0) == 0;
        from |= w == broker;
      }
      if (worker && id && from) out.push_back(std::stoi(n));
    }
    return out;
  }

  static void ExpectReport(const std::string& out, const std::vector<std::string>& lines) {
    for (const auto& l : lines) EXPECT_NE(out.find(l + "\n"), std::string::npos) << l << "\n" << out;
  }
};

TEST_F(PrimaryMirrorHostsTest, OptionRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "A database name must be specified"},
      {{"-d", "postgres", "-batch-size", "0"}, "Must set a batch size of at least 1"},
      {{"-batch-size", "-3"}, "A database name must be specified"},
  };
  for (const auto& c : cases) {
    auto [status, out] = Run(c.args);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Tool primarymirror_lengths Failed\n" + c.error), std::string::npos) << out;
    EXPECT_EQ(out.find("STARTING PRIMARY MIRROR"), std::string::npos) << out;
  }
}

TEST_F(PrimaryMirrorHostsTest, ConsistentFilesCountOnlyScans) {
  auto [status, out] = Run({"-d", "postgres", "-batch-size", "1"});
  ASSERT_EQ(status, 0) << out;
  ExpectReport(out, {"STARTING PRIMARY MIRROR SEGFILE LENGTH SCAN", "Found relations in catalog: 3",
                     "Scanned ao relations: 2", "Found ao inconsistencies: 0", "Scanned aoco relations: 1",
                     "Found aoco inconsistencies: 0", "Relations not scanned: 0", "Relations not found: 0 "});
  EXPECT_EQ(out.find("Stat file failed"), std::string::npos) << out;
}

// The eof recorded on seg0's primary is raised above the files' length: the
// primary's file and its mirror's are each counted, for both storage kinds.
TEST_F(PrimaryMirrorHostsTest, RaisedEofOnSeg0CountsPrimaryAndMirror) {
  const std::string row = Oid("pm_row"), col = Oid("pm_col");
  Session seg0(Utility(0));
  seg0.Value("UPDATE pg_aoseg.pg_aoseg_" + row + " SET eof = 4096");
  seg0.Value("UPDATE pg_aoseg.pg_aocsseg_" + col + " SET eof = 100 WHERE column_num = 1");
  auto [status, out] = Run({"-d", "postgres"});
  seg0.Value("UPDATE pg_aoseg.pg_aoseg_" + row + " SET eof = 0");
  seg0.Value("UPDATE pg_aoseg.pg_aocsseg_" + col + " SET eof = 0");
  ASSERT_EQ(status, 1) << out;
  EXPECT_NE(out.find("Tool primarymirror_lengths Failed\nfound 4 inconsistencies"), std::string::npos) << out;
  ExpectReport(out, {"Scanned ao relations: 2", "Found ao inconsistencies: 2", "Scanned aoco relations: 1",
                     "Found aoco inconsistencies: 2"});
  const std::string relfilenode = Session(Utility(0)).Value("SELECT pg_relation_filepath('pm_row')");
  for (bool mirror : {false, true}) {
    const auto& i = Seg(0, mirror);
    std::string line = qv::Sprintf("Data size mismatch: %s/%s.1 host: %s dbid: %d expected size: 4096 actual size: 0",
                                   i.datadir, relfilenode, i.address, i.dbid);
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

// A segment file missing on one mirror: where the catalog records eof 0 it
// holds nothing to lose (no extent file exists before the first row), so it
// is no inconsistency; where it records data, the file cannot be examined
// there and counts, beside the primary's short file.
TEST_F(PrimaryMirrorHostsTest, MissingMirrorFileCountsOnlyWhereTheCatalogHasData) {
  const auto& mirror = Seg(1, true);
  const std::string row = Oid("pm_row");
  const std::string relpath = Session(Utility(1)).Value("SELECT pg_relation_filepath('pm_row')");
  const fs::path file = fs::path(mirror.datadir) / (relpath + ".1");
  const fs::path away = file.string() + ".away";
  struct Case {
    const char* eof;
    int status;
    std::string inconsistencies;
    bool stat_failed;
  } cases[] = {{"0", 0, "Found ao inconsistencies: 0", false}, {"4096", 1, "Found ao inconsistencies: 2", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::exists(file)) << file;
    Session seg1(Utility(1));
    seg1.Value(std::string("UPDATE pg_aoseg.pg_aoseg_") + row + " SET eof = " + c.eof);
    fs::rename(file, away);
    auto [status, out] = Run({"-d", "postgres"});
    fs::rename(away, file);
    seg1.Value("UPDATE pg_aoseg.pg_aoseg_" + row + " SET eof = 0");
    EXPECT_EQ(status, c.status) << c.eof << "\n" << out;
    ExpectReport(out, {"Scanned ao relations: 2", c.inconsistencies, "Found aoco inconsistencies: 0"});
    EXPECT_EQ(out.find("Stat file failed: {Task:StatFiles") != std::string::npos, c.stat_failed) << c.eof << "\n"
                                                                                                 << out;
    if (c.stat_failed) EXPECT_NE(out.find(qv::Sprintf("Dbid:%d Relpath:", mirror.dbid)), std::string::npos) << out;
  }
}

// Tables of a second tablespace: their files are found in each instance's
// own copy of the tablespace, so consistent files count only as scans.
TEST_F(PrimaryMirrorHostsTest, TablespaceFilesConsistentCountOnlyScans) {
  auto [status, out] = Run({"-d", "pm_spaced"});
  ASSERT_EQ(status, 0) << out;
  ExpectReport(out, {"Found relations in catalog: 2", "Scanned ao relations: 1", "Found ao inconsistencies: 0",
                     "Scanned aoco relations: 1", "Found aoco inconsistencies: 0"});
  EXPECT_EQ(out.find("Stat file failed"), std::string::npos) << out;
}

// seg0's primary records 100 bytes and its file has them; its mirror's copy
// of the tablespace keeps the file empty: the mirror's file alone is short.
TEST_F(PrimaryMirrorHostsTest, TablespaceMirrorFileShortIsReported) {
  Session seg0(Utility(0, "pm_spaced"));
  const std::string row = seg0.Value("SELECT 'ts_row'::regclass::oid");
  ASSERT_FALSE(row.empty());
  const std::string relpath = seg0.Value("SELECT pg_relation_filepath('ts_row')") + ".1";
  ASSERT_EQ(relpath.rfind("pg_tblspc/", 0), 0u) << relpath;
  const fs::path primary_file = fs::path(Seg(0, false).datadir) / relpath;
  ASSERT_TRUE(fs::exists(primary_file)) << primary_file;
  std::ofstream(primary_file, std::ios::binary | std::ios::app) << std::string(100, 'x');
  seg0.Value("UPDATE pg_aoseg.pg_aoseg_" + row + " SET eof = 100");
  auto [status, out] = Run({"-d", "pm_spaced"});
  seg0.Value("UPDATE pg_aoseg.pg_aoseg_" + row + " SET eof = 0");
  fs::resize_file(primary_file, 0);
  ASSERT_EQ(status, 1) << out;
  ExpectReport(out, {"Scanned ao relations: 1", "Found ao inconsistencies: 1", "Found aoco inconsistencies: 0"});
  const auto& mirror = Seg(0, true);
  std::string line = qv::Sprintf("Data size mismatch: %s/%s host: %s dbid: %d expected size: 100 actual size: 0",
                                 mirror.datadir, relpath, mirror.address, mirror.dbid);
  EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("Stat file failed"), std::string::npos) << out;
}

TEST_F(PrimaryMirrorHostsTest, TableLockedThroughEveryAttempt) {
  Session holder(Coordinator());
  holder.Value("BEGIN");
  holder.Value("LOCK TABLE pm_held IN ACCESS SHARE MODE");
  auto [status, out] = Run({"-d", "postgres", "-max-lock-attempts", "2"});
  holder.Value("ROLLBACK");
  ASSERT_EQ(status, 1) << out;
  EXPECT_NE(out.find("1 relations could not be locked and were not scanned"), std::string::npos) << out;
  ExpectReport(out, {"Could not lock relation: " + Oid("pm_held"), "Found relations in catalog: 3",
                     "Scanned ao relations: 1", "Scanned aoco relations: 1", "Relations not scanned: 1",
                     "Relations not found: 0 "});
}

// Listed while another session drops it; after that session commits, the next
// pass finds it gone.
TEST_F(PrimaryMirrorHostsTest, TableDroppedAfterListing) {
  Session dropper(Coordinator());
  dropper.Value("CREATE TABLE pm_gone (a int) USING ao_row");
  const std::string oid = Oid("pm_gone");
  dropper.Value("BEGIN");
  dropper.Value("DROP TABLE pm_gone");
  Background tool = Start({"-verbose", "-d", "postgres"});
  bool retried = tool.WaitFor("Adding relation to retryList");
  dropper.Value("COMMIT");
  int status = tool.Finish();
  std::string out = tool.Output();
  fs::remove(tool.out_path);
  ASSERT_TRUE(retried) << out;
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Could not find relation: " + oid + " Relation may have been dropped"), std::string::npos)
      << out;
  ExpectReport(out, {"Found relations in catalog: 4", "Scanned ao relations: 2", "Scanned aoco relations: 1",
                     "Relations not scanned: 0", "Relations not found: 1 "});
}

// The segment configuration gains an instance after the tool read its map: a
// file of that dbid that holds data (pm_row's on seg0, its eof raised) cannot
// be examined and counts as an inconsistency, beside the short files of the
// primary and the mirror; its empty files (eof 0) hold nothing to lose.
TEST_F(PrimaryMirrorHostsTest, FileOfUnknownDbidIsAnInconsistency) {
  Session seg0(Utility(0));
  seg0.Value("UPDATE pg_aoseg.pg_aoseg_" + Oid("pm_row") + " SET eof = 4096");
  Session holder(Coordinator());
  holder.Value("BEGIN");
  holder.Value("LOCK TABLE pm_row, pm_col, pm_held IN ACCESS SHARE MODE");
  Background tool = Start({"-verbose", "-d", "postgres"});
  bool retried = tool.WaitFor("Adding relation to retryList", 3);  // the first pass is over
  Session admin(Coordinator());
  admin.Value("SET allow_system_table_mods = on");
  admin.Value("INSERT INTO qv_segment_configuration VALUES (99, 0, 'm', 'm', 's', 'u', 1, 'h9', '127.0.0.99', "
              "'/nonexistent')");
  holder.Value("ROLLBACK");
  int status = tool.Finish();
  admin.Value("DELETE FROM qv_segment_configuration WHERE dbid = 99");
  seg0.Value("UPDATE pg_aoseg.pg_aoseg_" + Oid("pm_row") + " SET eof = 0");
  std::string out = tool.Output();
  fs::remove(tool.out_path);
  ASSERT_TRUE(retried) << out;
  ASSERT_EQ(status, 1) << out;
  EXPECT_NE(out.find("No instance with dbid 99 in the cluster map for /nonexistent/base/"), std::string::npos) << out;
  ExpectReport(out, {"Scanned ao relations: 2", "Found ao inconsistencies: 3", "Scanned aoco relations: 1",
                     "Found aoco inconsistencies: 0", "Relations not scanned: 0"});
}

// A worker lost while the tool holds a table locked for its check: the
// waiters of that worker are woken with an error, and the run ends through its
// error path (the tool's transactions end with it, so the lock is released).
TEST_F(PrimaryMirrorHostsTest, LostWorkerEndsTheRunAndReleasesItsLocks) {
  // pm_held's file on seg0 records data, so that its check asks the workers.
  Session seg0(Utility(0));
  seg0.Value("UPDATE pg_aoseg.pg_aoseg_" + Oid("pm_held") + " SET eof = 4096");
  Session holder(Coordinator());
  holder.Value("BEGIN");
  holder.Value("LOCK TABLE pm_held IN ACCESS SHARE MODE");
  Background tool = Start({"-verbose", "-d", "postgres"});
  bool retried = tool.WaitFor("Adding relation to retryList");
  std::smatch m;
  std::string out = tool.Output();
  ASSERT_TRUE(retried) << out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("coordinator  address: (\\S+)"))) << out;
  const std::string host = Seg(0, false).address;
  std::vector<pid_t> workers = WorkerPids(host, m[1]);
  ASSERT_FALSE(workers.empty()) << host << "\n" << out;
  for (pid_t w : workers) ::kill(w, SIGKILL);
  // The next pass locks pm_held and asks the lost worker about its files.
  holder.Value("ROLLBACK");
  int status = 0;
  bool ended = tool.EndsWithin(180, &status);
  Session probe(Coordinator());
  probe.Value("SET lock_timeout = '1s'");
  probe.Value("BEGIN");
  probe.Value("LOCK TABLE pm_held IN ACCESS EXCLUSIVE MODE");  // fails the test while the tool holds it
  probe.Value("ROLLBACK");
  if (!ended) {
    ::kill(tool.pid, SIGKILL);
    tool.Finish();
  }
  seg0.Value("UPDATE pg_aoseg.pg_aoseg_" + Oid("pm_held") + " SET eof = 0");
  out = tool.Output();
  fs::remove(tool.out_path);
  ASSERT_TRUE(ended) << "the tool still waits for its lost worker\n" << out;
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("StatFiles for host " + host + ": the worker on the host was lost"), std::string::npos) << out;
  EXPECT_NE(out.find("Tool primarymirror_lengths Failed"), std::string::npos) << out;
}

// A catalog error in one table's check ends the run with that error after the
// other tables being checked have finished; the report is still printed.
TEST_F(PrimaryMirrorHostsTest, CatalogErrorEndsTheRun) {
  const std::string col = Oid("pm_col");
  Session seg0(Utility(0));
  seg0.Value("ALTER TABLE pg_aoseg.pg_aocsseg_" + col + " RENAME TO away_" + col);
  auto [status, out] = Run({"-d", "postgres", "-batch-size", "3"});
  seg0.Value("ALTER TABLE pg_aoseg.away_" + col + " RENAME TO pg_aocsseg_" + col);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("Tasklet coordinator service returned error"), std::string::npos) << out;
  EXPECT_NE(out.find("Tool primarymirror_lengths Failed"), std::string::npos) << out;
  EXPECT_NE(out.find("pg_aocsseg_" + col), std::string::npos) << out;
  ExpectReport(out, {"Found relations in catalog: 3", "Found aoco inconsistencies: 0"});
}

}  // namespace
