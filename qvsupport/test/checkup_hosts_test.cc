// qvcheckup end to end: a cluster with mirrors on the SSH test hosts h1 and
// h2, the tool run as qvadmin, one worker per host reading the host facts and
// the settings of every acting primary and of the coordinator.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "qv/sprintf.h"
#include "qvsupport/test/hosts_cluster.h"
#include "qvsupport/utils/exec.h"
#include "qvtestbed/testbed.h"

namespace {

const std::string kClusterDir = std::string(QV_RUN_DIR) + "/testbed/checkup";

class CheckupHostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    auto h = qvtestbed::Hosts();
    if (!h.ok()) {
      setup_error_ = h.status().message();
      return;
    }
    auto c = hoststest::StartMirroredCluster(kClusterDir);
    if (!c.ok()) {
      setup_error_ = c.status().message();
      return;
    }
    cluster_ = *c;
  }

  static void TearDownTestSuite() {
    if (!cluster_.run_dir.empty()) (void)qvtestbed::StopCluster(kClusterDir);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test hosts need root";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  utils::CommandRun Checkup() {
    std::vector<std::string> argv = hoststest::AsQvadmin(cluster_);
    argv.insert(argv.end(), {QVSUPPORT_BIN, "qvcheckup"});
    return utils::RunCommand(argv, utils::CommandOptions{std::string(), true, false});
  }

  static qv::Status HostExec(const std::string& host, const std::vector<std::string>& cmd) {
    std::vector<std::string> argv = {std::string(QV_SOURCE_DIR) + "/testbed/qvhosts", "exec", "--dir",
                                     qvtestbed::HostsDir(), host, "--root", "--"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    auto r = utils::RunCommand(argv, utils::CommandOptions{std::nullopt, true, false});
    if (!r.status.ok()) return qv::Errorf("%s: %s", r.status, r.result.out);
    return qv::Status::OK();
  }

  static inline qvtestbed::ClusterInfo cluster_;
  static inline std::string setup_error_;
};

TEST_F(CheckupHostsTest, FourVerdictLinesInOrder) {
  auto r = Checkup();
  ASSERT_TRUE(r.status.ok()) << r.status.message() << "\n" << r.result.out;
  const std::string& out = r.result.out;
  EXPECT_NE(out.find("Running System Healthchecks"), std::string::npos) << out;
  size_t last = 0;
  for (const char* name : {"Kernel Memory Settings", "System Memory", "Database Memory Settings",
                           "Resource Queue Memory"}) {
    size_t at = out.find(std::string("\t") + name);
    ASSERT_NE(at, std::string::npos) << name << "\n" << out;
    EXPECT_GT(at, last) << name << "\n" << out;
    last = at;
  }
  EXPECT_EQ(out.find("Sleep"), std::string::npos) << out;
  EXPECT_EQ(out.find("Healthcheck failed"), std::string::npos) << out;
}

// A host whose sysctl fails answers GetSystemInfo with a partial result: the
// run says so, prints no check line, halts the workers and ends with 0.
TEST_F(CheckupHostsTest, FailingSysctlOnOneHost) {
  ASSERT_TRUE(HostExec("h2", {"mount", "--bind", "/bin/false", "/usr/sbin/sysctl"}).ok());
  auto r = Checkup();
  qv::Status undo = HostExec("h2", {"umount", "/usr/sbin/sysctl"});
  ASSERT_TRUE(undo.ok()) << undo.message();
  ASSERT_TRUE(r.status.ok()) << r.status.message() << "\n" << r.result.out;
  const std::string& out = r.result.out;
  std::string h2;  // the facts are keyed by the address the worker runs under
  auto hosts = qvtestbed::Hosts();  // kept: the loop reads inside it
  ASSERT_TRUE(hosts.ok()) << hosts.status().message();
  for (const auto& h : *hosts) {
    if (h.name == "h2") h2 = h.address;
  }
  EXPECT_NE(out.find("Healthcheck failed: [" + h2 + "] GetSystemInfo error response: MSG_ERR_SYSINFO"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\tKernel Memory Settings"), std::string::npos) << out;
}

}  // namespace
