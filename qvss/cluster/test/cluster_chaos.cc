// Random faults against one cluster of testbed/qvss-cluster for minutes: a
// worker killed, a worker paused past its lease, the database ending a
// job's sessions, the coordinator killed; two Kafka jobs loading one topic
// and a file job started every round. Each fault prints how long its jobs
// took to be placed again (to load again, for ended sessions and a
// coordinator change); the end prints the median and the longest per fault
// kind and checks that every message and every file job's rows were loaded
// exactly once and that every file job ended in Success. Not part of the
// test suite: README says how to run it.
//
//   QVSS_CHAOS_SEED=N QVSS_CHAOS_MINUTES=M qvss_cluster_chaos

#include <algorithm>
#include <cstdlib>
#include <random>

#include "qvss/cluster/test/e2e_cluster.h"

namespace {

using namespace clustere2e;
using clustertest::Eventually;
using namespace std::chrono_literals;

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

// The coordinator as any running instance lists it; 0 when none answers.
int AnyCoordinator(TestCluster& c) {
  for (int n = 1; n <= c.Instances(); ++n)
    if (int k = c.Coordinator(n)) return k;
  return 0;
}

// The instance id of instance number `n`.
std::string IdOf(TestCluster& c, int coordinator, int n) {
  for (const auto& [id, k] : c.InstanceNumbers(coordinator))
    if (k == n) return id;
  return {};
}

struct FileJob {
  std::string id;
  int64_t from = 0, to = 0;
};

const char* const kKinds[] = {"kill", "pause", "sessions", "coordinator"};

TEST(ClusterChaos, RandomFaults) {
  const uint32_t seed = static_cast<uint32_t>(EnvInt("QVSS_CHAOS_SEED", std::random_device{}()));
  const auto minutes = std::chrono::minutes(EnvInt("QVSS_CHAOS_MINUTES", 10));
  printf("seed %u, %lld minutes\n", seed, static_cast<long long>(minutes.count()));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };

  Db db = MakeDb("cluster_chaos");
  TestCluster c("chaos_" + std::to_string(seed));
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(Eventually([&] { return AnyCoordinator(c) != 0 && c.InstanceNumbers().size() == 3; }, 60s));
  Kafka kafka;
  ASSERT_TRUE(kafka.Start(c));
  ASSERT_EQ(Query(db, "CREATE TABLE k1 (n int); CREATE TABLE k2 (n int); CREATE TABLE f (n bigint); SELECT 'ok'"),
            "ok");
  int64_t produced = 0;
  auto produce = [&](int64_t count) {
    kafka.Produce(static_cast<int>(produced + 1), static_cast<int>(produced + count));
    produced += count;
  };
  auto allLoaded = [&] {
    const std::string want = std::to_string(produced);
    return Query(db, "SELECT count(*) FROM k1") == want && Query(db, "SELECT count(*) FROM k2") == want;
  };
  produce(100);
  std::vector<std::string> kafka_ids;
  for (const char* t : {"k1", "k2"}) {
    auto id = c.SubmitAndStart(AnyCoordinator(c), t, kafka.Job(db, t));
    ASSERT_TRUE(id.ok()) << id.status().message();
    kafka_ids.push_back(*id);
  }
  ASSERT_TRUE(Eventually(allLoaded, 90s));

