// Reliability of cluster mode: rounds of killed coordinators, killed
// workers and etcd outages on a cluster of three qvss processes with the
// short settings (session 3 s, job lease 4 s, passes every 2 s). Each case
// prints its figures next to what the settings lead one to expect (a loaded
// machine may take longer; only the local runs' end without etcd is held to
// its bound, since a run outliving its lease could meet its successor); over
// all its rounds no job may run twice, end in Error or lose its record, and
// the cluster must recover within generous waits.
#include "qvss/cluster/test/e2e_cluster.h"

namespace {

using namespace clustere2e;
using clustertest::Eventually;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

constexpr ms kSessionTimeout = 3s, kJobLeaseTimeout = 4s, kInspectionInterval = 2s;

void Report(const char* what, int round, ms took, ms expected) {
  printf("round %d: %s after %lld ms (expected within about %lld ms)\n", round, what,
         static_cast<long long>(took.count()), static_cast<long long>(expected.count()));
}

// A cluster of three with two endless jobs started through instance 1,
// placed and running, and a sampler of their runs. At the end: no sample
// with a job running twice, no record in Error or gone at any check.
class ClusterReliability : public ::testing::Test {
 protected:
  void Begin(const std::string& name) {
    db_ = MakeDb("cluster_rel_" + name);
    c_ = std::make_unique<TestCluster>("rel_" + name);
    ASSERT_TRUE(c_->Start());
    ASSERT_EQ(Query(db_, "CREATE TABLE endless (n int); SELECT 'ok'"), "ok");
    ASSERT_TRUE(Eventually([&] { return c_->Coordinator() != 0 && c_->InstanceNumbers().size() == 3; }, 30s));
    for (const auto& name : names_) {
      auto id = c_->SubmitAndStart(1, name, ExecJob(db_, "endless", EndlessCommand(name)));
      ASSERT_TRUE(id.ok()) << id.status().message();
      ids_.push_back(*id);
    }
    ASSERT_TRUE(Eventually([&] { return Settled(); }, 40s));
    sampler_ = std::make_unique<RunSampler>(c_.get(), names_);
  }

  void TearDown() override {
    if (sampler_) {
      sampler_->Finish();
      CheckRecords();
      printf("%d samples, %d with a job running twice; %d records in Error, %d lost\n", sampler_->Samples(),
             sampler_->Twice(), errors_, lost_);
      EXPECT_EQ(sampler_->Twice(), 0);
      EXPECT_EQ(errors_, 0);
      EXPECT_EQ(lost_, 0);
    }
    for (const auto& name : names_) KillMarked(Marker(name));
  }

  // A command of qvss-cluster that kills or restarts an instance; the
  // sampler follows the servers as they are afterwards.
  void Change(const std::string& command) {
    Shell s = c_->Cmd(command);
    ASSERT_EQ(s.status, 0) << s.out;
    ASSERT_TRUE(c_->LoadEnv());
    sampler_->SetPids(c_->Pids());
  }

  bool Settled() { return JobsSettled(*c_, ids_, names_); }

  void CheckRecords() {
    for (const auto& id : ids_) {
      auto r = c_->Record(id);
      if (!r.ok())
        ++lost_;
      else if (r->Status == static_cast<int64_t>(qvss::JobStatus::Error))
        ++errors_;
    }
  }

  // Since `t0`, or -1 ms when `took` says the wait failed.
  static ms Since(Clock::time_point t0, ms took) {
    return took.count() < 0 ? took : std::chrono::duration_cast<ms>(Clock::now() - t0);
  }

  Db db_;
  std::unique_ptr<TestCluster> c_;
  std::vector<std::string> names_ = {"steady1", "steady2"};
  std::vector<std::string> ids_;
  std::unique_ptr<RunSampler> sampler_;
  int errors_ = 0, lost_ = 0;
};

TEST_F(ClusterReliability, KilledCoordinator) {
  Begin("coord");
  ASSERT_FALSE(HasFatalFailure());
  TestCluster& c = *c_;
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
    Change("kill " + std::to_string(k));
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
    Change("restart " + std::to_string(k));
    ms settled = Timed([&] { return Settled(); }, 60s);
    settled = Since(t0, settled);
    Report("every job running on a worker again", round, settled, runLimit);
    ASSERT_GE(settled.count(), 0);
    CheckRecords();
    // The restarted instance has registered before the next round.
    ASSERT_TRUE(Eventually([&] { return c.InstanceNumbers().size() == 3; }, 30s));
  }
}

