// tablecollect end to end: a cluster with mirrors on the SSH test hosts h1
// and h2, the tool run as qvadmin with the testbed's qvstop and qvstart on
// its PATH, one worker per host listing the files and writing the archives
// in the data directories while the cluster is stopped.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "hosts_cluster.h"
#include "program_runner.h"
#include "qvsupport/utils/exec.h"
#include "qvtestbed/testbed.h"

namespace qvsupport_test {
namespace {

namespace fs = std::filesystem;

// Archives are written and fetched only where more than a tenth of the disk
// is free: on a crowded build disk the cluster and the fetched copies live in
// shared memory instead.
fs::path Base() {
  struct statvfs st {};
  fs::create_directories(QV_RUN_DIR);
  if (::statvfs(QV_RUN_DIR, &st) == 0 && st.f_blocks > 0 &&
      static_cast<double>(st.f_bavail) / static_cast<double>(st.f_blocks) < 0.15 && fs::is_directory("/dev/shm")) {
    // One per build tree, so that a run after a crashed one starts it afresh.
    return fs::path("/dev/shm") / ("qvtablecollect-" + std::to_string(std::hash<std::string>{}(QV_RUN_DIR)));
  }
  return fs::path(QV_RUN_DIR) / "tablecollect";
}
const fs::path kBase = Base();
const std::string kClusterDir = (kBase / "cluster").string();
const fs::path kOut = kBase / "out";

class TableCollectHostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    auto h = qvtestbed::Hosts();
    if (!h.ok()) {
      setup_error_ = h.status().message();
      return;
    }
    fs::create_directories(kBase);
    std::string fixture = std::string(QV_RUN_DIR) + "/tablecollect_fixture.sql";
    std::ofstream(fixture) << "CREATE TABLE heap_t (a int, b text);\n"
                              "CREATE INDEX heap_t_a ON heap_t (a);\n"
                              "CREATE INDEX heap_t_b ON heap_t (b);\n"
                              "CREATE TABLE aor_t (a int, b text) USING ao_row;\n"
                              "CREATE INDEX aor_t_a ON aor_t (a);\n"
                              "CREATE TABLE my_toast_tab (a int PRIMARY KEY);\n";
    qvtestbed::ClusterOptions o = HostsClusterOptions(kClusterDir);
    o.fixture = fixture;
    auto hc = StartHostsCluster(o, /*reuse=*/false);
    if (!hc.ok()) {
      setup_error_ = hc.status().message();
      return;
    }
    cluster_ = hc->cluster;
  }

  static void TearDownTestSuite() {
    if (!cluster_.run_dir.empty()) (void)qvtestbed::StopCluster(kClusterDir);
    fs::remove_all(kBase);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test hosts need root";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    fs::remove_all(kOut);
    fs::create_directories(kOut);
    ASSERT_EQ(::chown(kOut.c_str(), Qvadmin()->pw_uid, Qvadmin()->pw_gid), 0);
  }

  static passwd* Qvadmin() { return ::getpwnam("qvadmin"); }

  // The tool as qvadmin; `input` is its standard input. Without
  // `admin_programs` the cluster's qvstop and qvstart are not on its PATH;
  // `path_first` goes in front of them.
  utils::CommandRun Collect(const std::vector<std::string>& args, const std::string& input = "",
                            bool admin_programs = true) {
    return utils::RunCommand(CollectArgv(args, admin_programs), utils::CommandOptions{input, true, false});
  }
  static std::vector<std::string> CollectArgv(const std::vector<std::string>& args, bool admin_programs = true,
                                              const std::string& path_first = "") {
    const std::string path = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    std::vector<std::string> env = {"PGHOST=127.0.0.1", "PGPORT=" + std::to_string(cluster_.port), "PGUSER=qvadmin",
                                    "PGPASSFILE=" + cluster_.passfile, "PGDATABASE=postgres"};
    for (auto& e : qvtestbed::ClusterCommandsEnv(kClusterDir, path)) {
      if (e.starts_with("PATH=")) {
        env.push_back("PATH=" + (path_first.empty() ? "" : path_first + ":") + (admin_programs ? e.substr(5) : path));
      } else {
        env.push_back(e);
      }
    }
    env.push_back("QVSUPPORT_CONNECT_TIMEOUT=" + std::to_string(kTestConnectTimeout));
    std::vector<std::string> command = {QVSUPPORT_BIN, "tablecollect"};
    command.insert(command.end(), args.begin(), args.end());
    return AsQvadmin(env, command);
  }

