// The worker's internal service over real gRPC calls to its port, with a
// real etcd and a real local job manager running EXEC file jobs into the
// testbed cluster. A job runs while a process carrying its marker
// ("qvjob-<name>") exists.
#include "qvss/cluster/worker.h"

#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "qvss/cluster/secret.h"
#include "qvss/cluster/test/etcd_fixture.h"
#include "qvss/event/event.h"
#include "qvss/server/loader/jobs/factory.h"
#include "qvss/server/loader/test/testbed_fixture.h"
#include "qvss/utils/etcd/watch.h"

namespace {

using clustertest::Eventually;
using clustertest::LeaseAlive;
using clustertest::TestEtcd;
using qvss::JobStatus;

qv::Context Bg() { return qv::Context::Background(); }

// True while some process other than this one has `marker` in its command line.
bool MarkerRunning(const std::string& marker) {
  bool found = false;
  DIR* d = opendir("/proc");
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    // atoi gives 0 for entries that are not processes, such as "self" or "meminfo", so they are
    // skipped together with this process.
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    // A process may end while it is read (the read then fails): the stream
    // takes the failure as its state, where an iterator over it would throw.
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string cmd = text.str();
    // The arguments in cmdline are separated by NUL bytes, which std::string searches past; a
    // marker therefore has to lie within one argument. The match is on part of the text, so one
    // job's marker should not be the beginning of another's.
    if (cmd.find(marker) != std::string::npos) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// The local manager with one job it refuses to delete, for the removal text.
class RefusingDelete : public manager::ManageInterface {
 public:
  explicit RefusingDelete(std::shared_ptr<manager::ManageInterface> m) : m_(std::move(m)) {}
  qv::Status Delete(const qv::Context& c, const std::string& n, qvss::JobInfo* i) override { return m_->Delete(c, n, i); }
  // The real removal runs first and one made-up failure is added to its result. Running jobs
  // therefore do end while the caller still gets an error to report.
  qvss::BatchOperationResponse DeleteAll(const qv::Context& c) override {
    auto r = m_->DeleteAll(c);
    qvss::OperationResponse f;
    f.Info.ID = "id-stuck";
    f.Info.Name = "stuck";
    f.ErrMsg = "job is running";
    r.FailList.push_back(f);
    return r;
  }
  qv::Result<qvss::ListResponse> List(const qv::Context& c, const std::string& n) override { return m_->List(c, n); }
  qv::Result<std::vector<qvss::ListResponse>> ListBatch(const qv::Context& c,
                                                        const std::vector<std::string>& n) override {
    return m_->ListBatch(c, n);
  }
  qv::Result<qvss::JobInfo> Start(const qv::Context& c, const std::string& n, const qvss::JobInitOptions* o) override {
    return m_->Start(c, n, o);
  }
  qvss::BatchOperationResponse StartAll(const qv::Context& c) override { return m_->StartAll(c); }
  qv::Status Stop(const qv::Context& c, const std::string& n, qvss::JobInfo* i) override { return m_->Stop(c, n, i); }
  qvss::BatchOperationResponse StopAll(const qv::Context& c) override { return m_->StopAll(c); }
  qv::Status Upsert(const qv::Context& c, std::shared_ptr<qvss::Job> j, std::string* o, bool keep) override {
    return m_->Upsert(c, j, o, keep);
  }
  qv::Result<qvss::ListResponse> Wait(const qv::Context& c, const std::string& n) override { return m_->Wait(c, n); }
  qv::Result<manager::WatchResult> Watch(const qv::Context& c) override { return m_->Watch(c); }

 private:
  std::shared_ptr<manager::ManageInterface> m_;
};

// The testbed cluster and etcd are shared by the suite, while a test gets its own database,
// cluster id, local manager and worker. Requests go through stub_ to the worker's port and are
// checked there against the coordinator that this fixture names.
class ClusterWorker : public qvss::loadertest::TestbedFixture {
 protected:
  static void SetUpTestSuite() {
    TestbedFixture::SetUpTestSuite();
    // Set once the base has brought up server_ and cleared in the teardown before the base takes
    // it down, so the global does not outlast the server.
    qvss::qvfdist::SetInstance(server_);
    etcd_ = new TestEtcd("worker");
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
    qvss::qvfdist::SetInstance(nullptr);
    TestbedFixture::TearDownTestSuite();
  }
  void SetUp() override {
    REQUIRE_ETCD(*etcd_);
    OpenFresh("clusterworker");
    Sql("CREATE TABLE t (k int, v text)");
    client_ = etcd_->Client();
    ASSERT_NE(client_, nullptr);
    // The tests share one etcd, so the test name serves as cluster id and keeps their keys apart.
    path_.ClusterId = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The coordinator's record has to be in etcd before the first call, because the worker
    // compares the caller's address with the host in it. Both this and StartWorker need client_
    // and path_ set above.
    Coordinator("coord", "127.0.0.1");
    StartWorker(nullptr);
  }
  void TearDown() override {
    // Taken down in reverse: the worker uses the local manager, and the manager's jobs use the
    // database that the base looks after.
    worker_.reset();
    local_.reset();
    TestbedFixture::TearDown();
  }
  // Replaces both the local manager and the worker, so call it before starting jobs. `wrap` may be
  // null; otherwise it puts a layer such as RefusingDelete between the two.
  void StartWorker(std::function<std::shared_ptr<manager::ManageInterface>(std::shared_ptr<manager::Manager>)> wrap) {
    worker_.reset();
    local_ = manager::NewManager({manager::WithBus(&bus_)});
    std::shared_ptr<manager::ManageInterface> m = local_;
    if (wrap) m = wrap(local_);
    worker_ = cluster::NewWorker(m, config_, nullptr);
    // The coordinator is asked for through the callback instead of being passed once, so a test
    // can change it while the worker serves. Port 0 picks a free port, which Port() reports for
    // the stub.
    qv::Status st = worker_->Serve(client_, path_, "w1", [this] { return CoordinatorId(); }, 0, nullptr, kSecret);
    ASSERT_TRUE(st.ok()) << st.message();
    stub_ = api::Cluster::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(worker_->Port()),
                                                      grpc::InsecureChannelCredentials()));
  }
  // The cluster secret the worker is served with, and what the calls carry.
  static constexpr const char* kSecret = "the-cluster-secret";
  void Sign(grpc::ClientContext& cc) const {
    // An empty secret_ sends no metadata at all, which is a different case from sending a wrong
    // value.
    if (!secret_.empty()) cc.AddMetadata(cluster::kSecretMetadata, secret_);
  }
  std::string CoordinatorId() {
    std::lock_guard<std::mutex> l(mu_);
    return coordinator_;
  }
  // The coordinator's id and the host its instance record publishes.
  void Coordinator(const std::string& id, const std::string& host) {
    {
      std::lock_guard<std::mutex> l(mu_);
      coordinator_ = id;
    }
    cluster::InstanceEntity e;
    e.Id = id;
    e.Host = host;
    e.Port = 5000;
    ASSERT_TRUE(client_->Put(Bg(), path_.Instance(id), cluster::EncodeInstance(e)).ok());
  }

