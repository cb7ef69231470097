// analyze_session end to end: a cluster on the SSH test hosts h1 and h2, the
// tool run as qvadmin on the coordinator's side. Each host lists its own
// processes only; fake server processes (sleepers started on a host under
// the name postgres with a server's title) stand for a session's backends:
// on h1 a busy one and an idle one, on h2 one stuck in state D and one of
// session 120. h1's archive comes back with the traces and the packed core;
// h2 stops at the stuck process and gives none.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "hosts_cluster.h"
#include "qvsupport/utils/exec.h"
#include "qvtestbed/testbed.h"

namespace fs = std::filesystem;

namespace {

const std::string kClusterDir = std::string(QV_RUN_DIR) + "/testbed/analyze-session";
const std::string kBase = std::string(QV_RUN_DIR) + "/analyze-session-hosts";  // outside /tmp: every host sees it
const std::string kQvhome = kBase + "/qvhome";
const std::string kOut = kBase + "/out";
const std::string kStamp = "e2e-hosts";

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitUntil(const std::function<bool()>& f, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

std::string List(const std::string& archive) {
  auto r = utils::RunCommand({"tar", "-tzf", archive}, utils::CommandOptions{std::nullopt, true, false});
  EXPECT_TRUE(r.status.ok()) << archive << ": " << r.result.out;
  return r.result.out;
}

class AnalyzeSessionHostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    auto hc = qvsupport_test::StartHostsCluster(qvsupport_test::HostsClusterOptions(kClusterDir, /*mirrors=*/false));
    if (!hc.ok()) {
      setup_error_ = hc.status().message();
      return;
    }
    hosts_ = hc->hosts;
    cluster_ = hc->cluster;
    pw_ = ::getpwnam("qvadmin");
    // An installation as the hosts see it: its environment script puts its
    // bin directory, where the server program "postgres" lives, on PATH.
    fs::remove_all(kBase);
    fs::create_directories(kQvhome + "/bin");
    fs::create_directories(kBase + "/stuck");
    fs::create_directories(kOut);
    fs::create_symlink("/bin/sleep", kQvhome + "/bin/postgres");
    fs::create_symlink(VFORK_STUCK_BIN, kBase + "/stuck/postgres");
    std::ofstream(kQvhome + "/qorvane_path.sh")
        << "export QVHOME='" << kQvhome << "'\nexport PATH=\"$QVHOME/bin:$PATH\"\n";
    for (const auto& d : {kBase, kQvhome, kQvhome + "/bin", kBase + "/stuck", kOut}) ::chmod(d.c_str(), 0755);
    ::chown(kOut.c_str(), pw_->pw_uid, pw_->pw_gid);
  }

  static void TearDownTestSuite() {
    if (!cluster_.run_dir.empty()) (void)qvtestbed::StopCluster(kClusterDir);
    fs::remove_all(kBase);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test hosts need root";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    marker_ = "qvtest" + std::to_string(::getpid());
    RemoveLeftovers();
    // A real host always runs server processes that belong to no session.
    for (const char* h : {"h1", "h2"}) {
      ASSERT_GT(StartOnHost(h, "postgres: 5432, logger process", kQvhome + "/bin/postgres"), 0);
    }
  }

