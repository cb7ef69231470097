// The coordinator against a real etcd: election among several coordinators,
// and inspection passes driving stand-in workers on loopback addresses.
#include "qvss/cluster/coordinator.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "qvss/cluster/test/etcd_fixture.h"
#include "qvss/cluster/test/stand_in_worker.h"

namespace {

using clustertest::Eventually;
using clustertest::StandInWorker;
using clustertest::TestEtcd;
using qvss::JobStatus;
using namespace std::chrono_literals;

qv::Context Bg() { return qv::Context::Background(); }

// One instance's coordinator side: its settings, client cache, coordinator
// and etcd session.
struct Member {
  Member(std::shared_ptr<etcd::Client> client, const std::string& cluster_id, std::string id,
         const std::string& own_host = "")
      : client(std::move(client)), id(std::move(id)) {
    auto informer = cluster::ConfigInformer::New(this->client, cluster_id);
    EXPECT_TRUE(informer.ok()) << informer.status().message();
    config = std::shared_ptr<cluster::ConfigInformer>(std::move(*informer));
    proxy = cluster::ClientProxy::New(this->client, cluster_id, own_host);
    coordinator = std::make_shared<cluster::Coordinator>(this->id, cluster::Path{cluster_id}, config, this->client,
                                                         proxy);
  }
  ~Member() {
    coordinator->Stop();
    if (session) (void)session->Close();
  }
  void Connect() {
    auto s = etcd::Session::New(client, Bg(), 5);
    ASSERT_TRUE(s.ok()) << s.status().message();
    session = std::shared_ptr<etcd::Session>(std::move(*s));
    ASSERT_TRUE(coordinator->Connected(session).ok());
  }
  // Ends the session, revoking its lease (and with it the election key).
  void Leave() {
    (void)session->Close();
    ASSERT_TRUE(coordinator->Disconnected(session).ok());
  }

  std::shared_ptr<etcd::Client> client;
  std::string id;
  std::shared_ptr<cluster::ConfigInformer> config;
  std::shared_ptr<cluster::ClientProxy> proxy;
  std::shared_ptr<cluster::Coordinator> coordinator;
  std::shared_ptr<etcd::Session> session;
};

struct CoordinatorTestEtcd {
  static constexpr const char* kName = "coordinator";
};

class CoordinatorTest : public clustertest::SharedEtcdTest<CoordinatorTestEtcd> {
 protected:
  void SetUp() override {
    clustertest::SharedEtcdTest<CoordinatorTestEtcd>::SetUp();
    if (HasFatalFailure()) return;
    cluster_id_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = cluster::Path{cluster_id_};
  }

  void SetConfig(const std::string& name, const std::string& value) {
    ASSERT_TRUE(client_->Put(Bg(), path_.Config(name), value).ok());
  }
  void PutJob(const std::string& id, JobStatus status, const std::string& instance = "") {
    cluster::JobEntity job;
    job.Id = id;
    job.Name = "job-" + id;
    job.Type = 2;
    job.Status = static_cast<int64_t>(status);
    job.StatusUpdateTime = 1000;
    job.Schedule.Load = 1;
    job.Schedule.Instance = instance;
    ASSERT_TRUE(client_->Put(Bg(), path_.Job(id), cluster::EncodeJob(job)).ok());
  }
  cluster::JobEntity Job(const std::string& id) {
    auto r = cluster::queryJobById(Bg(), *client_, cluster_id_, id);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->Job : cluster::JobEntity{};
  }
  // The value of the job's lease key; empty when there is none.
  std::string LeaseHolder(const std::string& id) {
    auto r = client_->Get(Bg(), path_.JobLease(id));
    return r.ok() && r->kvs_size() > 0 ? r->kvs(0).value() : "";
  }
  size_t ElectionKeys() {
    etcd::GetOptions o;
    o.RangeEnd = etcd::PrefixEnd(path_.Coordinator() + "/");
    auto r = client_->Get(Bg(), path_.Coordinator() + "/", o);
    return r.ok() ? r->kvs_size() : 0;
  }
  std::unique_ptr<StandInWorker> Worker(const std::string& id) {
    auto w = std::make_unique<StandInWorker>(id, "127.0.0.1", client_, path_);
    w->Register();
    return w;
  }

