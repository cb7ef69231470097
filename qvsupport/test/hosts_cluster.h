// What the support tools' tests across the SSH test hosts share: a private
// cluster placed on the hosts, and the tool run as qvadmin against it.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvsupport/utils/exec.h"
#include "qvtestbed/testbed.h"

namespace qvsupport_test {

// The running test hosts and the cluster `o` describes placed on them: as an
// earlier test case left it, else made anew (every test case is a process of
// its own, and the cluster made by the first is started again by the next).
struct HostsCluster {
  std::vector<qvtestbed::Host> hosts;
  qvtestbed::ClusterInfo cluster;
};

inline qv::Result<HostsCluster> StartHostsCluster(qvtestbed::ClusterOptions o, bool reuse = true) {
  HostsCluster hc;
  QV_ASSIGN_OR_RETURN(hc.hosts, qvtestbed::Hosts());
  o.fresh = !reuse;
  auto c = qvtestbed::StartCluster(o);
  if (!c.ok() && reuse) {
    o.fresh = true;
    c = qvtestbed::StartCluster(o);
  }
  if (!c.ok()) return c.status();
  hc.cluster = *c;
  return hc;
}

// Two segments on the first two test hosts of the set (h1 and h2, or g1 and
// g2), with or without mirrors, in `dir`.
inline qvtestbed::ClusterOptions HostsClusterOptions(const std::string& dir, bool mirrors = true) {
  qvtestbed::ClusterOptions o;
  o.dir = dir;
  o.segments = 2;
  o.mirrors = mirrors;
  auto hosts = qvtestbed::Hosts();
  if (hosts.ok() && hosts->size() >= 2) o.hosts = {(*hosts)[0].name, (*hosts)[1].name};
  else o.hosts = {"h1", "h2"};  // not running: the cluster's start says so
  return o;
}

// The words that run a program as qvadmin with a clean environment: HOME,
// USER and LANG=C, then `env` ("NAME=value" each); the program follows.
inline std::vector<std::string> AsQvadmin(const std::vector<std::string>& env) {
  const passwd* pw = ::getpwnam("qvadmin");
  std::vector<std::string> argv = {"/usr/bin/setpriv",
                                   "--reuid=qvadmin",
                                   "--regid=qvadmin",
                                   "--init-groups",
                                   "--",
                                   "env",
                                   "-i",
                                   "HOME=" + std::string(pw ? pw->pw_dir : "/"),
                                   "USER=qvadmin",
                                   "LANG=C"};
  argv.insert(argv.end(), env.begin(), env.end());
  return argv;
}

// The same words followed by `command`.
inline std::vector<std::string> AsQvadmin(const std::vector<std::string>& env,
                                          const std::vector<std::string>& command) {
  std::vector<std::string> argv = AsQvadmin(env);
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// The libpq variables that reach the cluster's coordinator as qvadmin.
inline std::vector<std::string> CoordinatorEnv(const qvtestbed::ClusterInfo& c) {
  return {"PGHOST=127.0.0.1", "PGPORT=" + std::to_string(c.port), "PGUSER=qvadmin", "PGPASSFILE=" + c.passfile,
          "PGDATABASE=postgres"};
}

// While it lives, a test host's sshd answers no packets: everything to and
// from port 22 of its address is dropped on arrival, so that ssh and scp to
// it time out as to a host that went silent (not refused, as a stopped sshd
// is). The database instances on the host go on answering, so that what is
// tested is the tools' own waits, not the cluster's. The rules are a table of
// their own, made afresh and deleted on destruction; they touch that address
// and port only. The table's name carries the host set's suffix: the set's
// start and stop delete it, the other set's leave it alone.
class SilentHost {
 public:
  explicit SilentHost(const std::string& address) {
    Delete();  // left by a run that was killed
    const std::string rules = "table inet " + Table() +
                              " {\n chain in {\n  type filter hook input priority -10;\n  ip daddr " + address +
                              " tcp dport 22 drop\n  ip saddr " + address + " tcp sport 22 drop\n }\n}\n";
    auto r = utils::RunCommand({"/usr/sbin/nft", "-f", "-"}, utils::CommandOptions{rules, true, false});
    if (!r.status.ok()) error_ = "nft: " + r.result.out + r.status.message();
  }
  ~SilentHost() { Delete(); }
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;
  // Empty when the host was made silent.
  const std::string& error() const { return error_; }

 private:
  static std::string Table() {
    auto set = qvtestbed::HostsSet();
    return "qvsupport_silent_host" + (set.ok() ? set->table_suffix : std::string());
  }
  static void Delete() {
    (void)utils::RunCommand({"/usr/sbin/nft", "delete", "table", "inet", Table()},
                            utils::CommandOptions{std::nullopt, true, false});
  }
  std::string error_;
};

// The address of test host `name` ("h2"), empty when it does not run.
inline std::string HostAddress(const std::string& name) {
  auto hosts = qvtestbed::Hosts();
  if (!hosts.ok()) return "";
  for (const auto& h : *hosts) {
    if (h.name == name) return h.address;
  }
  return "";
}

// How long the tools under test wait for a silent host (seconds), and the
// bound a run with one silent host must end within: a few such waits, far
// below the kernel's connect time-out of about two minutes.
inline constexpr int kTestConnectTimeout = 2;
inline constexpr int kSilentHostBound = 60;

// A suite's private cluster with mirrors on h1 and h2, made fresh (so that it
// has the catalogs of this build); without root the cases are skipped.
class HostsClusterTest : public ::testing::Test {
 protected:
  // Makes the cluster in `dir` fresh (so that it has the catalogs of this
  // build) and starts it; `fixture`: SQL run before the clone (empty: none),
  // after `tablespaces` are made.
  static void StartSuiteCluster(const std::string& dir, const std::string& fixture = "",
                                const std::vector<std::string>& tablespaces = {}) {
    if (::geteuid() != 0) return;
    qvtestbed::ClusterOptions o = HostsClusterOptions(dir);
    o.fixture = fixture;
    o.tablespaces = tablespaces;
    auto hc = StartHostsCluster(o, /*reuse=*/false);
    if (!hc.ok()) {
      setup_error_ = hc.status().message();
      return;
    }
    cluster_ = hc->cluster;
    dir_ = dir;
  }

  static void StopSuiteCluster() {
    if (!cluster_.run_dir.empty()) (void)qvtestbed::StopCluster(dir_);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test hosts need root";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  // qvsupport with `tool_args`, as qvadmin, reaching the cluster's coordinator.
  static std::vector<std::string> QvadminArgv(const std::vector<std::string>& tool_args) {
    std::vector<std::string> env = CoordinatorEnv(cluster_);
    env.insert(env.begin(), "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    std::vector<std::string> argv = AsQvadmin(env);
    argv.push_back(QVSUPPORT_BIN);
    argv.insert(argv.end(), tool_args.begin(), tool_args.end());
    return argv;
  }

  static inline qvtestbed::ClusterInfo cluster_;
  static inline std::string setup_error_, dir_;
};

}  // namespace qvsupport_test
