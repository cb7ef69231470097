// catalogbackup end to end: a cluster with mirrors on the SSH test hosts h1
// and h2, the tool run as qvadmin with the testbed's qvstop and qvstart on
// its PATH, so that it really stops and starts the cluster, and one worker
// per host archiving the instances of content 0.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "hosts_cluster.h"
#include "qvsupport/utils/exec.h"
#include "qvtestbed/testbed.h"

namespace {

namespace fs = std::filesystem;

const std::string kClusterDir = std::string(QV_RUN_DIR) + "/testbed/catalogbackup";
const std::string kWorkRoot = std::string(QV_RUN_DIR) + "/catalogbackup";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CatalogBackupHostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    auto hc = qvsupport_test::StartHostsCluster(qvsupport_test::HostsClusterOptions(kClusterDir));
    if (!hc.ok()) {
      setup_error_ = hc.status().message();
      return;
    }
    cluster_ = hc->cluster;
  }

  static void TearDownTestSuite() {
    if (!cluster_.run_dir.empty()) (void)qvtestbed::StopCluster(kClusterDir);
    std::error_code ec;
    fs::remove_all(kWorkRoot, ec);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test hosts need root";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    wd_ = kWorkRoot + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::error_code ec;
    fs::remove_all(wd_, ec);
    fs::create_directories(wd_);
    passwd* pw = ::getpwnam("qvadmin");
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(kWorkRoot.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(::chown(wd_.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }

  // Archives left in the data directories are removed after each case.
  void TearDown() override {
    for (const auto& i : cluster_.instances) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(i.datadir, ec)) {
        if (e.path().filename().string().starts_with("catalogBackup-")) fs::remove(e.path(), ec);
      }
    }
  }

  const qvtestbed::Instance& Instance(int content, bool mirror) const {
    for (const auto& i : cluster_.instances) {
      if (i.content == content && i.mirror == mirror) return i;
    }
    static const qvtestbed::Instance none;
    return none;
  }

  // The tool as qvadmin; `path_first` goes in front of the testbed's
  // cluster commands on its PATH; without `admin_programs` the cluster's
  // qvstop and qvstart are not on it.
  utils::CommandRun Backup(const std::vector<std::string>& args, const std::string& input = "",
                           const std::string& path_first = "", bool admin_programs = true) {
    const std::string path = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    auto env = qvtestbed::ClusterCommandsEnv(kClusterDir, path);
    for (auto& e : env) {
      if (!admin_programs && e.starts_with("PATH=")) e = "PATH=" + path;
      if (!path_first.empty() && e.starts_with("PATH=")) e = "PATH=" + path_first + ":" + e.substr(5);
    }
    std::vector<std::string> vars = qvsupport_test::CoordinatorEnv(cluster_);
    vars.insert(vars.end(), env.begin(), env.end());
    vars.push_back("QVSUPPORT_CONNECT_TIMEOUT=" + std::to_string(qvsupport_test::kTestConnectTimeout));
    std::vector<std::string> argv = qvsupport_test::AsQvadmin(vars);
    // A run that outlives the bound is killed (exit status 137).
    if (bound_ > 0) argv.insert(argv.begin(), {"/usr/bin/timeout", "-s", "KILL", std::to_string(bound_)});
    argv.push_back(QVSUPPORT_BIN);
    argv.push_back("catalogbackup");
    argv.insert(argv.end(), args.begin(), args.end());
    return utils::RunCommand(argv, utils::CommandOptions{input, true, false});
  }

  static bool ClusterRunning() {
    auto r = utils::RunCommand({std::string(QV_SOURCE_DIR) + "/testbed/qvcluster", "status", "--dir", kClusterDir});
    return r.status.ok();
  }

  std::vector<std::string> Listing(const std::string& archive) {
    auto r = utils::RunCommand({"tar", "-tzf", archive});
    EXPECT_TRUE(r.status.ok()) << archive << ": " << r.result.out;
    std::vector<std::string> names;
    std::istringstream in(r.result.out);
    for (std::string l; std::getline(in, l);) names.push_back(l);
    return names;
  }

  // Why the workers would refuse to archive (they need 10 % of the data
  // directories' disk free), empty when they would not.
  std::string TooFullToArchive() const {
    struct statvfs fs_stat {};
    if (::statvfs(Instance(0, false).datadir.c_str(), &fs_stat) != 0) return "";
    double free_fraction = static_cast<double>(fs_stat.f_bavail) / static_cast<double>(fs_stat.f_blocks);
    if (free_fraction >= 0.11) return "";
    return "the data directories' disk is " + std::to_string(free_fraction * 100) + " % free";
  }

  // What a run leaves in the working directory.
  std::set<std::string> Left() const {
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_or_wd())) left.insert(e.path().filename().string());
    return left;
  }
  const std::string& dir_or_wd() const { return left_dir_.empty() ? wd_ : left_dir_; }

  // Whether an archive of `ts` is in a data directory of content 0.
  bool ArchiveOnAHost(const std::string& ts) const {
    return fs::exists(Instance(0, false).datadir + "/catalogBackup-p0-" + ts + ".tgz") ||
           fs::exists(Instance(0, true).datadir + "/catalogBackup-m0-" + ts + ".tgz");
  }

  static std::string LastLine(const std::string& out) {
    std::string last;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) last = l;
    }
    return last;
  }

  static inline qvtestbed::ClusterInfo cluster_;
  static inline std::string setup_error_;
  std::string wd_, left_dir_;
  int bound_ = 0;  // seconds a run may take, 0: no bound
};

