// Cluster mode end to end: three qvss processes of testbed/qvss-cluster on
// one etcd, loading into the testbed database. Jobs are EXEC file jobs; an
// endless one carries the marker "qvjob-<name>" in its command line, so that
// a run is seen as a process below the qvss process that runs it.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <libpq-fe.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "qv/sprintf.h"
#include "qvss/cluster/entity.h"
#include "qvss/cluster/test/etcd_fixture.h"
#include "qvss/server/api/job_identifier.h"
#include "qvss/server/api/proto/cluster.grpc.pb.h"
#include "qvss/server/api/proto/job.grpc.pb.h"
#include "qvss/server/api/proto/public.grpc.pb.h"
#include "qvtestbed/testbed.h"

namespace {

using clustertest::Eventually;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kScript = std::string(QV_SOURCE_DIR) + "/testbed/qvss-cluster";

struct Shell {
  int status = -1;
  std::string out;
};

Shell Sh(const std::string& cmd) {
  Shell r;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- processes ----

// pid -> parent pid, and pid -> command line (NULs as blanks).
struct ProcTable {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> cmdline;
};

ProcTable ReadProcs() {
  ProcTable t;
  DIR* d = opendir("/proc");
  if (!d) return t;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (state == "Z") continue;
    std::string cmd = ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    t.parent[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    t.cmdline[static_cast<pid_t>(pid)] = cmd;
  }
  closedir(d);
  return t;
}

// The servers among `servers` that have a descendant carrying `marker`.
std::set<pid_t> RunnersOf(const ProcTable& t, const std::set<pid_t>& servers, const std::string& marker) {
  std::set<pid_t> out;
  for (const auto& [pid, cmd] : t.cmdline) {
    if (cmd.find(marker) == std::string::npos) continue;
    pid_t p = pid;
    for (int depth = 0; depth < 16 && p > 1; ++depth) {
      auto it = t.parent.find(p);
      if (it == t.parent.end()) break;
      p = it->second;
      if (servers.count(p)) {
        out.insert(p);
        break;
      }
    }
  }
  return out;
}

// Kills every process that carries `marker` (runs left behind by a killed
// server).
void KillMarked(const std::string& marker) {
  ProcTable t = ReadProcs();
  for (const auto& [pid, cmd] : t.cmdline)
    if (cmd.find(marker) != std::string::npos && pid != getpid()) ::kill(pid, SIGKILL);
}

// ---- the cluster under test ----

class TestCluster {
 public:
  explicit TestCluster(const std::string& name) {
    dir_ = std::string(QV_RUN_DIR) + "/qvss-cluster/" + name + "_" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
  }
  ~TestCluster() {
    Cmd("stop");
    Sh(std::string(QV_SOURCE_DIR) + "/scripts/stop-services " + dir_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Shell Cmd(const std::string& args) {
    std::string env = std::string("QVSS_BIN=") + QVSS_PROGRAM + " QVCLUSTER_DIR=" + QV_RUN_DIR + "/testbed/default ";
    return Sh(env + kScript + " " + args + " --dir " + dir_);
  }

  // Starts the cluster and reads its environment.
  ::testing::AssertionResult Start(const std::string& options = "") {
    Shell s = Cmd("start " + options);
    if (s.status != 0) return ::testing::AssertionFailure() << "start: " << s.out;
    if (!LoadEnv()) return ::testing::AssertionFailure() << "env";
    etcd::Config c;
    c.Endpoints = {env_["QVSS_ETCD"]};
    c.DialTimeout = 10s;
    auto client = etcd::Client::New(c);
    if (!client.ok()) return ::testing::AssertionFailure() << client.status().message();
    etcd_ = *client;
    path_ = cluster::Path{env_["QVSS_CLUSTER_ID"]};
    return ::testing::AssertionSuccess();
  }

  bool LoadEnv() {
    Shell s = Cmd("env");
    if (s.status != 0) return false;
    std::istringstream in(s.out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("export ", 0) != 0) continue;
      line = line.substr(7);
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string v = line.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
      env_[line.substr(0, eq)] = v;
    }
    return !env_["QVSS_ETCD"].empty();
  }

  int Instances() const { return std::stoi(env_.at("QVSS_INSTANCES")); }
  std::string Addr(int n) const { return env_.at("QVSS_ADDR_" + std::to_string(n)); }
  pid_t Pid(int n) const { return static_cast<pid_t>(std::stol(env_.at("QVSS_PID_" + std::to_string(n)))); }
  std::set<pid_t> Pids() const {
    std::set<pid_t> s;
    for (int n = 1; n <= Instances(); ++n)
      if (Pid(n) > 0) s.insert(Pid(n));
    return s;
  }
  // 1-based instance number of a published host 127.0.0.(n+1).
  static int IndexOfHost(const std::string& host) {
    size_t dot = host.rfind('.');
    return dot == std::string::npos ? 0 : std::stoi(host.substr(dot + 1)) - 1;
  }

  std::shared_ptr<grpc::Channel> Channel(int n) {
    return grpc::CreateChannel(Addr(n), grpc::InsecureChannelCredentials());
  }
  static std::unique_ptr<grpc::ClientContext> Ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 30s);
    return c;
  }

  qv::Result<api::ListInstanceResponse> ListInstances(int n) {
    auto stub = api::ClusterManagement::NewStub(Channel(n));
    api::ListInstanceResponse resp;
    auto ctx = Ctx();
    grpc::Status st = stub->ListInstances(ctx.get(), api::ListInstanceRequest(), &resp);
    if (!st.ok()) return qv::NewError(st.error_message());
    return resp;
  }

  // The coordinator's instance number as instance `n` lists it; 0 when none.
  int Coordinator(int n = 1) {
    auto r = ListInstances(n);
    if (!r.ok()) return 0;
    for (const auto& i : r->instances())
      if (i.role() == 0) return IndexOfHost(i.host());
    return 0;
  }
  std::map<std::string, int> InstanceNumbers(int n = 1) {
    std::map<std::string, int> out;
    auto r = ListInstances(n);
    if (r.ok())
      for (const auto& i : r->instances()) out[i.id()] = IndexOfHost(i.host());
    return out;
  }

  // Submits and starts a job through instance `n`; its id.
  qv::Result<std::string> SubmitAndStart(int n, const std::string& name, const std::string& yaml) {
    auto pub = api::Public::NewStub(Channel(n));
    api::SubmitJobRequest sreq;
    sreq.set_yaml_content(yaml);
    sreq.set_job_name(name);
    api::SubmitJobResponse sresp;
    auto c1 = Ctx();
    grpc::Status st = pub->SubmitJob(c1.get(), sreq, &sresp);
    if (!st.ok()) return qv::NewError("submit: " + st.error_message());
    api::StartJobRequest req;
    *req.mutable_job_identifier() = api::JobIdentifierByName(name);
    api::StartJobResponse resp;
    auto c2 = Ctx();
    st = pub->StartJob(c2.get(), req, &resp);
    if (!st.ok()) return qv::NewError("start: " + st.error_message());
    if (resp.failed_jobs_size() > 0) return qv::NewError("start: " + resp.failed_jobs(0).failed_reason());
    return sresp.job_id();
  }
  qv::Status Stop(int n, const std::string& name) {
    auto pub = api::Public::NewStub(Channel(n));
    api::StopJobRequest req;
    *req.mutable_job_identifier() = api::JobIdentifierByName(name);
    api::StopJobResponse resp;
    auto c = Ctx();
    grpc::Status st = pub->StopJob(c.get(), req, &resp);
    if (!st.ok()) return qv::NewError(st.error_message());
    if (resp.failed_jobs_size() > 0) return qv::NewError(resp.failed_jobs(0).failed_reason());
    return qv::Status::OK();
  }

  qv::Result<cluster::JobEntity> Record(const std::string& id) {
    auto r = cluster::queryJobById(qv::Context::Background(), *etcd_, path_.ClusterId, id);
    if (!r.ok()) return r.status();
    return r->Job;
  }
  int64_t Count(const std::string& prefix) {
    etcd::GetOptions o;
    o.RangeEnd = etcd::PrefixEnd(prefix);
    o.CountOnly = true;
    auto r = etcd_->Get(qv::Context::Background(), prefix, o);
    return r.ok() ? r->count() : -1;
  }
  bool HasKey(const std::string& key) {
    auto r = etcd_->Get(qv::Context::Background(), key);
    return r.ok() && r->kvs_size() == 1;
  }
  void PutSetting(const std::string& name, const std::string& value) {
    ASSERT_TRUE(etcd_->Put(qv::Context::Background(), path_.Config(name), value).ok());
  }

  const std::string& dir() const { return dir_; }
  const cluster::Path& path() const { return path_; }

 private:
  std::string dir_;
  std::map<std::string, std::string> env_;
  std::shared_ptr<etcd::Client> etcd_;
  cluster::Path path_;
};

// Samples, every 100 ms on a task of its own, how many servers run each
// watched job; a sample with two is a job running twice.
class RunSampler {
 public:
  RunSampler(TestCluster* c, std::vector<std::string> markers) : c_(c), markers_(std::move(markers)) {
    pids_ = c_->Pids();
    task_ = std::thread([this] { Loop(); });
  }
  ~RunSampler() { Finish(); }
  void Finish() {
    stop_ = true;
    if (task_.joinable()) task_.join();
  }
  // The servers have changed (a kill or restart).
  void SetPids(std::set<pid_t> pids) {
    std::lock_guard<std::mutex> l(mu_);
    pids_ = std::move(pids);
  }
  int Twice() const { return twice_; }
  int Samples() const { return samples_; }

