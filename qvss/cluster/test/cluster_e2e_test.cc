// Cluster mode end to end: three qvss processes of testbed/qvss-cluster on
// one etcd, loading into the testbed database. Jobs are EXEC file jobs; an
// endless one carries the marker "qvjob-<name>" in its command line, so that
// a run is seen as a process below the qvss process that runs it.
#include "qvss/cluster/client_proxy.h"
#include "qvss/cluster/test/e2e_cluster.h"

namespace {

using namespace clustere2e;
using clustertest::Eventually;
using namespace std::chrono_literals;

// ---- the cases ----

TEST(ClusterE2E, EveryInstanceListsTheSameCoordinator) {
  // The name given to each cluster differs from test to test in this suite, "list" here and
  // "finite" in the next one.
  TestCluster c("list");
  ASSERT_TRUE(c.Start());
  // The order of the waits matters: instance keys come first, then campaign keys, and only then is
  // it worth asking whether the instances agree on one coordinator.
  ASSERT_TRUE(Eventually([&] { return c.Count(c.path().Instances()) == 3; }, 30s));
  // Each instance campaigns once it is listed: on a slow machine a campaign
  // key can come a moment after the instance's.
  EXPECT_TRUE(Eventually([&] { return c.Count(c.path().Coordinator() + "/") == 3; }, 30s))
      << c.Count(c.path().Coordinator() + "/") << " campaign keys";
  ASSERT_TRUE(Eventually([&] { return c.OneCoordinatorEverywhere(); }, 30s));
  auto r = c.ListInstances(1);
  ASSERT_TRUE(r.ok());
  for (const auto& i : r->instances()) EXPECT_EQ(i.cluster_id(), "testbed");
}

TEST(ClusterE2E, FiniteJobRunsOnAWorkerAndSucceeds) {
  Db db = MakeDb("cluster_finite");
  ASSERT_EQ(Query(db, "CREATE TABLE seq1000 (n int); SELECT 'ok'"), "ok");
  TestCluster c("finite");
  ASSERT_TRUE(c.Start());
  int coordinator = 0;
  // The assignment sits inside the polled condition, so coordinator keeps the value of the last
  // poll, the one that saw a nonzero number and three instances together.
  ASSERT_TRUE(Eventually([&] { return (coordinator = c.Coordinator()) != 0 && c.InstanceNumbers().size() == 3; },
                         30s));
  // Taken before the submit as the lower bound for the end time checked below. Test and instances
  // run on one machine, so the two clocks can be compared.
  const int64_t before = cluster::NowMillis();
  auto id = c.SubmitAndStart(1, "seq1000", ExecJob(db, "seq1000", "seq 1 1000"));
  ASSERT_TRUE(id.ok()) << id.status().message();
  cluster::JobEntity done;
  // Copies the record out of the poll that saw Success, so the checks below look at one and the
  // same record instead of reading it again.
  ASSERT_TRUE(Eventually([&] {
    auto r = c.Record(*id);
    if (!r.ok() || r->Status != static_cast<int64_t>(qvss::JobStatus::Success)) return false;
    done = *r;
    return true;
  }, 60s));
  auto numbers = c.InstanceNumbers();
  // The presence check must come before the lookup by []: for an unknown instance id the map would
  // insert 0, which differs from any coordinator number and would let the next check pass.
  ASSERT_TRUE(numbers.count(done.Schedule.Instance)) << done.Schedule.Instance;
  EXPECT_NE(numbers[done.Schedule.Instance], coordinator);
  // The time is the worker's report of the run's end, not a time of the
  // start request.
  EXPECT_GE(done.StatusUpdateTime, before);
  EXPECT_GE(done.StatusUpdateTime, done.StartTime);
  EXPECT_LE(done.StatusUpdateTime, cluster::NowMillis());
  // Count and sum together show lost and doubled rows: 1 to 1000 gives 1000 rows and 1000 * 1001 /
  // 2 = 500500.
  EXPECT_EQ(Query(db, "SELECT count(*) || ':' || sum(n) FROM seq1000"), "1000:500500");
  // Checked without a wait: once the record says Success, the lease of the job has to be gone as
  // well.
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
  // WaitRunning gives the number of the instance that runs the job, and 0 when the job did not get
  // there in time.
  ASSERT_NE(WaitRunning(c, *id), 0);
  // The record can say Running before the command exists as a process. Without this wait the later
  // check for no runner could pass on a run that had not begun.
  ASSERT_TRUE(Eventually([&] { return RunnersOf(ReadProcs(), c.Pids(), Marker("stopme")).size() == 1; }));
  // A long pass interval: the stop must not wait for the next pass.
  c.PutSetting("scheduler.inspection-interval", "30");
  // Leaves the instances a moment to take up the new interval before the stop is timed.
  std::this_thread::sleep_for(500ms);
  // The stop goes in through instance 2, while the job was submitted through instance 1, so it
  // also has to work across instances.
  ASSERT_TRUE(c.Stop(2, "stopme").ok());
  auto stopped = Clock::now();
  // The 20 s only bound the wait. The real limit is the 1500 ms below, so a stop that is too slow
  // is reported with its measured time instead of as a bare timeout.
  ASSERT_TRUE(Eventually([&] { return RunnersOf(ReadProcs(), c.Pids(), Marker("stopme")).empty(); }, 20s));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
  printf("run ended %lld ms after the stop\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 1500ms);  // not the next pass, 30 s away
  auto r = c.Record(*id);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, static_cast<int64_t>(qvss::JobStatus::Stopped));
  // The lease may go a little after the process has ended, hence a wait here and not a single
  // look.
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
  // Sampling starts before the kill, so that the whole handover is watched, from the old run's end
  // to the new run's start.
  RunSampler sampler(&c, {Marker("mover")});
  ASSERT_EQ(c.Cmd("kill " + std::to_string(first)).status, 0);
  // The kill changes the set of live processes. The environment has to be read again first,
  // because Pids() is then handed to the sampler, which would otherwise keep looking below the old
  // set.
  ASSERT_TRUE(c.LoadEnv());
  sampler.SetPids(c.Pids());
  // Instances are numbered 1, 2 and 3, which add up to 6, so taking away two numbers leaves the
  // third. With coordinator 1 and the job first on 2, the other worker is 6 - 2 - 1 = 3.
  const int other = 6 - first - coordinator;
  // Placed again on the remaining worker once the lease has expired.
  ASSERT_TRUE(Eventually([&] {
    auto r = c.Record(*id);
    if (!r.ok() || !r->IsRunning()) return false;
    // Asked of the coordinator, which is known to be alive; the killed worker may be any of the
    // other two, instance 1 included.
    auto nums = c.InstanceNumbers(coordinator);
    return nums.count(r->Schedule.Instance) && nums[r->Schedule.Instance] == other;
  }, 60s));
  ASSERT_TRUE(Eventually([&] { return RunnersOf(ReadProcs(), c.Pids(), Marker("mover")).size() == 1; }));
  // Gives a second run that starts late a chance to show up in the samples before they are closed.
  std::this_thread::sleep_for(1s);
  sampler.Finish();
  printf("%d samples, %d with a job running twice\n", sampler.Samples(), sampler.Twice());
  EXPECT_EQ(sampler.Twice(), 0);
  // With no samples at all the count of double runs would be 0 and prove nothing.
  EXPECT_GT(sampler.Samples(), 0);
  // The job is never stopped in this test and its command is endless, so what is left of it is
  // ended by its marker.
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
  // Both jobs must be running before etcd goes away, otherwise the test would watch a first
  // placement and not a recovery.
  for (const auto& id : ids) ASSERT_NE(WaitRunning(c, id), 0);
  RunSampler sampler(&c, {Marker("keep1"), Marker("keep2")});
  const std::string etcd = std::string(QV_SOURCE_DIR) + "/testbed/etcd";
  ASSERT_EQ(Sh(etcd + " stop --dir " + c.dir() + "/etcd").status, 0);
  // The outage is long enough to matter to the instances while the endless commands are under way.
  // The sampler goes on through it and would see a job started a second time beside its old run.
  std::this_thread::sleep_for(8s);
  ASSERT_EQ(Sh(etcd + " start --dir " + c.dir() + "/etcd").status, 0);
  // Every instance registers again and one coordinator is elected.
  ASSERT_TRUE(Eventually([&] { return c.Count(c.path().Instances()) == 3; }, 30s));
  ASSERT_TRUE(Eventually([&] {
    // The instance named as coordinator must name itself too. An instance still holding a stale
    // answer from before the outage is not enough, since the one it names has to agree.
    int at = c.Coordinator();
    return at != 0 && c.Coordinator(at) == at;
  }, 30s));
  // Every job runs again, once.
  for (const auto& name : {"keep1", "keep2"}) {
    SCOPED_TRACE(name);
    // The exact count matters in both directions: 0 means that the job was not brought back, 2
    // that an old run lives on beside the new one.
    EXPECT_TRUE(Eventually([&] { return RunnersOf(ReadProcs(), c.Pids(), Marker(name)).size() == 1; }, 40s));
  }
  for (const auto& id : ids) {
    auto r = c.Record(id);
    ASSERT_TRUE(r.ok());
    // Only Error is excluded. The outage must not be booked as a failure of the job, whatever
    // other status the record holds at this moment.
    EXPECT_NE(r->Status, static_cast<int64_t>(qvss::JobStatus::Error));
  }
  // Sampling is ended before the counters are read, so that the printed numbers and the checked
  // ones are the same.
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
  // Waits for the listing to shrink to two. Jobs submitted while the killed instance was still
  // listed could be meant for it.
  ASSERT_TRUE(Eventually([&] { return c.Coordinator() != 0 && c.InstanceNumbers().size() == 2; }, 30s));
  std::vector<std::string> names = {"load1", "load2", "load3", "load4"}, ids;
  for (const auto& name : names) {
    auto id = c.SubmitAndStart(1, name, ExecJob(db, "endless", EndlessCommand(name)));
    ASSERT_TRUE(id.ok()) << id.status().message();
    ids.push_back(*id);
  }
  // All four jobs run before instance 3 returns. With one worker there is nowhere else for them to
  // be, so the later split can only come from moving jobs.
  for (const auto& id : ids) ASSERT_NE(WaitRunning(c, id), 0);
  Shell restarted = c.Cmd("restart 3");
  ASSERT_EQ(restarted.status, 0) << restarted.out;
  ASSERT_TRUE(c.LoadEnv());
  std::map<int, int> per;
  ASSERT_TRUE(Eventually([&] {
    // Every poll counts afresh. Without the clear, jobs counted by a poll that gave up halfway
    // would be added to the next one.
    per.clear();
    auto nums = c.InstanceNumbers();
    if (nums.size() != 3) return false;
    for (const auto& id : ids) {
      auto r = c.Record(id);
      // A job that is between two workers fails the whole poll, so the split is judged only when
      // all four are running on listed instances. The count check also keeps [] from filing an
      // unknown instance under number 0.
      if (!r.ok() || !r->IsRunning() || !nums.count(r->Schedule.Instance)) return false;
      per[nums[r->Schedule.Instance]]++;
    }
    // All four jobs are counted at this point, so two instances with 2 on the first leaves 2 on
    // the second. A split of 3 and 1 fails on the first value, 4 and 0 on the size.
    return per.size() == 2 && per.begin()->second == 2;
  }, 60s));
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The records can be ahead of the processes during a move; this waits until each command runs
    // once and the run left behind has ended.
    EXPECT_TRUE(Eventually([&] { return RunnersOf(ReadProcs(), c.Pids(), Marker(name)).size() == 1; }, 30s));
  }
}

