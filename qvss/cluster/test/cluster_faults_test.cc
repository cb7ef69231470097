// Faults of an operator's bad week, one cluster of testbed/qvss-cluster per
// case: a worker killed in the middle of a run, a worker killed after its
// run committed but before the coordinator recorded the end, a worker paused
// past its lease and one paused for a minute, and a database that drops the
// job's sessions while the job has retries left; for file and Kafka jobs.
// Each case checks that other jobs are placed and finish during the fault,
// that every row is loaded exactly once, that the job ends with one final
// status (or keeps running), and how long the job took to run again. Every
// case also runs beside CPU load: what it asserts are guarantees, never how
// much fits in a time.

#include "qvss/cluster/test/e2e_cluster.h"
#include "qvtestbed/cpu_load.h"

namespace {

using namespace clustere2e;
using clustertest::Eventually;
using namespace std::chrono_literals;
using qvss::JobStatus;

constexpr int kRows = 3000;
const std::string kRowsSum = "3000:4501500";  // count and sum of 1..3000

enum class Fault { KillMidRun, KillAfterCommit, PausePastLease, PausedMinute, FileSessionsEnded,
                   DatabaseDropsSessions, KafkaWorkerPaused, KafkaWorkerPausedMinute, KafkaWorkerKilled };

// How long the minute cases keep their worker paused: far past the lease
// and past the preparation's own limit, so that nothing waits for the
// worker to wake.
constexpr auto kMinutePause = 60s;

struct Case {
  const char* name;
  Fault fault;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"KillMidRun", Fault::KillMidRun},
    {"KillAfterCommit", Fault::KillAfterCommit},
    {"PausePastLease", Fault::PausePastLease},
    {"PausedMinute", Fault::PausedMinute},
    {"FileSessionsEnded", Fault::FileSessionsEnded},
    {"DatabaseDropsSessions", Fault::DatabaseDropsSessions},
    {"KafkaWorkerPaused", Fault::KafkaWorkerPaused},
    {"KafkaWorkerPausedMinute", Fault::KafkaWorkerPausedMinute},
    {"KafkaWorkerKilled", Fault::KafkaWorkerKilled},
};

// How many times the instances' logs say `line`.
int Logged(TestCluster& c, const std::string& line) {
  int n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(c.dir())) {
    if (e.path().extension() != ".log") continue;
    std::string text = ReadFile(e.path().string());
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  }
  return n;
}
// How many runs of job `id` the instances started, by their logs.
int Starts(TestCluster& c, const std::string& id) { return Logged(c, "start job, id:" + id); }

class ClusterFaults : public ::testing::TestWithParam<std::tuple<Case, bool>> {
 protected:
  void SetUp() override {
    if (std::get<1>(GetParam())) load_ = std::make_unique<qvtestbed::CpuLoad>(std::max(2, static_cast<int>(std::thread::hardware_concurrency()) / 2), 19);
  }
  void TearDown() override { load_.reset(); }

  std::unique_ptr<qvtestbed::CpuLoad> load_;
};