 private:
  void Loop() {
    while (!stop_) {
      std::set<pid_t> pids;
      {
        std::lock_guard<std::mutex> l(mu_);
        pids = pids_;
      }
      ProcTable t = ReadProcs();
      for (const auto& m : markers_)
        if (RunnersOf(t, pids, m).size() > 1) ++twice_;
      ++samples_;
      std::this_thread::sleep_for(100ms);
    }
  }
  TestCluster* c_;
  std::vector<std::string> markers_;
  std::mutex mu_;  // guards pids_
  std::set<pid_t> pids_;
  std::atomic<bool> stop_{false};
  std::atomic<int> twice_{0}, samples_{0};
  std::thread task_;
};

// ---- jobs ----

struct Db {
  qvtestbed::ClusterInfo info;
  std::string name;
};

std::string Query(const Db& db, const std::string& sql) {
  PGconn* c = PQconnectdb(db.info.ConnString(db.name).c_str());
  std::string out;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
      out = PQgetvalue(r, 0, 0);
    else
      out = std::string("error: ") + PQerrorMessage(c);
    PQclear(r);
  } else {
    out = std::string("error: ") + PQerrorMessage(c);
  }
  PQfinish(c);
  return out;
}

Db MakeDb(const std::string& prefix) {
  Db db;
  auto info = qvtestbed::Cluster();
  EXPECT_TRUE(info.ok()) << info.status().message();
  if (info.ok()) db.info = *info;
  auto name = qvtestbed::FreshDatabase(prefix);
  EXPECT_TRUE(name.ok()) << name.status().message();
  if (name.ok()) db.name = *name;
  return db;
}