// With --tls the internal port speaks mutual TLS only: a plain client, one
// without a certificate and one with a certificate of another CA never reach
// the service; an instance's own certificate reaches it but is refused
// unless it names the coordinator's host. Jobs are placed and moved as in
// plain transport.
TEST(ClusterE2E, MutualTLSKeepsStrangersOutAndJobsStillMove) {
  Db db = MakeDb("cluster_tls");
  ASSERT_EQ(Query(db, "CREATE TABLE endless (n int); SELECT 'ok'"), "ok");
  TestCluster c("tls");
  ASSERT_TRUE(c.Start("--tls"));
  const std::string tls = c.Env("QVSS_TLS_DIR");
  ASSERT_FALSE(tls.empty());
  int coordinator = 0;
  ASSERT_TRUE(Eventually([&] { return (coordinator = c.Coordinator()) != 0 && c.InstanceNumbers().size() == 3; },
                         30s));
  // InstanceNumbers maps id to number. The internal requests below need the id for a known number,
  // so the map is turned round.
  std::map<int, std::string> idOf;
  for (const auto& [id, n] : c.InstanceNumbers()) idOf[n] = id;
  // Gives each instance one part: coordinator 1 makes worker 2 and third 3, coordinator 3 makes
  // worker 1 and third 2.
  const int worker = coordinator == 1 ? 2 : 1, third = 6 - coordinator - worker;

  const std::string foreign = c.dir() + "/foreign";
  std::filesystem::create_directories(foreign);
  Shell made = Sh("cd " + foreign +
                  " && openssl req -x509 -newkey ed25519 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=other"
                  " && openssl req -newkey ed25519 -nodes -keyout c.key -out c.csr -subj /CN=127.0.0.1"
                  " && printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0." + std::to_string(coordinator + 1) +
                  "\\n' > san.ext && openssl x509 -req -in c.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out c.pem"
                  " -days 2 -extfile san.ext");
  ASSERT_EQ(made.status, 0) << made.out;
  // Every client made here trusts the cluster's own CA, also the one with the foreign certificate.
  // The client therefore accepts the server, and a failure comes from what the server thinks of
  // the client. Without a name no certificate is presented.
  auto tlsClient = [&](const std::string& dir, const std::string& name) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = ReadFile(tls + "/ca.pem");
    if (!name.empty()) {
      o.pem_private_key = ReadFile(dir + "/" + name + ".key");
      o.pem_cert_chain = ReadFile(dir + "/" + name + ".pem");
    }
    return grpc::SslCredentials(o);
  };
  struct Case {
    const char* name;
    std::shared_ptr<grpc::ChannelCredentials> creds;
    grpc::StatusCode code;
    std::string text;  // a part of the error text
  };
  const Case cases[] = {
      {"plain client", grpc::InsecureChannelCredentials(), grpc::StatusCode::UNAVAILABLE, ""},
      {"no client certificate", tlsClient("", ""), grpc::StatusCode::UNAVAILABLE, ""},
      {"certificate of another CA", tlsClient(foreign, "c"), grpc::StatusCode::UNAVAILABLE, ""},
      {"another instance's certificate", tlsClient(tls, "qvss" + std::to_string(third)), grpc::StatusCode::UNKNOWN,
       "with a certificate for 127.0.0." + std::to_string(third + 1) + ", coordinator host is 127.0.0." +
           std::to_string(coordinator + 1)},
      {"the coordinator's certificate", tlsClient(tls, "qvss" + std::to_string(coordinator)), grpc::StatusCode::OK,
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto stub = api::Cluster::NewStub(grpc::CreateChannel(c.ClusterAddr(worker), k.creds));
    api::ListWorkerJobsRequest req;
    // The source is the coordinator's id in every case, also where the certificate belongs to
    // someone else, so only the credentials decide the outcome.
    req.set_source_instance_id(idOf[coordinator]);
    req.set_target_instance_id(idOf[worker]);
    api::ListWorkerJobsResponse resp;
    auto ctx = TestCluster::Ctx();
    grpc::Status st = stub->ListWorkerJobs(ctx.get(), req, &resp);
    EXPECT_EQ(st.error_code(), k.code) << st.error_message();
    EXPECT_NE(st.error_message().find(k.text), std::string::npos) << st.error_message();
  }

  auto id = c.SubmitAndStart(1, "tlsmover", ExecJob(db, "endless", EndlessCommand("tlsmover")));
  ASSERT_TRUE(id.ok()) << id.status().message();
  int first = WaitRunning(c, *id);
  ASSERT_NE(first, 0);
  ASSERT_NE(first, coordinator);
  // The process must exist before its worker is killed, so that a real run is moved and not merely
  // a placement.
  ASSERT_TRUE(Eventually([&] { return RunnersOf(ReadProcs(), c.Pids(), Marker("tlsmover")).size() == 1; }));
  ASSERT_EQ(c.Cmd("kill " + std::to_string(first)).status, 0);
  ASSERT_TRUE(c.LoadEnv());
  const int other = 6 - first - coordinator;
  EXPECT_TRUE(Eventually([&] {
    auto r = c.Record(*id);
    if (!r.ok() || !r->IsRunning()) return false;
    auto nums = c.InstanceNumbers(coordinator);
    return nums.count(r->Schedule.Instance) && nums[r->Schedule.Instance] == other;
  }, 60s));
  EXPECT_TRUE(Eventually([&] { return RunnersOf(ReadProcs(), c.Pids(), Marker("tlsmover")).size() == 1; }));
  // Stopped through the coordinator, the one instance certain to have lived through the whole
  // test. The marker then catches a process that outlived its killed worker.
  ASSERT_TRUE(c.Stop(coordinator, "tlsmover").ok());
  KillMarked(Marker("tlsmover"));
}