  // A file job into t from `command`, recorded in etcd as placed on w1.
  std::string Job(const std::string& name, const std::string& command, int port = 0) {
    // A non-zero `port` replaces the testbed's, which makes a job whose database cannot be
    // reached. The command sits inside double quotes in the YAML, so it may hold single quotes but
    // no bare double ones.
    std::string yaml = "DATABASE: " + db_ + "\nUSER: " + info_->user + "\nPASSWORD: " + info_->password +
                       "\nHOST: " + info_->host + "\nPORT: " + std::to_string(port ? port : info_->port) +
                       "\nVERSION: 2\nFILE:\n  INPUT:\n    SOURCE:\n      EXEC:\n        COMMAND: \"" + command +
                       "\"\n    VALUE:\n      COLUMNS:\n        - NAME: k\n          TYPE: int\n        - NAME: v\n"
                       "          TYPE: text\n      FORMAT: csv\n  OUTPUT:\n    TABLE: t\n";
    // Parsed here to learn the ID, which then names the record. The job itself is not run from
    // this object; the worker gets its text from etcd.
    auto job = qvss::jobs::Create(name, yaml);
    EXPECT_TRUE(job.ok()) << job.status().message();
    cluster::JobEntity e;
    e.Id = (*job)->GetInfo().ID;
    e.Name = name;
    e.Content = yaml;
    e.Status = static_cast<int64_t>(JobStatus::Running);
    e.Schedule.Instance = "w1";
    EXPECT_TRUE(client_->Put(Bg(), path_.Job(e.Id), cluster::EncodeJob(e)).ok());
    return e.Id;
  }
  std::string Endless(const std::string& name) {
    // Writes a row every 0.2 s and has no end of its own. The last word becomes $0 of bash -c: the
    // script ignores it, but it shows in the command line, where MarkerRunning looks for it.
    return Job(name, "bash -c 'while true; do echo 1,x; sleep 0.2; done' qvjob-" + name);
  }
  // A job lease naming `instance`; its id.
  int64_t Lease(const std::string& job_id, const std::string& instance, int64_t ttl = 4) {
    auto g = client_->Grant(Bg(), ttl);
    EXPECT_TRUE(g.ok());
    // The key is attached to the lease and goes when the lease is revoked or runs out. The default
    // of 4 s is short enough for a five-second sleep to show whether the worker keeps it alive.
    EXPECT_TRUE(client_->Put(Bg(), path_.JobLease(job_id), instance, g->id()).ok());
    return g->id();
  }

