// The real qvpkg, run as qvadmin, querying packages on the SSH test hosts:
// each host's install root holds its own copy of the package (QVHOME in
// the common install root path).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "qvpkg/test/cluster/hosts.h"
#include "qvpkg/test/cluster/shell.h"
#include "qvpkg/test/fixture.h"
#include "qvtestbed/testbed.h"

namespace qvpkg {
namespace {

namespace fs = std::filesystem;

using test::Outcome;
Outcome Sh(const std::string& cmd) { return test::RunShell(cmd); }

class QueryOnHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the test hosts need root";
    auto h = qvtestbed::Hosts();
    ASSERT_TRUE(h.ok()) << h.status().message();
    hosts_ = *h;
    bin_ = std::string(QV_BINARY_DIR) + "/qvpkg";
    // A package with one file, built by the real program.
    test::WriteFile(tmp_ / "payload/share/demo/hello.txt", "hello\n");
    test::WriteFile(tmp_ / "spec.yaml", "Format: V2\nPkgname: demo\nVersion: '1.0'\nDescription: the demo package\n");
    auto built = Sh("cd " + tmp_.path() + " && QVPKG_NO_LOGFILE=1 " + bin_ + "/bin/qvpkg build -i payload -c spec.yaml -o demo.qvpkg");
    ASSERT_EQ(built.status, 0) << built.output;
    (void)system(("chmod -R a+rX " + tmp_.path()).c_str());
    for (size_t i = 0; i < hosts_.size(); ++i) {
      std::string qvhome = hosts_[i].install + "/qv";
      fs::remove_all(qvhome);
      auto inst = Sh("cd / && runuser -u qvadmin -- sh -c 'mkdir -p " + qvhome + " && " + bin_ +
                     "/qvpkg_testtool install " + tmp_ / "demo.qvpkg " + qvhome + "'");
      ASSERT_EQ(inst.status, 0) << inst.output;
    }
    test::WriteFile(tmp_ / "clusterinfo", test::ClusterInfoLines(hosts_));
    const passwd* pw = getpwnam("qvadmin");
    ASSERT_NE(pw, nullptr);
    home_ = pw->pw_dir;
  }
  void TearDown() override {
    for (const auto& h : hosts_) fs::remove_all(h.install + "/qv");
  }
  Outcome Query(const std::string& args) {
    return Sh("cd / && runuser -u qvadmin -- env HOME=" + home_ + " QVPKG_NO_LOGFILE=1 QVHOME=" +
              qvtestbed::HostsDir() + "/install/qv " + bin_ + "/bin/qvpkg query --cluster-info " + tmp_ / "clusterinfo " +
              args);
  }
  std::vector<qvtestbed::Host> hosts_;
  std::string bin_, home_;
  test::TempDir tmp_;
};

TEST_F(QueryOnHosts, ConsistentChangedAndMissing) {
  auto ok = Query("--verify demo");
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_NE(ok.output.find("demo"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("1 coordinator and 2 segment instances are detected on 3 unique hosts."), std::string::npos)
      << ok.output;

  // A changed file on the second host fails verification there.
  test::WriteFile(hosts_[1].install + "/qv/share/demo/hello.txt", "changed\n");
  auto changed = Query("--verify demo");
  EXPECT_EQ(changed.status, 1) << changed.output;
  EXPECT_NE(changed.output.find("Error: RemoteError from " + hosts_[1].address + ": "), std::string::npos)
      << changed.output;
  // Without --verify the files are not checked.
  EXPECT_EQ(Query("demo").status, 0);
  // A keyword that matches nothing on any host: nothing printed, status 0.
  auto none = Query("nothing-matches");
  EXPECT_EQ(none.status, 0) << none.output;
  EXPECT_EQ(none.output.find("Error"), std::string::npos) << none.output;
  EXPECT_EQ(none.output.find("nothing-matches"), std::string::npos) << none.output;

  // The package's metadata gone from the third host.
  fs::remove(hosts_[2].install + "/qv/usr/local/qvpkg/demo.ini");
  auto missing = Query("demo");
  EXPECT_EQ(missing.status, 1) << missing.output;
  EXPECT_NE(missing.output.find("InConsistentClusterStatus: server '" + hosts_[2].address + "' missing package: demo"),
            std::string::npos)
      << missing.output;
}

}  // namespace
}  // namespace qvpkg

namespace qvpkg {
namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// One confirmation for all hosts; "n" leaves every host untouched, "y"
// removes the package everywhere.
TEST_F(QueryOnHosts, RemoveAsksOnceAndDeletesOnlyWhenConfirmed) {
  auto remove = [&](const std::string& answer) {
    return Sh("cd / && echo " + answer + " | runuser -u qvadmin -- env HOME=" + home_ +
              " QVPKG_NO_LOGFILE=1 QVHOME=" + qvtestbed::HostsDir() + "/install/qv " + bin_ +
              "/bin/qvpkg remove --cluster-info " + tmp_ / "clusterinfo demo");
  };
  auto declined = remove("n");
  EXPECT_EQ(declined.status, 1) << declined.output;
  // The one answer holds for every host: the user's refusal, no host's error.
  EXPECT_NE(declined.output.find("Cancelled: the question was not answered yes; nothing was changed."),
            std::string::npos)
      << declined.output;
  EXPECT_EQ(declined.output.find("Error:"), std::string::npos) << declined.output;
  EXPECT_EQ(Count(declined.output, "Continue? [y/N]"), 1u) << declined.output;
  for (const auto& h : hosts_) {
    EXPECT_TRUE(fs::exists(h.install + "/qv/share/demo/hello.txt")) << h.name;
    EXPECT_TRUE(fs::exists(h.install + "/qv/usr/local/qvpkg/demo.ini")) << h.name;
  }
  auto removed = remove("y");
  EXPECT_EQ(removed.status, 0) << removed.output;
  for (const auto& h : hosts_) {
    EXPECT_FALSE(fs::exists(h.install + "/qv/share/demo/hello.txt")) << h.name;
    EXPECT_FALSE(fs::exists(h.install + "/qv/usr/local/qvpkg/demo.ini")) << h.name;
  }
}

}  // namespace
}  // namespace qvpkg