// A file job is placed again after its worker is lost (retried where it runs
// once the database has ended its sessions) and loads its rows once; a file
// job started during the fault is placed and finishes meanwhile.
void FileJobCase(TestCluster& c, const Db& db, Fault fault) {
  const std::string table = "rows3000";
  ASSERT_EQ(Query(db, "CREATE TABLE " + table + " (n int); CREATE TABLE during (n int); SELECT 'ok'"), "ok");
  // The marker of its runs is the case's own: the cases of the table run
  // side by side, and each ends the runs left behind by its marker.
  const std::string name = "faulty" + std::to_string(getpid());
  std::string command, schedule;
  switch (fault) {
    case Fault::KillMidRun:
      // Killed while its first run sleeps, nothing sent yet; the run placed
      // again prints at once and ends before the coordinator's next pass.
      command = "bash -c 'if mkdir " + c.dir() + "/first 2>/dev/null; then sleep 6; fi; seq 1 3000; true' " +
                Marker(name);
      break;
    case Fault::KillAfterCommit:
      command = "bash -c 'seq 1 3000' " + Marker(name);
      // The end of the run reaches etcd only at the coordinator's next pass.
      c.PutSetting("scheduler.inspection-interval", "30");
      break;
    case Fault::FileSessionsEnded:
      // Its sessions end once every row is in the open transaction; its
      // retry runs where it is after the retry interval.
      command = "bash -c 'seq 1 3000; sleep 6; true' " + Marker(name);
      schedule = "SCHEDULE:\n  MAX_RETRIES: 2\n  RETRY_INTERVAL: 3s\n";
      break;
    default:  // paused once every row is in the open transaction
      command = "bash -c 'seq 1 3000; sleep 6; true' " + Marker(name);
      break;
  }
  auto id = c.SubmitAndStart(1, name, ExecJob(db, table, command) + schedule);
  ASSERT_TRUE(id.ok()) << id.status().message();
  int first = 0;
  ASSERT_TRUE(Eventually([&] { return (first = RunningOn(c, *id)) != 0; }, 60s));
  const pid_t worker = c.Pid(first);
  // (A command that ends with an outside program is replaced by it, marker
  // and all: the commands end with a builtin, and the one that only prints
  // is not looked for.)
  if (fault != Fault::KillAfterCommit)
    ASSERT_TRUE(Eventually([&] { return RunnersOf(ReadProcs(), c.Pids(), Marker(name)).count(worker) == 1; }, 30s));

  Paused paused;
  switch (fault) {
    case Fault::KillMidRun:
      ASSERT_EQ(c.Cmd("kill " + std::to_string(first)).status, 0);
      break;
    case Fault::KillAfterCommit:
      // Committed on the worker, still Running in its record.
      ASSERT_TRUE(Eventually([&] { return Query(db, "SELECT count(*) FROM " + table) == "3000"; }, 60s));
      ASSERT_EQ(StatusOf(c, *id), static_cast<int64_t>(JobStatus::Running));
      ASSERT_EQ(c.Cmd("kill " + std::to_string(first)).status, 0);
      c.PutSetting("scheduler.inspection-interval", "2");
      break;
    case Fault::FileSessionsEnded:
      std::this_thread::sleep_for(1500ms);
      ASSERT_EQ(Query(db, "SELECT count(pg_terminate_backend(pid)) > 0 FROM pg_stat_activity WHERE datname = "
                          "current_database() AND application_name LIKE 'qvrun:%'"),
                "t");
      break;
    default:
      std::this_thread::sleep_for(1500ms);
      ASSERT_EQ(::kill(worker, SIGSTOP), 0);
      paused.pid = worker;
      break;
  }
  const auto lost = Clock::now();
  ASSERT_TRUE(c.LoadEnv());
  // Placement goes on meanwhile: a file job started now is placed and ends.
  const int live = first == 1 ? 2 : 1;
  auto other = c.SubmitAndStart(live, "during", ExecJob(db, "during", "seq 1 100"));
  ASSERT_TRUE(other.ok()) << other.status().message();

  // Granted to another worker once the lost one's lease has expired (a job
  // that had committed then ends there at once); after ended sessions, run
  // again where it was, never recorded as failed meanwhile.
  std::string first_id;
  for (const auto& [iid, n] : c.InstanceNumbers(c.Coordinator(live)))
    if (n == first) first_id = iid;
  bool error_seen = false;
  auto moved = Timed([&] {
    const int64_t status = StatusOf(c, *id);
    error_seen = error_seen || status == static_cast<int64_t>(JobStatus::Error);
    if (status == static_cast<int64_t>(JobStatus::Success)) return true;
    const std::string holder = c.Value(c.path().JobLease(*id));
    return fault != Fault::FileSessionsEnded && !holder.empty() && holder != first_id;
  }, 90s);
  ASSERT_GE(moved.count(), 0) << "the job was not placed again";
  printf("%s: %s %lld ms after %s\n",
         ::testing::UnitTest::GetInstance()->current_test_info()->name(),
         fault == Fault::FileSessionsEnded ? "ran again and ended" : "placed again",
         static_cast<long long>(moved.count()),
         fault == Fault::FileSessionsEnded ? "its sessions ended" : "its worker was lost");
  EXPECT_TRUE(Eventually([&] { return StatusOf(c, *other) == static_cast<int64_t>(JobStatus::Success); }, 30s))
      << "status " << StatusOf(c, *other);
  EXPECT_EQ(Query(db, "SELECT count(*) || ':' || sum(n) FROM during"), "100:5050");
  if (fault == Fault::PausedMinute) {
    // The run placed again ends while the worker sleeps on: nothing it
    // holds (its session, its open transaction, its locks) keeps it waiting.
    EXPECT_TRUE(Eventually([&] { return StatusOf(c, *id) == static_cast<int64_t>(JobStatus::Success); },
                           std::chrono::duration_cast<std::chrono::seconds>(lost + kMinutePause - Clock::now())))
        << "status " << StatusOf(c, *id);
    EXPECT_EQ(Query(db, "SELECT count(*) || ':' || sum(n) FROM " + table), kRowsSum);
    std::this_thread::sleep_until(lost + kMinutePause);
    ASSERT_NE(::kill(worker, 0), -1);  // still paused, not gone
  }
  // The paused worker wakes once the job is granted elsewhere, with its load
  // still open (whose locks hold the new run's preparation): it must not
  // commit it.
  paused.Resume();
  ASSERT_TRUE(Eventually([&] {
    error_seen = error_seen || StatusOf(c, *id) == static_cast<int64_t>(JobStatus::Error);
    return StatusOf(c, *id) == static_cast<int64_t>(JobStatus::Success);
  }, 120s)) << "status " << StatusOf(c, *id);
  // The woken or re-placed runs have had time to commit anything they would.
  std::this_thread::sleep_for(8s);
  EXPECT_FALSE(error_seen);
  EXPECT_EQ(StatusOf(c, *id), static_cast<int64_t>(JobStatus::Success));
  EXPECT_EQ(Query(db, "SELECT count(*) || ':' || sum(n) FROM " + table), kRowsSum);
  // The first run and one run placed again (or retried): never started,
  // removed and started once more.
  EXPECT_EQ(Starts(c, *id), 2);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - lost).count(), 240);
  KillMarked(Marker(name));
}