  // A request of the Cluster service from `source` to `target`.
  template <typename Request>
  static Request From(const std::string& source, const std::string& target, const std::string& job_id = "") {
    Request r;
    r.set_source_instance_id(source);
    r.set_target_instance_id(target);
    // Requests without a job id drop this call at compile time, so one helper serves both kinds.
    if constexpr (requires { r.set_job_id(job_id); }) r.set_job_id(job_id);
    return r;
  }
  grpc::Status Start(const std::string& job_id, const std::string& source = "coord",
                     const std::string& target = "w1") {
    api::StartWorkerJobResponse resp;
    grpc::ClientContext cc;
    Sign(cc);
    return stub_->StartWorkerJob(&cc, From<api::StartWorkerJobRequest>(source, target, job_id), &resp);
  }
  grpc::Status Remove(const std::string& job_id, const std::string& source = "coord",
                      const std::string& target = "w1") {
    api::RemoveWorkerJobResponse resp;
    grpc::ClientContext cc;
    Sign(cc);
    return stub_->RemoveWorkerJob(&cc, From<api::RemoveWorkerJobRequest>(source, target, job_id), &resp);
  }
  grpc::Status RemoveAll(const std::string& source = "coord", const std::string& target = "w1") {
    api::RemoveWorkerJobsResponse resp;
    grpc::ClientContext cc;
    Sign(cc);
    return stub_->RemoveWorkerJobs(&cc, From<api::RemoveWorkerJobsRequest>(source, target), &resp);
  }
  // id -> status number; the call's error text under "error".
  std::map<std::string, int> ListJobs(const std::string& source = "coord", const std::string& target = "w1") {
    api::ListWorkerJobsResponse resp;
    grpc::ClientContext cc;
    Sign(cc);
    grpc::Status st = stub_->ListWorkerJobs(&cc, From<api::ListWorkerJobsRequest>(source, target), &resp);
    std::map<std::string, int> out;
    // The error becomes a key with the value -1, so a refused call cannot pass for an empty list
    // in a comparison.
    if (!st.ok()) out["error: " + st.error_message()] = -1;
    for (const auto& j : resp.jobs()) out[j.id()] = j.status();
    return out;
  }

  static TestEtcd* etcd_;
  event::Bus bus_;
  std::shared_ptr<etcd::Client> client_;
  cluster::Path path_;
  std::mutex mu_;
  std::string coordinator_;
  std::string secret_ = kSecret;
  std::shared_ptr<manager::Manager> local_;
  std::shared_ptr<cluster::Worker> worker_;
  std::unique_ptr<api::Cluster::Stub> stub_;
};
TestEtcd* ClusterWorker::etcd_ = nullptr;

const int kRunning = static_cast<int>(JobStatus::Running);