TEST_F(CatalogBackupHostsTest, ContentZeroRetrievedAndClusterRunningAgain) {
  if (std::string full = TooFullToArchive(); !full.empty()) GTEST_SKIP() << full;
  auto r = Backup({"-d", "postgres", "-c", "0", "-r", "-a", "-wd", wd_, "-ts", "t1"});
  ASSERT_TRUE(r.status.ok()) << r.status.message() << "\n" << r.result.out;
  const std::string& out = r.result.out;
  EXPECT_TRUE(Contains(out, "Stopping QVDB")) << out;
  EXPECT_TRUE(Contains(out, "Catalog backup complete")) << out;
  EXPECT_TRUE(ClusterRunning());

  // The commit log and the WAL under the names this server version gives them.
  EXPECT_FALSE(Contains(out, "Unable to collect file")) << out;

  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(wd_)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"seg_hist.csv", "last_ops.csv", "relids_seg_0_postgres.csv",
                                          "catalogBackup-p0-t1.tgz", "catalogBackup-m0-t1.tgz"}));
  std::ifstream hist(wd_ + "/seg_hist.csv");
  std::string header;
  std::getline(hist, header);
  EXPECT_EQ(header, "time,dbid,description");
  std::ifstream ops(wd_ + "/last_ops.csv");
  std::getline(ops, header);
  EXPECT_TRUE(header.starts_with("classname,objname,objid,")) << header;

  // name,path per catalog relation; pg_class's file is among them.
  std::ifstream relids(wd_ + "/relids_seg_0_postgres.csv");
  std::string pg_class_file;
  for (std::string l; std::getline(relids, l);) {
    if (l.starts_with("pg_class,")) pg_class_file = l.substr(9);
  }
  ASSERT_TRUE(pg_class_file.starts_with("base/")) << pg_class_file;
  for (const char* role : {"p0", "m0"}) {
    std::string name = std::string("catalogBackup-") + role + "-t1";
    auto entries = Listing(wd_ + "/" + name + ".tgz");
    std::set<std::string> set(entries.begin(), entries.end());
    EXPECT_TRUE(set.count(name + "/global/pg_control")) << role;
    EXPECT_TRUE(set.count(name + "/pg_xact/0000")) << role;
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [&](const std::string& e) { return e.starts_with(name + "/pg_wal/0000"); }))
        << role;
    EXPECT_TRUE(set.count(name + "/" + pg_class_file)) << role;
    for (const auto& e : entries) EXPECT_TRUE(e.starts_with(name + "/")) << e;
  }
  // Each archive also stays in its instance's data directory.
  EXPECT_TRUE(fs::exists(Instance(0, false).datadir + "/catalogBackup-p0-t1.tgz"));
  EXPECT_TRUE(fs::exists(Instance(0, true).datadir + "/catalogBackup-m0-t1.tgz"));
}