// A Kafka job whose database drops its sessions is retried after its retry
// interval on the worker that holds it; the coordinator never records Error
// while a retry is left.
void KafkaRetryCase(TestCluster& c, const Db& db) {
  Kafka kafka;
  ASSERT_TRUE(kafka.Start(c));
  auto produce = [&](int from, int to) { kafka.Produce(from, to); };
  ASSERT_EQ(Query(db, "CREATE TABLE kr (n int); CREATE TABLE during (n int); SELECT 'ok'"), "ok");
  const std::string yaml = kafka.Job(db, "kr");
  produce(1, 150);
  auto id = c.SubmitAndStart(1, "kr", yaml);
  ASSERT_TRUE(id.ok()) << id.status().message();
  ASSERT_TRUE(Eventually([&] { return Query(db, "SELECT count(*) FROM kr") == "150"; }, 90s));
  const int at = RunningOn(c, *id);
  ASSERT_NE(at, 0);

  // The database ends the job's sessions; the next batch fails.
  ASSERT_EQ(Query(db, "SELECT count(pg_terminate_backend(pid)) >= 0 FROM pg_stat_activity WHERE datname = "
                      "current_database() AND pid <> pg_backend_pid()"),
            "t");
  const auto dropped = Clock::now();
  produce(151, 300);
  // A file job started meanwhile is placed and finishes.
  auto other = c.SubmitAndStart(1, "during", ExecJob(db, "during", "seq 1 100"));
  ASSERT_TRUE(other.ok()) << other.status().message();
  // Until the retry has loaded the rest the record never says Error.
  bool error_seen = false;
  auto rerun = Timed([&] {
    error_seen = error_seen || StatusOf(c, *id) == static_cast<int64_t>(JobStatus::Error);
    return Query(db, "SELECT count(*) FROM kr") == "300";
  }, 120s);
  ASSERT_GE(rerun.count(), 0) << "the job did not run again; status " << StatusOf(c, *id);
  printf("%s: ran again %lld ms after the database dropped its sessions\n",
         ::testing::UnitTest::GetInstance()->current_test_info()->name(),
         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped).count()));
  EXPECT_FALSE(error_seen);
  EXPECT_TRUE(Eventually([&] { return StatusOf(c, *other) == static_cast<int64_t>(JobStatus::Success); }, 30s))
      << "status " << StatusOf(c, *other);
  EXPECT_EQ(Query(db, "SELECT count(*) || ':' || sum(n) FROM during"), "100:5050");
  // Not before the retry interval: the failed batch is retried, not the
  // coordinator's placement.
  EXPECT_GE(Clock::now() - dropped, 8s);
  EXPECT_EQ(RunningOn(c, *id), at);
  EXPECT_EQ(Query(db, "SELECT count(*) || ':' || count(DISTINCT n) FROM kr"), "300:300");
  ASSERT_TRUE(c.Stop(1, "kr").ok());
}

