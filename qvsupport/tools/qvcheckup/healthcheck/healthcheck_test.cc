/*
 * Tests the memory arithmetic, the verdicts, the cache accessors and the printed lines on made-up
 * clusters, without a server. Host, Cluster and Settings build the inputs; most cases pass them
 * straight to the check functions, while the last test puts them in the process-wide cache and
 * runs the table's Exec routines through RunCheck. The tests that touch the cache or the logger
 * put back a null cache or the earlier logger at their end, since both are shared by the whole
 * process.
 */
#include "qvsupport/tools/qvcheckup/healthcheck/healthcheck.h"

#include <gtest/gtest.h>

#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/test/capture_logger.h"

namespace healthcheck {
namespace {

using healthcache::GucinfoMapT;
using healthcache::SysinfoMapT;
using qvdbarray::Instance;

// Host takes MB and multiplies by this, because Meminfo holds kB.
constexpr int64_t MB = 1024;  // kB per MB

// The defaults of 95 and 2 are what KernelMemorySettings expects of a host with 65536 MB of memory
// and 32768 MB of swap, so a case spells out only the setting it gets wrong.
systeminfo::SystemInfo Host(int64_t mem_mb, int64_t swap_mb, int64_t ratio = 95, int64_t overcommit = 2) {
  systeminfo::SystemInfo s;
  s.Meminfo.MemTotal = mem_mb * MB;
  s.Meminfo.SwapTotal = swap_mb * MB;
  s.Sysctl.Vm.Overcommit_ratio = ratio;
  s.Sysctl.Vm.Overcommit_memory = overcommit;
  return s;
}

// A coordinator on "h1" and `primaries` primaries spread over `hosts`.
qvdbarray::QVDBArray Cluster(int primaries, const std::vector<std::string>& hosts = {"h1"}) {
  qvdbarray::QVDBArray a;
  // Content id -1 keeps the coordinator apart from the primaries, which are numbered from 0.
  a.Coordinator = Instance{-1, 1, "p", "p", "u", "n", "h1", "h1", 5432, "/data/coord", 0};
  for (int i = 0; i < primaries; ++i) {
    // Hosts are dealt out in turn: three primaries on h1 and h2 put contents 0 and 2 on h1 and
    // content 1 on h2.
    const std::string& h = hosts[i % hosts.size()];
    a.Segments.push_back(Instance{i, i + 2, "p", "p", "u", "s", h, h, 6000 + i, "/data/p" + std::to_string(i), 0});
    // Each mirror shares its primary's content id, so code that forgot to filter on Role would
    // count twice the segments or find duplicates.
    a.Segments.push_back(Instance{i, i + 100, "m", "m", "u", "s", h, h, 7000 + i, "/data/m" + std::to_string(i), 0});
  }
  return a;
}

// Only the coordinator gets settings, as the checks read no other instance's. The type argument
// applies to qv_vmem_protect_limit alone, which lets a test make just that setting unreadable as
// an integer.
GucinfoMapT Settings(const qvdbarray::QVDBArray& a, const std::string& vmem, const std::string& type = "integer",
                     const std::string& statement_mem = "128000") {
  GucinfoMapT g;
  g[a.Coordinator].Gucs["qv_vmem_protect_limit"] = gucinfo::Guc{vmem, type, "default"};
  g[a.Coordinator].Gucs["statement_mem"] = gucinfo::Guc{statement_mem, "integer", "default"};
  return g;
}

TEST(HealthArithmetic, HostFiguresFromThePart) {
  HostMemory m = ComputeHostMemory(65536 * MB, 32768 * MB);
  EXPECT_EQ(m.memtotal, 65536);
  EXPECT_EQ(m.swaptotal, 32768);
  // 98304 - (65536 * 0.05 + 7680) = 87347.2, cut to whole MB.
  EXPECT_EQ(m.usermem, 87347);
  EXPECT_EQ(static_cast<int64_t>(m.kernelmem), 1335);
  // (87347 - 1335) / 87347 is 98.47 percent, and the next multiple of 5 below is 95.
  EXPECT_EQ(OvercommitSuggestion(m), 95);
  // 87347 / 1.7 rounds up to 51381; over 4 segments that is 12845, rounded to 12800. With 2 per
  // host it is 25690, rounded to 25700.
  EXPECT_EQ(VmemSuggestion(m, 4, 1), 12800);
  // Integer division of the segments per host: 5 primaries on 2 hosts count as 2 per host.
  EXPECT_EQ(VmemSuggestion(m, 5, 2), 25700);
}

TEST(HealthChecks, VerdictCases) {
  struct Case {
    const char* name;
    // Wrapped in a function so that each check runs inside the loop, under its own trace name.
    // Checks that return a plain CheckResult are wrapped in a Result to fit the type.
    std::function<qv::Result<CheckResult>()> run;
    std::string verdict;
    std::string first_line;  // "" when no line is expected
  };
  // Captured by reference in the cases, like four below, so both have to outlive the loop that
  // calls them.
  SysinfoMapT one{{"h1", Host(65536, 32768)}};
  // Four primaries on one host bring the suggested limit to 12800, the figure the vmem cases are
  // measured against.
  auto four = Cluster(4);
  // The values sit on both sides of the limits: 68812 and 68813 MB around 1.05 times 65536, which
  // is 68812.8, and settings of 14000, 15000 and 17000 at 1.09, 1.17 and 1.33 times 12800, around
  // 1.15 and 1.3. A host of 4096 MB without swap has a usermem of -3788.8, cut towards zero to
  // -3788.
  std::vector<Case> cases = {
      {"kernel settings as suggested", [&] { return qv::Result<CheckResult>(KernelMemorySettings(one)); }, "PASSED",
       ""},
      {"kernel ratio differs",
       [&] { return qv::Result<CheckResult>(KernelMemorySettings({{"h1", Host(65536, 32768, 50)}})); }, "FAILED",
       "[h1] vm.overcommit_ratio = 50. Expected = 95"},
      {"overcommit_memory not 2",
       [&] { return qv::Result<CheckResult>(KernelMemorySettings({{"h1", Host(65536, 32768, 95, 0)}})); }, "FAILED",
       "[h1] vm.overcommit_memory = 0. Expected = 2"},
      {"kernel check with usermem <= 0",
       [&] { return qv::Result<CheckResult>(KernelMemorySettings({{"h1", Host(4096, 0)}})); }, "FAILED",
       "[h1] usermem = -3788 MB. No vm.overcommit_ratio can be suggested for this little memory"},
      {"memory 65536 vs 68812 MB",
       [&] { return qv::Result<CheckResult>(SystemMemory({{"a", Host(65536, 1024)}, {"b", Host(68812, 1024)}})); },
       "PASSED", ""},
      {"memory 65536 vs 68813 MB",
       [&] { return qv::Result<CheckResult>(SystemMemory({{"a", Host(65536, 1024)}, {"b", Host(68813, 1024)}})); },
       "FAILED", "Error: Node memory size mismatch"},
      // A 0 counts as unset for the next host: only a host without swap that
      // comes after one with swap leaves a smallest of 0.
      {"no swap on the later host",
       [&] { return qv::Result<CheckResult>(SystemMemory({{"a", Host(65536, 1024)}, {"b", Host(65536, 0)}})); },
       "FAILED", "Error: Node swap size mismatch."},
      {"no swap on the earlier host",
       [&] { return qv::Result<CheckResult>(SystemMemory({{"a", Host(65536, 0)}, {"b", Host(65536, 1024)}})); },
       "PASSED", ""},
      {"no swap anywhere",
       [&] { return qv::Result<CheckResult>(SystemMemory({{"a", Host(65536, 0)}, {"b", Host(65536, 0)}})); },
       "PASSED", ""},
      {"vmem 14000 against 12800", [&] { return DatabaseMemory(four, one, Settings(four, "14000")); }, "PASSED", ""},
      {"vmem 15000 against 12800", [&] { return DatabaseMemory(four, one, Settings(four, "15000")); }, "WARNING",
       "WARN: The qv_vmem_protect_limit is set too high: 15000 suggestion: 12800"},
      {"vmem 17000 against 12800", [&] { return DatabaseMemory(four, one, Settings(four, "17000")); }, "FAILED",
       "ERROR: The qv_vmem_protect_limit is set too high: setting: 17000 suggestion: 12800"},
      {"vmem with usermem <= 0",
       [&] { return DatabaseMemory(four, {{"h1", Host(4096, 0)}}, Settings(four, "14000")); }, "FAILED",
       "ERROR: Installed system memory is too low. Is this a production system?"},
      {"vmem without primaries", [&] { auto a = Cluster(0); return DatabaseMemory(a, one, Settings(a, "14000")); },
       "FAILED", "ERROR: The cluster has no acting primary segments; no qv_vmem_protect_limit can be suggested"},
      {"no resource queue",
       [&] { return ResourceQueueMemory(four, one, Settings(four, "14000"), std::map<std::string, Resqueue>{}); },
       "FAILED", "ERROR: No resource queues have been assigned to users"},
      {"resource queue query fails",
       [&] {
         // The error travels in the queues argument, and the check is still expected to return a
         // verdict instead of an error status.
         return ResourceQueueMemory(four, one, Settings(four, "14000"),
                                    qv::Result<std::map<std::string, Resqueue>>(qv::NewError("no such relation")));
       },
       "FAILED", "ERROR: Could not get resource queues: no such relation"},
      {"queue without memory limit",
       [&] {
         // A limit of -1 is kept out of the total, so the memory share is 0; 20 statements of
         // 128000 kB are about 3 percent of 89443532 kB. The missing limit is thus the only cause
         // of the warning.
         return ResourceQueueMemory(four, one, Settings(four, "14000"),
                                    std::map<std::string, Resqueue>{{"pg_default", {2, "medium", -1, 20}}});
       },
       "WARNING", "WARN: Resource queue pg_default does not have a memory limit"},
      {"queues within memory",
       [&] {
         // 1000000 kB of 89443532 is about 1 percent, far below the 80 percent at which warnings
         // start.
         return ResourceQueueMemory(four, one, Settings(four, "14000"),
                                    std::map<std::string, Resqueue>{{"q1", {1, "high", 1000000, 10}}});
       },
       "PASSED", ""},
      {"queues over 90 percent",
       [&] {
         // 90000000 kB of 89443532 is a share of 1.006, past the limit of 0.9.
         return ResourceQueueMemory(four, one, Settings(four, "14000"),
                                    std::map<std::string, Resqueue>{{"q1", {1, "high", 90000000, 10}}});
       },
       "FAILED", "ERROR: Active resource queues allocate more than 90 percent of available system memory"},
      {"user memory too low for queues",
       [&] {
         // In kB this host's usermem is -3879731, so the check stops before it works out any
         // share.
         return ResourceQueueMemory(four, {{"h1", Host(4096, 0)}}, Settings(four, "14000"),
                                    std::map<std::string, Resqueue>{{"q1", {1, "high", 1000, 10}}});
       },
       "FAILED", "User memory is too low for a production environment. Is this a production system?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    // Has to be an ASSERT: the lines below read the value, which is there only when the result is
    // ok.
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->Verdict(), c.verdict);
    if (c.first_line.empty()) {
      // The streamed front() is evaluated only when the expectation fails, that is when the list
      // has a first line.
      EXPECT_TRUE(r->Errorlist.empty()) << r->Errorlist.front();
    } else {
      // Stops the test before front() is called on an empty list.
      ASSERT_FALSE(r->Errorlist.empty());
      EXPECT_EQ(r->Errorlist.front(), c.first_line);
    }
  }
}

// Settings that cannot be read must come back as an error status, not as a verdict: one of type
// "string", none at all, and one of type "real". The last call also passes no queues, which alone
// would give a FAILED verdict with an ok status, so it shows that the settings are read first.
TEST(HealthChecks, SettingErrorsStopTheCheck) {
  auto a = Cluster(4);
  SysinfoMapT one{{"h1", Host(65536, 32768)}};
  EXPECT_FALSE(DatabaseMemory(a, one, Settings(a, "14000", "string")).ok());
  EXPECT_FALSE(DatabaseMemory(a, one, GucinfoMapT{}).ok());
  EXPECT_FALSE(ResourceQueueMemory(a, one, Settings(a, "14000", "real"), std::map<std::string, Resqueue>{}).ok());
}

TEST(HealthCache, AccessorsAndInstanceList) {
  // Starts from no cache at all, whatever ran earlier in the process.
  healthcache::SetCache(nullptr);
  EXPECT_EQ(healthcache::GetQVDBArray().status().message(),
            "GetQVDBArray(): Tried to access nil cache. Build cache before accessing QVDBArray()");
  EXPECT_EQ(healthcache::GetSysinfo().status().message(),
            "GetSysinfo(): Tried to access nil cache. Build cache before accessing Sysinfo()");
  EXPECT_EQ(healthcache::GetGucInfo().status().message(),
            "GetGucInfo(): Tried to access nil cache. Build cache before accessing GucInfoMap");
  // A fresh Cache has three null pointers, so the accessors get past the first test and must
  // report the part that is missing.
  auto c = std::make_shared<healthcache::Cache>();
  healthcache::SetCache(c);
  EXPECT_EQ(healthcache::GetQVDBArray().status().message(),
            "GetQVDBArray(): Tried to access nil QVDBArray. Build cache first.");
  EXPECT_EQ(healthcache::GetSysinfo().status().message(),
            "GetSysinfo(): Tried to access nil SysinfoMap. Build Sysinfo object first");
  EXPECT_EQ(healthcache::GetGucInfo().status().message(),
            "GetGucInfo(): Tried to access nil GucInfoMap() Build GucInfoMap cache first.");
  healthcache::SetCache(nullptr);

  // Primaries by content id, then the coordinator.
  auto a = Cluster(3, {"h1", "h2"});
  // Primaries stand at even positions and mirrors at odd ones, so this swaps contents 0 and 2 and
  // the list can come out in order only if it is placed by content id.
  std::swap(a.Segments[0], a.Segments[4]);
  auto l = healthcache::GucInstanceList(a);
  ASSERT_TRUE(l.ok()) << l.status().message();
  // Three primaries and the coordinator; the three mirrors are left out.
  ASSERT_EQ(l->size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*l)[i].Content, i);
  EXPECT_EQ(l->back().Content, -1);

