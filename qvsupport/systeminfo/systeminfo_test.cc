#include "qvsupport/systeminfo/systeminfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace systeminfo {
namespace {

TEST(SystemInfoTest, ParsersTakeWhatTheyCan) {
  auto m = ParseSysctl("vm.overcommit_memory = 2\nkernel.x = a = b\n = skipped\nnot a setting\nvm.overcommit_ratio = 80\n");
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["vm.overcommit_memory"], "2");
  EXPECT_EQ(m["kernel.x"], "a");
  std::vector<std::string> unmatched;
  auto mi = ParseMeminfo("MemTotal:       16318480 kB\nActive(anon):  1 kB\nbogus line\nHugePages_Total:       0\n", &unmatched);
  EXPECT_EQ(mi["MemTotal"], "16318480");
  EXPECT_EQ(mi["Active(anon)"], "1");
  EXPECT_EQ(mi["HugePages_Total"], "0");
  EXPECT_EQ(unmatched, std::vector<std::string>{"bogus line"});
}

TEST(SystemInfoTest, GathersThisHost) {
  Gathered g = GetSystemInfo();
  EXPECT_TRUE(g.status.ok()) << g.status.message();
  EXPECT_EQ(g.info.Os, "linux");
  EXPECT_GT(g.info.CPUs, 0);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(g.info.Hostname, host);
  EXPECT_FALSE(g.info.Kernel.empty());
  EXPECT_GT(g.info.Meminfo.MemTotal, 0);
  EXPECT_TRUE(g.info.Sysctl.raw.count("vm.overcommit_ratio"));
}

TEST(SystemInfoTest, HostWithoutSysctlStillGivesTheRest) {
  std::string saved = sysctl_cmd;
  sysctl_cmd = "no-such-sysctl-qv";
  Gathered g = GetSystemInfo();
  sysctl_cmd = saved;
  EXPECT_TRUE(g.status.Is(ErrIncomplete));
  EXPECT_EQ(g.status.message(), "Errors occured gathering sysinfo. Information may not be complete.");
  EXPECT_FALSE(g.info.Hostname.empty());
  EXPECT_FALSE(g.info.Kernel.empty());
  EXPECT_FALSE(g.info.Platform.empty());
  EXPECT_GT(g.info.Meminfo.MemTotal, 0);
  EXPECT_TRUE(g.info.Sysctl.raw.empty());
  EXPECT_EQ(g.info.Sysctl.Vm.Overcommit_ratio, 0);
}

}  // namespace
}  // namespace systeminfo