// A Kafka job whose worker is paused past its lease, or for a minute (its
// session, its open transaction and its advisory locks stay in the
// database), is placed again and loads while the worker is still paused;
// other jobs keep being placed meanwhile; the woken worker commits nothing.
// The same for a worker killed.
void KafkaWorkerLostCase(TestCluster& c, const Db& db, Fault fault) {
  Kafka kafka;
  ASSERT_TRUE(kafka.Start(c));
  ASSERT_EQ(Query(db, "CREATE TABLE kp (n int); CREATE TABLE during (n int); SELECT 'ok'"), "ok");
  kafka.Produce(1, 150);
  auto id = c.SubmitAndStart(1, "kp", kafka.Job(db, "kp"));
  ASSERT_TRUE(id.ok()) << id.status().message();
  ASSERT_TRUE(Eventually([&] { return Query(db, "SELECT count(*) FROM kp") == "150"; }, 90s));
  const int first = RunningOn(c, *id);
  ASSERT_NE(first, 0);
  std::string first_id;
  for (const auto& [iid, n] : c.InstanceNumbers(c.Coordinator()))
    if (n == first) first_id = iid;

  Paused paused;
  const pid_t worker = c.Pid(first);
  if (fault == Fault::KafkaWorkerKilled) {
    ASSERT_EQ(c.Cmd("kill " + std::to_string(first)).status, 0);
  } else {
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    paused.pid = worker;
  }
  const auto lost = Clock::now();
  kafka.Produce(151, 300);
  // A file job started during the pause is placed and finishes meanwhile.
  const int live = first == 1 ? 2 : 1;
  auto other = c.SubmitAndStart(live, "during", ExecJob(db, "during", "seq 1 100"));
  ASSERT_TRUE(other.ok()) << other.status().message();
  auto moved = Timed([&] {
    const std::string holder = c.Value(c.path().JobLease(*id));
    return !holder.empty() && holder != first_id && Query(db, "SELECT count(*) FROM kp") == "300";
  }, 60s);
  ASSERT_GE(moved.count(), 0) << "the job was not placed again during the pause";
  printf("%s: loading again %lld ms after its worker was lost\n",
         ::testing::UnitTest::GetInstance()->current_test_info()->name(), static_cast<long long>(moved.count()));
  EXPECT_TRUE(Eventually([&] { return StatusOf(c, *other) == static_cast<int64_t>(JobStatus::Success); }, 30s))
      << "status " << StatusOf(c, *other);
  EXPECT_EQ(Query(db, "SELECT count(*) || ':' || sum(n) FROM during"), "100:5050");
  if (fault == Fault::KafkaWorkerPausedMinute) {
    // The new run goes on loading while the worker sleeps on.
    kafka.Produce(301, 350);
    EXPECT_TRUE(Eventually([&] { return Query(db, "SELECT count(*) FROM kp") == "350"; },
                           std::chrono::duration_cast<std::chrono::seconds>(lost + kMinutePause - Clock::now())));
    std::this_thread::sleep_until(lost + kMinutePause);
  }
  if (fault != Fault::KafkaWorkerKilled) {
    ASSERT_NE(::kill(worker, 0), -1);  // still paused, not gone
  }
  paused.Resume();
  kafka.Produce(fault == Fault::KafkaWorkerPausedMinute ? 351 : 301, 400);
  ASSERT_TRUE(Eventually([&] { return Query(db, "SELECT count(*) FROM kp") == "400"; }, 60s));
  // The woken worker has had time to commit anything it would.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(Query(db, "SELECT count(*) || ':' || count(DISTINCT n) || ':' || sum(n) FROM kp"), "400:400:80200");
  EXPECT_EQ(StatusOf(c, *id), static_cast<int64_t>(JobStatus::Running));
  ASSERT_TRUE(c.Stop(live, "kp").ok());
}