  std::map<std::string, std::vector<int64_t>> times;  // fault kind -> ms
  std::vector<FileJob> files;
  int64_t next_row = 1;
  const auto end = Clock::now() + minutes;
  for (int round = 1; Clock::now() < end; ++round) {
    const int coordinator = AnyCoordinator(c);
    ASSERT_NE(coordinator, 0);
    // A file job that is placed, loads its rows in one open transaction and
    // waits a while before it commits: a fault finds it mid-run.
    FileJob fj{"", next_row, next_row + 999};
    next_row += 1000;
    const std::string name = "f" + std::to_string(round);
    auto fid = c.SubmitAndStart(coordinator, name,
                                ExecJob(db, "f",
                                        "bash -c 'seq " + std::to_string(fj.from) + " " + std::to_string(fj.to) +
                                            "; sleep 15; true' " + Marker(name)) +
                                    "SCHEDULE:\n  MAX_RETRIES: 5\n  RETRY_INTERVAL: 2s\n");
    ASSERT_TRUE(fid.ok()) << fid.status().message();
    fj.id = *fid;
    files.push_back(fj);
    produce(50);
    Eventually([&] { return RunningOn(c, fj.id) != 0; }, 30s);
    // Placement has settled (a placement after an instance joined may move
    // jobs): the leases of the jobs have stayed as they are for three passes.
    auto placed = [&] {
      std::vector<int64_t> revisions;
      for (const std::string& id : {fj.id, kafka_ids[0], kafka_ids[1]}) {
        auto r = c.Etcd()->Get(qv::Context::Background(), c.path().JobLease(id));
        revisions.push_back(r.ok() && r->kvs_size() == 1 ? r->kvs(0).create_revision() : 0);
      }
      return revisions;
    };
    Eventually([&] {
      auto before = placed();
      if (std::count(before.begin(), before.end(), 0)) return false;
      std::this_thread::sleep_for(6s);
      return placed() == before;
    }, 60s);

    const std::string kind = kKinds[pick(4)];
    // A worker that holds a job: the file job's, or a Kafka job's (a Kafka
    // job's, for ended sessions: the time is to its loading again).
    std::vector<std::string> watched = {fj.id, kafka_ids[0], kafka_ids[1]};
    const int target = kind == "coordinator" ? coordinator
                       : kind == "sessions"  ? RunningOn(c, watched[1 + static_cast<size_t>(pick(2))])
                                             : RunningOn(c, watched[static_cast<size_t>(pick(3))]);
    if (target == 0 || (kind != "coordinator" && target == coordinator)) {
      printf("round %d: no worker holds the job picked, no fault\n", round);
      std::this_thread::sleep_for(3s);
      continue;
    }
    const std::string target_id = IdOf(c, coordinator, target);
    // The jobs the fault hits, by their lease's holder now.
    std::vector<std::string> hit;
    for (const auto& id : watched)
      if (c.Value(c.path().JobLease(id)) == target_id) hit.push_back(id);
    auto leaseOf = [&](const std::string& id) {
      auto r = c.Etcd()->Get(qv::Context::Background(), c.path().JobLease(id));
      return r.ok() && r->kvs_size() == 1 ? r->kvs(0).lease() : int64_t{0};
    };
    std::map<std::string, int64_t> leases;
    for (const auto& id : watched) leases[id] = leaseOf(id);
    auto ended = [&](const std::string& id) {
      return StatusOf(c, id) == static_cast<int64_t>(qvss::JobStatus::Success);
    };

    const auto t0 = Clock::now();
    Paused paused;
    std::chrono::milliseconds took{-1};
    if (kind == "kill" || kind == "pause") {
      if (kind == "kill") {
        ASSERT_EQ(c.Cmd("kill " + std::to_string(target)).status, 0);
      } else {
        ASSERT_EQ(::kill(c.Pid(target), SIGSTOP), 0);
        paused.pid = c.Pid(target);
      }
      // Placed again once every job the worker held is held elsewhere (or a
      // file job has ended).
      took = Timed([&] {
        for (const auto& id : hit) {
          const std::string holder = c.Value(c.path().JobLease(id));
          if ((holder.empty() || holder == target_id) && !ended(id)) return false;
        }
        return true;
      }, 120s);
      if (kind == "pause") {
        // Paused twice the lease at least.
        std::this_thread::sleep_until(t0 + 8s);
        paused.Resume();
      } else {
        Shell restarted = c.Cmd("restart " + std::to_string(target));
        ASSERT_EQ(restarted.status, 0) << restarted.out;
        ASSERT_TRUE(c.LoadEnv());
      }
    } else if (kind == "sessions") {
      // The database ends every session of the runs on the worker: the runs
      // fail and are retried after their retry interval.
      // (A run's sessions are named after its lease.)
      std::string names;
      for (const auto& id : hit)
        names += std::string(names.empty() ? "" : " OR ") + "application_name LIKE 'qvrun:%:" +
                 qv::Sprintf("%x", leases[id]) + "'";
      ASSERT_NE(Query(db, "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
                          "current_database() AND (" + names + ")"),
                "");
      produce(50);
      // Loading again after the retry interval.
      took = Timed(allLoaded, 120s);
    } else {
      ASSERT_EQ(c.Cmd("kill " + std::to_string(coordinator)).status, 0);
      auto now = c.Etcd()->Get(qv::Context::Background(), c.path().JobLease(kafka_ids[0]));
      ASSERT_TRUE(now.ok());
      const int64_t killed_at = now->header().revision();
      produce(50);
      // The new coordinator takes every job back and places it again: each
      // holds a lease written since the kill.
      took = Timed([&] {
        for (const auto& id : kafka_ids) {
          auto r = c.Etcd()->Get(qv::Context::Background(), c.path().JobLease(id));
          if (!r.ok() || r->kvs_size() != 1 || r->kvs(0).create_revision() <= killed_at) return false;
        }
        return true;
      }, 120s);
      EXPECT_TRUE(Eventually(allLoaded, 120s)) << "round " << round;
      Shell restarted = c.Cmd("restart " + std::to_string(coordinator));
      ASSERT_EQ(restarted.status, 0) << restarted.out;
      ASSERT_TRUE(c.LoadEnv());
    }
    printf("round %d: %s of instance %d (%zu jobs held): %lld ms\n", round, kind.c_str(), target, hit.size(),
           static_cast<long long>(took.count()));
    fflush(stdout);
    EXPECT_GE(took.count(), 0) << kind << " round " << round;
    if (took.count() >= 0) times[kind].push_back(took.count());
    // Three instances and one coordinator again before the next fault.
    ASSERT_TRUE(Eventually([&] { return AnyCoordinator(c) != 0 && c.InstanceNumbers(AnyCoordinator(c)).size() == 3; },
                           90s));
  }