TEST_F(ClusterWorker, AJobRunsUnderItsLeaseAndEndsWithIt) {
  EXPECT_EQ(ListJobs(), (std::map<std::string, int>{}));
  const std::string id = Endless("endless");
  const int64_t lease = Lease(id, "w1");
  grpc::Status st = Start(id);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(Eventually([&] { return MarkerRunning("qvjob-endless"); }));
  EXPECT_EQ(ListJobs(), (std::map<std::string, int>{{id, kRunning}}));
  // A repeated start under the same lease is refused and leaves the run and
  // its lease alone.
  EXPECT_EQ(Start(id).error_message(), "a job with same id is running");
  // The worker keeps the lease alive beyond its time-to-live.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // The lease was granted for 4 s and 5 s have passed, so it is alive because the worker renews
  // it.
  EXPECT_TRUE(LeaseAlive(*etcd_, lease));
  EXPECT_TRUE(MarkerRunning("qvjob-endless"));

  // Revoked elsewhere (a coordinator taking it back): the local run ends.
  ASSERT_TRUE(client_->Revoke(Bg(), lease).ok());
  EXPECT_TRUE(Eventually([&] { return !MarkerRunning("qvjob-endless"); }));
  EXPECT_TRUE(Eventually([&] { return ListJobs()[id] != kRunning; }));
}

TEST_F(ClusterWorker, AFiniteJobRunsToItsEndAndARepeatedStartReplacesTheOldLease) {
  // seq prints the rows 1,x to 1000,x, so one load adds exactly 1000 rows and the counts below
  // tell how often the job was loaded.
  const std::string id = Job("finite", "seq -f %g,x 1 1000");
  const int64_t first = Lease(id, "w1", 30);
  ASSERT_TRUE(Start(id).ok());
  ASSERT_TRUE(Eventually([&] { return ListJobs()[id] == static_cast<int>(JobStatus::Success); }));
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "1000");

  // Placed again for the same start (its worker seemed lost after the
  // commit): the committed load is not loaded a second time. A new start
  // under a new lease closes the session of the old one.
  ASSERT_TRUE(client_->Delete(Bg(), path_.JobLease(id)).ok());
  const int64_t second = Lease(id, "w1", 30);
  ASSERT_TRUE(Start(id).ok());
  // Deleting the key did not end the first lease, which is a separate object in etcd. It is gone
  // here because the second start closed its session before returning.
  EXPECT_FALSE(LeaseAlive(*etcd_, first));
  EXPECT_TRUE(LeaseAlive(*etcd_, second));
  ASSERT_TRUE(Eventually([&] { return ListJobs()[id] == static_cast<int>(JobStatus::Success); }));
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "1000");

  // A new start request (the record's start time changes) loads again.
  auto record = cluster::queryJobById(Bg(), *client_, path_.ClusterId, id);
  ASSERT_TRUE(record.ok());
  // The start time is what tells a new request from a repeated placement. With it changed the same
  // job loads once more: 1000 + 1000 gives 2000.
  record->Job.StartTime = cluster::NowMillis();
  ASSERT_TRUE(client_->Put(Bg(), path_.Job(id), cluster::EncodeJob(record->Job)).ok());
  ASSERT_TRUE(client_->Delete(Bg(), path_.JobLease(id)).ok());
  (void)Lease(id, "w1", 30);
  ASSERT_TRUE(Start(id).ok());
  ASSERT_TRUE(Eventually([&] { return ListJobs()[id] == static_cast<int>(JobStatus::Success); }));
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "2000");
}

TEST_F(ClusterWorker, StartRefusals) {
  const std::string id = Endless("refused");
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
    bool leaseKept;
  };
  int64_t lease = 0;
  std::vector<Case> cases = {
      {"no lease key", [&] { lease = 0; }, "job lease does not exist, job: " + id, false},
      {"lease of another instance", [&] { lease = Lease(id, "w9", 30); },
       "job lease is not granted to current instance, current: w1, granted: w9", true},
      {"unknown job", [&] { lease = 0; }, "job not found in job manager", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // This id has neither a record nor a lease key, and the error speaks of the job, so the record
    // is looked up before the lease.
    grpc::Status st = Start(std::string(c.name) == "unknown job" ? "nosuchjob" : id);
    EXPECT_EQ(st.error_message(), c.want);
    EXPECT_FALSE(MarkerRunning("qvjob-refused"));
    EXPECT_EQ(ListJobs(), (std::map<std::string, int>{}));
    if (lease) {
      // A refused start must leave another instance's lease alone. It is revoked afterwards, which
      // also removes its key, so the next case starts without one.
      EXPECT_EQ(LeaseAlive(*etcd_, lease), c.leaseKept);
      (void)client_->Revoke(Bg(), lease);
    }
  }

  // A preparation that fails because the database cannot be reached at all
  // (nothing listens on the job's port) gives the job back: the start fails,
  // the lease it adopted is revoked and nothing of the job is left here.
  const std::string bad = Job("badport", "seq 1 3", 1);
  // The job's port is 1, so its connection fails. The 30 s lease is found dead right after Start
  // returns, which expiry cannot explain.
  const int64_t badLease = Lease(bad, "w1", 30);
  grpc::Status st = Start(bad);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(LeaseAlive(*etcd_, badLease));
  EXPECT_EQ(ListJobs().count(bad), 0u);
}