  std::string cluster_id_;
  cluster::Path path_;
};

TEST_F(CoordinatorTest, ElectsOneCoordinatorSeenByAllAndDemotesItWhenItsSessionEnds) {
  std::vector<std::unique_ptr<Member>> members;
  for (const char* id : {"i1", "i2", "i3"}) members.push_back(std::make_unique<Member>(client_, cluster_id_, id));
  for (auto& m : members) m->Connect();

  auto agreed = [&](const std::vector<Member*>& live) {
    std::string leader = live[0]->coordinator->CoordinatorId();
    int leaders = 0;
    for (auto* m : live) {
      if (m->coordinator->CoordinatorId() != leader) return std::string();
      leaders += m->coordinator->IsCoordinator();
    }
    return leaders == 1 ? leader : std::string();
  };
  std::vector<Member*> all{members[0].get(), members[1].get(), members[2].get()};
  std::string first;
  ASSERT_TRUE(Eventually([&] { return !(first = agreed(all)).empty(); }));
  EXPECT_EQ(ElectionKeys(), 3u);

  Member* old = nullptr;
  std::vector<Member*> rest;
  for (auto* m : all) {
    if (m->id == first)
      old = m;
    else
      rest.push_back(m);
  }
  ASSERT_NE(old, nullptr);
  old->Leave();
  std::string second;
  ASSERT_TRUE(Eventually([&] { return !(second = agreed(rest)).empty() && second != first; }));
  EXPECT_TRUE(Eventually([&] { return old->coordinator->CoordinatorId().empty(); }));
  EXPECT_FALSE(old->coordinator->IsCoordinator());
  EXPECT_EQ(ElectionKeys(), 2u);
}

// A pass places the waiting jobs on the workers, never on the coordinator,
// under leases naming them; the first pass after the promotion is global;
// later passes are woken by changes of the records, not by the interval.
TEST_F(CoordinatorTest, PlacesPendingJobsOnWorkersUnderLeases) {
  SetConfig("scheduler.inspection-interval", "3600");
  auto c = Worker("c");
  auto w1 = Worker("w1");
  auto w2 = Worker("w2");
  for (const char* id : {"j1", "j2", "j3", "j4"}) PutJob(id, JobStatus::Pending);
  Member member(client_, cluster_id_, "c");
  member.Connect();

  auto placed = [&](const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      auto job = Job(id);
      if (!job.IsRunning() || LeaseHolder(id) != job.Schedule.Instance) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually([&] { return placed({"j1", "j2", "j3", "j4"}); }));
  std::map<std::string, int> per_worker;
  for (const char* id : {"j1", "j2", "j3", "j4"}) per_worker[Job(id).Schedule.Instance]++;
  EXPECT_EQ(per_worker, (std::map<std::string, int>{{"w1", 2}, {"w2", 2}}));
  EXPECT_EQ(w1->Running().size() + w2->Running().size(), 4u);
  for (auto* w : {c.get(), w1.get(), w2.get()}) EXPECT_EQ(w->Count("remove all"), 1u) << w->Id();

  // A new job wakes the loop at once; the pass is not global.
  PutJob("j5", JobStatus::Pending);
  ASSERT_TRUE(Eventually([&] { return placed({"j5"}); }));
  // A joining instance wakes it as well.
  size_t lists = c->Count("list");
  auto w3 = Worker("w3");
  ASSERT_TRUE(Eventually([&] { return c->Count("list") > lists; }));

  for (auto* w : {c.get(), w1.get(), w2.get()}) EXPECT_EQ(w->Count("remove all"), 1u) << w->Id();
  for (const auto& call : c->Calls()) EXPECT_EQ(call.rfind("start ", 0), std::string::npos) << call;
  EXPECT_TRUE(c->Running().empty());
}

// A new coordinator starts with a global pass too, and places nothing on
// itself: the former coordinator is now a worker like any other. (The jobs
// that ran on the new coordinator are taken back and placed in that pass,
// but their Running writes compare with the revisions read before they were
// taken back; later passes, one interval apart, settle them.) Each
// coordinator calls from an address of its own, so the stand-ins tell them
// apart.
TEST_F(CoordinatorTest, EveryPromotionStartsWithAGlobalPass) {
  SetConfig("scheduler.inspection-interval", "1");
  auto c = Worker("c");
  auto d = Worker("d");
  auto w1 = Worker("w1");
  std::vector<std::string> ids{"j1", "j2", "j3", "j4"};
  for (const auto& id : ids) PutJob(id, JobStatus::Pending);
  auto first = std::make_unique<Member>(client_, cluster_id_, "c", "127.0.0.2");
  first->Connect();
  ASSERT_TRUE(Eventually([&] { return first->coordinator->IsCoordinator(); }));
  auto second = std::make_unique<Member>(client_, cluster_id_, "d", "127.0.0.3");
  second->Connect();
  auto placed_avoiding = [&](const std::string& coordinator) {
    for (const auto& id : ids) {
      auto job = Job(id);
      if (!job.IsRunning() || job.Schedule.Instance == coordinator || LeaseHolder(id) != job.Schedule.Instance)
        return false;
    }
    return true;
  };
  // The first pass of a coordinator: it lists, then stops everything.
  auto begins_global = [&](const std::string& host) {
    auto calls = w1->CallsFrom(host);
    return calls.size() >= 2 && calls[0] == "list" && calls[1] == "remove all";
  };
  ASSERT_TRUE(Eventually([&] { return placed_avoiding("c"); }));
  EXPECT_TRUE(begins_global("127.0.0.2"));
  EXPECT_TRUE(c->Running().empty());

  first->Leave();
  ASSERT_TRUE(Eventually([&] { return second->coordinator->IsCoordinator(); }));
  ASSERT_TRUE(Eventually([&] { return placed_avoiding("d"); }));
  EXPECT_TRUE(begins_global("127.0.0.3"));
  EXPECT_TRUE(d->Running().empty());
  // It ran jobs as a worker; as coordinator it started none on itself.
  for (const auto& call : d->CallsFrom("127.0.0.3")) EXPECT_EQ(call.rfind("start ", 0), std::string::npos) << call;
}

// Without workers nothing is placed; a job running on the coordinator is
// removed there, and a Running job nobody reports returns to Pending only
// once its lease has gone.
TEST_F(CoordinatorTest, TakesBackJobsOnlyWhenNoLeaseHoldsThem) {
  SetConfig("scheduler.inspection-interval", "1");
  auto c = Worker("c");
  c->Report("jc", JobStatus::Running, 2000);
  PutJob("jc", JobStatus::Running, "c");
  PutJob("jr", JobStatus::Running, "gone");
  auto lease = client_->Grant(Bg(), 600);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(client_->Put(Bg(), path_.JobLease("jr"), "gone", lease->id()).ok());
  Member member(client_, cluster_id_, "c");
  member.Connect();

  ASSERT_TRUE(Eventually([&] { return Job("jc").IsPending(); }));
  EXPECT_TRUE(Job("jc").Schedule.Instance.empty());
  EXPECT_GE(c->Count("remove jc"), 1u);
  // Passes go on while the lease lives; the job stays Running.
  ASSERT_TRUE(Eventually([&] { return c->Count("list") >= 3; }));
  EXPECT_TRUE(Job("jr").IsRunning());

  ASSERT_TRUE(client_->Revoke(Bg(), lease->id()).ok());
  ASSERT_TRUE(Eventually([&] { return Job("jr").IsPending(); }));
  EXPECT_TRUE(Job("jr").Schedule.Instance.empty());
  EXPECT_TRUE(Job("jc").IsPending());  // no worker to place it on
  for (const auto& call : c->Calls()) EXPECT_EQ(call.rfind("start ", 0), std::string::npos) << call;
}

// A job whose worker is gone (no lease) is taken back and placed in the same
// pass; its Running write is guarded by the record its own Pending write
// left, so it is applied and the job is started once, never removed and
// started again by the following passes.
TEST_F(CoordinatorTest, AJobTakenBackAndPlacedInOnePassStartsOnce) {
  SetConfig("scheduler.inspection-interval", "1");
  auto c = Worker("c");
  auto w1 = Worker("w1");
  PutJob("moved", JobStatus::Running, "gone");
  Member member(client_, cluster_id_, "c");
  member.Connect();

  ASSERT_TRUE(Eventually([&] { return w1->Count("start moved") >= 1; }));
  // Three more passes, each one interval apart, look at the job.
  const size_t lists = w1->Count("list");
  ASSERT_TRUE(Eventually([&] { return w1->Count("list") >= lists + 3; }));
  auto job = Job("moved");
  EXPECT_TRUE(job.IsRunning()) << qvss::String(static_cast<JobStatus>(job.Status));
  EXPECT_EQ(job.Schedule.Instance, "w1");
  EXPECT_EQ(LeaseHolder("moved"), "w1");
  EXPECT_EQ(w1->Count("start moved"), 1u);
  EXPECT_EQ(w1->Count("remove moved"), 0u);
}

// Runs that ended are recorded with the worker's time and removed; jobs a
// worker should not run (stopped by a user, or without a record) are
// removed from it.
TEST_F(CoordinatorTest, RecordsEndedRunsAndRemovesJobsThatShouldNotRun) {
  SetConfig("scheduler.inspection-interval", "1");
  auto c = Worker("c");
  auto w1 = Worker("w1");
  auto w2 = Worker("w2");
  struct Case {
    std::string id;
    JobStatus stored;        // Unspecified: no record
    StandInWorker* worker;
    JobStatus reported;
    int64_t time;
    JobStatus expected;      // the record afterwards
  };
  std::vector<Case> cases{
      {"ok", JobStatus::Running, w1.get(), JobStatus::Success, 1700000000123, JobStatus::Success},
      {"bad", JobStatus::Running, w2.get(), JobStatus::Error, 1700000000456, JobStatus::Error},
      {"stopped", JobStatus::Stopped, w2.get(), JobStatus::Running, 1700000000789, JobStatus::Stopped},
      {"dangling", JobStatus::Unspecified, w1.get(), JobStatus::Running, 1700000000999, JobStatus::Unspecified},
  };
  for (const auto& k : cases) {
    if (k.stored != JobStatus::Unspecified) PutJob(k.id, k.stored, k.worker->Id());
    k.worker->Report(k.id, k.reported, k.time, "reported");
  }
  Member member(client_, cluster_id_, "c");
  member.Connect();

  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    EXPECT_TRUE(Eventually([&] { return k.worker->Count("remove " + k.id) >= 1; }));
    if (k.stored == JobStatus::Unspecified) {
      auto r = client_->Get(Bg(), path_.Job(k.id));
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->kvs_size(), 0);
      continue;
    }
    auto job = Job(k.id);
    EXPECT_EQ(job.Status, static_cast<int64_t>(k.expected));
    if (k.expected != k.stored) EXPECT_EQ(job.StatusUpdateTime, k.time);
  }
  EXPECT_TRUE(w1->Running().empty());
  EXPECT_TRUE(w2->Running().empty());
}