// Runs that end before the stop: the cluster is never touched.
TEST_F(CatalogBackupHostsTest, RefusedBeforeTheStop) {
  struct Case {
    std::vector<std::string> args;
    std::string input, message;
    bool asks = false;  // gets as far as the question
    bool admin_programs = true;
  };
  const std::string ts_error = "-ts may hold only letters, digits, '_' and '-'";
  const Case cases[] = {
      {{"-d", "postgres", "-c", "0", "-a", "-ts", "../x"}, "", ts_error},
      {{"-d", "postgres", "-c", "0", "-a", "-ts", "a b"}, "", ts_error},
      {{"-c", "zero", "-a", "-ts", "x;y"}, "", ts_error},  // before the other options
      {{"-d", "postgres", "-c", "0,x", "-a"}, "", "parsing \"x\""},
      {{"-d", "postgres", "-c", "0"}, "n\n", "Proceed with backup?", true},
      // A typo in -c would stop the whole cluster for nothing.
      {{"-d", "postgres", "-c", "7", "-a"}, "", "Segment ID 7 does not exist"},
      {{"-d", "postgres", "-c", "0,5", "-a"}, "", "Segment ID 5 does not exist"},
      {{"-d", "postgres", "-c", "0", "-a", "-ts", "noadmin"}, "",
       "the cluster is not stopped: exec: \"qvstop\": executable file not found in $PATH", false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-wd", wd_});
    auto r = Backup(args, c.input, "", c.admin_programs);
    std::string what = c.args[c.args.size() - 1];
    EXPECT_EQ(r.result.exit_code, 1) << what << "\n" << r.result.out;
    EXPECT_TRUE(Contains(r.result.out, c.message)) << what << "\n" << r.result.out;
    EXPECT_EQ(Contains(r.result.out, "Proceed with backup?"), c.asks) << what << "\n" << r.result.out;
    EXPECT_FALSE(Contains(r.result.out, "Stopping QVDB")) << what << "\n" << r.result.out;
    EXPECT_FALSE(Contains(r.result.out, "Collecting relfile information")) << what << "\n" << r.result.out;
    EXPECT_TRUE(fs::is_empty(wd_)) << what << ": nothing of a refused run is left";
  }
  EXPECT_TRUE(ClusterRunning());
}

// An archive of the same name on the mirror's host: nothing is overwritten
// and the cluster is not stopped.
TEST_F(CatalogBackupHostsTest, ExistingArchiveFailsBeforeTheStop) {
  std::string existing = Instance(0, true).datadir + "/catalogBackup-m0-t2.tgz";
  { std::ofstream(existing) << "kept"; }
  auto r = Backup({"-d", "postgres", "-c", "0", "-a", "-wd", wd_, "-ts", "t2"});
  EXPECT_EQ(r.result.exit_code, 1) << r.result.out;
  EXPECT_TRUE(Contains(r.result.out, "Archive " + existing + " already exists on host h2")) << r.result.out;
  EXPECT_FALSE(Contains(r.result.out, "Stopping QVDB")) << r.result.out;
  std::ifstream in(existing);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "kept");
  EXPECT_FALSE(fs::exists(Instance(0, false).datadir + "/catalogBackup-p0-t2.tgz"));
  EXPECT_TRUE(ClusterRunning());
}

