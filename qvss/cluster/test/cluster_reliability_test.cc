// Reliability of cluster mode: rounds of killed coordinators, killed
// workers and etcd outages on a cluster of three qvss processes with the
// short settings (session 3 s, job lease 4 s, passes every 2 s). Each case
// prints its figures and fails beyond the limits; over all its rounds no
// job may run twice, end in Error or lose its record.
#include "qvss/cluster/test/e2e_cluster.h"

namespace {

using namespace clustere2e;
using clustertest::Eventually;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

constexpr ms kSessionTimeout = 3s, kJobLeaseTimeout = 4s, kInspectionInterval = 2s;

// Two endless jobs started through instance 1, placed and running.
struct Jobs {
  std::vector<std::string> names = {"steady1", "steady2"};
  std::vector<std::string> ids;
};

void StartJobs(TestCluster& c, const Db& db, Jobs* jobs) {
  ASSERT_EQ(Query(db, "CREATE TABLE endless (n int); SELECT 'ok'"), "ok");
  ASSERT_TRUE(Eventually([&] { return c.Coordinator() != 0 && c.InstanceNumbers().size() == 3; }, 30s));
  for (const auto& name : jobs->names) {
    auto id = c.SubmitAndStart(1, name, ExecJob(db, "endless", EndlessCommand(name)));
    ASSERT_TRUE(id.ok()) << id.status().message();
    jobs->ids.push_back(*id);
  }
  ASSERT_TRUE(Eventually([&] { return JobsSettled(c, jobs->ids, jobs->names); }, 40s));
}

// Records in Error and records gone, as counted at every check.
struct Outcomes {
  int errors = 0, lost = 0;
  void Check(TestCluster& c, const Jobs& jobs) {
    for (const auto& id : jobs.ids) {
      auto r = c.Record(id);
      if (!r.ok())
        ++lost;
      else if (r->Status == static_cast<int64_t>(qvss::JobStatus::Error))
        ++errors;
    }
  }
};

void Report(const char* what, int round, ms took, ms limit) {
  printf("round %d: %s after %lld ms (limit %lld ms)\n", round, what, static_cast<long long>(took.count()),
         static_cast<long long>(limit.count()));
}

void Finish(RunSampler& sampler, Outcomes& o, TestCluster& c, const Jobs& jobs) {
  sampler.Finish();
  o.Check(c, jobs);
  printf("%d samples, %d with a job running twice; %d records in Error, %d lost\n", sampler.Samples(),
         sampler.Twice(), o.errors, o.lost);
  EXPECT_EQ(sampler.Twice(), 0);
  EXPECT_EQ(o.errors, 0);
  EXPECT_EQ(o.lost, 0);
  for (const auto& name : jobs.names) KillMarked(Marker(name));
}

TEST(ClusterReliability, KilledCoordinator) {
  Db db = MakeDb("cluster_rel_coord");
  TestCluster c("rel_coord");
  ASSERT_TRUE(c.Start());
  Jobs jobs;
  StartJobs(c, db, &jobs);
  ASSERT_FALSE(HasFatalFailure());
  RunSampler sampler(&c, jobs.names);
  Outcomes o;
  const ms electLimit = kSessionTimeout + 2s;
  const ms runLimit = kSessionTimeout + kJobLeaseTimeout + 3 * kInspectionInterval;
  for (int round = 1; round <= 5; ++round) {
    const int k = c.Coordinator();
    ASSERT_NE(k, 0);
    std::string killed;
    for (const auto& [id, n] : c.InstanceNumbers())
      if (n == k) killed = id;
    const int witness = k == 1 ? 2 : 1;
    auto t0 = Clock::now();
    ASSERT_EQ(c.Cmd("kill " + std::to_string(k)).status, 0);
    ASSERT_TRUE(c.LoadEnv());
    sampler.SetPids(c.Pids());
    ms elected = Timed(
        [&] {
          auto r = c.ListInstances(witness);
          if (!r.ok()) return false;
          for (const auto& i : r->instances())
            if (i.role() == 0 && i.id() != killed) return true;
          return false;
        },
        30s);
    Report("new coordinator", round, elected, electLimit);
    ASSERT_GE(elected.count(), 0);
    EXPECT_LE(elected, electLimit);
    Shell restarted = c.Cmd("restart " + std::to_string(k));
    ASSERT_EQ(restarted.status, 0) << restarted.out;
    ASSERT_TRUE(c.LoadEnv());
    sampler.SetPids(c.Pids());
    ms settled = Timed([&] { return JobsSettled(c, jobs.ids, jobs.names); }, 60s);
    if (settled.count() >= 0) settled = std::chrono::duration_cast<ms>(Clock::now() - t0);
    Report("every job running on a worker again", round, settled, runLimit);
    ASSERT_GE(settled.count(), 0);
    EXPECT_LE(settled, runLimit);
    o.Check(c, jobs);
    // The restarted instance has registered before the next round.
    ASSERT_TRUE(Eventually([&] { return c.InstanceNumbers().size() == 3; }, 30s));
  }
  Finish(sampler, o, c, jobs);
}

TEST(ClusterReliability, KilledWorker) {
  Db db = MakeDb("cluster_rel_worker");
  TestCluster c("rel_worker");
  ASSERT_TRUE(c.Start());
  Jobs jobs;
  StartJobs(c, db, &jobs);
  ASSERT_FALSE(HasFatalFailure());
  RunSampler sampler(&c, jobs.names);
  Outcomes o;
  const ms placeLimit = kJobLeaseTimeout + kInspectionInterval + 3s;
  int leaseWaits = 0;
  for (int round = 1; round <= 3; ++round) {
    const int k = c.Coordinator();
    ASSERT_NE(k, 0);
    // A worker that runs a job, and that job.
    auto nums = c.InstanceNumbers(k);
    int w = 0;
    std::string job;
    for (size_t i = 0; i < jobs.ids.size() && w == 0; ++i) {
      auto r = c.Record(jobs.ids[i]);
      ASSERT_TRUE(r.ok());
      w = nums[r->Schedule.Instance];
      job = "[id:" + jobs.ids[i] + ", name:" + jobs.names[i] + "]";
    }
    ASSERT_NE(w, 0);
    ASSERT_NE(w, k);
    const std::string coordinatorOut = c.dir() + "/qvss" + std::to_string(k) + "/qvss.out";
    auto t0 = Clock::now();
    ASSERT_EQ(c.Cmd("kill " + std::to_string(w)).status, 0);
    ASSERT_TRUE(c.LoadEnv());
    sampler.SetPids(c.Pids());
    ms placed = Timed([&] { return JobsSettled(c, jobs.ids, jobs.names); }, 60s);
    if (placed.count() >= 0) placed = std::chrono::duration_cast<ms>(Clock::now() - t0);
    Report("jobs placed again", round, placed, placeLimit);
    // Seen when a pass finds the worker's record gone before the job's
    // lease (their time-to-lives differ by a second only).
    const bool waited =
        ReadFile(coordinatorOut).find("can't pend job" + job + " safely, job lease still exists") != std::string::npos;
    printf("round %d: %s\n", round, waited ? "the job waited for its lease" : "the lease had gone with the worker");
    leaseWaits += waited ? 1 : 0;
    ASSERT_GE(placed.count(), 0);
    EXPECT_LE(placed, placeLimit);
    o.Check(c, jobs);
    Shell restarted = c.Cmd("restart " + std::to_string(w));
    ASSERT_EQ(restarted.status, 0) << restarted.out;
    ASSERT_TRUE(c.LoadEnv());
    sampler.SetPids(c.Pids());
    ASSERT_TRUE(Eventually([&] { return c.InstanceNumbers().size() == 3; }, 30s));
    ASSERT_TRUE(Eventually([&] { return JobsSettled(c, jobs.ids, jobs.names); }, 40s));
  }
  EXPECT_GT(leaseWaits, 0);
  Finish(sampler, o, c, jobs);
}

TEST(ClusterReliability, EtcdOutage) {
  Db db = MakeDb("cluster_rel_etcd");
  TestCluster c("rel_etcd");
  ASSERT_TRUE(c.Start());
  Jobs jobs;
  StartJobs(c, db, &jobs);
  ASSERT_FALSE(HasFatalFailure());
  RunSampler sampler(&c, jobs.names);
  Outcomes o;
  const std::string etcd = std::string(QV_SOURCE_DIR) + "/testbed/etcd";
  const ms endLimit = kJobLeaseTimeout + 1s;
  const ms registerLimit = kSessionTimeout + 2s;
  const ms electLimit = 2 * kSessionTimeout + 3s;
  const ms runLimit = 20s;
  for (int round = 1; round <= 3; ++round) {
    const std::set<int64_t> oldLeases = c.InstanceLeases();
    ASSERT_EQ(Sh(etcd + " stop --dir " + c.dir() + "/etcd").status, 0);
    auto stopped = Clock::now();
    // Without etcd no lease can be kept: every local run ends.
    ms ended = Timed(
        [&] {
          ProcTable t = ReadProcs();
          for (const auto& name : jobs.names)
            if (!RunnersOf(t, c.Pids(), Marker(name)).empty()) return false;
          return true;
        },
        30s);
    Report("every local run ended", round, ended, endLimit);
    EXPECT_GE(ended.count(), 0);
    EXPECT_LE(ended, endLimit);
    std::this_thread::sleep_until(stopped + 8s);
    ASSERT_EQ(Sh(etcd + " start --dir " + c.dir() + "/etcd").status, 0);
    auto back = Clock::now();
    // Each instance on a session of its own made after the return; the
    // records of the old sessions have gone.
    ms registered = Timed(
        [&] {
          auto leases = c.InstanceLeases();
          if (leases.size() != 3) return false;
          for (int64_t l : leases)
            if (oldLeases.count(l)) return false;
          return true;
        },
        60s);
    Report("all instances registered", round, registered, registerLimit);
    ASSERT_GE(registered.count(), 0);
    EXPECT_LE(registered, registerLimit);
    ms elected = Timed(
        [&] {
          std::set<std::string> seen;
          for (int n = 1; n <= 3; ++n) {
            auto r = c.ListInstances(n);
            if (!r.ok() || r->instances_size() != 3) return false;
            int zeros = 0;
            for (const auto& i : r->instances())
              if (i.role() == 0) {
                ++zeros;
                seen.insert(i.id());
              }
            if (zeros != 1) return false;
          }
          return seen.size() == 1;
        },
        60s);
    if (elected.count() >= 0) elected = std::chrono::duration_cast<ms>(Clock::now() - back);
    Report("one coordinator", round, elected, electLimit);
    ASSERT_GE(elected.count(), 0);
    EXPECT_LE(elected, electLimit);
    ms running = Timed([&] { return JobsSettled(c, jobs.ids, jobs.names); }, 60s);
    if (running.count() >= 0) running = std::chrono::duration_cast<ms>(Clock::now() - back);
    Report("all jobs running", round, running, runLimit);
    ASSERT_GE(running.count(), 0);
    EXPECT_LE(running, runLimit);
    o.Check(c, jobs);
  }
  Finish(sampler, o, c, jobs);
}

}  // namespace