// Two coordinators grant one job's lease at the same moment, round after
// round: exactly one wins, the key names the winner, and the loser's fresh
// lease is revoked at once.
TEST(CoordinatorLease, ConcurrentGrantsOfOneJobLeaseHaveExactlyOneWinner) {
  TestEtcd e("lease_race");
  REQUIRE_ETCD(e);
  auto client = e.Client();
  const std::string cluster_id = "race";
  cluster::Path path{cluster_id};
  ASSERT_TRUE(client->Put(Bg(), path.Config("scheduler.job-lease-timeout"), "600").ok());
  Member a(client, cluster_id, "a");
  Member b(client, cluster_id, "b");

  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    cluster::JobEntity job;
    job.Id = "job" + std::to_string(round);
    job.Name = "race";
    std::latch start(2);
    qv::Status results[2];
    auto grant = [&](int i, cluster::Coordinator& c, const std::string& worker) {
      cluster::JobEntity mine = job;
      mine.Schedule.Instance = worker;
      start.arrive_and_wait();
      results[i] = c.grantJobLease(Bg(), mine);
    };
    {
      std::jthread ta([&] { grant(0, *a.coordinator, "wa"); });
      std::jthread tb([&] { grant(1, *b.coordinator, "wb"); });
    }
    ASSERT_NE(results[0].ok(), results[1].ok()) << "round " << round << ": " << results[0].message() << " / "
                                                << results[1].message();
    const qv::Status& lost = results[0].ok() ? results[1] : results[0];
    EXPECT_EQ(lost.message(), "can't start job[id:" + job.Id + ", name:race], job lease still exists");
    auto key = client->Get(Bg(), path.JobLease(job.Id));
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key->kvs_size(), 1);
    EXPECT_EQ(key->kvs(0).value(), results[0].ok() ? "wa" : "wb");
  }
  // Only the winners' leases are left.
  EXPECT_NE(e.Ctl("lease list").find("found " + std::to_string(kRounds) + " leases"), std::string::npos)
      << e.Ctl("lease list");
}

}  // namespace