// An archive that fails while the cluster is down: the cluster is started
// again before the error is returned, and the error says so. The stop
// command used here stops the cluster and then puts a file in the way of the
// primary's archive.
TEST_F(CatalogBackupHostsTest, FailureAfterTheStopStartsTheClusterAgain) {
  std::string bin = wd_ + "/bin";
  fs::create_directories(bin);
  std::string blocker = Instance(0, false).datadir + "/catalogBackup-p0-t3.tgz";
  {
    std::ofstream s(bin + "/qvstop");
    s << "#!/bin/sh\n"
      << "'" << QV_SOURCE_DIR << "/testbed/clusterbin/qvstop' \"$@\" || exit $?\n"
      << ": > '" << blocker << "'\n";
  }
  ::chmod(bin.c_str(), 0755);
  ::chmod((bin + "/qvstop").c_str(), 0755);
  auto r = Backup({"-d", "postgres", "-c", "0", "-a", "-wd", wd_, "-ts", "t3"}, "", bin);
  EXPECT_EQ(r.result.exit_code, 1) << r.result.out;
  EXPECT_TRUE(Contains(r.result.out, "Stopping QVDB")) << r.result.out;
  EXPECT_TRUE(Contains(r.result.out,
                       "Log collect failed on h1 with error MSG_ERR_IO_ERROR (the cluster was started again)"))
      << r.result.out;
  EXPECT_TRUE(ClusterRunning());
  // Nothing of the run is left: no CSV file, no archive on the mirror's host,
  // and no word of a log directory that does not exist.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(wd_)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"bin"});
  EXPECT_FALSE(fs::exists(Instance(0, true).datadir + "/catalogBackup-m0-t3.tgz"));
  EXPECT_FALSE(Contains(r.result.out, "~/qvAdminLogs")) << r.result.out;
}

// The start command fails after the archives are made: the run fails, says
// that the cluster is down and how to start it.
TEST_F(CatalogBackupHostsTest, FailedStartSaysTheClusterIsDown) {
  std::string bin = wd_ + "/bin";
  fs::create_directories(bin);
  { std::ofstream(bin + "/qvstart") << "#!/bin/sh\necho 'qvstart: host h2 is unreachable' >&2\nexit 1\n"; }
  ::chmod(bin.c_str(), 0755);
  ::chmod((bin + "/qvstart").c_str(), 0755);
  auto r = Backup({"-d", "postgres", "-c", "0", "-a", "-wd", wd_, "-ts", "t5"}, "", bin);
  bool running = ClusterRunning();
  if (!running) (void)utils::RunCommand({std::string(QV_SOURCE_DIR) + "/testbed/qvcluster", "start", "--dir", kClusterDir});
  EXPECT_EQ(r.result.exit_code, 1) << r.result.out;
  EXPECT_FALSE(running);
  EXPECT_TRUE(Contains(r.result.out, "the cluster is down")) << r.result.out;
  EXPECT_TRUE(Contains(r.result.out, "start it with \"qvstart -a\"")) << r.result.out;
  EXPECT_FALSE(Contains(r.result.out, "~/qvAdminLogs")) << r.result.out;
}

// A backup restored into a scratch copy of the primary's data directory
// (everything but the backed-up parts taken from the instance) starts: the
// archive holds the commit log and the WAL the catalog files need.
TEST_F(CatalogBackupHostsTest, RestoredBackupStarts) {
  if (std::string full = TooFullToArchive(); !full.empty()) GTEST_SKIP() << full;
  auto r = Backup({"-d", "postgres", "-c", "0", "-a", "-r", "-wd", wd_, "-ts", "t4"});
  ASSERT_TRUE(r.status.ok()) << r.result.out;
  const std::string scratch = wd_ + "/scratch";
  const std::string data = Instance(0, false).datadir;
  auto sh = [](const std::string& cmd) { return utils::RunCommand({"/bin/sh", "-c", cmd}); };
  auto made = sh("set -e; mkdir -m 0700 '" + scratch + "'; cd '" + data + "'; "
                 "tar cf - --exclude=./global --exclude=./pg_xact --exclude=./pg_wal --exclude=./postmaster.pid "
                 "--exclude='./catalogBackup-*' . | tar xf - -C '" + scratch + "'; "
                 "tar xzf '" + wd_ + "/catalogBackup-p0-t4.tgz' -C '" + scratch + "' --strip-components=1; "
                 "chown -R qvadmin: '" + scratch + "'");
  ASSERT_TRUE(made.status.ok()) << made.result.out;
  ASSERT_TRUE(fs::exists(scratch + "/pg_wal")) << "the archive holds no WAL";
  ASSERT_TRUE(fs::exists(scratch + "/pg_xact")) << "the archive holds no commit log";
  int port = 0;
  {
    auto p = sh("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])'");
    port = std::atoi(p.result.out.c_str());
  }
  std::vector<std::string> pgctl = qvsupport_test::AsQvadmin(
      {}, {"/usr/lib/postgresql/15/bin/pg_ctl", "start", "-D", scratch, "-w", "-t", "60", "-l", scratch + "/start.log",
           "-o", "-p " + std::to_string(port) + " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" + scratch +
                     " -c archive_mode=off"});
  auto started = utils::RunCommand(pgctl);
  std::string log;
  {
    std::ifstream in(scratch + "/start.log");
    std::stringstream ss;
    ss << in.rdbuf();
    log = ss.str();
  }
  (void)utils::RunCommand(qvsupport_test::AsQvadmin(
      {}, {"/usr/lib/postgresql/15/bin/pg_ctl", "stop", "-D", scratch, "-m", "immediate", "-w", "-t", "60"}));
  EXPECT_TRUE(started.status.ok()) << started.result.out << "\n" << log;
}