  void TearDown() override {
    // The fake processes by the pids the outside sees them under.
    for (int round = 0; round < 50 && !Ours().empty(); ++round) {
      for (pid_t p : Ours()) ::kill(p, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    RemoveLeftovers();
  }

  void RemoveLeftovers() {
    std::error_code ec;
    for (const auto& h : hosts_) {
      for (auto& e : fs::directory_iterator(h.tmp, ec)) {
        if (Contains(e.path().filename().string(), "_" + kStamp)) fs::remove_all(e.path(), ec);
      }
    }
    for (auto& e : fs::directory_iterator(kOut, ec)) fs::remove_all(e.path(), ec);
  }

  // Starts `program` on `host` as qvadmin under `title` (this test's marker
  // appended) and returns its pid as the host sees it.
  pid_t StartOnHost(const std::string& host, const std::string& title, const std::string& program) {
    std::vector<std::string> argv = {std::string(QV_SOURCE_DIR) + "/testbed/qvhosts",
                                     "exec",
                                     "--dir",
                                     qvtestbed::HostsDir(),
                                     host,
                                     "--",
                                     "bash",
                                     "-c",
                                     "exec -a \"$0\" \"$1\" 300 </dev/null >/dev/null 2>&1 & echo $!",
                                     title + " " + marker_,
                                     program};
    auto r = utils::RunCommand(argv, utils::CommandOptions{std::nullopt, false, false});
    EXPECT_TRUE(r.status.ok()) << r.status.message() << ": " << r.result.out;
    return r.status.ok() ? std::atoi(r.result.out.c_str()) : 0;
  }

  // This test's fake processes, by their pids outside the hosts.
  std::vector<pid_t> Ours(const std::string& part = "") const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      std::string n = e.path().filename();
      if (n.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cl = ReadFile(e.path().string() + "/cmdline");
      if (Contains(cl, marker_) && Contains(cl, part)) out.push_back(std::stoi(n));
    }
    return out;
  }

  static char State(pid_t outer) {
    std::string st = ReadFile("/proc/" + std::to_string(outer) + "/stat");
    auto at = st.rfind(") ");
    return at == std::string::npos || at + 2 >= st.size() ? '?' : st[at + 2];
  }

  // The tool as qvadmin with the installation's environment.
  utils::CommandRun AnalyzeSession(const std::vector<std::string>& args) {
    std::vector<std::string> env = qvsupport_test::CoordinatorEnv(cluster_);
    env.insert(env.begin(),
               {"QVHOME=" + kQvhome, "PATH=" + kQvhome + "/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"});
    std::vector<std::string> argv = qvsupport_test::AsQvadmin(env);
    argv.insert(argv.end(), {QVSUPPORT_BIN, "analyze_session"});
    // The shared disk of the test machine may be fuller than the default 10 %.
    argv.insert(argv.end(), {"-free-space", "0.001", "-timestamp", kStamp, "-coordinator-dir", kOut});
    argv.insert(argv.end(), args.begin(), args.end());
    return utils::RunCommand(argv, utils::CommandOptions{std::string(), true, false});
  }

  const qvtestbed::Host& HostNamed(const std::string& n) const {
    for (auto& h : hosts_) {
      if (h.name == n) return h;
    }
    return hosts_.front();
  }

  std::string marker_;
  static inline std::vector<qvtestbed::Host> hosts_;
  static inline qvtestbed::ClusterInfo cluster_;
  static inline struct passwd* pw_ = nullptr;
  static inline std::string setup_error_;
};

TEST_F(AnalyzeSessionHostsTest, BundleHoldsTheFirstHostsArchiveWhileAStuckHostGivesNone) {
  const std::string busyTitle = "postgres: 5432, qvadmin template1 127.0.0.1(40000) con12 seg0 cmd4 SELECT";
  const std::string stuckTitle = "postgres: 5433, qvadmin template1 127.0.0.1(40002) con12 seg1 cmd4 MPPEXEC SELECT";
  pid_t busy = StartOnHost("h1", busyTitle, kQvhome + "/bin/postgres");
  pid_t idle = StartOnHost("h1", "postgres: 5432, qvadmin template1 127.0.0.1(40001) con12 seg0 idle in transaction",
                           kQvhome + "/bin/postgres");
  pid_t stuck = StartOnHost("h2", stuckTitle, kBase + "/stuck/postgres");
  pid_t other = StartOnHost("h2", "postgres: 5433, qvadmin template1 127.0.0.1(40003) con120 seg1 cmd2 SELECT",
                            kQvhome + "/bin/postgres");
  ASSERT_GT(busy, 0);
  ASSERT_GT(stuck, 0);
  ASSERT_TRUE(WaitUntil([&] {
    for (pid_t p : Ours("MPPEXEC"))
      if (State(p) == 'D') return true;
    return false;
  })) << "the vfork parent on h2 never showed state D";

  auto r = AnalyzeSession({"-session", "12", "-a"});
  const std::string& out = r.result.out;
  // The bundle holds what could be had; h2's failed side fails the run.
  EXPECT_EQ(r.result.exit_code, 1) << out;
  EXPECT_TRUE(Contains(out, "the session's processes could not be collected on 127.0.0.12: ")) << out;
  EXPECT_TRUE(Contains(out, "Proceed with collection? Yy|Nn (default=Y): y")) << out;
  // Each host listed its own processes under its own pids; the idle one and
  // the processes of no session are left out, titles of sessions whose id
  // starts with 12 count as the title pattern has it.
  const std::string h1 = "127.0.0.11", h2 = "127.0.0.12";
  EXPECT_TRUE(Contains(out, h1 + ": " + std::to_string(busy) + " postgres: 5432,")) << out;
  EXPECT_TRUE(Contains(out, h2 + ": " + std::to_string(stuck) + " postgres: 5433,")) << out;
  EXPECT_TRUE(Contains(out, h2 + ": " + std::to_string(other) + " postgres: 5433,")) << out;
  // Each host has pids of its own: the idle pid may be another host's.
  EXPECT_FALSE(Contains(out, h1 + ": " + std::to_string(idle) + " postgres")) << out;
  EXPECT_FALSE(Contains(out, "logger process")) << out;
  // h2 has three: the stuck parent, its vfork child and session 120's.
  EXPECT_TRUE(Contains(out, "Estimated Duration is 90 seconds")) << out;
  // h2's segment run refused at the stuck process and left nothing to fetch:
  // the run says so, naming the host and the reason.
  EXPECT_TRUE(Contains(out, "OS is reporting pid " + std::to_string(stuck) + " has the following flag set D")) << out;
  EXPECT_TRUE(Contains(out, "could not be collected on 127.0.0.12: One or more pids are suspected to be stuck in IO "
                            "wait or Zombied"))
      << out;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Created Tarfile (\\S+)"))) << out;
  const std::string bundle = m[1];
  struct stat st {};
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0) << bundle;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string top = List(bundle);
  const std::string h1Archive = "analyze_session_" + h1 + "_con12_" + kStamp + ".tgz";
  EXPECT_TRUE(Contains(top, "/" + h1Archive)) << top;
  EXPECT_FALSE(Contains(top, "analyze_session_" + h2 + "_")) << top;
  for (const char* dump : {"pg_stat_activity.out", "pg_locks.out", "qv_locks_on_relation.out",
                           "qv_locks_on_resqueue.out", "qv_resq_activity.out", "qv_resqueue_status.out"}) {
    EXPECT_TRUE(Contains(top, std::string("/") + dump)) << dump << "\n" << top;
  }

