// A suite's private cluster with mirrors on the SSH test hosts h1 and h2,
// and the command line that runs qvsupport against it as qvadmin (the user
// the tools and their workers run as on a real cluster). Without root the
// cases are skipped.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvtestbed/testbed.h"

namespace qvsupport_test {

class HostsClusterTest : public ::testing::Test {
 protected:
  // Makes the cluster in `dir` fresh (so that it has the catalogs of this
  // build) and starts it; `fixture`: SQL run before the clone (empty: none).
  static void StartSuiteCluster(const std::string& dir, const std::string& fixture = "") {
    if (::geteuid() != 0) return;
    auto h = qvtestbed::Hosts();
    if (!h.ok()) {
      setup_error_ = h.status().message();
      return;
    }
    qvtestbed::ClusterOptions o;
    o.dir = dir;
    o.segments = 2;
    o.mirrors = true;
    o.hosts = {"h1", "h2"};
    o.fixture = fixture;
    o.fresh = true;
    auto c = qvtestbed::StartCluster(o);
    if (!c.ok()) {
      setup_error_ = c.status().message();
      return;
    }
    cluster_ = *c;
    dir_ = dir;
  }

  static void StopSuiteCluster() {
    if (!cluster_.run_dir.empty()) (void)qvtestbed::StopCluster(dir_);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test hosts need root";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  // setpriv to qvadmin with a clean environment that reaches the cluster's
  // coordinator, then qvsupport with `tool_args`.
  static std::vector<std::string> QvadminArgv(const std::vector<std::string>& tool_args) {
    passwd* pw = ::getpwnam("qvadmin");
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=qvadmin", "--regid=qvadmin", "--init-groups", "--",
                                     "env", "-i", "HOME=" + std::string(pw ? pw->pw_dir : "/"), "USER=qvadmin",
                                     "LANG=C", "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                     "PGHOST=127.0.0.1", "PGPORT=" + std::to_string(cluster_.port),
                                     "PGUSER=qvadmin", "PGPASSFILE=" + cluster_.passfile, "PGDATABASE=postgres",
                                     QVSUPPORT_BIN};
    argv.insert(argv.end(), tool_args.begin(), tool_args.end());
    return argv;
  }

  static inline qvtestbed::ClusterInfo cluster_;
  static inline std::string setup_error_, dir_;
};

}  // namespace qvsupport_test
