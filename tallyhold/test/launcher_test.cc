// In a third private tallyhold cluster (one segment, seven workers, naptime
// 1): eight monitored databases keep the launcher starting one-round workers
// all the time, and between the starts it sleeps rather than spins.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_fixture.h"

namespace {

// The user and system CPU time of a process, in clock ticks (-1 when gone).
long CpuTicks(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // Fields after the command, which is in parentheses and may hold blanks.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 13) return -1;
  return std::stol(f[11]) + std::stol(f[12]);  // utime, stime (fields 14 and 15)
}

TEST_F(TallyholdCluster, LauncherSleepsBetweenWorkerStarts) {
  std::vector<std::string> dbs;
  for (int i = 0; i < 8; i++) dbs.push_back(MonitoredDatabase("th_idle_" + std::to_string(i)));
  auto home = Instance(-1, "tallyhold");
  std::string pid = home->Value("SELECT pid FROM pg_stat_activity WHERE backend_type = '[tallyhold] - launcher'");
  ASSERT_FALSE(pid.empty());

  auto epochs = [&] {
    std::vector<long> e;
    for (const auto& db : dbs) e.push_back(std::stol(Coordinator(db)->Value("SELECT tallyhold.show_worker_epoch()")));
    return e;
  };
  std::vector<long> first = epochs();
  long ticks0 = CpuTicks(pid);
  sleep(30);
  long ticks1 = CpuTicks(pid);
  std::vector<long> last = epochs();
  ASSERT_GE(ticks0, 0);
  ASSERT_GE(ticks1, 0);

  // The launcher kept serving every database...
  for (size_t i = 0; i < dbs.size(); i++) EXPECT_GT(last[i], first[i]) << dbs[i];
  // ...and used hardly any processor time for it: a few hundredths of a
  // second, where a launcher that spins until each start is due takes
  // several seconds. The bound is loose, for a loaded machine.
  double seconds = double(ticks1 - ticks0) / double(sysconf(_SC_CLK_TCK));
  std::printf("launcher CPU over 30 s with %zu databases: %.2f s\n", dbs.size(), seconds);
  EXPECT_LT(seconds, 1.5);

  for (const auto& db : dbs) Unmonitor(db);
}

}  // namespace