  // h1's archive: the process collector's output and the packed core, the
  // core itself gone.
  const std::string x = kBase + "/unpacked";
  fs::create_directories(x);
  auto un = utils::RunCommand({"tar", "-xzf", bundle, "-C", x}, utils::CommandOptions{std::nullopt, true, false});
  ASSERT_TRUE(un.status.ok()) << un.result.out;
  std::string inner;
  for (auto& e : fs::recursive_directory_iterator(x)) {
    if (e.path().filename() == h1Archive) inner = e.path();
  }
  ASSERT_FALSE(inner.empty()) << top;
  const std::string list = List(inner);
  const std::string core = "core." + std::to_string(busy);
  EXPECT_TRUE(Contains(list, "/packcore-" + core + ".tar.gz")) << list;
  EXPECT_TRUE(Contains(list, "/process-collector-")) << list;
  EXPECT_FALSE(std::regex_search(list, std::regex("/" + core + "(\n|$)"))) << list;
  fs::remove_all(x);

  // Fetched archives are removed from their host; h2 kept nothing.
  EXPECT_FALSE(fs::exists(HostNamed("h1").tmp + "/analyze_session_" + h1 + "_con12_" + kStamp + ".tgz"));
  EXPECT_FALSE(fs::exists(HostNamed("h2").tmp + "/analyze_session_" + h2 + "_con12_" + kStamp + ".tgz"));
  EXPECT_FALSE(fs::exists(HostNamed("h2").tmp + "/analyze_session_" + h2 + "_con12_" + kStamp));
}

// The hosts' side cannot start (the installation's environment script is
// missing): the run fails naming each host and what its shell said.
TEST_F(AnalyzeSessionHostsTest, MissingEnvironmentScriptFailsNamingTheHost) {
  ASSERT_GT(StartOnHost("h1", "postgres: 5432, qvadmin template1 127.0.0.1(40000) con13 seg0 cmd4 SELECT",
                        kQvhome + "/bin/postgres"),
            0);
  const std::string script = kQvhome + "/qorvane_path.sh";
  fs::rename(script, script + ".away");
  auto r = AnalyzeSession({"-session", "13", "-a"});
  fs::rename(script + ".away", script);
  EXPECT_EQ(r.result.exit_code, 1) << r.result.out;
  EXPECT_TRUE(Contains(r.result.out, "the session's processes could not be collected on 127.0.0.11: ")) << r.result.out;
  EXPECT_TRUE(Contains(r.result.out, "qorvane_path.sh: No such file or directory")) << r.result.out;
}

TEST_F(AnalyzeSessionHostsTest, NoBusyProcessCancelsTheCollection) {
  ASSERT_GT(
      StartOnHost("h1", "postgres: 5432, qvadmin template1 127.0.0.1(40001) con7 seg0 idle", kQvhome + "/bin/postgres"),
      0);
  auto r = AnalyzeSession({"-session", "7", "-a"});
  EXPECT_FALSE(r.status.ok()) << r.result.out;
  EXPECT_TRUE(Contains(r.result.out, "There are no busy processes for given session")) << r.result.out;
  EXPECT_TRUE(Contains(r.result.out, "Canceling collection")) << r.result.out;
  EXPECT_FALSE(fs::exists(kOut + "/analyze_session_con7_" + kStamp)) << "the coordinator's folder is removed";
}

}  // namespace
