// qvcheckup end to end: a cluster with mirrors on the first two SSH test
// hosts, the tool run as qvadmin, one worker per host reading the host facts and
// the settings of every acting primary and of the coordinator.
#include <gtest/gtest.h>

#include "hosts_cluster.h"
#include "qv/sprintf.h"
#include "qvsupport/test/hosts_cluster.h"
#include "qvsupport/utils/exec.h"
#include "qvtestbed/testbed.h"

namespace {

const std::string kClusterDir = std::string(QV_RUN_DIR) + "/testbed/checkup";

class CheckupHostsTest : public qvsupport_test::HostsClusterTest {
 protected:
  static void SetUpTestSuite() { StartSuiteCluster(kClusterDir); }
  static void TearDownTestSuite() { StopSuiteCluster(); }

  utils::CommandRun Checkup() {
    return utils::RunCommand(QvadminArgv({"qvcheckup"}), utils::CommandOptions{std::string(), true, false});
  }

  static qv::Status HostExec(const std::string& host, const std::vector<std::string>& cmd) {
    std::vector<std::string> argv = {std::string(QV_SOURCE_DIR) + "/testbed/qvhosts", "exec", "--dir",
                                     qvtestbed::HostsDir(), host, "--root", "--"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    auto r = utils::RunCommand(argv, utils::CommandOptions{std::nullopt, true, false});
    if (!r.status.ok()) return qv::Errorf("%s: %s", r.status, r.result.out);
    return qv::Status::OK();
  }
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
  // The resource queues are read from the catalogs: the default queue has no
  // memory limit, which the check warns about.
  size_t queues = out.find("\tResource Queue Memory");
  ASSERT_NE(queues, std::string::npos) << out;
  std::string verdict = out.substr(queues, out.find('\n', queues) - queues);
  EXPECT_NE(verdict.find("WARNING"), std::string::npos) << out;
  EXPECT_NE(out.find("WARN: Resource queue pg_default does not have a memory limit"), std::string::npos) << out;
  EXPECT_EQ(out.find("Could not get resource queues"), std::string::npos) << out;
}

// A host whose sysctl fails answers GetSystemInfo with a partial result: the
// run names the host, gives every check the verdict NOT CHECKED, halts the
// workers and fails.
TEST_F(CheckupHostsTest, FailingSysctlOnOneHost) {
  auto hosts = qvtestbed::Hosts();  // a named result: the range must outlive the loop
  ASSERT_TRUE(hosts.ok()) << hosts.status().message();
  ASSERT_GE(hosts->size(), 2u);
  // The second host of the set; the facts are keyed by the address the
  // worker runs under.
  const std::string second = (*hosts)[1].name, h2 = (*hosts)[1].address;
  ASSERT_TRUE(HostExec(second, {"mount", "--bind", "/bin/false", "/usr/sbin/sysctl"}).ok());
  auto r = Checkup();
  qv::Status undo = HostExec(second, {"umount", "/usr/sbin/sysctl"});
  ASSERT_TRUE(undo.ok()) << undo.message();
  EXPECT_EQ(r.result.exit_code, 1) << r.result.out;
  const std::string& out = r.result.out;
  EXPECT_NE(out.find("Healthcheck failed: [" + h2 + "] GetSystemInfo error response: MSG_ERR_SYSINFO"),
            std::string::npos)
      << out;
  for (const char* name : {"Kernel Memory Settings", "System Memory", "Database Memory Settings",
                           "Resource Queue Memory"}) {
    EXPECT_NE(out.find(qv::Sprintf("\t%-30s....NOT CHECKED\n", std::string(name))), std::string::npos) << name << "\n"
                                                                                                     << out;
  }
  EXPECT_NE(out.find("Tool qvcheckup Failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << "escape codes in a pipe\n" << out;
}

}  // namespace