// An EXEC file job loading the lines of `command` into `table` (column n).
std::string ExecJob(const Db& db, const std::string& table, const std::string& command) {
  return qv::Sprintf(
      "DATABASE: %s\nUSER: %s\nHOST: %s\nPORT: %d\nVERSION: 2\nFILE:\n  INPUT:\n    SOURCE:\n      EXEC:\n"
      "        COMMAND: \"%s\"\n    VALUE:\n      COLUMNS:\n        - NAME: n\n          TYPE: int\n"
      "      FORMAT: csv\n  OUTPUT:\n    TABLE: %s\n",
      db.name, db.info.user, db.info.host, db.info.port, command, table);
}
std::string EndlessCommand(const std::string& name) {
  return "bash -c 'i=0; while true; do i=$((i+1)); echo $i; sleep 0.2; done' qvjob-" + name;
}
std::string Marker(const std::string& name) { return "qvjob-" + name; }

// Waits until the record of `id` is Running on an instance; that instance's
// number.
int WaitRunning(TestCluster& c, const std::string& id, std::chrono::seconds limit = 40s) {
  int at = 0;
  Eventually(
      [&] {
        auto r = c.Record(id);
        if (!r.ok() || !r->IsRunning() || r->Schedule.Instance.empty()) return false;
        auto nums = c.InstanceNumbers();
        auto it = nums.find(r->Schedule.Instance);
        if (it == nums.end()) return false;
        at = it->second;
        return true;
      },
      limit);
  return at;
}