// A preparation that fails for a cause of the job (its table is gone) keeps
// the job under its lease, as a run that failed: with a retry left it is
// listed running (the local manager starts it again after its retry
// interval, under the same lease); with none it is listed as failed, for the
// coordinator to record.
TEST_F(ClusterWorker, AFailedPreparationFollowsTheJobsSchedule) {
  // Both jobs name t as their output, so their preparation fails on the missing table while the
  // database itself can be reached.
  Sql("ALTER TABLE t RENAME TO gone");
  struct Case {
    const char* name;
    const char* command;
    const char* schedule;
    int listed;
  };
  const Case cases[] = {
      {"noretry", "seq -f %g,x 1 10", "", static_cast<int>(JobStatus::Error)},
      {"retried", "seq -f %g,x 11 20", "SCHEDULE:\n  MAX_RETRIES: -1\n  RETRY_INTERVAL: 2s\n", kRunning},
  };
  std::map<std::string, std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Job(c.name, c.command);
    auto record = cluster::queryJobById(Bg(), *client_, path_.ClusterId, id);
    ASSERT_TRUE(record.ok());
    // Added to the stored text and not to a job object, since the worker reads the record when the
    // job starts. The changed record must therefore be written before Start.
    record->Job.Content += c.schedule;
    ASSERT_TRUE(client_->Put(Bg(), path_.Job(id), cluster::EncodeJob(record->Job)).ok());
    const int64_t lease = Lease(id, "w1");
    grpc::Status st = Start(id);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(ListJobs()[id], c.listed);
    std::this_thread::sleep_for(std::chrono::seconds(5));  // beyond the lease's time-to-live
    EXPECT_TRUE(LeaseAlive(*etcd_, lease));
    ids[c.name] = id;
  }
  EXPECT_EQ(ListJobs()[ids["noretry"]], static_cast<int>(JobStatus::Error));
  // Five seconds span two retry intervals of 2 s, with the table still missing, and the job
  // remains listed as running.
  EXPECT_EQ(ListJobs()[ids["retried"]], kRunning);
}