  static std::string Query(const std::string& sql) {
    std::string out = Sh("PGPASSFILE=" + cluster_.passfile + " psql -Atq '" + cluster_.ConnString("postgres") +
                         "' -c \"" + sql + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The data directory and dbid of each instance of a content.
  static std::vector<qvtestbed::Instance> Instances(int content) {
    std::vector<qvtestbed::Instance> out;
    for (const auto& i : cluster_.instances) {
      if (i.content == content) out.push_back(i);
    }
    return out;
  }

  static std::string Archive(const qvtestbed::Instance& i, const std::string& ts) {
    return "tableCollect-" + Query("select oid from pg_database where datname = 'postgres'") + "-" +
           std::string(1, i.role) + "." + std::to_string(i.dbid) + "." + std::to_string(i.content) + "-" + ts;
  }

  // The entries of an archive in an instance's data directory.
  static std::set<std::string> Entries(const qvtestbed::Instance& i, const std::string& ts) {
    std::string path = i.datadir + "/" + Archive(i, ts) + ".tgz";
    std::set<std::string> out;
    if (!fs::exists(path)) return out;
    std::string listing = Sh("tar tzf '" + path + "'");
    size_t start = 0;
    while (start < listing.size()) {
      size_t end = listing.find('\n', start);
      std::string e = listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!e.empty()) out.insert(e);
      start = end == std::string::npos ? listing.size() : end + 1;
    }
    return out;
  }

  // The first files of the relations named, as an archive of `ts` on `i` holds them.
  static std::set<std::string> Want(const qvtestbed::Instance& i, const std::string& ts,
                                    const std::vector<std::string>& relations) {
    std::set<std::string> out;
    for (const auto& r : relations) out.insert(Archive(i, ts) + "/" + Query("select pg_relation_filepath('" + r + "')"));
    return out;
  }

  static void ExpectRunning() { EXPECT_EQ(Query("select count(*) from heap_t"), "0") << "the cluster runs again"; }

  static inline qvtestbed::ClusterInfo cluster_;
  static inline std::string setup_error_;
};

// A heap table with a toast table and two indexes, from the coordinator and
// content 0 (primary and mirror on two hosts), not fetched.
TEST_F(TableCollectHostsTest, HeapTableWithToastAndIndexes) {
  auto r = Collect({"-d", "postgres", "-s", "public", "-t", "heap_t", "-c", "-1,0", "-a", "-ts", "T1", "-wd",
                    kOut.string()});
  ASSERT_TRUE(r.status.ok()) << r.status.message() << "\n" << r.result.out;
  const std::string& out = r.result.out;
  std::string toast = Query("select reltoastrelid::regclass from pg_class where relname = 'heap_t'");
  toast = toast.substr(toast.find('.') + 1);  // pg_toast.pg_toast_N
  for (const std::string& line : std::vector<std::string>{"->heap_t\n", "  ->" + toast + "\n", "    ->" + toast + "_index\n",
                                 "  ->heap_t_a\n", "  ->heap_t_b\n", "Proceed with backup? Yy|Nn (default=N): y\n",
                                 "Stopping QVDB\n", "Table collection complete\n", "Starting QVDB\n"}) {
    EXPECT_TRUE(Contains(out, line)) << line << "\n" << out;
  }
  std::vector<std::string> rels = {"heap_t", "pg_toast." + toast, "pg_toast." + toast + "_index", "heap_t_a",
                                   "heap_t_b"};
  std::vector<qvtestbed::Instance> chosen = Instances(-1);
  for (const auto& i : Instances(0)) chosen.push_back(i);
  ASSERT_EQ(chosen.size(), 3u);
  for (const auto& i : chosen) {
    EXPECT_EQ(Entries(i, "T1"), Want(i, "T1", rels)) << i.dbid;
    // The manifest names each archive and each file in it.
    EXPECT_TRUE(Contains(out, Archive(i, "T1") + ".tgz|")) << out;
    EXPECT_TRUE(Contains(out, Archive(i, "T1") + "/" + Query("select pg_relation_filepath('heap_t_b')")))
        << out;
  }
  EXPECT_TRUE(Entries(Instances(1)[0], "T1").empty()) << "content 1 was not chosen";
  EXPECT_TRUE(fs::is_empty(kOut)) << "nothing is fetched without -r";
  ExpectRunning();
}

// An append-only table named by its index: the whole tree of the table,
// fetched with -r into a working directory the run creates.
TEST_F(TableCollectHostsTest, AoTableByItsIndexRetrieved) {
  fs::path wd = kOut / "fetched" / "here";
  auto r = Collect({"-d", "postgres", "-s", "public", "-t", "aor_t_a", "-c", "1", "-a", "-r", "-ts", "T2", "-wd",
                    wd.string()});
  ASSERT_TRUE(r.status.ok()) << r.status.message() << "\n" << r.result.out;
  std::string visimap = Query("select visimaprelid::regclass from pg_appendonly where relid = 'aor_t'::regclass");
  std::string visimap_index =
      Query("select indexrelid::regclass from pg_index where indrelid = '" + visimap + "'::regclass");
  std::string toast = Query("select reltoastrelid::regclass from pg_class where relname = 'aor_t'");
  std::vector<std::string> rels = {"aor_t", visimap, visimap_index, toast, toast + "_index", "aor_t_a"};
  auto seg1 = Instances(1);
  ASSERT_EQ(seg1.size(), 2u);
  std::set<std::string> fetched;
  for (const auto& e : fs::directory_iterator(wd)) fetched.insert(e.path().filename().string());
  std::set<std::string> want_fetched;
  for (const auto& i : seg1) {
    // The table's segment-file row names extent 1, whose file comes along
    // through the glob.
    auto want = Want(i, "T2", rels);
    want.insert(Archive(i, "T2") + "/" + Query("select pg_relation_filepath('aor_t')") + ".1");
    EXPECT_EQ(Entries(i, "T2"), want) << i.dbid;
    want_fetched.insert(Archive(i, "T2") + ".tgz");
  }
  EXPECT_EQ(fetched, want_fetched);
  EXPECT_TRUE(Contains(r.result.out, "Retrieving files from segments")) << r.result.out;
  ExpectRunning();
}

// -o with the oid of a toast table climbs to its table.
TEST_F(TableCollectHostsTest, ToastOidCollectsItsTable) {
  std::string toast = Query("select reltoastrelid from pg_class where relname = 'heap_t'");
  auto r = Collect({"-d", "postgres", "-o", toast, "-s", "nosuch", "-t", "nosuch", "-c", "0", "-a", "-ts", "T3",
                    "-wd", kOut.string()});
  ASSERT_TRUE(r.status.ok()) << r.status.message() << "\n" << r.result.out;
  std::string t = Query("select relname from pg_class where oid = " + toast);
  for (const auto& i : Instances(0)) {
    EXPECT_EQ(Entries(i, "T3"),
              Want(i, "T3", {"heap_t", "pg_toast." + t, "pg_toast." + t + "_index", "heap_t_a", "heap_t_b"}))
        << i.dbid;
  }
  ExpectRunning();
}

// Refusals: each fails before the cluster is stopped and writes nothing.
TEST_F(TableCollectHostsTest, RefusalsLeaveTheClusterRunning) {
  // An archive of this name exists on content 0.
  ASSERT_TRUE(Collect({"-d", "postgres", "-s", "public", "-t", "heap_t", "-c", "0", "-a", "-ts", "T4", "-wd",
                       kOut.string()})
                  .status.ok());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input, want;
    bool asks = false;  // gets as far as the question
    bool admin_programs = true;
  } cases[] = {
      {"timestamp checked first", {"-ts", "../x", "-c", "0"}, "", "-ts may hold only letters, digits, '_' and '-'"},
      {"no database", {"-t", "heap_t", "-s", "public", "-c", "0"}, "", "No database name specified"},
      {"blank in -c", {"-d", "postgres", "-t", "heap_t", "-s", "public", "-c", "0, 1"}, "",
       "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"archive exists", {"-d", "postgres", "-t", "heap_t", "-s", "public", "-c", "1,0", "-a", "-ts", "T4"}, "",
       "and is not overwritten"},
      {"answer no", {"-d", "postgres", "-t", "heap_t", "-s", "public", "-c", "0", "-ts", "T5"}, "yep\n",
       "Confirmation dialog rejected", true},
      {"no answer", {"-d", "postgres", "-t", "heap_t", "-s", "public", "-c", "0", "-ts", "T5"}, "",
       "Confirmation dialog rejected", true},
      {"a name taken for a toast table", {"-d", "postgres", "-t", "my_toast_tab", "-s", "public", "-c", "0", "-a"},
       "", "Could not get root oid"},
      // A typo in -c would stop the whole cluster and collect nothing.
      {"a content with no instance", {"-d", "postgres", "-t", "heap_t", "-s", "public", "-c", "7", "-a", "-ts", "T5"},
       "", "Segment ID 7 does not exist"},
      {"one content of two with no instance",
       {"-d", "postgres", "-t", "heap_t", "-s", "public", "-c", "0,5", "-a", "-ts", "T5"}, "",
       "Segment ID 5 does not exist"},
      {"no qvstop to stop the cluster", {"-d", "postgres", "-t", "heap_t", "-s", "public", "-c", "0", "-a", "-ts", "T5"},
       "", "the cluster is not stopped: exec: \"qvstop\": executable file not found in $PATH", false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("-wd");
    args.push_back(kOut.string());
    auto r = Collect(args, c.input, c.admin_programs);
    EXPECT_EQ(r.result.exit_code, 1) << c.name << "\n" << r.result.out;
    EXPECT_TRUE(Contains(r.result.out, c.want)) << c.name << "\n" << r.result.out;
    EXPECT_EQ(Contains(r.result.out, "Proceed with backup?"), c.asks) << c.name << "\n" << r.result.out;
    EXPECT_FALSE(Contains(r.result.out, "Stopping QVDB")) << c.name << "\n" << r.result.out;
    EXPECT_FALSE(Contains(r.result.out, "the cluster is down")) << c.name << "\n" << r.result.out;
  }
  for (const auto& i : Instances(0)) EXPECT_TRUE(Entries(i, "T5").empty()) << i.dbid;
  EXPECT_TRUE(fs::is_empty(kOut));
  ExpectRunning();
}

// A failure once the cluster is stopped (here the copy into a working
// directory that qvadmin cannot write) starts it again, and the error says so.
TEST_F(TableCollectHostsTest, FailureAfterTheStopStartsTheClusterAgain) {
  fs::path locked = kOut / "locked";
  fs::create_directories(locked);  // root's, mode 0755
  auto r = Collect({"-d", "postgres", "-s", "public", "-t", "heap_t", "-c", "0", "-a", "-r", "-ts", "T6", "-wd",
                    locked.string()});
  EXPECT_FALSE(r.status.ok()) << r.result.out;
  EXPECT_TRUE(Contains(r.result.out, "Problems retrieving file")) << r.result.out;
  EXPECT_TRUE(Contains(r.result.out, "(the cluster was started again)")) << r.result.out;
  ExpectRunning();
}

// A host lost once the cluster is stopped (h2 ends, its worker with it, and
// the cluster cannot be started without it): the run ends within a bound,
// names the host, says that the cluster is down and how to start it, and
// leaves none of its archives behind.
TEST_F(TableCollectHostsTest, HostLostAfterTheStopEndsTheRun) {
  auto hosts = qvtestbed::Hosts();
  ASSERT_TRUE(hosts.ok()) << hosts.status().message();
  pid_t h2 = 0;
  for (const auto& h : *hosts) {
    if (h.name == "h2") h2 = h.sshd_pid;
  }
  ASSERT_GT(h2, 0);
  Background tool = StartBackground(CollectArgv({"-d", "postgres", "-s", "public", "-t", "heap_t", "-c", "0,1", "-a",
                                                 "-r", "-ts", "T7", "-wd", kOut.string()}),
                                    (kBase / "lost.out").string());
  ASSERT_GT(tool.pid, 0);
  bool stopping = tool.WaitFor("Stopping QVDB");
  if (stopping) ::kill(h2, SIGKILL);
  int status = 0;
  bool ended = tool.EndsWithin(240, &status);
  if (!ended) {
    ::kill(tool.pid, SIGKILL);
    tool.Finish();
  }
  std::string out = tool.Output();
  // The hosts and the cluster back for the next cases.
  std::string again = Sh(std::string(QV_SOURCE_DIR) + "/testbed/qvhosts start --dir " + qvtestbed::HostsDir() + " 2>&1 && " + QV_SOURCE_DIR +
                         "/testbed/qvcluster start --dir " + kClusterDir + " 2>&1");
  ASSERT_TRUE(stopping) << out;
  ASSERT_TRUE(ended) << "the tool still waits for its lost host\n" << out;
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(Contains(out, "the worker on host h2 was lost")) << out;
  EXPECT_TRUE(Contains(out, "the cluster is down")) << out;
  EXPECT_TRUE(Contains(out, "start it with \"qvstart -a\"")) << out;
  EXPECT_FALSE(Contains(out, "~/qvAdminLogs")) << out;
  for (int content : {0, 1}) {
    for (const auto& i : Instances(content)) {
      if (i.hostname == "h1") EXPECT_FALSE(fs::exists(i.datadir + "/" + Archive(i, "T7") + ".tgz")) << i.dbid;
    }
  }
  EXPECT_TRUE(fs::is_empty(kOut));
  ExpectRunning();
}

// A host that is silent (its packets dropped) when the workers are to
// start: the run ends within a bound that does not wait for the kernel's
// connect time-out, names the host, and neither asks nor stops the cluster.
TEST_F(TableCollectHostsTest, ASilentHostEndsTheRunBeforeTheQuestion) {
  std::string h2 = HostAddress("h2");
  ASSERT_FALSE(h2.empty());
  std::vector<std::string> argv = CollectArgv({"-d", "postgres", "-s", "public", "-t", "heap_t", "-c", "0,1", "-a",
                                               "-ts", "T8", "-wd", kOut.string()});
  // A run that outlives the bound is killed (exit status 137).
  argv.insert(argv.begin(), {"/usr/bin/timeout", "-s", "KILL", std::to_string(kSilentHostBound)});
  utils::CommandRun r;
  {
    SilentHost silent(h2);
    ASSERT_EQ(silent.error(), "");
    r = utils::RunCommand(argv, utils::CommandOptions{std::nullopt, true, false});
  }
  EXPECT_EQ(r.result.exit_code, 1) << "137: still waiting after " << kSilentHostBound << " s\n" << r.result.out;
  EXPECT_TRUE(Contains(r.result.out, "h2")) << r.result.out;
  EXPECT_FALSE(Contains(r.result.out, "Proceed with backup?")) << r.result.out;
  EXPECT_FALSE(Contains(r.result.out, "Stopping QVDB")) << r.result.out;
  EXPECT_EQ(r.result.out.find('\r'), std::string::npos) << "ssh's raw line ends\n" << r.result.out;
  ExpectRunning();
}

// A worker lost after its work (h2's, ended by the start command before it
// starts the cluster again): the files were collected and the cluster runs,
// but the run fails naming the host, as what the worker did last is not
// known for certain.
TEST_F(TableCollectHostsTest, WorkerLostAfterItsWorkFailsTheRun) {
  fs::path bin = kBase / "lostbin";
  fs::create_directories(bin);
  {
    // The worker of h2 is found by its id; the test hosts serve one run at
    // a time.
    std::ofstream s(bin / "qvstart");
    s << "#!/bin/sh\n"
         "for p in /proc/[0-9]*; do\n"
         "  case \"$(tr '\\0' ' ' 2>/dev/null < \"$p/cmdline\")\" in\n"
         "    *' isworker -worker_id h2:1 '*) kill -KILL \"${p#/proc/}\" ;;\n"
         "  esac\n"
         "done\n"
         "exec '" << QV_SOURCE_DIR << "/testbed/clusterbin/qvstart' \"$@\"\n";
  }
  fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(bin / "qvstart", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  auto r = utils::RunCommand(CollectArgv({"-d", "postgres", "-s", "public", "-t", "heap_t", "-c", "0,1", "-a", "-ts",
                                          "T9", "-wd", kOut.string()},
                                         true, bin.string()),
                             utils::CommandOptions{std::nullopt, true, false});
  EXPECT_EQ(r.result.exit_code, 1) << r.result.out;
  EXPECT_TRUE(Contains(r.result.out, "Table collection complete")) << r.result.out;
  EXPECT_TRUE(Contains(r.result.out, "the worker on host h2 was lost")) << r.result.out;
  ExpectRunning();
}

}  // namespace
}  // namespace qvsupport_test