// ---- the cases ----

TEST(ClusterE2E, EveryInstanceListsTheSameCoordinator) {
  TestCluster c("list");
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(Eventually([&] { return c.Count(c.path().Instances()) == 3; }, 30s));
  EXPECT_EQ(c.Count(c.path().Coordinator() + "/"), 3);
  std::set<std::string> coordinators;
  ASSERT_TRUE(Eventually([&] {
    coordinators.clear();
    for (int n = 1; n <= 3; ++n) {
      auto r = c.ListInstances(n);
      if (!r.ok() || r->instances_size() != 3) return false;
      int zeros = 0;
      for (const auto& i : r->instances()) {
        EXPECT_EQ(i.cluster_id(), "testbed");
        if (i.role() == 0) {
          ++zeros;
          coordinators.insert(i.id());
        }
      }
      if (zeros != 1) return false;
    }
    return coordinators.size() == 1;
  }, 30s));
}

TEST(ClusterE2E, FiniteJobRunsOnAWorkerAndSucceeds) {
  Db db = MakeDb("cluster_finite");
  ASSERT_EQ(Query(db, "CREATE TABLE seq1000 (n int); SELECT 'ok'"), "ok");
  TestCluster c("finite");
  ASSERT_TRUE(c.Start());
  int coordinator = 0;
  ASSERT_TRUE(Eventually([&] { return (coordinator = c.Coordinator()) != 0 && c.InstanceNumbers().size() == 3; },
                         30s));
  const int64_t before = cluster::NowMillis();
  auto id = c.SubmitAndStart(1, "seq1000", ExecJob(db, "seq1000", "seq 1 1000"));
  ASSERT_TRUE(id.ok()) << id.status().message();
  cluster::JobEntity done;
  ASSERT_TRUE(Eventually([&] {
    auto r = c.Record(*id);
    if (!r.ok() || r->Status != static_cast<int64_t>(qvss::JobStatus::Success)) return false;
    done = *r;
    return true;
  }, 60s));
  auto numbers = c.InstanceNumbers();
  ASSERT_TRUE(numbers.count(done.Schedule.Instance)) << done.Schedule.Instance;
  EXPECT_NE(numbers[done.Schedule.Instance], coordinator);
  // The time is the worker's report of the run's end, not a time of the
  // start request.
  EXPECT_GE(done.StatusUpdateTime, before);
  EXPECT_GE(done.StatusUpdateTime, done.StartTime);
  EXPECT_LE(done.StatusUpdateTime, cluster::NowMillis());
  EXPECT_EQ(Query(db, "SELECT count(*) || ':' || sum(n) FROM seq1000"), "1000:500500");
  EXPECT_FALSE(c.HasKey(c.path().JobLease(*id)));
}

TEST(ClusterE2E, UserStopEndsTheRunAtOnce) {
  Db db = MakeDb("cluster_stop");
  ASSERT_EQ(Query(db, "CREATE TABLE endless (n int); SELECT 'ok'"), "ok");
  TestCluster c("stop");
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(Eventually([&] { return c.Coordinator() != 0 && c.InstanceNumbers().size() == 3; }, 30s));
  auto id = c.SubmitAndStart(1, "stopme", ExecJob(db, "endless", EndlessCommand("stopme")));
  ASSERT_TRUE(id.ok()) << id.status().message();
  ASSERT_NE(WaitRunning(c, *id), 0);
  ASSERT_TRUE(Eventually([&] { return RunnersOf(ReadProcs(), c.Pids(), Marker("stopme")).size() == 1; }));
  // A long pass interval: the stop must not wait for the next pass.
  c.PutSetting("scheduler.inspection-interval", "30");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(c.Stop(2, "stopme").ok());
  auto stopped = Clock::now();
  ASSERT_TRUE(Eventually([&] { return RunnersOf(ReadProcs(), c.Pids(), Marker("stopme")).empty(); }, 20s));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
  printf("run ended %lld ms after the stop\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 10s);  // far below the 30 s pass interval
  auto r = c.Record(*id);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, static_cast<int64_t>(qvss::JobStatus::Stopped));
  EXPECT_TRUE(Eventually([&] { return !c.HasKey(c.path().JobLease(*id)); }, 20s));
}