TEST_P(ClusterFaults, EveryRowOnceAndOneFinalStatus) {
  const Case& k = std::get<0>(GetParam());
  Db db = MakeDb("cluster_fault");
  TestCluster c(std::string("fault_") + k.name + (std::get<1>(GetParam()) ? "_load" : ""));
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(Eventually([&] { return c.Coordinator() != 0 && c.InstanceNumbers().size() == 3; }, 60s));
  if (k.fault == Fault::DatabaseDropsSessions)
    KafkaRetryCase(c, db);
  else if (k.fault == Fault::KafkaWorkerPaused || k.fault == Fault::KafkaWorkerPausedMinute ||
           k.fault == Fault::KafkaWorkerKilled)
    KafkaWorkerLostCase(c, db, k.fault);
  else
    FileJobCase(c, db, k.fault);
}

// A start that fails during the re-placement after a coordinator change (the
// job's table was renamed away, then the coordinator killed) follows the
// job's SCHEDULE: it is retried under its lease, and the job loads every
// message once its table is back; it never ends in Error while a retry is
// left.
TEST(ClusterFaultsCoordinatorChange, AFailedStartIsRetriedAndLoadsOnceTheTableIsBack) {
  Db db = MakeDb("cluster_cchange");
  TestCluster c("cchange");
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(Eventually([&] { return c.Coordinator() != 0 && c.InstanceNumbers().size() == 3; }, 60s));
  Kafka kafka;
  ASSERT_TRUE(kafka.Start(c));
  ASSERT_EQ(Query(db, "CREATE TABLE kc (n int); SELECT 'ok'"), "ok");
  kafka.Produce(1, 100);
  const int coordinator = c.Coordinator();
  const int live = coordinator == 1 ? 2 : 1;
  auto id = c.SubmitAndStart(live, "kc", kafka.Job(db, "kc"));
  ASSERT_TRUE(id.ok()) << id.status().message();
  ASSERT_TRUE(Eventually([&] { return Query(db, "SELECT count(*) FROM kc") == "100"; }, 90s));
  auto leaseOf = [&] {
    auto r = c.Etcd()->Get(qv::Context::Background(), c.path().JobLease(*id));
    return r.ok() && r->kvs_size() == 1 ? r->kvs(0).lease() : int64_t{0};
  };
  const int64_t before = leaseOf();
  ASSERT_NE(before, 0);

  // The table goes away under the running job, then the coordinator's
  // instance is killed. (The job's batch statement holds the table while it
  // waits for messages: its sessions end first, its run fails and waits for
  // its retry.)
  ASSERT_EQ(Query(db, "SELECT count(pg_terminate_backend(pid)) >= 0 FROM pg_stat_activity WHERE datname = "
                      "current_database() AND pid <> pg_backend_pid(); SET lock_timeout = '30s'; "
                      "ALTER TABLE kc RENAME TO kc_away; SELECT 'ok'"),
            "ok");
  ASSERT_EQ(c.Cmd("kill " + std::to_string(coordinator)).status, 0);
  const auto killed = Clock::now();
  ASSERT_TRUE(c.LoadEnv());
  bool error_seen = false;
  auto noteError = [&] { error_seen = error_seen || StatusOf(c, *id) == static_cast<int64_t>(JobStatus::Error); };
  ASSERT_TRUE(Eventually([&] {
    noteError();
    const int now = c.Coordinator(live);
    return now != 0 && now != coordinator;
  }, 60s));
  // The new coordinator's first pass takes every job back and places it
  // again; the start's preparation fails for want of the table. The table
  // stays away until a later start has failed too (the job's retry), or for
  // the 25 s an operator would take to put it back: a start that failed
  // for good has been recorded by then.
  const int failed = Logged(c, "err exec job prepare");
  Eventually([&] {
    noteError();
    return Logged(c, "err exec job prepare") >= failed + 2;
  }, std::chrono::duration_cast<std::chrono::milliseconds>(killed + 25s - Clock::now()));
  const int failures = Logged(c, "err exec job prepare") - failed;
  printf("%d failed preparations of the job after the coordinator changed\n", failures);
  EXPECT_GE(failures, 1) << "no start failed after the coordinator changed";
  ASSERT_EQ(Query(db, "ALTER TABLE kc_away RENAME TO kc; SELECT 'ok'"), "ok");
  kafka.Produce(101, 200);
  auto loaded = Timed([&] {
    noteError();
    return Query(db, "SELECT count(*) FROM kc") == "200";
  }, 90s);
  EXPECT_GE(loaded.count(), 0) << "status " << StatusOf(c, *id);
  EXPECT_FALSE(error_seen);
  EXPECT_EQ(Query(db, "SELECT count(*) || ':' || count(DISTINCT n) FROM kc"), "200:200");
  EXPECT_EQ(StatusOf(c, *id), static_cast<int64_t>(JobStatus::Running));
  (void)c.Stop(live, "kc");
}