TEST_F(ClusterReliability, KilledWorker) {
  Begin("worker");
  ASSERT_FALSE(HasFatalFailure());
  TestCluster& c = *c_;
  const ms placeLimit = kJobLeaseTimeout + kInspectionInterval + 3s;
  int leaseWaits = 0;
  for (int round = 1; round <= 3; ++round) {
    const int k = c.Coordinator();
    ASSERT_NE(k, 0);
    // A worker that runs a job, and that job.
    auto nums = c.InstanceNumbers(k);
    int w = 0;
    std::string job;
    for (size_t i = 0; i < ids_.size() && w == 0; ++i) {
      auto r = c.Record(ids_[i]);
      ASSERT_TRUE(r.ok());
      w = nums[r->Schedule.Instance];
      job = "[id:" + ids_[i] + ", name:" + names_[i] + "]";
    }
    ASSERT_NE(w, 0);
    ASSERT_NE(w, k);
    const std::string coordinatorOut = c.dir() + "/qvss" + std::to_string(k) + "/qvss.out";
    auto t0 = Clock::now();
    Change("kill " + std::to_string(w));
    ms placed = Timed([&] { return Settled(); }, 60s);
    placed = Since(t0, placed);
    Report("jobs placed again", round, placed, placeLimit);
    // Seen when a pass finds the worker's record gone before the job's
    // lease (their time-to-lives differ by a second only).
    const bool waited =
        ReadFile(coordinatorOut).find("can't pend job" + job + " safely, job lease still exists") != std::string::npos;
    printf("round %d: %s\n", round, waited ? "the job waited for its lease" : "the lease had gone with the worker");
    leaseWaits += waited ? 1 : 0;
    ASSERT_GE(placed.count(), 0);
    CheckRecords();
    Change("restart " + std::to_string(w));
    ASSERT_TRUE(Eventually([&] { return c.InstanceNumbers().size() == 3; }, 30s));
    ASSERT_TRUE(Eventually([&] { return Settled(); }, 40s));
  }
  printf("%d of 3 rounds waited for the lease\n", leaseWaits);
}

TEST_F(ClusterReliability, EtcdOutage) {
  Begin("etcd");
  ASSERT_FALSE(HasFatalFailure());
  TestCluster& c = *c_;
  const std::string etcd = std::string(QV_SOURCE_DIR) + "/testbed/etcd";
  const ms endLimit = kJobLeaseTimeout + 3s;
  const ms registerLimit = kSessionTimeout + 2s;
  const ms electLimit = 2 * kSessionTimeout + 3s;
  const ms runLimit = 20s;
  for (int round = 1; round <= 3; ++round) {
    const std::set<int64_t> oldLeases = c.InstanceLeases();
    auto stopped = Clock::now();
    ASSERT_EQ(Sh(etcd + " stop --dir " + c.dir() + "/etcd").status, 0);
    // Without etcd no lease can be kept: every local run ends.
    ms ended = Timed(
        [&] {
          ProcTable t = ReadProcs();
          for (const auto& name : names_)
            if (!RunnersOf(t, c.Pids(), Marker(name)).empty()) return false;
          return true;
        },
        30s);
    ended = Since(stopped, ended);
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
    ms elected = Timed([&] { return c.OneCoordinatorEverywhere(); }, 60s);
    elected = Since(back, elected);
    Report("one coordinator", round, elected, electLimit);
    ASSERT_GE(elected.count(), 0);
    ms running = Timed([&] { return Settled(); }, 60s);
    running = Since(back, running);
    Report("all jobs running", round, running, runLimit);
    ASSERT_GE(running.count(), 0);
    CheckRecords();
  }
}

}  // namespace
