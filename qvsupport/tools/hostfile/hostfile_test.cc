/*
 * Checks HostList on a small hand-built cluster, without a running one. The table covers the
 * default, explicit groups, the -all override and short names; a final case drops the standby.
 */
#include "qvsupport/tools/hostfile/hostfile.h"

#include <gtest/gtest.h>

namespace hostfile {
namespace {

using qvdbarray::Instance;

// Builds a primary record; the host also serves as its address.
Instance At(int content, const std::string& host) {
  Instance i;
  i.Content = content;
  i.Hostname = host;
  i.Address = host;
  i.Role = i.PRole = "p";
  return i;
}

TEST(HostListTest, GroupsInOrderEachSortedAndDistinct) {
  qvdbarray::QVDBArray a;
  a.Coordinator = At(-1, "cdw.example.com");
  a.Standby = At(-1, "scdw.example.com");
  // The segments are out of order, two share the short name "sdw1", and one sits on the
  // coordinator's host, so sorting, merging and the repeat across groups are all exercised.
  a.Segments = {At(0, "sdw2.example.com"), At(1, "sdw1.example.com"), At(2, "sdw1.other.net"), At(3, "cdw.example.com")};
  using V = std::vector<std::string>;
  struct Case {
    bool coordinator, segs, all, shortnames;
    V want;
  };
  for (const Case& c : std::vector<Case>{
           {false, false, false, false,
            {"cdw.example.com", "scdw.example.com", "cdw.example.com", "sdw1.example.com", "sdw1.other.net", "sdw2.example.com"}},
           {true, true, false, false,
            {"cdw.example.com", "scdw.example.com", "cdw.example.com", "sdw1.example.com", "sdw1.other.net", "sdw2.example.com"}},
           {false, false, true, true, {"cdw", "scdw", "cdw", "sdw1", "sdw2"}},
           {true, false, false, false, {"cdw.example.com", "scdw.example.com"}},
           {false, true, false, true, {"cdw", "sdw1", "sdw2"}},
       }) {
    EXPECT_EQ(HostList(a, c.coordinator, c.segs, c.all, c.shortnames), c.want)
        << c.coordinator << c.segs << c.all << c.shortnames;
  }
  // A default-built record has content 0, which HostList takes as no standby.
  a.Standby = Instance{};  // no standby
  EXPECT_EQ(HostList(a, true, false, false, true), V{"cdw"});
}

}  // namespace
}  // namespace hostfile
