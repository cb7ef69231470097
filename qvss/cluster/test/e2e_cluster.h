// The cluster under test for the end-to-end cases: testbed/qvss-cluster
// driven from a test, gRPC calls to its instances, its etcd records, the
// database it loads into, and the processes that run its jobs.
#pragma once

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
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "qv/sprintf.h"
#include "qvss/cluster/entity.h"
#include "qvss/cluster/test/etcd_fixture.h"
#include "qvss/server/api/job_identifier.h"
#include "qvss/server/api/proto/cluster.grpc.pb.h"
#include "qvss/server/api/proto/job.grpc.pb.h"
#include "qvss/server/api/proto/public.grpc.pb.h"
#include "qvtestbed/testbed.h"

namespace clustere2e {


using clustertest::Eventually;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const std::string kScript = std::string(QV_SOURCE_DIR) + "/testbed/qvss-cluster";

// status is the exit code, or -1 when the command did not exit by itself (killed by a signal, or
// never waited for); out holds what it printed.
struct Shell {
  int status = -1;
  std::string out;
};

// The redirection is appended to the text, so in a pipeline it covers the last command only;
// stderr of the earlier ones does not reach out.
inline Shell Sh(const std::string& cmd) {
  Shell r;
  int st = -1;
  r.out = qvtestbed::Shell(cmd + " 2>&1", &st);
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A missing or unreadable file gives an empty string, the same as an empty file. Callers lean on
// this for processes that vanish while /proc is being read.
inline std::string ReadFile(const std::string& path) {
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

// The table is no atomic snapshot: processes come and go during the walk, so a parent pid may have
// no entry of its own. Both maps are filled together and hold the same pids.
inline ProcTable ReadProcs() {
  ProcTable t;
  DIR* d = opendir("/proc");
  if (!d) return t;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Only names that are a number to the last character are processes: "412" passes, "self" and
    // "meminfo" do not.
    if (!end || *end || pid <= 0) continue;
    std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    // The command name sits in parentheses and may itself hold blanks or parentheses, so fields
    // are counted from the last one. In "42 (a) b) S 7 ..." the text after it starts at "S 7",
    // giving state S and parent 7. A process that is already gone reads as empty and is skipped
    // here.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    // A zombie runs nothing any more and must not count as a runner.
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
inline std::set<pid_t> RunnersOf(const ProcTable& t, const std::set<pid_t>& servers, const std::string& marker) {
  // Walks up from each marked process to the nearest server. With server 100, its child 200 and a
  // marked grandchild 300, the walk goes 300, 200, 100 and inserts 100. As a set, several marked
  // processes below one server count once.
  std::set<pid_t> out;
  for (const auto& [pid, cmd] : t.cmdline) {
    if (cmd.find(marker) == std::string::npos) continue;
    pid_t p = pid;
    // The bound ends the walk even if reused pids made the table circular; p > 1 stops it at init.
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
inline void KillMarked(const std::string& marker) {
  // Works on one reading of /proc, so a process forked after it is missed. The caller's own pid is
  // spared because its command line could carry the marker too.
  ProcTable t = ReadProcs();
  for (const auto& [pid, cmd] : t.cmdline)
    if (cmd.find(marker) != std::string::npos && pid != getpid()) ::kill(pid, SIGKILL);
}

// ---- the cluster under test ----

class TestCluster {
 public:
  // The pid in the path keeps test processes running at the same time out of each other's
  // directory; what an earlier process with the same pid left there is removed. Nothing is started
  // yet.
  explicit TestCluster(const std::string& name) {
    dir_ = std::string(QV_RUN_DIR) + "/qvss-cluster/" + name + "_" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
  }
  // Both stop commands are given dir_, so they have to run before any of it is deleted. The
  // removals use the error_code overload, since an exception leaving a destructor would end the
  // test program.
  ~TestCluster() {
    Cmd("stop");
    Sh(std::string(QV_SOURCE_DIR) + "/scripts/stop-services " + dir_);
    std::error_code ec;
    // The servers' output stays for a case that failed.
    if (::testing::Test::HasFailure()) {
      std::filesystem::remove_all(dir_ + "/etcd", ec);
      printf("the servers' output is kept in %s\n", dir_.c_str());
      return;
    }
    std::filesystem::remove_all(dir_, ec);
  }

  // args is pasted into a shell command unquoted, so the caller quotes what needs it. The
  // directory is added to each command, which ties it to this cluster.
  Shell Cmd(const std::string& args) {
    std::string env = std::string("QVSS_BIN=") + QVSS_PROGRAM + " QVCLUSTER_DIR=" + QV_RUN_DIR + "/testbed/default ";
    return Sh(env + kScript + " " + args + " --dir " + dir_);
  }

  // Starts the cluster and reads its environment.
  ::testing::AssertionResult Start(const std::string& options = "") {
    // The order matters: the etcd endpoint and the cluster id come from the environment, which is
    // there only once the script has started the cluster. Until this succeeds etcd_ is null, and
    // the methods that read or write etcd must not be called.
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

  // Can be called again to pick up new pids or addresses: names printed again are overwritten,
  // names no longer printed keep their old value.
  bool LoadEnv() {
    Shell s = Cmd("env");
    if (s.status != 0) return false;
    std::istringstream in(s.out);
    for (std::string line; std::getline(in, line);) {
      // stderr is mixed into the output, so lines of any other form are passed over.
      if (line.rfind("export ", 0) != 0) continue;
      line = line.substr(7);
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string v = line.substr(eq + 1);
      // Takes off one pair of single quotes: export QVSS_INSTANCES='3' stores 3 under
      // QVSS_INSTANCES. The size check keeps a lone quote from being taken for a pair.
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
      env_[line.substr(0, eq)] = v;
    }
    return !env_["QVSS_ETCD"].empty();
  }

  // This and the numbered accessors below throw when the name is absent, so they need a loaded
  // environment. Instances are numbered from 1.
  int Instances() const { return std::stoi(env_.at("QVSS_INSTANCES")); }
  std::string Addr(int n) const { return env_.at("QVSS_ADDR_" + std::to_string(n)); }
  // host:port of instance n's internal service.
  std::string ClusterAddr(int n) const { return env_.at("QVSS_CLUSTER_ADDR_" + std::to_string(n)); }
  // Unlike the accessors above, gives an empty string for a name that is not there.
  std::string Env(const std::string& name) const {
    auto it = env_.find(name);
    return it == env_.end() ? std::string() : it->second;
  }
  // The pid as of the last LoadEnv; after a restart the environment must be read again.
  pid_t Pid(int n) const { return static_cast<pid_t>(std::stol(env_.at("QVSS_PID_" + std::to_string(n)))); }
  // Instances whose recorded pid is 0 or less are left out, so the set can be smaller than
  // Instances().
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

  // Creating a channel does not connect, so an instance that is down shows up as a failed call,
  // not here.
  std::shared_ptr<grpc::Channel> Channel(int n) {
    return grpc::CreateChannel(Addr(n), grpc::InsecureChannelCredentials());
  }
  // A ClientContext serves a single call, hence a new one each time. The deadline keeps a call to
  // a paused or dead instance from hanging the case.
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
    // A failed call also gives 0, so the caller cannot tell an unreachable instance from a cluster
    // without a coordinator.
    auto r = ListInstances(n);
    if (!r.ok()) return 0;
    for (const auto& i : r->instances())
      if (i.role() == 0) return IndexOfHost(i.host());
    return 0;
  }
  // Every instance lists every instance record, one of them as the
  // coordinator, and all name the same one.
  bool OneCoordinatorEverywhere() {
    // Collects the coordinator ids named by all instances. If two instances name A and a third
    // names B, each list is fine by itself but the set has two entries and the result is false.
    std::set<std::string> seen;
    for (int n = 1; n <= Instances(); ++n) {
      auto r = ListInstances(n);
      if (!r.ok() || r->instances_size() != Instances()) return false;
      int zeros = 0;
      for (const auto& i : r->instances()) {
        if (i.role() != 0) continue;
        ++zeros;
        seen.insert(i.id());
      }
      if (zeros != 1) return false;
    }
    return seen.size() == 1;
  }
  // Maps instance id to instance number. When the call fails the map is empty, so lookups miss as
  // they would for an unknown instance.
  std::map<std::string, int> InstanceNumbers(int n = 1) {
    std::map<std::string, int> out;
    auto r = ListInstances(n);
    if (r.ok())
      for (const auto& i : r->instances()) out[i.id()] = IndexOfHost(i.host());
    return out;
  }

  // Submits and starts a job through instance `n`; its id.
  qv::Result<std::string> SubmitAndStart(int n, const std::string& name, const std::string& yaml) {
    // Two separate calls: when the start fails, the job stays submitted.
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
    // An OK call is not enough: a job that could not be started is reported inside the response.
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

  // Reads etcd directly rather than through an instance, so it works whichever instances are down.
  qv::Result<cluster::JobEntity> Record(const std::string& id) {
    auto r = cluster::queryJobById(qv::Context::Background(), *etcd_, path_.ClusterId, id);
    if (!r.ok()) return r.status();
    return r->Job;
  }
  // Asks for the number of keys without their contents. -1 means the read failed, which keeps it
  // apart from a true 0.
  int64_t Count(const std::string& prefix) {
    etcd::GetOptions o;
    o.RangeEnd = etcd::PrefixEnd(prefix);
    o.CountOnly = true;
    auto r = etcd_->Get(qv::Context::Background(), prefix, o);
    return r.ok() ? r->count() : -1;
  }
  // The session lease of every instance record.
  std::set<int64_t> InstanceLeases() {
    // A record without a lease adds 0, as etcd reports it; a failed read gives an empty set.
    etcd::GetOptions o;
    o.RangeEnd = etcd::PrefixEnd(path_.Instances());
    std::set<int64_t> out;
    auto r = etcd_->Get(qv::Context::Background(), path_.Instances(), o);
    if (r.ok())
      for (const auto& kv : r->kvs()) out.insert(kv.lease());
    return out;
  }
  // The value of `key`; empty when there is none.
  std::string Value(const std::string& key) {
    // Empty also stands for a failed read or a key stored with an empty value; HasKey tells the
    // latter apart.
    auto r = etcd_->Get(qv::Context::Background(), key);
    return r.ok() && r->kvs_size() == 1 ? r->kvs(0).value() : std::string();
  }
  std::shared_ptr<etcd::Client> Etcd() const { return etcd_; }
  bool HasKey(const std::string& key) {
    auto r = etcd_->Get(qv::Context::Background(), key);
    return r.ok() && r->kvs_size() == 1;
  }
  void PutSetting(const std::string& name, const std::string& value) {
    // A failed ASSERT returns from this method only; the calling case goes on unless it checks for
    // the failure.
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
    // Set before the thread starts, so no lock is needed. The thread does not use the TestCluster;
    // it learns of new servers through SetPids alone.
    pids_ = c_->Pids();
    task_ = std::thread([this] { Loop(); });
  }
  ~RunSampler() { Finish(); }
  // May be called more than once. It waits for the round in progress, after which the counts no
  // longer change.
  void Finish() {
    stop_ = true;
    if (task_.joinable()) task_.join();
  }
  // The servers have changed (a kill or restart).
  void SetPids(std::set<pid_t> pids) {
    std::lock_guard<std::mutex> l(mu_);
    pids_ = std::move(pids);
  }
  // Counts per job and sample: two jobs doubled in the same sample add 2, so this can exceed
  // Samples().
  int Twice() const { return twice_; }
  int Samples() const { return samples_; }

 private:
  void Loop() {
    while (!stop_) {
      std::set<pid_t> pids;
      {
        // Copied under the lock so that the slow walk of /proc does not hold up SetPids. A sample
        // already under way still uses the old set.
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

inline std::string Query(const Db& db, const std::string& sql) {
  return qvtestbed::FirstValue(db.info.ConnString(db.name), sql, "");
}

// Failures are recorded but do not stop the case, as ASSERT cannot be used in a function returning
// a value; the Db then comes back with empty parts.
inline Db MakeDb(const std::string& prefix) {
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
inline std::string ExecJob(const Db& db, const std::string& table, const std::string& command) {
  // command lands unescaped in a double-quoted YAML string, so it must hold no double quotes or
  // backslashes.
  return qv::Sprintf(
      "DATABASE: %s\nUSER: %s\nHOST: %s\nPORT: %d\nVERSION: 2\nFILE:\n  INPUT:\n    SOURCE:\n      EXEC:\n"
      "        COMMAND: \"%s\"\n    VALUE:\n      COLUMNS:\n        - NAME: n\n          TYPE: int\n"
      "      FORMAT: csv\n  OUTPUT:\n    TABLE: %s\n",
      db.name, db.info.user, db.info.host, db.info.port, command, table);
}
// The word after the script of bash -c becomes its $0: it changes nothing in the loop but shows in
// the command line, where RunnersOf looks. Each new run counts from 1 again, at roughly five rows
// a second.
inline std::string EndlessCommand(const std::string& name) {
  return "bash -c 'i=0; while true; do i=$((i+1)); echo $i; sleep 0.2; done' qvjob-" + name;
}
// Matched as a substring, so no job name may be the beginning of another: the marker of "a" is
// also found in "qvjob-ab".
inline std::string Marker(const std::string& name) { return "qvjob-" + name; }

// Waits until the record of `id` is Running on an instance; that instance's
// number.
inline int WaitRunning(TestCluster& c, const std::string& id, std::chrono::seconds limit = 40s) {
  // Stays 0 when the condition never held.
  int at = 0;
  Eventually(
      [&] {
        auto r = c.Record(id);
        if (!r.ok() || !r->IsRunning() || r->Schedule.Instance.empty()) return false;
        // Asks instance 1, which therefore has to be up while waiting.
        auto nums = c.InstanceNumbers();
        auto it = nums.find(r->Schedule.Instance);
        if (it == nums.end()) return false;
        at = it->second;
        return true;
      },
      limit);
  return at;
}

// How long `cond` took to hold, polled every 100 ms from now; -1 ms when it
// did not within `limit`.
template <typename F>
std::chrono::milliseconds Timed(F cond, std::chrono::milliseconds limit) {
  // A condition that already holds gives about 0 ms, as it is tried before the first sleep. The
  // time cond itself takes is counted, so a slow last try can return more than limit.
  auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (cond()) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::this_thread::sleep_for(100ms);
  }
  return std::chrono::milliseconds(-1);
}

// Every job of `ids` (markers `names`) is Running in its record on an
// instance that is not the coordinator, and exactly that instance's qvss
// runs it.
inline bool JobsSettled(TestCluster& c, const std::vector<std::string>& ids, const std::vector<std::string>& names) {
  int coordinator = c.Coordinator();
  if (coordinator == 0) return false;
  auto nums = c.InstanceNumbers(coordinator);
  // One reading of the processes serves all jobs. The records are read after it, so a job moving
  // in between gives false; poll this rather than ask once.
  ProcTable t = ReadProcs();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto r = c.Record(ids[i]);
    if (!r.ok() || !r->IsRunning()) return false;
    auto it = nums.find(r->Schedule.Instance);
    if (it == nums.end() || it->second == coordinator) return false;
    auto runners = RunnersOf(t, c.Pids(), Marker(names[i]));
    // No runner means the record is ahead of the process, two mean the job runs twice; neither is
    // settled.
    if (runners.size() != 1 || *runners.begin() != c.Pid(it->second)) return false;
  }
  return true;
}

// ---- faults ----

// Resumes a paused process however the case ends.
struct Paused {
  pid_t pid = 0;
  void Resume() {
    // The check matters because kill with pid 0 would signal the caller's whole process group.
    // Clearing pid afterwards makes a second Resume, or the destructor, do nothing.
    if (pid > 0) ::kill(pid, SIGCONT);
    pid = 0;
  }
  ~Paused() { Resume(); }
};

// The instance number the record of `id` names, when it is Running there.
inline int RunningOn(TestCluster& c, const std::string& id) {
  // 0 stands for a failed read, a job that is not Running and an instance that is not listed
  // alike.
  auto r = c.Record(id);
  if (!r.ok() || !r->IsRunning() || r->Schedule.Instance.empty()) return 0;
  auto nums = c.InstanceNumbers(c.Coordinator());
  auto it = nums.find(r->Schedule.Instance);
  return it == nums.end() ? 0 : it->second;
}
inline int64_t StatusOf(TestCluster& c, const std::string& id) {
  auto r = c.Record(id);
  return r.ok() ? r->Status : -1;
}

// The mock brokers of a case, with one topic "short" of one partition;
// stopped with the case.
struct Kafka {
  const std::string script = std::string(QV_SOURCE_DIR) + "/testbed/kafka-mock";
  std::string dir, bootstrap;
  ::testing::AssertionResult Start(const TestCluster& c) {
    // Set before the start, so the destructor also stops brokers whose start failed halfway. It
    // lies inside the cluster's directory, so declare the Kafka after its TestCluster: it is then
    // destroyed first, while the directory still exists.
    dir = c.dir() + "/kafka";
    Shell started = Sh(script + " start --dir " + dir + " --brokers 1 --topic short:1");
    if (started.status != 0) return ::testing::AssertionFailure() << started.out;
    bootstrap = ReadFile(dir + "/bootstrap");
    // Keeps the first line without its newline; a file without a newline is kept whole.
    bootstrap = bootstrap.substr(0, bootstrap.find('\n'));
    if (bootstrap.empty()) return ::testing::AssertionFailure() << "no bootstrap list";
    return ::testing::AssertionSuccess();
  }
  ~Kafka() {
    if (!dir.empty()) Sh(script + " stop --dir " + dir);
  }
  void Produce(int from, int to) {
    // Both ends are included: 1 and 3 send 1, 2 and 3, one per line. The status checked is that of
    // the produce command, the last in the pipe.
    Shell p = Sh("seq " + std::to_string(from) + " " + std::to_string(to) + " | " + script + " produce --dir " + dir +
                 " --topic short");
    ASSERT_EQ(p.status, 0) << p.out;
  }
  // A job loading the topic into `table` (column n), retried for ever.
  std::string Job(const Db& db, const std::string& table) const {
    // Needs a successful Start, which fills in bootstrap.
    return qv::Sprintf(
        "DATABASE: %s\nUSER: %s\nHOST: %s\nPORT: %d\nVERSION: 2\nKAFKA:\n  INPUT:\n    SOURCE:\n      BROKERS: %s\n"
        "      TOPIC: short\n    VALUE:\n      COLUMNS:\n        - NAME: n\n          TYPE: int\n      FORMAT: csv\n"
        "  OUTPUTS:\n    - TABLE: %s\n      SCHEMA: public\n  METADATA:\n    SCHEMA: public\n  COMMIT:\n"
        "    MAX_ROW: 100\n    MINIMAL_INTERVAL: 300\nSCHEDULE:\n  MAX_RETRIES: -1\n  RETRY_INTERVAL: 8s\n",
        db.name, db.info.user, db.info.host, db.info.port, bootstrap, table);
  }
};

}  // namespace clustere2e