// A worker restarted without the database's password file cannot log in:
// the jobs placed on it are given back and placed on the other worker, it is
// handed no more of them meanwhile, and no job ends in Error for its fault.
TEST(ClusterFaultsLogin, AWorkerThatCannotLogInGivesItsJobsBack) {
  Db db = MakeDb("cluster_login");
  TestCluster c("login");
  ASSERT_TRUE(c.Start());
  int coordinator = 0;
  ASSERT_TRUE(Eventually([&] { return (coordinator = c.Coordinator()) != 0 && c.InstanceNumbers().size() == 3; },
                         60s));
  const int bad = coordinator == 1 ? 2 : 1;
  Shell restarted = c.Cmd("restart " + std::to_string(bad) + " --no-passfile");
  ASSERT_EQ(restarted.status, 0) << restarted.out;
  ASSERT_TRUE(c.LoadEnv());
  ASSERT_TRUE(Eventually([&] { return c.InstanceNumbers(coordinator).size() == 3; }, 60s));
  Kafka kafka;
  ASSERT_TRUE(kafka.Start(c));
  ASSERT_EQ(Query(db, "CREATE TABLE kl (n int); CREATE TABLE fl (n int); SELECT 'ok'"), "ok");
  kafka.Produce(1, 100);
  auto kid = c.SubmitAndStart(coordinator, "kl", kafka.Job(db, "kl"));
  ASSERT_TRUE(kid.ok()) << kid.status().message();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto id = c.SubmitAndStart(coordinator, "fl" + std::to_string(i),
                               ExecJob(db, "fl", "seq " + std::to_string(i * 10 + 1) + " " + std::to_string(i * 10 + 10)));
    ASSERT_TRUE(id.ok()) << id.status().message();
    ids.push_back(*id);
  }
  for (const auto& id : ids)
    EXPECT_TRUE(Eventually([&] { return StatusOf(c, id) == static_cast<int64_t>(JobStatus::Success); }, 90s))
        << id << " status " << StatusOf(c, id);
  EXPECT_EQ(Query(db, "SELECT count(*) || ':' || sum(n) FROM fl"), "40:820");
  EXPECT_TRUE(Eventually([&] { return Query(db, "SELECT count(*) FROM kl") == "100"; }, 90s));
  EXPECT_NE(RunningOn(c, *kid), bad);
  EXPECT_EQ(Query(db, "SELECT count(*) || ':' || count(DISTINCT n) FROM kl"), "100:100");
  (void)c.Stop(coordinator, "kl");
}

INSTANTIATE_TEST_SUITE_P(Cases, ClusterFaults, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Case, bool>>& p) {
                           return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "BesideLoad" : "");
                         });

}  // namespace
