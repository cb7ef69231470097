#include "qvsupport/qvdbarray/qvdbarray.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "qvsupport/commonlib/cluster/segconfig.h"

namespace qvdbarray {
namespace {

const std::string kData = QV_TESTDATA;

Instance I(int content, int dbid, const char* role, const char* prole, const char* status, const char* mode,
           const char* host, const char* addr, int port, const char* dir) {
  return Instance{content, dbid, role, prole, status, mode, host, addr, port, dir, 0};
}

TEST(OfflineArrayTest, DumpFileBecomesTheMap) {
  auto a = PopulateQvArrayFromDir(kData + "/segconfig_ok");
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->Coordinator, I(-1, 1, "p", "p", "u", "n", "cdw", "cdw.example.com", 5432, "/data/coordinator/qvseg-1"));
  EXPECT_EQ(a->Standby, I(-1, 6, "m", "m", "u", "s", "scdw", "scdw", 5432, "/data/coordinator/qvseg-1"));
  ASSERT_EQ(a->Segments.size(), 4u);
  EXPECT_EQ(a->Segments[1], I(1, 3, "p", "p", "u", "s", "sdw1.example.com", "sdw1", 6001, "/data/primary/qvseg1"));
  EXPECT_EQ(a->Segments[3].SegDir, "") << "a nine-field line has no data directory";
}

TEST(OfflineArrayTest, BadDumpFilesGiveNoMap) {
  auto eight = cluster::GetSegmentConfigurationFromFile(kData + "/segconfig_eight");
  ASSERT_FALSE(eight.ok());
  EXPECT_EQ(eight.status().message(), "Unexpected number of fields (8) in line: 3 1 p p s u 6001 sdw1");
  EXPECT_EQ(cluster::GetSegmentConfigurationFromFile(" ").status().message(), "Coordinator data directory path is empty");
  EXPECT_EQ(cluster::GetSegmentConfigurationFromFile("/nonexistent").status().message(),
            "Failed to open file /nonexistent/qvsegconfig_dump. Error: No such file or directory");

  struct Case {
    std::string text, err;
  };
  for (const Case& c : std::vector<Case>{
           {"x 0 p p s u 6000 h a\n", "Failed to convert dbID with value x to an int. Error: strconv.Atoi: parsing \"x\": invalid syntax"},
           {"1 0x p p s u 6000 h a\n", "Failed to convert content with value 0x to an int. Error: strconv.Atoi: parsing \"0x\": invalid syntax"},
           {"1 0 p p s u 6000x h a\n", "Failed to convert port with value 6000x to an int. Error: strconv.Atoi: parsing \"6000x\": invalid syntax"},
           {"1 0 p p s u 6000 h a\n\n", "Unexpected number of fields (0) in line: "},
       }) {
    auto r = cluster::ParseSegmentConfiguration(c.text, "f");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.status().message(), c.err);
  }
  ::unsetenv("COORDINATOR_DATA_DIRECTORY");
  EXPECT_EQ(PopulateQvArrayOffline().status().message(), "Failed to get COORDINATOR_DATA_DIRECTORY");
}

TEST(QvdrArrayTest, TwoHostsThreeDirectories) {
  auto a = ArrayFromQvdrConfig(R"(
pguser: qvadmin
num_segments: 6
prefix: qvseg
segment_hosts: [sdw1, sdw2]
segment_port_base: 6000
data_directories: [/d1, /d2, /d3]
coordinator_host: cdw
coordinator_port: 5432
coordinator_data_directory: /cd
)");
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->Coordinator, I(-1, -2, "p", "p", "u", "s", "cdw", "cdw", 5432, "/cd/qvseg-1"));
  EXPECT_EQ(a->Standby.Content, -2);
  EXPECT_FALSE(a->HasStandby());
  ASSERT_EQ(a->Segments.size(), 6u);
  for (int c = 0; c < 6; ++c) {
    const Instance& s = a->Segments[c];
    EXPECT_EQ(s.Content, c);
    EXPECT_EQ(s.Hostname, c < 3 ? "sdw1" : "sdw2");
    EXPECT_EQ(s.Port, 6000 + c % 3);
    EXPECT_EQ(s.SegDir, "/d" + std::to_string(c % 3 + 1) + "/qvseg" + std::to_string(c));
  }
  EXPECT_FALSE(ArrayFromQvdrConfig("segment_port_base: [oops").ok());
}