  a.Segments[0].Content = 7;  // content 2's primary, renumbered out of range
  l = healthcache::GucInstanceList(a);
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.status().message().find("content id 7, outside 0..2"), std::string::npos) << l.status().message();
  // Now the first entry and content 1's own primary claim the same id. The clash is found at the
  // second of them.
  a.Segments[0].Content = 1;
  l = healthcache::GucInstanceList(a);
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.status().message().find("content id 1 has two acting primaries"), std::string::npos) << l.status().message();
}

TEST(HealthChecks, VerdictLinesInTableOrder) {
  auto cap = std::make_shared<qvtest::CaptureLogger>();
  // Kept so that the logger in use before can be put back after the checks have run.
  auto before = mlogger::Mlog();
  mlogger::SetMlog(std::make_shared<mlogger::Mlogger>(std::vector<std::shared_ptr<mlogger::Logger>>{cap}));
  auto a = Cluster(4);
  auto c = std::make_shared<healthcache::Cache>();
  c->QVDBArray = std::make_shared<qvdbarray::QVDBArray>(a);
  // The inputs are chosen to give each verdict once: a ratio of 50 fails the kernel check, a
  // single host cannot mismatch, and the 15000 below draws a warning against 12800.
  c->SysinfoMap = std::make_shared<SysinfoMapT>(SysinfoMapT{{"h1", Host(65536, 32768, 50)}});
  c->GucinfoMap = std::make_shared<GucinfoMapT>(Settings(a, "15000"));
  healthcache::SetCache(c);
  // Goes through CHECKS() itself and not RunChecks, which would call BuildCache and replace the
  // prepared cache.
  for (const auto& chk : CHECKS()) {
    if (chk.Type == TESTONLY || chk.CheckID == RESOURCE_QUEUE_MEMORY_CHECK) continue;  // the last one asks a server
    ASSERT_TRUE(chk.RunCheck().ok());
  }
  healthcache::SetCache(nullptr);
  mlogger::SetMlog(before);
  std::vector<std::string> verdicts;
  for (auto& [lvl, t] : cap->Lines()) {
    // Only the line with a check's name starts with a tab; the verdict word and the detail lines
    // are logged separately.
    if (t.rfind("\t", 0) == 0) verdicts.push_back(t);
  }
  // Six checks in the table, less the two test-only ones and the resource queue check.
  ASSERT_EQ(verdicts.size(), 3u);
  // The name is padded to 30 characters before the dots, so the verdicts line up.
  EXPECT_EQ(verdicts[0], "\tKernel Memory Settings        ....");
  EXPECT_EQ(verdicts[1], "\tSystem Memory                 ....");
  EXPECT_EQ(verdicts[2], "\tDatabase Memory Settings      ....");
  // Colour only for a terminal: the test's standard output is none.
  EXPECT_TRUE(cap->Has(mlogger::INFO, "FAILED\n"));
  EXPECT_TRUE(cap->Has(mlogger::INFO, "PASSED\n"));
  EXPECT_TRUE(cap->Has(mlogger::INFO, "WARNING\n"));
  // The detail lines of a failed check are logged after its verdict.
  EXPECT_TRUE(cap->Has(mlogger::INFO, "[h1] vm.overcommit_ratio = 50. Expected = 95\n"));
}

}  // namespace
}  // namespace healthcheck