TEST(ClusterE2E, KilledWorkersJobMovesWithoutRunningTwice) {
  Db db = MakeDb("cluster_kill");
  ASSERT_EQ(Query(db, "CREATE TABLE endless (n int); SELECT 'ok'"), "ok");
  TestCluster c("kill");
  ASSERT_TRUE(c.Start());
  int coordinator = 0;
  ASSERT_TRUE(Eventually([&] { return (coordinator = c.Coordinator()) != 0 && c.InstanceNumbers().size() == 3; },
                         30s));
  auto id = c.SubmitAndStart(1, "mover", ExecJob(db, "endless", EndlessCommand("mover")));
  ASSERT_TRUE(id.ok()) << id.status().message();
  int first = WaitRunning(c, *id);
  ASSERT_NE(first, 0);
  ASSERT_NE(first, coordinator);
  RunSampler sampler(&c, {Marker("mover")});
  ASSERT_EQ(c.Cmd("kill " + std::to_string(first)).status, 0);
  ASSERT_TRUE(c.LoadEnv());
  sampler.SetPids(c.Pids());
  const int other = 6 - first - coordinator;
  // Placed again on the remaining worker once the lease has expired.
  ASSERT_TRUE(Eventually([&] {
    auto r = c.Record(*id);
    if (!r.ok() || !r->IsRunning()) return false;
    auto nums = c.InstanceNumbers(coordinator);
    return nums.count(r->Schedule.Instance) && nums[r->Schedule.Instance] == other;
  }, 60s));
  ASSERT_TRUE(Eventually([&] { return RunnersOf(ReadProcs(), c.Pids(), Marker("mover")).size() == 1; }));
  std::this_thread::sleep_for(1s);
  sampler.Finish();
  printf("%d samples, %d with a job running twice\n", sampler.Samples(), sampler.Twice());
  EXPECT_EQ(sampler.Twice(), 0);
  EXPECT_GT(sampler.Samples(), 0);
  KillMarked(Marker("mover"));
}

TEST(ClusterE2E, EtcdRestartIsSurvived) {
  Db db = MakeDb("cluster_etcd");
  ASSERT_EQ(Query(db, "CREATE TABLE endless (n int); SELECT 'ok'"), "ok");
  TestCluster c("etcd");
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(Eventually([&] { return c.Coordinator() != 0 && c.InstanceNumbers().size() == 3; }, 30s));
  std::vector<std::string> ids;
  for (const char* name : {"keep1", "keep2"}) {
    auto id = c.SubmitAndStart(1, name, ExecJob(db, "endless", EndlessCommand(name)));
    ASSERT_TRUE(id.ok()) << id.status().message();
    ids.push_back(*id);
  }
  for (const auto& id : ids) ASSERT_NE(WaitRunning(c, id), 0);
  RunSampler sampler(&c, {Marker("keep1"), Marker("keep2")});
  const std::string etcd = std::string(QV_SOURCE_DIR) + "/testbed/etcd";
  ASSERT_EQ(Sh(etcd + " stop --dir " + c.dir() + "/etcd").status, 0);
  std::this_thread::sleep_for(8s);
  ASSERT_EQ(Sh(etcd + " start --dir " + c.dir() + "/etcd").status, 0);
  // Every instance registers again and one coordinator is elected.
  ASSERT_TRUE(Eventually([&] { return c.Count(c.path().Instances()) == 3; }, 30s));
  ASSERT_TRUE(Eventually([&] {
    int at = c.Coordinator();
    return at != 0 && c.Coordinator(at) == at;
  }, 30s));
  // Every job runs again, once.
  for (const auto& name : {"keep1", "keep2"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Eventually([&] { return RunnersOf(ReadProcs(), c.Pids(), Marker(name)).size() == 1; }, 40s));
  }
  for (const auto& id : ids) {
    auto r = c.Record(id);
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->Status, static_cast<int64_t>(qvss::JobStatus::Error));
  }
  sampler.Finish();
  printf("%d samples, %d with a job running twice\n", sampler.Samples(), sampler.Twice());
  EXPECT_EQ(sampler.Twice(), 0);
}

