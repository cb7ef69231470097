// What the support tools' tests across the SSH test hosts share: a private
// cluster placed on the hosts, and the tool run as qvadmin against it.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// Two segments on h1 and h2, with or without mirrors, in `dir`.
inline qvtestbed::ClusterOptions HostsClusterOptions(const std::string& dir, bool mirrors = true) {
  qvtestbed::ClusterOptions o;
  o.dir = dir;
  o.segments = 2;
  o.mirrors = mirrors;
  o.hosts = {"h1", "h2"};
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
