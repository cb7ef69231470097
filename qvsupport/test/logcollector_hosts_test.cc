// qv_log_collector end to end: a cluster with mirrors on the SSH test hosts
// h1 and h2, the tool run as qvadmin on the coordinator's side, one worker
// per host, fixture server logs inside and outside the span, the built qvpkg
// for the package listing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "qvsupport/utils/exec.h"
#include "hosts_cluster.h"
#include "qvtestbed/testbed.h"

namespace fs = std::filesystem;

namespace {

// Constants in one file are initialized from top to bottom, so kRun has to stay above the three
// paths built from it.
const std::string kRun = QV_RUN_DIR;
const std::string kClusterDir = kRun + "/testbed/logcollector";
const std::string kFixtures = kRun + "/logcollector-fixtures";  // outside /tmp: every host sees it
const std::string kOut = kRun + "/logcollector-out";

// Creates missing parent directories and replaces an existing file. The stream is a temporary that
// closes at the end of its statement, so the text is written before the mode is set, and chmod
// makes that mode independent of the umask.
void Write(const std::string& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

// The fixtures are written as root while the tool runs as qvadmin, so they are handed over to that
// user. Entries below the top use lchown, which changes a symbolic link itself and not the file it
// points to. pw must not be null.
void ChownTree(const std::string& top, const struct passwd* pw) {
  ::chown(top.c_str(), pw->pw_uid, pw->pw_gid);
  for (auto& e : fs::recursive_directory_iterator(top)) ::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
}

// One archive entry: its mode text ("-rw-------") and its path.
struct Entry {
  std::string mode, path;
};

// Parses tar's verbose listing by position: mode, owner, size, date, time, then the path. From
// "-rw------- u/g 120 2024-03-05 10:15 a/b.log" it keeps "-rw-------" and "a/b.log". A failing tar
// is recorded as a test failure, and whatever was printed is still parsed.
std::vector<Entry> List(const std::string& archive) {
  auto r = utils::RunCommand({"tar", "-tzvf", archive}, utils::CommandOptions{std::nullopt, true, false});
  EXPECT_TRUE(r.status.ok()) << archive << ": " << r.result.out;
  std::vector<Entry> out;
  std::istringstream in(r.result.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    Entry e;
    std::string owner, size, date, time;
    ls >> e.mode >> owner >> size >> date >> time;
    // The rest of the line is taken as a whole, so a path with blanks in it is not cut short; the
    // blanks before it are removed next.
    std::getline(ls, e.path);
    e.path.erase(0, e.path.find_first_not_of(' '));
    out.push_back(e);
  }
  return out;
}

// Matching by ending spares the tests from spelling out the directories an archive puts in front.
// A leading slash in the suffix pins the full file name: "/version" matches "x/version" but not
// "x/vexa-version".
bool HasSuffix(const std::vector<Entry>& v, const std::string& suffix) {
  for (auto& e : v) {
    // The length is tested first because the sizes are unsigned: for a path shorter than the
    // suffix the subtraction would wrap around.
    if (e.path.size() >= suffix.size() && e.path.compare(e.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// Lists the entries for failure messages, so that a missing file can be told from an archive that
// is empty or laid out differently.
std::string Names(const std::vector<Entry>& v) {
  std::string s;
  for (auto& e : v) s += e.mode + " " + e.path + "\n";
  return s;
}

// The cluster, the hosts and the fixture logs are made once per process and shared through the
// static members. SetUpTestSuite just notes a failure in setup_error_, and SetUp then turns it
// into a failure of each case. Cases that move or add files in a data directory must undo that
// before their assertions.
class LogCollectorHostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root nothing is prepared, and SetUp skips each case, so the other members are not
    // used unprepared.
    if (::geteuid() != 0) return;
    // StartHostsCluster is left at its default of reusing, so a cluster still present in
    // kClusterDir is started again, and made anew if that fails.
    auto hc = qvsupport_test::StartHostsCluster(qvsupport_test::HostsClusterOptions(kClusterDir));
    if (!hc.ok()) {
      setup_error_ = hc.status().message();
      return;
    }
    hosts_ = hc->hosts;
    cluster_ = hc->cluster;
    // What an earlier failed run of these cases left on the hosts.
    for (const auto& x : hosts_) {
      std::error_code ec;
      // With an error code, a missing or unreadable directory yields an empty loop instead of an
      // exception.
      for (auto& e : fs::directory_iterator(x.tmp, ec)) {
        std::string n = e.path().filename();
        // Both the tool's prefix and the "_e2e-" of the stamps used here must be in the name, so
        // "qv_log_collection_h1_e2e-full.tgz" goes and a collection with another stamp stays.
        if (n.rfind("qv_log_collection_", 0) == 0 && n.find("_e2e-") != std::string::npos) fs::remove_all(e.path());
      }
    }
    // The record lies in libc's static storage, which later getpwnam calls overwrite. AsQvadmin
    // looks up the same user, so the contents stay right; a lookup of another name in this process
    // would change the owner used here.
    pw_ = ::getpwnam("qvadmin");
    fs::remove_all(kFixtures);
    fs::remove_all(kOut);
    fs::create_directories(kOut);
    // Server logs of every instance: in the span, on its edges, after it,
    // named for the day before, and a name that is no log.
    for (const auto& i : cluster_.instances) {
      // The contents are tuned to the span of the first case, from 2024-03-05 to 2024-03-05 10:15.
      // Changing a time here or there moves files across its edges.
      std::string d = i.datadir + "/log/";
      std::string tag = "dbid " + std::to_string(i.dbid);
      // The first line carries no time, so the file can be placed by its second line, 10:15:42,
      // which still counts as inside an end of 10:15.
      Write(d + "postgresql-2024-03-05_000000.log",
            "garbage,x\n2024-03-05 10:15:42.123456 UTC," + tag + "\n");
      // Exactly the first moment of the span.
      Write(d + "postgresql-2024-03-05_000001.log", "2024-03-05 00:00:00.000000 UTC," + tag + "\n");
      // The last microsecond of the end minute: an end given as 10:15 covers that minute to its
      // end.
      Write(d + "postgresql-2024-03-05_000002.log", "2024-03-05 10:15:59.999999 UTC," + tag + "\n");
      // One microsecond later than the file above, and already outside.
      Write(d + "postgresql-2024-03-05_120000.log", "2024-03-05 10:16:00.000000 UTC," + tag + "\n");
      // The line inside lies in the span but the file's name is of the day before; the first case
      // expects it to be left out.
      Write(d + "postgresql-2024-03-04_230000.log", "2024-03-05 10:00:00.000000 UTC," + tag + "\n");
      // A time inside the span is not enough either, when the name is not that of a server log.
      Write(d + "notes.txt", "2024-03-05 10:00:00.000000 UTC," + tag + "\n");
      ChownTree(i.datadir + "/log", pw_);
    }
    Write(kOut + "/hostfile", "h1\nh2\n");
    ChownTree(kOut, pw_);
  }

  static void TearDownTestSuite() {
    // run_dir is empty when no cluster was started, as without root or after a failed start, and
    // then there is nothing to stop.
    if (!cluster_.run_dir.empty()) (void)qvtestbed::StopCluster(kClusterDir);
    fs::remove_all(kFixtures);
    fs::remove_all(kOut);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test hosts need root";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  const qvtestbed::Instance& Coordinator() const {
    for (auto& i : cluster_.instances) {
      if (i.content == -1) return i;
    }
    // A reference has to refer to something, so the first instance stands in when no coordinator
    // is found; the list must not be empty. HostNamed falls back in the same way.
    return cluster_.instances.front();
  }

  const qvtestbed::Host& HostNamed(const std::string& n) const {
    for (auto& h : hosts_) {
      if (h.name == n) return h;
    }
    return hosts_.front();
  }

  // Runs the tool as qvadmin with a clean environment plus `env`.
  utils::CommandRun Collect(std::vector<std::string> args, std::vector<std::string> env = {},
                            const std::string& input = "") {
    std::string path = std::string(QV_BINARY_DIR) + "/qvpkg/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    // These words end in "env -i" and its first variables, so everything appended before the
    // program must have the form NAME=value; the first word without "=" is what env runs. The
    // timeout goes to the very front, where it wraps the whole command.
    std::vector<std::string> argv = qvsupport_test::AsQvadmin({});
    // A run that outlives the bound is killed (exit status 137).
    if (bound_ > 0) argv.insert(argv.begin(), {"/usr/bin/timeout", "-s", "KILL", std::to_string(bound_)});
    argv.push_back("QVSUPPORT_CONNECT_TIMEOUT=" + std::to_string(qvsupport_test::kTestConnectTimeout));
    // A PATH or PGPORT from the caller takes the place of the default, which is how the offline
    // case puts its stubs first and gives another port.
    bool hasPath = false, hasPort = false;
    for (auto& e : env) {
      hasPath |= e.rfind("PATH=", 0) == 0;
      hasPort |= e.rfind("PGPORT=", 0) == 0;
    }
    if (!hasPath) argv.push_back("PATH=" + path);
    argv.push_back("PGHOST=127.0.0.1");
    if (!hasPort) argv.push_back("PGPORT=" + std::to_string(cluster_.port));
    argv.push_back("PGUSER=qvadmin");
    argv.push_back("PGPASSFILE=" + cluster_.passfile);
    argv.push_back("PGDATABASE=postgres");
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(QVSUPPORT_BIN);
    argv.push_back("qv_log_collector");
    // The shared disk of the test machine may be fuller than the default 10 %.
    argv.insert(argv.end(), {"-free-space", "0.01"});
    argv.insert(argv.end(), args.begin(), args.end());
    // The input is the tool's standard input, so "n\n" answers its first question with no.
    return utils::RunCommand(argv, utils::CommandOptions{input, true, false});
  }

  // The directory is made by root, and the tool writes its bundle there as qvadmin, so it has to
  // change owner.
  std::string OutDir(const std::string& name) {
    std::string d = kOut + "/" + name;
    fs::create_directories(d);
    ::chown(d.c_str(), pw_->pw_uid, pw_->pw_gid);
    ::chmod(d.c_str(), 0755);
    return d;
  }

  // The bundle unpacked; returns the host archives' listings by host.
  std::map<std::string, std::vector<Entry>> Unpack(const std::string& bundle, const std::string& stamp,
                                                   std::vector<Entry>* top) {
    *top = List(bundle);
    // Unpacked next to the bundle and so below kOut, which TearDownTestSuite removes as a whole.
    std::string x = bundle + ".x";
    fs::create_directories(x);
    auto r = utils::RunCommand({"tar", "-xzf", bundle, "-C", x}, utils::CommandOptions{std::nullopt, true, false});
    EXPECT_TRUE(r.status.ok()) << r.result.out;
    std::map<std::string, std::vector<Entry>> out;
    for (auto& e : fs::recursive_directory_iterator(x)) {
      std::string n = e.path().filename();
      for (const char* h : {"h1", "h2"}) {
        // The full name with host and stamp must match. A host without an archive gets no key in
        // the map, which is what the hosts.count checks rely on.
        if (n == "qv_log_collection_" + std::string(h) + "_" + stamp + ".tgz") out[h] = List(e.path());
      }
    }
    return out;
  }

  // gtest makes a new fixture object for each case, so a bound set by one case does not carry over
  // to the next.
  int bound_ = 0;  // seconds a run may take, 0: no bound

  static inline std::vector<qvtestbed::Host> hosts_;
  static inline qvtestbed::ClusterInfo cluster_;
  static inline struct passwd* pw_ = nullptr;
  static inline std::string setup_error_;
};

TEST_F(LogCollectorHostsTest, BundleHoldsCatalogOutputsListingAndEachHostsSpan) {
  std::string dir = OutDir("full");
  auto r = Collect({"-hostfile", kOut + "/hostfile", "-start", "2024-03-05", "-end", "2024-03-05 10:15", "-timestamp",
                    "e2e-full", "-dir", dir, "-a"});
  ASSERT_TRUE(r.status.ok()) << r.result.out;
  const std::string& out = r.result.out;
  // -a still prints the question along with the answer it gives, so the log shows what was agreed
  // to.
  EXPECT_NE(out.find("Proceed with collection? Yy|Nn (default=Y): y"), std::string::npos) << out;
  std::string bundle = dir + "/qv_log_collection_e2e-full.tgz";
  struct stat st {};
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0) << out;
  // The bundle may be read and written by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir + "/qv_log_collection_e2e-full")) << "the collection directory is removed";

  std::vector<Entry> top;
  auto hosts = Unpack(bundle, "e2e-full", &top);
  for (const char* f : {"/version", "/system_initialization_timestamp", "/uptime", "/qv_segment_configuration",
                        "/qv_configuration_history", "/pg_database", "/pg_db_role_setting_Roles",
                        "/pg_db_role_setting_Database", "/pg_resqueue", "/qv_resgroup_config",
                        "/commands/qvpkg/query"}) {
    EXPECT_TRUE(HasSuffix(top, f)) << f << "\n" << Names(top);
  }
  // The archives inside the bundle must be as closed as the bundle itself.
  for (auto& e : top) {
    if (e.path.ends_with(".tgz")) EXPECT_EQ(e.mode, "-rw-------") << e.path;
  }
  // Fatal, because hosts[...] below would quietly insert an empty listing for a missing host and
  // every file check would then fail for the wrong reason.
  ASSERT_EQ(hosts.size(), 2u) << Names(top);

  for (const auto& i : cluster_.instances) {
    // The archives are keyed "h1" and "h2", so this lookup needs the instances' hostname to be the
    // test host's name.
    const auto& l = hosts[i.hostname];
    std::string d = i.datadir;
    EXPECT_TRUE(HasSuffix(l, d + "/pg_hba.conf")) << d << "\n" << Names(l);
    EXPECT_TRUE(HasSuffix(l, d + "/postgresql.conf")) << d;
    // The comparison works both ways: a primary and the coordinator must have the settings dump,
    // and a mirror, which admits no connections, must not.
    EXPECT_EQ(HasSuffix(l, d + "/pg_settings.out"), !i.mirror) << d << "\n" << Names(l);
    // Likewise the dump of the segment configuration belongs to the coordinator's directory and
    // may not turn up under a segment.
    EXPECT_EQ(HasSuffix(l, d + "/qvsegconfig_dump"), i.content == -1) << d;
    for (const char* in : {"_000000", "_000001", "_000002"}) {
      EXPECT_TRUE(HasSuffix(l, d + "/log/postgresql-2024-03-05" + std::string(in) + ".log")) << d << in;
    }
    for (const char* notIn : {"/log/postgresql-2024-03-05_120000.log", "/log/postgresql-2024-03-04_230000.log",
                              "/log/notes.txt"}) {
      EXPECT_FALSE(HasSuffix(l, d + notIn)) << d << notIn;
    }
    EXPECT_FALSE(fs::exists(d + "/pg_settings.out")) << "the dumps are deleted";
  }
  for (const char* h : {"h1", "h2"}) {
    EXPECT_TRUE(HasSuffix(hosts[h], "/commands/df/-h")) << h;
    // The worker's archive and its directory must be gone from the host's temporary directory once
    // the bundle holds them.
    EXPECT_FALSE(fs::exists(HostNamed(h).tmp + "/qv_log_collection_" + std::string(h) + "_e2e-full.tgz")) << h;
    EXPECT_FALSE(fs::exists(HostNamed(h).tmp + "/qv_log_collection_" + std::string(h) + "_e2e-full")) << h;
  }
  EXPECT_NE(out.find("\tHost: h2 Segment: 1 (p)"), std::string::npos) << out;

  // The same stamp again: the collection directory exists as the bundle's
  // name is taken, nothing of the first run is touched.
  auto again = Collect({"-hostfile", kOut + "/hostfile", "-timestamp", "e2e-full", "-dir", dir, "-a"});
  EXPECT_FALSE(again.status.ok()) << again.result.out;
  EXPECT_TRUE(fs::exists(bundle));
}

// An instance without a log directory costs its server logs only: its host's
// archive is still made, with the instance's other files, and the run ends 0.
TEST_F(LogCollectorHostsTest, InstanceWithoutALogDirectory) {
  const qvtestbed::Instance* seg = nullptr;
  for (const auto& i : cluster_.instances) {
    // The primary of content 0; its mirror has the same content and keeps its log directory.
    if (i.content == 0 && !i.mirror) seg = &i;
  }
  ASSERT_NE(seg, nullptr);
  // Moved aside and not deleted, since later cases of this process read the same logs.
  fs::rename(seg->datadir + "/log", seg->datadir + "/log.away");
  std::string dir = OutDir("nolog");
  auto r = Collect({"-hostfile", kOut + "/hostfile", "-timestamp", "e2e-nolog", "-dir", dir, "-a"});
  // Moved back before the first assertion, so a failing run does not leave the instance without
  // its logs.
  fs::rename(seg->datadir + "/log.away", seg->datadir + "/log");
  ASSERT_TRUE(r.status.ok()) << r.result.out;
  EXPECT_NE(r.result.out.find("No logs of content 0 collected"), std::string::npos) << r.result.out;
  std::vector<Entry> top;
  auto hosts = Unpack(dir + "/qv_log_collection_e2e-nolog.tgz", "e2e-nolog", &top);
  // Tested with count, because hosts[...] would create the entry and hide that the archive is
  // missing.
  ASSERT_EQ(hosts.count(seg->hostname), 1u) << Names(top);
  EXPECT_TRUE(HasSuffix(hosts[seg->hostname], seg->datadir + "/pg_hba.conf")) << Names(hosts[seg->hostname]);
  // The summary still lists the instance, as its other files were collected.
  EXPECT_NE(r.result.out.find("\tHost: " + seg->hostname + " Segment: 0 (p)"), std::string::npos) << r.result.out;
}

TEST_F(LogCollectorHostsTest, BadStampAndPathsAreRefusedBeforeAnyWorkerStarts) {
  std::string dir = OutDir("refused");
  // The stamp becomes part of file names, so a "../" in it would lead out of the output directory.
  auto r = Collect({"-timestamp", "../x", "-dir", dir, "-a"});
  EXPECT_FALSE(r.status.ok());
  EXPECT_NE(r.result.out.find("-timestamp \"../x\" may hold only letters"), std::string::npos) << r.result.out;
  // The refusal comes before anything is created in the output directory.
  EXPECT_TRUE(fs::is_empty(dir));

  // A product path the worker lists could not carry ends the run before any
  // worker starts; the run's directory goes again.
  auto comma = Collect({"-hostfile", kOut + "/hostfile", "-timestamp", "e2e-comma", "-dir", dir, "-a",
                        "-with-qvdr-primary"},
                       {"QVDR_HOME=/opt/qvdr,old"});
  EXPECT_FALSE(comma.status.ok());
  EXPECT_NE(comma.result.out.find("QVDR home \"/opt/qvdr,old\" holds \",\" or \":\""), std::string::npos)
      << comma.result.out;
  // No download line means that the run did not get as far as fetching an archive from a worker.
  EXPECT_EQ(comma.result.out.find("Downloading file"), std::string::npos) << comma.result.out;
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(LogCollectorHostsTest, FailedSegmentsFromAHistoryRow) {
  // ON_ERROR_STOP makes psql end with an error when the INSERT fails, so the ASSERT below notices
  // it. The row's time, 23:00, is later than the 10:15 at which the span ends, but on the same
  // day, and the segment is expected to be found.
  auto ins = utils::RunCommand(
      {"env", "PGDATABASE=template1", std::string(QV_SOURCE_DIR) + "/testbed/qvcluster", "psql", "--dir", kClusterDir,
       "-v", "ON_ERROR_STOP=1", "-c",
       "INSERT INTO qv_configuration_history VALUES ('2024-03-05 23:00:00+00', 3, 'segment 1 went down')"},
      utils::CommandOptions{std::nullopt, true, false});
  ASSERT_TRUE(ins.status.ok()) << ins.result.out;
  std::string dir = OutDir("failed");
  // No host file is given: the instances to collect from have to follow from the history row.
  auto r = Collect({"-failed-segs", "-start", "2024-03-05", "-end", "2024-03-05 10:15", "-timestamp", "e2e-failed",
                    "-dir", dir, "-a"});
  ASSERT_TRUE(r.status.ok()) << r.result.out;
  // The row names one dbid, yet both sides of content 1 are expected: the primary on h2 and the
  // mirror on h1.
  EXPECT_NE(r.result.out.find("\tHost: h2 Segment: 1 (p)"), std::string::npos) << r.result.out;
  EXPECT_NE(r.result.out.find("\tHost: h1 Segment: 1 (m)"), std::string::npos) << r.result.out;
  EXPECT_EQ(r.result.out.find("Segment: 0 ("), std::string::npos) << r.result.out;
}

TEST_F(LogCollectorHostsTest, OfflineModeNeedsVersion72) {
  std::string stubs = std::string(QV_SOURCE_DIR) + "/testbed/stubs";
  // The stubs come first in PATH, so a program found there is used ahead of one of the same name
  // further on.
  std::string path = "PATH=" + stubs + ":" + std::string(QV_BINARY_DIR) + "/qvpkg/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  std::string cdd = "COORDINATOR_DATA_DIRECTORY=" + Coordinator().datadir;
  std::string dir = OutDir("offline");
  // Declined, nothing is collected, and that is a failure.
  auto no = Collect({"-hostfile", kOut + "/hostfile", "-timestamp", "e2e-offno", "-dir", dir},
                    {path, cdd, "PGPORT=1", "QVTB_QV_VERSION=7.2.0"}, "n\n");
  // Input "n" declines the offline question. The exit status must be exactly 1, which a run killed
  // by a signal would not give.
  EXPECT_EQ(no.result.exit_code, 1) << no.result.out;
  EXPECT_NE(no.result.out.find("offline mode was not chosen, so nothing was collected"), std::string::npos)
      << no.result.out;
  EXPECT_EQ(no.result.out.find("Getting segment information in offline mode"), std::string::npos) << no.result.out;
  EXPECT_FALSE(fs::exists(dir + "/qv_log_collection_e2e-offno.tgz"));
  // -a answers every question yes: the collection goes on offline.
  auto ok = Collect({"-hostfile", kOut + "/hostfile", "-timestamp", "e2e-off", "-dir", dir, "-a"},
                    {path, cdd, "PGPORT=1", "QVTB_QV_VERSION=7.2.0"});
  ASSERT_TRUE(ok.status.ok()) << ok.result.out;
  // The question's own default is N, so the "y" shown here can only come from -a.
  EXPECT_NE(ok.result.out.find("using offline mode? Yy|Nn (default=N): y\n"), std::string::npos) << ok.result.out;
  EXPECT_NE(ok.result.out.find("Getting segment information in offline mode"), std::string::npos);
  std::vector<Entry> top;
  auto hosts = Unpack(dir + "/qv_log_collection_e2e-off.tgz", "e2e-off", &top);
  EXPECT_EQ(hosts.size(), 2u) << Names(top);
  // The catalog outputs come from queries, and with PGPORT=1 there is no coordinator to ask.
  EXPECT_FALSE(HasSuffix(top, "/version")) << "no catalog outputs offline";
  // The coordinator is on h1, and its configuration dump is what describes the segments when no
  // query can.
  EXPECT_TRUE(HasSuffix(hosts["h1"], Coordinator().datadir + "/qvsegconfig_dump")) << Names(hosts["h1"]);

  // The offline question is answered with yes here, so the refusal is due to the version alone:
  // 7.1.0 is below 7.2, while the 7.2.0 used above is just enough.
  auto old = Collect({"-hostfile", kOut + "/hostfile", "-timestamp", "e2e-off71", "-dir", dir},
                     {path, cdd, "PGPORT=1", "QVTB_QV_VERSION=7.1.0"}, "y\n");
  EXPECT_FALSE(old.status.ok()) << old.result.out;
  EXPECT_NE(old.result.out.find("QVDB 7.2 is the minimum version supported for offline mode"), std::string::npos)
      << old.result.out;
  EXPECT_FALSE(fs::exists(dir + "/qv_log_collection_e2e-off71.tgz"));
  // A refused run must remove its collection directory too, not just go without a bundle.
  EXPECT_FALSE(fs::exists(dir + "/qv_log_collection_e2e-off71"));
}

TEST_F(LogCollectorHostsTest, ProductFilesReachTheirHostsArchives) {
  const std::string fx = kFixtures;
  // vexa 6 with a base of its own and a log directory from vexa-env.sh.
  Write(fx + "/vexa6/bin/vexa",
        "#!/bin/sh\ncase \"$1 $2\" in\n  version*) echo 'vexa version 6.3.0' ;;\n  'cluster status') echo cluster ok ;;\n"
        "  *) echo coordinator ok ;;\nesac\n",
        0755);
  // The log directory lies outside the base directory, so vexa.log can be found only by way of the
  // setting in this file.
  Write(fx + "/vexa6base/conf/vexa-env.sh", "export VEXA_LOGDIR=" + fx + "/vexa6logs\n");
  Write(fx + "/vexa6logs/vexa.log", "v6\n");
  // The command center at 6.5: metrics below the coordinator's directory.
  Write(fx + "/qvcc/bin/qvcc", "#!/bin/sh\necho 'qvcc version 6.5.2'\n", 0755);
  Write(fx + "/qvcc/logs/cc.log", "cc\n");
  Write(fx + "/qvcc/conf/cc.conf", "cc\n");
  // This goes into the live coordinator's data directory, as do the two qvtext files below, so all
  // three are removed again after the run.
  Write(Coordinator().datadir + "/qvmetrics/m.txt", "m\n");
  // Disaster recovery.
  Write(fx + "/qvdr/logs/dr.log", "dr\n");
  Write(fx + "/qvdr/configs/dr.yml", "dr\n");
  Write(fx + "/qvdr/state/dr.state", "dr\n");
  // The text-search product on h2, its home and configuration files in the
  // coordinator's directory.
  Write(fx + "/qvtext/solr1/logs/solr.log", "t\n");
  Write(fx + "/qvtext/solr1/solr.in.sh", "t\n");
  // The stub echoes its first argument, so its output tells with which option it was called.
  Write(fx + "/qvtexthome/bin/qvtext-state", "#!/bin/sh\necho \"state $1\"\n", 0755);
  Write(fx + "/qvtexthome/lib/python/qvtextlib/consts.py", "X = 1\n");
  // The row puts the instance on h2 with its directory solr1, which is why its logs are expected
  // in h2's archive and not in h1's.
  Write(Coordinator().datadir + "/qvtext.conf", "id,host,port,dir\n1,h2,8983," + fx + "/qvtext/solr1\n");
  Write(Coordinator().datadir + "/qvtxtenvs.conf", "name,value\nQVTXTHOME," + fx + "/qvtexthome\n");
  ChownTree(fx, pw_);
  ChownTree(Coordinator().datadir + "/qvmetrics", pw_);

  std::string dir = OutDir("products");
  auto r = Collect({"-hostfile", kOut + "/hostfile", "-timestamp", "e2e-prod", "-dir", dir, "-a", "-with-vexa",
                    "-with-qvcc", "-with-qvdr-primary", "-with-qvtext"},
                   {"VEXA_HOME=" + fx + "/vexa6", "VEXA_BASE=" + fx + "/vexa6base", "QVCC_HOME=" + fx + "/qvcc",
                    "COORDINATOR_DATA_DIRECTORY=" + Coordinator().datadir, "QVDR_HOME=" + fx + "/qvdr"});
  // Cleared before the first assertion, so a failing run leaves nothing extra in the data
  // directory.
  fs::remove_all(Coordinator().datadir + "/qvmetrics");
  fs::remove(Coordinator().datadir + "/qvtext.conf");
  fs::remove(Coordinator().datadir + "/qvtxtenvs.conf");
  ASSERT_TRUE(r.status.ok()) << r.result.out;
  std::vector<Entry> top;
  auto hosts = Unpack(dir + "/qv_log_collection_e2e-prod.tgz", "e2e-prod", &top);
  // These are outputs of commands rather than copied files, and they are expected at the top of
  // the bundle, outside the hosts' archives.
  for (const char* f : {"/vexa-coordinator-status", "/vexa-cluster-status", "/vexa-version", "/qvtext-state-D",
                        "/consts"}) {
    EXPECT_TRUE(HasSuffix(top, f)) << f << "\n" << Names(top);
  }
  // Both hosts see the fixture directory, so these files have to come from each of them. In the
  // checks after the loop, a file missing from one host is thus a matter of choice and not of
  // reach.
  for (const char* h : {"h1", "h2"}) {
    const auto& l = hosts[h];
    EXPECT_TRUE(HasSuffix(l, fx + "/vexa6logs/vexa.log")) << h << "\n" << Names(l);
    EXPECT_TRUE(HasSuffix(l, fx + "/vexa6base/conf/vexa-env.sh")) << h;
    EXPECT_TRUE(HasSuffix(l, fx + "/qvcc/logs/cc.log")) << h;
    EXPECT_TRUE(HasSuffix(l, fx + "/qvdr/logs/dr.log")) << h;
    EXPECT_TRUE(HasSuffix(l, fx + "/qvdr/state/dr.state")) << h;
  }
  // The command center's configuration and metrics belong to the coordinator's host, h1, whereas
  // its logs were expected from both.
  EXPECT_TRUE(HasSuffix(hosts["h1"], fx + "/qvcc/conf/cc.conf"));
  EXPECT_TRUE(HasSuffix(hosts["h1"], Coordinator().datadir + "/qvmetrics/m.txt")) << Names(hosts["h1"]);
  EXPECT_FALSE(HasSuffix(hosts["h2"], fx + "/qvcc/conf/cc.conf"));
  EXPECT_TRUE(HasSuffix(hosts["h2"], fx + "/qvtext/solr1/logs/solr.log")) << Names(hosts["h2"]);
  EXPECT_TRUE(HasSuffix(hosts["h2"], fx + "/qvtext/solr1/solr.in.sh"));
  EXPECT_FALSE(HasSuffix(hosts["h1"], fx + "/qvtext/solr1/logs/solr.log"));

  // vexa 5: the old layout, product entries only.
  Write(fx + "/vexa5/bin/vexa", "#!/bin/sh\necho 'vexa version 5.16.1'\n", 0755);
  // The file sets no log directory, so the logs have to be found in the base directory's own logs.
  Write(fx + "/v5/base/conf/vexa-env.sh", "# defaults\n");
  Write(fx + "/v5/base/logs/old.log", "v5\n");
  // The run directory lies beside the base directory and not in it: v5/run against v5/base.
  Write(fx + "/v5/run/vexa.pid", "1\n");
  ChownTree(fx, pw_);
  std::string dir5 = OutDir("vexa5");
  auto r5 = Collect({"-hostfile", kOut + "/hostfile", "-timestamp", "e2e-v5", "-dir", dir5, "-a", "-with-vexa-only"},
                    {"VEXA_HOME=" + fx + "/vexa5", "VEXA_CONF=" + fx + "/v5/base"});
  ASSERT_TRUE(r5.status.ok()) << r5.result.out;
  // Unpack overwrites top, so the listing of the first bundle is gone from here on.
  auto hosts5 = Unpack(dir5 + "/qv_log_collection_e2e-v5.tgz", "e2e-v5", &top);
  for (const char* h : {"h1", "h2"}) {
    EXPECT_TRUE(HasSuffix(hosts5[h], fx + "/v5/base/logs/old.log")) << h << "\n" << Names(hosts5[h]);
    EXPECT_TRUE(HasSuffix(hosts5[h], fx + "/v5/run/vexa.pid")) << h;
    // With -with-vexa-only the database's own files must stay out of the archives.
    EXPECT_FALSE(HasSuffix(hosts5[h], "/pg_hba.conf")) << h;
  }
}

// Last: it makes h2 unreachable for a while and gives it back.
TEST_F(LogCollectorHostsTest, ZZAHostThatIsDownLeavesABundleOfTheOthers) {
  std::string qvhosts = std::string(QV_SOURCE_DIR) + "/testbed/qvhosts";
  // After this the host key of h2 no longer agrees with the one ssh knows, so ssh refuses the host
  // although it is running.
  auto rk = utils::RunCommand({qvhosts, "rekey", "--dir", qvtestbed::HostsDir(), "h2"},
                              utils::CommandOptions{std::nullopt, true, false});
  ASSERT_TRUE(rk.status.ok()) << rk.result.out;
  std::string dir = OutDir("down");
  auto r = Collect({"-hostfile", kOut + "/hostfile", "-timestamp", "e2e-down", "-dir", dir, "-a"});
  // Started again right after the run and before its result is looked at, so that a failed check
  // does not leave h2 unusable for the case that follows.
  auto back = utils::RunCommand({qvhosts, "start", "--dir", qvtestbed::HostsDir(), "--hosts", "3"},
                                utils::CommandOptions{std::nullopt, true, false});
  EXPECT_TRUE(back.status.ok()) << back.result.out;
  // The bundle of the others is made; the run fails naming the host and
  // what ssh said, and its summary does not list h2 as collected.
  EXPECT_EQ(r.result.exit_code, 1) << r.result.out;
  EXPECT_NE(r.result.out.find("WARN: Host h2 cannot be reached"), std::string::npos) << r.result.out;
  EXPECT_NE(r.result.out.find("lacks the logs of h2: Host key verification failed."), std::string::npos)
      << r.result.out;
  // No worker ran there: nothing is fetched from h2, and nothing is said to
  // be kept there.
  EXPECT_EQ(r.result.out.find("Downloading file h2:"), std::string::npos) << r.result.out;
  EXPECT_EQ(r.result.out.find("is kept on h2"), std::string::npos) << r.result.out;
  EXPECT_EQ(r.result.out.find('\r'), std::string::npos) << "ssh's raw line ends\n" << r.result.out;
  // The blank after "h2" ends the name, so the check is for that very host in the summary.
  EXPECT_EQ(r.result.out.find("\tHost: h2 "), std::string::npos) << r.result.out;
  EXPECT_EQ(r.result.out.find("OUTPUT:"), std::string::npos) << r.result.out;
  std::vector<Entry> top;
  auto hosts = Unpack(dir + "/qv_log_collection_e2e-down.tgz", "e2e-down", &top);
  EXPECT_EQ(hosts.count("h1"), 1u) << Names(top);
  EXPECT_EQ(hosts.count("h2"), 0u);
}

// After the one above: h2 is silent (its packets dropped) for the whole
// run. The run ends within a bound that does not wait for the kernel's
// connect time-out, the bundle holds h1's logs, and the run fails naming h2
// and what ssh said.
TEST_F(LogCollectorHostsTest, ZZBASilentHostCostsOnlyTheConnectTimeOut) {
  std::string h2 = qvsupport_test::HostAddress("h2");
  ASSERT_FALSE(h2.empty());
  std::string dir = OutDir("silent");
  // Declared outside the block, so the checks below run when the packet rules are already gone.
  utils::CommandRun r;
  {
    // The rules last as long as this object. Its destructor deletes them at the end of the block,
    // also when the ASSERT below leaves the case early.
    qvsupport_test::SilentHost silent(h2);
    ASSERT_EQ(silent.error(), "");
    // Makes Collect run the tool under timeout with SIGKILL. A run that hits the bound ends with
    // 128 + 9 = 137 and not with the expected 1. At 2 seconds per connect, 60 leaves room for
    // thirty such waits.
    bound_ = qvsupport_test::kSilentHostBound;
    r = Collect({"-hostfile", kOut + "/hostfile", "-timestamp", "e2e-silent", "-dir", dir, "-a"});
  }
  EXPECT_EQ(r.result.exit_code, 1) << "137: still waiting after " << bound_ << " s\n" << r.result.out;
  EXPECT_NE(r.result.out.find("lacks the logs of h2: ssh: connect to host h2 port 22: Connection timed out"),
            std::string::npos)
      << r.result.out;
  EXPECT_EQ(r.result.out.find("is kept on h2"), std::string::npos) << r.result.out;
  EXPECT_EQ(r.result.out.find('\r'), std::string::npos) << "ssh's raw line ends\n" << r.result.out;
  std::vector<Entry> top;
  auto hosts = Unpack(dir + "/qv_log_collection_e2e-silent.tgz", "e2e-silent", &top);
  // One silent host must not cost the logs of the other: h1's archive is in the bundle, and h2 has
  // none.
  EXPECT_EQ(hosts.count("h1"), 1u) << Names(top);
  EXPECT_EQ(hosts.count("h2"), 0u);
}

}  // namespace