TEST(ClusterE2E, AThirdWorkerTakesHalfTheJobs) {
  Db db = MakeDb("cluster_join");
  ASSERT_EQ(Query(db, "CREATE TABLE endless (n int); SELECT 'ok'"), "ok");
  TestCluster c("join");
  ASSERT_TRUE(c.Start());
  // Two instances first: the coordinator and one worker.
  Shell killed = c.Cmd("kill 3");
  ASSERT_EQ(killed.status, 0) << killed.out;
  ASSERT_TRUE(c.LoadEnv());
  ASSERT_TRUE(Eventually([&] { return c.Coordinator() != 0 && c.InstanceNumbers().size() == 2; }, 30s));
  std::vector<std::string> names = {"load1", "load2", "load3", "load4"}, ids;
  for (const auto& name : names) {
    auto id = c.SubmitAndStart(1, name, ExecJob(db, "endless", EndlessCommand(name)));
    ASSERT_TRUE(id.ok()) << id.status().message();
    ids.push_back(*id);
  }
  for (const auto& id : ids) ASSERT_NE(WaitRunning(c, id), 0);
  Shell restarted = c.Cmd("restart 3");
  ASSERT_EQ(restarted.status, 0) << restarted.out;
  ASSERT_TRUE(c.LoadEnv());
  std::map<int, int> per;
  ASSERT_TRUE(Eventually([&] {
    per.clear();
    auto nums = c.InstanceNumbers();
    if (nums.size() != 3) return false;
    for (const auto& id : ids) {
      auto r = c.Record(id);
      if (!r.ok() || !r->IsRunning() || !nums.count(r->Schedule.Instance)) return false;
      per[nums[r->Schedule.Instance]]++;
    }
    return per.size() == 2 && per.begin()->second == 2;
  }, 60s));
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Eventually([&] { return RunnersOf(ReadProcs(), c.Pids(), Marker(name)).size() == 1; }, 30s));
  }
}

// ---- start-up errors of one server ----

struct Exit {
  int status = -1;
  std::string out;
};

// A port of 127.0.0.1 that was free a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Runs qvss with a cluster section until it ends by itself.
Exit RunQvss(const std::string& dir, const std::string& cluster_section) {
  std::filesystem::create_directories(dir + "/log");
  std::ofstream(dir + "/qvss.json") << qv::Sprintf(
      R"({"ListenAddress": {"Host": "127.0.0.1", "Port": %d}, "Qvfdist": {"Host": "127.0.0.1", "Port": %d,)"
      R"( "BindAddress": "127.0.0.1"}, "cluster": %s})",
      FreePort(), FreePort(), cluster_section);
  Shell s = Sh(std::string("timeout 60 ") + QVSS_PROGRAM + " -c " + dir + "/qvss.json -l " + dir + "/log");
  return {s.status, s.out};
}

TEST(ClusterE2E, StartupErrorsEndTheServer) {
  clustertest::TestEtcd e("e2e_startup");
  REQUIRE_ETCD(e);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int busy = ntohs(a.sin_port);
  struct Case {
    const char* name;
    std::string section;
    std::string expect;
  };
  const Case cases[] = {
      {"cluster port taken",
       qv::Sprintf(R"({"id": "e2e", "host": "127.0.0.1", "port": %d, "etcd": {"endpoints": ["%s"], "dialTimeout": 5}})",
                   busy, e.info().endpoints[0]),
       "error start cluster internal grpc server"},
      {"etcd absent", R"({"id": "e2e", "host": "127.0.0.1", "etcd": {"endpoints": ["127.0.0.1:1"], "dialTimeout": 2}})",
       "error init etcd client"},
      {"no endpoints", R"({"id": "e2e", "host": "127.0.0.1", "etcd": {"endpoints": [], "dialTimeout": 2}})",
       "etcdclient: no available endpoints"},
  };
  const std::string base = std::string(QV_RUN_DIR) + "/qvss-cluster/startup_" + std::to_string(getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exit x = RunQvss(base + "/" + std::to_string(&c - cases), c.section);
    EXPECT_EQ(x.status, 1) << x.out;
    EXPECT_NE(x.out.find("fail to new controller"), std::string::npos) << x.out;
    EXPECT_NE(x.out.find(c.expect), std::string::npos) << x.out;
  }
  close(fd);
  std::filesystem::remove_all(base);
}

}  // namespace