// Without certificates an internal call must carry the cluster secret that
// the first instance made in etcd: a call from the coordinator's own address
// and naming the coordinator is refused without it, or with another one.
TEST(ClusterE2E, InternalCallsWithoutTheClusterSecretAreRefused) {
  TestCluster c("secret");
  ASSERT_TRUE(c.Start());
  int coordinator = 0;
  ASSERT_TRUE(Eventually([&] { return (coordinator = c.Coordinator()) != 0 && c.InstanceNumbers().size() == 3; },
                         30s));
  std::map<int, std::string> idOf;
  for (const auto& [id, n] : c.InstanceNumbers()) idOf[n] = id;
  const int worker = coordinator == 1 ? 2 : 1;
  const std::string secret = c.Value(c.path().Secret());
  EXPECT_EQ(secret.size(), 64u);
  struct Case {
    const char* name;
    std::string secret;
    bool accepted;
  };
  // The accepted case uses the same address and the same ids as the refused ones. It shows that
  // the refusals are due to the secret and not to something else in the call.
  const Case cases[] = {
      {"no secret", "", false},
      {"another secret", std::string(64, '0'), false},
      {"the cluster's secret", secret, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new proxy for each case, because the secret is an option given when the proxy is made.
    cluster::ClientProxyOptions o;
    o.Secret = k.secret;
    // Dialled from the coordinator's published address, as the coordinator.
    auto proxy = cluster::ClientProxy::New(c.Etcd(), c.path().ClusterId, "127.0.0." + std::to_string(coordinator + 1), o);
    api::RemoveWorkerJobsRequest req;
    req.set_source_instance_id(idOf[coordinator]);
    req.set_target_instance_id(idOf[worker]);
    api::RemoveWorkerJobsResponse resp;
    auto ctx = TestCluster::Ctx();
    grpc::Status st = proxy->RemoveWorkerJobs(ctx.get(), req, &resp);
    EXPECT_EQ(st.ok(), k.accepted) << st.error_message();
    // A call can fail for many reasons, so a refusal counts only if its text names the missing
    // cluster secret.
    if (!k.accepted)
      EXPECT_NE(st.error_message().find("without the cluster secret"), std::string::npos) << st.error_message();
  }
}

// The secret deleted while the instances run: the coordinator puts back
// the one they hold, and an instance restarted meanwhile either fails its
// start naming the key or joins with that secret; never a fresh secret that
// splits the cluster (every pass would then end at the listing and no job
// would be placed).
TEST(ClusterE2E, ALostSecretIsPutBackAndNeverSplitsTheCluster) {
  Db db = MakeDb("cluster_secret");
  ASSERT_EQ(Query(db, "CREATE TABLE afterloss (n int); SELECT 'ok'"), "ok");
  TestCluster c("lostsecret");
  ASSERT_TRUE(c.Start());
  int coordinator = 0;
  ASSERT_TRUE(Eventually([&] { return (coordinator = c.Coordinator()) != 0 && c.InstanceNumbers().size() == 3; },
                         30s));
  const int worker = coordinator == 1 ? 2 : 1;
  const std::string secret = c.Value(c.path().Secret());
  ASSERT_EQ(secret.size(), 64u);
  // Deletes the key behind the back of the running instances, which still hold the secret in
  // memory.
  ASSERT_TRUE(c.Etcd()->Delete(qv::Context::Background(), c.path().Secret()).ok());
  // The restart races with the coordinator putting the key back, so both outcomes are allowed and
  // the status is kept for the branches below.
  Shell restarted = c.Cmd("restart " + std::to_string(worker));
  if (restarted.status != 0) {
    EXPECT_NE(restarted.out.find(c.path().Secret()), std::string::npos) << restarted.out;
  }
  ASSERT_TRUE(Eventually([&] { return c.HasKey(c.path().Secret()); }, 30s));
  // That a key is there again is not enough. A newly made secret would also satisfy the wait
  // above, but the instances still running would not share it.
  EXPECT_EQ(c.Value(c.path().Secret()), secret);
  if (restarted.status != 0) {
    // With the key back there is no excuse left, so this second start has to succeed.
    restarted = c.Cmd("restart " + std::to_string(worker));
    ASSERT_EQ(restarted.status, 0) << restarted.out;
  }
  ASSERT_TRUE(c.LoadEnv());
  // Asked of the coordinator, which was not restarted. The restarted worker must be listed again
  // before the jobs are submitted.
  ASSERT_TRUE(Eventually([&] { return c.InstanceNumbers(coordinator).size() == 3; }, 30s));
  // Compared once more after the worker has joined, since its start is another moment at which the
  // secret could have been replaced.
  EXPECT_EQ(c.Value(c.path().Secret()), secret);
  // Both workers take jobs: the restarted one too.
  std::vector<std::string> ids;
  // Each job loads its own ten numbers: i = 0 runs seq 1 10 and i = 3 runs seq 31 40. The ranges
  // touch but do not overlap.
  for (int i = 0; i < 4; ++i) {
    auto id = c.SubmitAndStart(coordinator, "afterloss" + std::to_string(i),
                               ExecJob(db, "afterloss", "seq " + std::to_string(i * 10 + 1) + " " + std::to_string(i * 10 + 10)));
    ASSERT_TRUE(id.ok()) << id.status().message();
    ids.push_back(*id);
  }
  for (const auto& id : ids)
    EXPECT_TRUE(Eventually([&] {
      auto r = c.Record(id);
      return r.ok() && r->Status == static_cast<int64_t>(qvss::JobStatus::Success);
    }, 60s)) << id;
  // The four ranges make up 1 to 40, so 40 rows with the sum 40 * 41 / 2 = 820. A job that was
  // lost or loaded twice changes both numbers.
  EXPECT_EQ(Query(db, "SELECT count(*) || ':' || sum(n) FROM afterloss"), "40:820");
}

// A removed job leaves no key of its own in etcd: its record, its name, its
// lease and its load record are gone.
TEST(ClusterE2E, RemovalLeavesNoKeyOfTheJob) {
  Db db = MakeDb("cluster_removal");
  ASSERT_EQ(Query(db, "CREATE TABLE removed (n int); SELECT 'ok'"), "ok");
  TestCluster c("removal");
  ASSERT_TRUE(c.Start());
  int coordinator = 0;
  ASSERT_TRUE(Eventually([&] { return (coordinator = c.Coordinator()) != 0 && c.InstanceNumbers().size() == 3; },
                         30s));
  auto id = c.SubmitAndStart(coordinator, "removed", ExecJob(db, "removed", "seq 1 100"));
  ASSERT_TRUE(id.ok()) << id.status().message();
  // The job is finished before it is removed, so the removal is not mixed up with the stopping of
  // a run.
  ASSERT_TRUE(Eventually([&] {
    auto r = c.Record(*id);
    return r.ok() && r->Status == static_cast<int64_t>(qvss::JobStatus::Success);
  }, 60s));
  // The load record must be seen to exist first; otherwise its absence after the removal would say
  // nothing.
  ASSERT_TRUE(c.HasKey(c.path().JobLoad(*id)));
  // A load record whose job was removed by an older version is cleaned too.
  ASSERT_TRUE(c.Etcd()->Put(qv::Context::Background(), c.path().JobLoad("nosuchjob"), "1 txid 1").ok());
  auto pub = api::Public::NewStub(c.Channel(coordinator));
  api::RemoveJobRequest req;
  *req.mutable_job_identifier() = api::JobIdentifierByName("removed");
  api::RemoveJobResponse resp;
  auto ctx = TestCluster::Ctx();
  grpc::Status st = pub->RemoveJob(ctx.get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Lists the keys under the cluster's prefix that mention the text in their name or their value.
  // Looking at values matters for a key that is not named after the job id but holds it.
  auto keysOf = [&](const std::string& needle) {
    etcd::GetOptions o;
    // Key and range end together turn the request into a scan of everything that starts with the
    // prefix.
    o.RangeEnd = etcd::PrefixEnd(c.path().Cluster());
    auto r = c.Etcd()->Get(qv::Context::Background(), c.path().Cluster(), o);
    std::vector<std::string> out;
    if (r.ok())
      for (const auto& kv : r->kvs())
        if (kv.key().find(needle) != std::string::npos || kv.value().find(needle) != std::string::npos)
          out.push_back(kv.key());
    return out;
  };
  // The id is searched for, not the name, because the name "removed" could occur in other text.
  // The keys still left are printed on failure.
  EXPECT_TRUE(Eventually([&] { return keysOf(*id).empty(); }, 30s)) << ::testing::PrintToString(keysOf(*id));
  EXPECT_TRUE(Eventually([&] { return keysOf("nosuchjob").empty(); }, 30s));
}

// ---- start-up errors of one server ----

struct Exit {
  // Stays -1 until a run fills it in, which no process reports as its exit status.
  int status = -1;
  std::string out;
};

// A port of 127.0.0.1 that was free a moment ago.
int FreePort() {
  // The port is left at 0 for bind, so the system picks a free one, and getsockname then tells
  // which. If either call fails, the result is 0.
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
  // Creates the run's directory along with its log directory, which the configuration file written
  // next relies on.
  std::filesystem::create_directories(dir + "/log");
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the server is started on it.
  std::ofstream(dir + "/qvss.json") << qv::Sprintf(
      R"({"ListenAddress": {"Host": "127.0.0.1", "Port": %d}, "Qvfdist": {"Host": "127.0.0.1", "Port": %d,)"
      R"( "BindAddress": "127.0.0.1"}, "cluster": %s})",
      FreePort(), FreePort(), cluster_section);
  // The limit of 60 s is for a server that comes up instead of failing. It is then ended by
  // timeout, whose own exit status is 124, and the caller's check for 1 fails.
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
  // Each section has a single thing wrong with it, so that the expected text can only come from
  // that. The certificate paths name no existing files, yet the error must be about the missing
  // CAFile: the settings are checked before any file is opened.
  const Case cases[] = {
      {"cluster port taken",
       qv::Sprintf(R"({"id": "e2e", "host": "127.0.0.1", "port": %d, "etcd": {"endpoints": ["%s"], "dialTimeout": 5}})",
                   busy, e.info().endpoints[0]),
       "error start cluster internal grpc server"},
      {"etcd absent", R"({"id": "e2e", "host": "127.0.0.1", "etcd": {"endpoints": ["127.0.0.1:1"], "dialTimeout": 2}})",
       "error init etcd client"},
      {"no endpoints", R"({"id": "e2e", "host": "127.0.0.1", "etcd": {"endpoints": [], "dialTimeout": 2}})",
       "etcdclient: no available endpoints"},
      {"certificate without a CA",
       qv::Sprintf(R"({"id": "e2e", "host": "127.0.0.1", "port": %d, "certificate": {"CertFile": "/nonexistent/c.pem",)"
                   R"( "KeyFile": "/nonexistent/c.key"}, "etcd": {"endpoints": ["%s"], "dialTimeout": 5}})",
                   FreePort(), e.info().endpoints[0]),
       "mutual TLS needs CertFile, KeyFile and CAFile"},
  };
  // The process id keeps test processes that run side by side out of each other's directories.
  const std::string base = std::string(QV_RUN_DIR) + "/qvss-cluster/startup_" + std::to_string(getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the case's index, so the cases use the
    // directories 0 to 3 and never read each other's configuration or logs.
    Exit x = RunQvss(base + "/" + std::to_string(&c - cases), c.section);
    EXPECT_EQ(x.status, 1) << x.out;
    // Two texts are required: the common one, which shows that the start as a whole was given up,
    // and the case's own, which tells the operator why.
    EXPECT_NE(x.out.find("fail to new controller"), std::string::npos) << x.out;
    EXPECT_NE(x.out.find(c.expect), std::string::npos) << x.out;
  }
  // Closed only after the loop, because the first case needs the port to be taken while its server
  // starts.
  close(fd);
  std::filesystem::remove_all(base);
}

}  // namespace