// A working directory too small for the archives (a tmpfs of 128 KiB): the
// copy fails, the run takes back its CSV files, the cut-off copy and the
// archives on the hosts, and its last line says why.
TEST_F(CatalogBackupHostsTest, FullWorkingDirectoryLeavesNothingBehind) {
  if (std::string full = TooFullToArchive(); !full.empty()) GTEST_SKIP() << full;
  left_dir_ = wd_ + "/small";
  fs::create_directories(left_dir_);
  passwd* pw = ::getpwnam("qvadmin");
  auto mounted = utils::RunCommand({"mount", "-t", "tmpfs", "-o",
                                    "size=128k,mode=0755,uid=" + std::to_string(pw->pw_uid) +
                                        ",gid=" + std::to_string(pw->pw_gid),
                                    "tmpfs", left_dir_},
                                   utils::CommandOptions{std::nullopt, true, false});
  ASSERT_TRUE(mounted.status.ok()) << mounted.result.out;
  struct Unmount {
    std::string dir;
    ~Unmount() { (void)utils::RunCommand({"umount", "-l", dir}); }
  } unmount{left_dir_};
  auto r = Backup({"-d", "postgres", "-c", "0", "-r", "-a", "-wd", left_dir_, "-ts", "t6"});
  EXPECT_EQ(r.result.exit_code, 1) << r.result.out;
  EXPECT_TRUE(Contains(r.result.out, "Catalog backup complete")) << r.result.out;
  std::string last = LastLine(r.result.out);
  EXPECT_TRUE(Contains(last, "No space left on device") || Contains(last, "not enough free space")) << r.result.out;
  EXPECT_TRUE(Contains(last, "were removed")) << last;
  EXPECT_EQ(Left(), std::set<std::string>{}) << r.result.out;
  EXPECT_FALSE(ArchiveOnAHost("t6"));
  EXPECT_TRUE(ClusterRunning());
}

// The mirror's host is silent (its packets dropped) when the workers are to
// start: the run ends within a bound that does not wait for the kernel,
// names the host, never stops the cluster and leaves none of its files.
TEST_F(CatalogBackupHostsTest, WorkersThatCannotStartLeaveNothingBehind) {
  std::string h2 = qvsupport_test::HostAddress("h2");
  ASSERT_FALSE(h2.empty());
  utils::CommandRun r;
  {
    qvsupport_test::SilentHost silent(h2);
    ASSERT_EQ(silent.error(), "");
    bound_ = qvsupport_test::kSilentHostBound;
    r = Backup({"-d", "postgres", "-c", "0", "-a", "-wd", wd_, "-ts", "t7"});
  }
  EXPECT_EQ(r.result.exit_code, 1) << "137: still waiting after " << bound_ << " s\n" << r.result.out;
  EXPECT_TRUE(Contains(r.result.out, "h2")) << r.result.out;
  EXPECT_TRUE(Contains(LastLine(r.result.out), "the cluster was not stopped")) << r.result.out;
  EXPECT_FALSE(Contains(r.result.out, "Stopping QVDB")) << r.result.out;
  EXPECT_EQ(Left(), std::set<std::string>{}) << r.result.out;
  EXPECT_FALSE(ArchiveOnAHost("t7"));
  EXPECT_TRUE(ClusterRunning());
}

}  // namespace