TEST_F(ClusterWorker, CallsFromAnyoneButTheCoordinatorChangeNothing) {
  // This running job is the witness: a removal that got through would stop it and end its lease.
  const std::string id = Endless("guarded");
  const int64_t lease = Lease(id, "w1", 30);
  ASSERT_TRUE(Start(id).ok());
  ASSERT_TRUE(Eventually([&] { return MarkerRunning("qvjob-guarded"); }));

  struct Case {
    const char* name;
    std::string source, target, host, secret, want;
  };
  const Case cases[] = {
      {"forged source", "intruder", "w1", "127.0.0.1", kSecret, "reject request sent from intruder, coordinator is coord"},
      {"wrong target", "coord", "w2", "127.0.0.1", kSecret, "reject request sent to w2, current instance is w1"},
      {"other peer", "coord", "w1", "127.0.0.3", kSecret, "reject request from 127.0.0.1, coordinator host is 127.0.0.3"},
      {"no secret", "coord", "w1", "127.0.0.1", "", "reject request from 127.0.0.1 without the cluster secret"},
      {"wrong secret", "coord", "w1", "127.0.0.1", "the-cluster-secreT",
       "reject request from 127.0.0.1 without the cluster secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coordinator("coord", c.host);
    secret_ = c.secret;
    EXPECT_EQ(Start(id, c.source, c.target).error_message(), c.want);
    EXPECT_EQ(Remove(id, c.source, c.target).error_message(), c.want);
    EXPECT_EQ(RemoveAll(c.source, c.target).error_message(), c.want);
    EXPECT_EQ(ListJobs(c.source, c.target), (std::map<std::string, int>{{"error: " + c.want, -1}}));
    EXPECT_TRUE(MarkerRunning("qvjob-guarded"));
    EXPECT_TRUE(LeaseAlive(*etcd_, lease));
  }
  // No coordinator known: even an empty source id is refused.
  {
    std::lock_guard<std::mutex> l(mu_);
    coordinator_ = "";
  }
  // Both ids are empty and so would match, yet the call is refused. The secret left over from the
  // last case is wrong too, but the text is about the coordinator, so the sender is checked before
  // the secret.
  EXPECT_EQ(RemoveAll("", "w1").error_message(), "reject request sent from , coordinator is ");
  EXPECT_TRUE(MarkerRunning("qvjob-guarded"));
  secret_ = kSecret;
}

TEST_F(ClusterWorker, RemovalEndsTheRunBeforeTheLease) {
  const std::string id = Endless("removed");
  const int64_t lease = Lease(id, "w1", 30);
  ASSERT_TRUE(Start(id).ok());
  ASSERT_TRUE(Eventually([&] { return MarkerRunning("qvjob-removed"); }));

  // At the moment etcd deletes the lease key the run is over.
  std::optional<bool> runningAtRevoke;
  auto wctx = qv::WithCancel(Bg());
  // Created ahead of the removal so that the deletion of the key is seen as it happens. Checking
  // after Remove has returned would show that both are gone, not which went first.
  etcd::Watcher watcher(client_, wctx.ctx, path_.JobLease(id), "", 0);
  std::thread watch([&] {
    etcd::WatchResponse r;
    while (watcher.Next(&r))
      for (const auto& ev : r.Events)
        if (ev.type() == mvccpb::Event::DELETE) {
          // Sampled when the deletion arrives, so a run that outlasts its lease can be caught as
          // still running.
          runningAtRevoke = MarkerRunning("qvjob-removed");
          return;
        }
  });
  grpc::Status st = Remove(id);
  EXPECT_TRUE(st.ok()) << st.error_message();
  watch.join();
  ASSERT_TRUE(runningAtRevoke.has_value());
  EXPECT_FALSE(*runningAtRevoke);
  EXPECT_FALSE(LeaseAlive(*etcd_, lease));
  EXPECT_EQ(ListJobs(), (std::map<std::string, int>{}));
  EXPECT_EQ(Remove(id).error_message(), "job not found in job manager");
}

TEST_F(ClusterWorker, LosingTheInstanceSessionClearsTheLocalJobs) {
  const std::string a = Endless("lost-a"), b = Endless("lost-b");
  const int64_t la = Lease(a, "w1", 30), lb = Lease(b, "w1", 30);
  ASSERT_TRUE(Start(a).ok());
  ASSERT_TRUE(Start(b).ok());
  ASSERT_TRUE(Eventually([&] { return MarkerRunning("qvjob-lost-a") && MarkerRunning("qvjob-lost-b"); }));
  // Gaining a session leaves running jobs alone; losing it is what clears them. The worker takes a
  // null session in both calls here.
  ASSERT_TRUE(worker_->Connected(nullptr).ok());
  EXPECT_TRUE(MarkerRunning("qvjob-lost-a"));
  ASSERT_TRUE(worker_->Disconnected(nullptr).ok());
  // Checked without waiting: the processes have ended and the leases are revoked by the time
  // Disconnected returns.
  EXPECT_FALSE(MarkerRunning("qvjob-lost-a"));
  EXPECT_FALSE(MarkerRunning("qvjob-lost-b"));
  EXPECT_FALSE(LeaseAlive(*etcd_, la));
  EXPECT_FALSE(LeaseAlive(*etcd_, lb));
  EXPECT_EQ(ListJobs(), (std::map<std::string, int>{}));
}

TEST_F(ClusterWorker, RemoveAllReportsEachFailureOnALine) {
  StartWorker([](std::shared_ptr<manager::Manager> m) { return std::make_shared<RefusingDelete>(m); });
  const std::string id = Endless("all");
  // The comma makes the lease first and the start second; a start without the lease key is
  // refused.
  ASSERT_TRUE((Lease(id, "w1", 30), Start(id).ok()));
  ASSERT_TRUE(Eventually([&] { return MarkerRunning("qvjob-all"); }));
  grpc::Status st = RemoveAll();
  EXPECT_EQ(st.error_message(), "error delete job from local job manager, id:id-stuck, name:stuck, err:job is running\n");
  EXPECT_FALSE(MarkerRunning("qvjob-all"));
}

TEST_F(ClusterWorker, ATakenPortFailsServe) {
  auto other = cluster::NewWorker(local_, config_, nullptr);
  qv::Status st = other->Serve(client_, path_, "w2", [] { return std::string("coord"); }, worker_->Port());
  EXPECT_EQ(st.message(), "listen tcp :" + std::to_string(worker_->Port()) + ": the port cannot be opened");
}

TEST_F(ClusterWorker, MutualTLSKnowsTheCallerByItsCertificate) {
  const std::string certs = dir_ + "/certs";
  std::filesystem::create_directories(certs);
  ASSERT_TRUE(qvss::loadertest::MakeTestCertificates(certs));
  auto read = [&](const std::string& f) {
    std::ifstream in(certs + "/" + f);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Demands a client certificate and verifies it against ca.pem, so a caller without one fails in
  // the handshake before the worker sees the call.
  grpc::SslServerCredentialsOptions so(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  so.pem_root_certs = read("ca.pem");
  so.pem_key_cert_pairs.push_back({read("server.key"), read("server.pem")});
  auto tls = cluster::NewWorker(local_, config_, nullptr);
  ASSERT_TRUE(tls->Serve(client_, path_, "w1", [] { return std::string("coord"); }, 0, grpc::SslServerCredentials(so)).ok());
  // The caller is known by its certificate: one for the coordinator's host
  // (127.0.0.1) passes, the CA's other certificate does not.
  const std::string made = "cd " + certs +
                           " && exec >/dev/null 2>&1 && openssl req -newkey ed25519 -nodes -keyout coord.key -out "
                           "coord.csr -subj /CN=coord && printf 'subjectAltName=IP:127.0.0.1\\n' > coord.ext && "
                           "openssl x509 -req -in coord.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out coord.pem "
                           "-days 2 -extfile coord.ext";
  ASSERT_EQ(std::system(made.c_str()), 0);
  const std::string target = "127.0.0.1:" + std::to_string(tls->Port());
  struct Case {
    const char* cert;
    std::string want;  // "" for success
  };
  for (const Case& c : {Case{"coord", ""}, Case{"", "transport"},
                        Case{"client", "reject request from 127.0.0.1 with a certificate for qvclient, coordinator "
                                       "host is 127.0.0.1"}}) {
    SCOPED_TRACE(*c.cert ? c.cert : "no client certificate");
    grpc::SslCredentialsOptions co;
    co.pem_root_certs = read("ca.pem");
    // "client" is signed by the same CA and passes the handshake; the worker then refuses it
    // because it is made out to qvclient and not to the coordinator's host.
    if (*c.cert) {
      co.pem_private_key = read(std::string(c.cert) + ".key");
      co.pem_cert_chain = read(std::string(c.cert) + ".pem");
    }
    auto stub = api::Cluster::NewStub(grpc::CreateChannel(target, grpc::SslCredentials(co)));
    api::ListWorkerJobsResponse resp;
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    grpc::Status st = stub->ListWorkerJobs(&cc, From<api::ListWorkerJobsRequest>("coord", "w1"), &resp);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
    } else if (c.want == "transport") {
      // The code is compared and not the text, as the wording of a handshake failure belongs to
      // the TLS library.
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
    } else {
      EXPECT_EQ(st.error_message(), c.want);
    }
  }
}

TEST(PeerAddress, Forms) {
  struct Case {
    const char* peer;
    const char* want;
  };
  // An IPv4 address mapped into IPv6 is reduced to its plain form, so it compares equal to the
  // host in a record, and brackets may come percent-encoded (%5B, %5D). What holds no IP address
  // gives an empty string.
  for (const Case& c : {Case{"ipv4:127.0.0.3:5001", "127.0.0.3"}, Case{"ipv6:[::ffff:127.0.0.2]:40000", "127.0.0.2"},
                        Case{"ipv6:%5B::1%5D:40000", "::1"}, Case{"ipv6:[fe80::1]:1", "fe80::1"},
                        Case{"unix:/tmp/s", ""}, Case{"ipv4:nonsense:1", ""}, Case{"", ""}})
    EXPECT_EQ(cluster::PeerAddress(c.peer), c.want) << c.peer;
}

}  // namespace