  // Every message and every file job's rows once; every file job Success.
  produce(50);
  EXPECT_TRUE(Eventually(allLoaded, 180s));
  for (const auto& fj : files)
    EXPECT_TRUE(Eventually([&] { return StatusOf(c, fj.id) == static_cast<int64_t>(qvss::JobStatus::Success); }, 120s))
        << fj.id << " status " << StatusOf(c, fj.id);
  int64_t rows = 0, sum = 0;
  for (const auto& fj : files) {
    rows += fj.to - fj.from + 1;
    sum += (fj.from + fj.to) * (fj.to - fj.from + 1) / 2;
  }
  EXPECT_EQ(Query(db, "SELECT count(*) || ':' || coalesce(sum(n), 0) FROM f"),
            std::to_string(rows) + ":" + std::to_string(sum));
  const std::string once = std::to_string(produced) + ":" + std::to_string(produced);
  EXPECT_EQ(Query(db, "SELECT count(*) || ':' || count(DISTINCT n) FROM k1"), once);
  EXPECT_EQ(Query(db, "SELECT count(*) || ':' || count(DISTINCT n) FROM k2"), once);

  printf("seed %u: %zu file jobs, %lld messages\n", seed, files.size(), static_cast<long long>(produced));
  for (auto& [kind, ms] : times) {
    std::sort(ms.begin(), ms.end());
    const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2.0;
    printf("%-12s faults %2zu  median %6.0f ms  longest %6lld ms\n", kind.c_str(), ms.size(), median,
           static_cast<long long>(ms.back()));
  }
  for (const char* k : {"k1", "k2"}) (void)c.Stop(AnyCoordinator(c), k);
}

}  // namespace