// A two-segment cluster with mirrors; content 1 failed over.
QVDBArray FailedOver() {
  QVDBArray a;
  a.Coordinator = I(-1, 1, "p", "p", "u", "n", "cdw", "cdw", 5432, "/c");
  a.Segments = {
      I(0, 2, "p", "p", "u", "s", "sdw1.example.com", "sdw1", 6000, "/p0"),
      I(1, 3, "m", "p", "d", "n", "sdw1.example.com", "sdw1", 6001, "/p1"),
      I(0, 4, "m", "m", "u", "s", "sdw2.example.com", "sdw2", 7000, "/m0"),
      I(1, 5, "p", "m", "u", "n", "sdw2.example.com", "sdw2", 7001, "/m1"),
  };
  return a;
}

TEST(QueriesTest, PairsFollowThePreferredRoleCountsTheCurrentOne) {
  QVDBArray a = FailedOver();
  auto pm = a.GetPrimaryMirrorMap();
  ASSERT_EQ(pm.size(), 2u);
  EXPECT_EQ(pm[a.Segments[0]], a.Segments[2]);
  EXPECT_EQ(pm[a.Segments[1]], a.Segments[3]);
  auto failed = a.GetFailedPrimaryMirrorMap();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed.begin()->first.Dbid, 3);
  EXPECT_EQ(failed.begin()->second.Dbid, 5);
  EXPECT_EQ(a.GetInstanceByContentId(1, true)->Dbid, 5) << "the former mirror is primary now";
  EXPECT_EQ(a.GetInstanceByContentId(1, false)->Dbid, 3);
  EXPECT_EQ(a.GetPrimaryInstanceCount(), 2);
  auto prim = a.GetPrimariesOnly();
  ASSERT_EQ(prim.size(), 2u);
  EXPECT_EQ(prim[0].Dbid, 2);
  EXPECT_EQ(prim[1].Dbid, 5);
  EXPECT_EQ(a.GetPrimaryHostCount(), 2);
}

TEST(QueriesTest, NoStandbyHostsAndLookups) {
  QVDBArray a = FailedOver();
  EXPECT_FALSE(a.HasStandby());
  auto hosts = a.GetAllHostnames();
  EXPECT_EQ(std::set<std::string>(hosts.begin(), hosts.end()), (std::set<std::string>{"cdw", "sdw1", "sdw2"}));
  EXPECT_FALSE(a.GetInstanceByContentId(-1, false).has_value());
  EXPECT_EQ(a.GetInstanceByContentId(-1, true)->Dbid, 1);
  EXPECT_EQ(a.GetHostInstances("sdw1").size(), 2u);
  EXPECT_EQ(a.GetHostInstances("sdw1.example.com").size(), 2u);
  EXPECT_TRUE(a.GetHostInstances("example").empty());
  EXPECT_EQ(a.GetInstanceByDbid(4)->SegDir, "/m0");
  EXPECT_FALSE(a.GetInstanceByDbid(99).has_value());
  auto cl = a.GetContentList({1, -1});
  ASSERT_EQ(cl.size(), 3u);
  EXPECT_EQ(cl[0].Dbid, 3);
  EXPECT_EQ(cl[1].Dbid, 5);
  EXPECT_EQ(cl[2].Dbid, 1);

  // Without mirrors every primary maps to an empty instance.
  QVDBArray plain;
  plain.Segments = {I(0, 2, "p", "p", "u", "s", "h", "h", 1, "/a"), I(1, 3, "p", "p", "u", "s", "h", "h", 2, "/b")};
  for (const auto& [p, m] : plain.GetPrimaryMirrorMap()) EXPECT_EQ(m, Instance{});
  EXPECT_NE(ToJSON(plain).find("\"coordinator\""), std::string::npos);
}

}  // namespace
}  // namespace qvdbarray
