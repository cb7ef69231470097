// The etcd-backed job manager against a real etcd: the guarded writes and
// their retries (driven through the hook between read and write), the state
// machine's refusals, paged listing and Wait.
#include "qvss/cluster/manager.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "qvss/cluster/test/etcd_fixture.h"
#include "qvss/server/loader/jobs/factory.h"

namespace {

using clustertest::Eventually;
using clustertest::TestEtcd;
using qvss::JobStatus;
using namespace std::chrono_literals;

qv::Context Bg() { return qv::Context::Background(); }

// An EXEC file job; `table` makes its job key (its id) differ.
std::string JobText(const std::string& table) {
  // The job's name is not part of this text. Two jobs built for the same table under different
  // names therefore share one id, which is how the tests below provoke renames and conflicts.
  return "DATABASE: db\nUSER: loader\nHOST: 127.0.0.1\nPORT: 5432\nVERSION: 2\nFILE:\n  INPUT:\n    SOURCE:\n"
         "      EXEC:\n        COMMAND: \"seq 1 10\"\n    VALUE:\n      COLUMNS:\n        - NAME: k\n"
         "          TYPE: int\n      FORMAT: csv\n  OUTPUT:\n    TABLE: " +
         table + "\n";
}

// Builds a record directly, with an Id chosen by the test that need not match the key Content
// would yield. Content is still a valid configuration, so the record can be turned back into a
// job.
cluster::JobEntity Entity(const std::string& id, const std::string& name, JobStatus status) {
  cluster::JobEntity e;
  e.Id = id;
  e.Name = name;
  e.Content = JobText("t");
  e.Status = static_cast<int64_t>(status);
  return e;
}

std::shared_ptr<qvss::Job> NewJob(const std::string& name, const std::string& table) {
  auto j = qvss::jobs::Create(name, JobText(table));
  // Only EXPECT is possible in a function that returns a value; after a failure the caller gets a
  // null pointer.
  EXPECT_TRUE(j.ok()) << j.status().message();
  return j.ok() ? *j : nullptr;
}

// Fixture with one manager under test and helpers that read and write etcd behind its back, so
// that a test can set up states the manager would not reach by itself and check what was really
// stored.
class ClusterManager : public clustertest::EtcdSuite {
 protected:
  void SetUp() override {
    EtcdSuite::SetUp();
    if (HasFatalFailure()) return;
    // The test's own name becomes the cluster id, which keeps the keys of one test outside the
    // prefix of another.
    path_.ClusterId = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m_ = cluster::NewManager(client_, path_);
  }

  // The record as stored, or a record with Id "<none>".
  cluster::JobEntity Record(const std::string& id) {
    auto r = cluster::queryJobById(Bg(), *client_, path_.ClusterId, id);
    if (!r.ok()) return Entity("<none>", "", JobStatus::Unspecified);
    return r->Job;
  }
  std::string Value(const std::string& key) {
    auto r = client_->Get(Bg(), key);
    EXPECT_TRUE(r.ok());
    // A missing key is no error for etcd: the call succeeds with zero entries, so the count must
    // be checked before the first entry is read.
    return r.ok() && r->kvs_size() ? r->kvs(0).value() : "<none>";
  }
  // Writes the record as it is (a record and its name key, as the manager would).
  void Put(const cluster::JobEntity& job) {
    // Two separate writes, not a transaction, and without the manager's checks. A name key left
    // from an earlier name of the job is not removed.
    ASSERT_TRUE(client_->Put(Bg(), path_.Job(job.Id), cluster::EncodeJob(job)).ok());
    ASSERT_TRUE(client_->Put(Bg(), path_.JobName(job.Name), job.Id).ok());
  }
  // A submitted job named `name`; returns its id.
  std::string Submit(const std::string& name, const std::string& table) {
    auto job = NewJob(name, table);
    std::string old;
    qv::Status st = m_->Upsert(Bg(), job, &old);
    EXPECT_TRUE(st.ok()) << st.message();
    return job->GetInfo().ID;
  }
  void SetStatus(const std::string& id, JobStatus s, const std::string& instance = "") {
    auto r = Record(id);
    r.Status = static_cast<int64_t>(s);
    r.Schedule.Instance = instance;
    Put(r);
  }

  cluster::Path path_;
  std::shared_ptr<cluster::Manager> m_;
};

TEST_F(ClusterManager, UpsertRefusesRunningAndPendingAndReplacesTheRest) {
  struct Case {
    JobStatus status;
    bool replaced;
  };
  const Case cases[] = {{JobStatus::Running, false}, {JobStatus::Pending, false}, {JobStatus::Stopped, true},
                        {JobStatus::Error, true},    {JobStatus::Submitted, true}, {JobStatus::Success, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(qvss::String(c.status));
    // The job starts under one name and is then upserted under another with the same table, so the
    // second call meets the existing record by its id.
    const std::string id = Submit("first", "t1");
    SetStatus(id, c.status);
    // Preset to a value the manager does not produce, so that the refused cases can show that the
    // call clears it to an empty string.
    std::string old = "unset";
    qv::Status st = m_->Upsert(Bg(), NewJob("second", "t1"), &old);
    if (c.replaced) {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(old, "first");
      auto r = Record(id);
      EXPECT_EQ(r.Name, "second");
      EXPECT_EQ(r.Status, static_cast<int64_t>(JobStatus::Submitted));
      EXPECT_EQ(r.Schedule.Load, 1);
      // A rename moves the name key as well: the new name leads to the id and the old name is
      // gone. If the old key stayed, "first" would remain taken by a job no longer called that.
      EXPECT_EQ(Value(path_.JobName("second")), id);
      EXPECT_EQ(Value(path_.JobName("first")), "<none>");
    } else {
      EXPECT_TRUE(st.Is(manager::ErrJobWithSameIDRunning)) << st.message();
      EXPECT_EQ(old, "");
      EXPECT_EQ(Record(id).Name, "first");
      EXPECT_EQ(Value(path_.JobName("first")), id);
    }
    // Clears the cluster for the next round. Otherwise the running record left by the first case
    // would make the next Submit fail.
    ASSERT_TRUE(client_->Delete(Bg(), path_.Cluster(), etcd::PrefixEnd(path_.Cluster())).ok());
  }
}

// A submit that keeps names (qvsscli without --force) never renames the job
// of its configuration; it learns the job's name instead.
TEST_F(ClusterManager, AnUpsertThatKeepsNamesRefusesARename) {
  const std::string id = Submit("first", "t1");
  const auto before = Record(id);
  std::string old;
  // The last argument asks to keep names. The refusal still reports the stored name through old,
  // so a caller can tell which job holds the configuration.
  qv::Status st = m_->Upsert(Bg(), NewJob("second", "t1"), &old, true);
  EXPECT_TRUE(st.Is(manager::ErrJobWithSameIDNamedOtherwise)) << st.message();
  EXPECT_EQ(old, "first");
  // Comparing the encoded records covers the fields the encoding holds, not just the name.
  EXPECT_EQ(cluster::EncodeJob(Record(id)), cluster::EncodeJob(before));
  EXPECT_EQ(Value(path_.JobName("second")), "<none>");
  // Its own name is an update.
  EXPECT_TRUE(m_->Upsert(Bg(), NewJob("first", "t1"), &old, true).ok());
  EXPECT_EQ(old, "first");
}

TEST_F(ClusterManager, RenameOntoAHeldNameChangesNeither) {
  const std::string a = Submit("a", "ta"), b = Submit("b", "tb");
  const auto beforeA = Record(a), beforeB = Record(b);
  std::string old;
  // Table tb selects job b, while the wanted name belongs to job a. The conflict must be found
  // before anything is written, so both records and both name keys are compared afterwards.
  qv::Status st = m_->Upsert(Bg(), NewJob("a", "tb"), &old);
  EXPECT_TRUE(st.Is(manager::ErrJobNameExists)) << st.message();
  EXPECT_EQ(cluster::EncodeJob(Record(a)), cluster::EncodeJob(beforeA));
  EXPECT_EQ(cluster::EncodeJob(Record(b)), cluster::EncodeJob(beforeB));
  EXPECT_EQ(Value(path_.JobName("a")), a);
  EXPECT_EQ(Value(path_.JobName("b")), b);
  // A fresh job under a held name is refused as well.
  EXPECT_TRUE(m_->Upsert(Bg(), NewJob("a", "tc"), &old).Is(manager::ErrJobNameExists));
}

TEST_F(ClusterManager, ConcurrentInsertOfOneIdEndsInOneRecord) {
  // A second instance inserts the same new job between this one's read and
  // its write: the insert loses its condition, the next attempt replaces.
  auto other = cluster::NewManager(etcd_->Client(), path_);
  int calls = 0;
  // The hook runs between the manager's read and its write. Only the first call interferes; other
  // has no hook of its own, so its Upsert does not come back here.
  m_->SetBeforeWriteHook([&](const std::string&) {
    if (calls++ == 0) {
      EXPECT_TRUE(other->Upsert(Bg(), NewJob("n", "t"), nullptr).ok());
    }
  });
  std::string old = "unset";
  auto job = NewJob("n", "t");
  qv::Status st = m_->Upsert(Bg(), job, &old);
  ASSERT_TRUE(st.ok()) << st.message();
  // One call for the insert that lost, one for the replacement that succeeded. The second attempt
  // reads the record again and finds the competitor's, which is why old is "n" and not empty.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(old, "n");
  auto all = client_->Get(Bg(), path_.Cluster(), {.RangeEnd = etcd::PrefixEnd(path_.Cluster()), .CountOnly = true});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->count(), 2);  // one record, one name key

  // Real contention: eight managers upsert the same new job at once.
  const std::string key = path_.Job(NewJob("m", "u")->GetInfo().ID);
  // Atomic because eight threads count into it. They share client_, but each has its own manager
  // and its own job object.
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      auto mi = cluster::NewManager(client_, path_);
      if (mi->Upsert(Bg(), NewJob("m", "u"), nullptr).ok()) ++ok;
    });
  for (auto& t : ts) t.join();
  // Not eight: a caller that keeps losing gives up after its last attempt and reports an error.
  // What must hold is that somebody succeeded and that the name key and the record exist.
  EXPECT_GE(ok.load(), 1);
  EXPECT_EQ(Value(path_.JobName("m")), NewJob("m", "u")->GetInfo().ID);
  EXPECT_NE(Value(key), "<none>");
}

// Forces a fixed number of lost writes on four operations to pin down the retry limit from both
// sides.
TEST_F(ClusterManager, FiveLostAttemptsFail) {
  // The hook bumps the record's revision `losses` times; the fifth loss ends
  // the call and nothing of its last attempt is written.
  struct Case {
    const char* op;
    int losses;
    bool ok;
  };
  // Four losses leave the fifth attempt to succeed; with five there is no attempt left.
  const Case cases[] = {{"upsert", 4, true}, {"upsert", 5, false}, {"start", 4, true}, {"start", 5, false},
                        {"stop", 5, false},  {"delete", 4, true},  {"delete", 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.losses));
    const std::string id = Submit("j", "t");
    // A pending job gives stop a real change to write, from Pending to Stopped.
    if (std::string(c.op) == "stop") SetStatus(id, JobStatus::Pending);
    int calls = 0;
    // Writes the record back with the same content. That changes its revision, so the manager's
    // guarded write fails, while the stored value stays equal to before for the comparison below.
    m_->SetBeforeWriteHook([&](const std::string& hid) {
      EXPECT_EQ(hid, id);
      if (calls++ < c.losses) {
        ASSERT_TRUE(client_->Put(Bg(), path_.Job(id), cluster::EncodeJob(Record(id))).ok());
      }
    });
    const auto before = cluster::EncodeJob(Record(id));
    qv::Status st;
    const std::string op = c.op;
    if (op == "upsert") st = m_->Upsert(Bg(), NewJob("renamed", "t"), nullptr);
    if (op == "start") st = m_->Start(Bg(), "j", nullptr).status();
    if (op == "stop") st = m_->Stop(Bg(), "j", nullptr);
    if (op == "delete") st = m_->Delete(Bg(), "j", nullptr);
    // The hook refers to calls, id and c, which end with this round, and the next Submit would
    // call it again. It has to be cleared first.
    m_->SetBeforeWriteHook(nullptr);
    // The hook also runs on the attempt that succeeds: 4 losses give min(5, 5) calls, and 5 losses
    // also give 5, because no sixth attempt is made.
    EXPECT_EQ(calls, std::min(c.losses + 1, cluster::kMaxWriteAttempts));
    if (c.ok) {
      EXPECT_TRUE(st.ok()) << st.message();
      // Holds for delete too, since Record then returns the placeholder, which encodes differently
      // from the old record.
      EXPECT_NE(cluster::EncodeJob(Record(id)), before);
    } else {
      EXPECT_TRUE(st.Is(cluster::errExceedMaxRetries)) << st.message();
      EXPECT_EQ(st.message(), "concurrent failure exceeds max retry times");
      EXPECT_EQ(cluster::EncodeJob(Record(id)), before);
      // In the failed upsert this also shows that the rename was not half done: the old name key
      // still leads to the job.
      EXPECT_EQ(Value(path_.JobName("j")), id);
    }
    ASSERT_TRUE(client_->Delete(Bg(), path_.Cluster(), etcd::PrefixEnd(path_.Cluster())).ok());
  }
}

TEST_F(ClusterManager, StartStopDeleteFollowTheStateMachine) {
  const std::string id = Submit("job", "t");
  qvss::JobInitOptions quit;
  quit.QuitAtEOF = true;
  // The options are stored in the record with the start, which is what the check of QuitAtEOF
  // further down reads. The job goes to Pending, not Running.
  auto info = m_->Start(Bg(), "job", &quit);
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_EQ(info->ID, id);
  EXPECT_EQ(info->Name, "job");
  auto r = Record(id);
  EXPECT_EQ(r.Status, static_cast<int64_t>(JobStatus::Pending));
  EXPECT_GT(r.StartTime, 0);
  EXPECT_TRUE(r.Options.QuitAtEOF);

  // From here on the job is addressed by its id instead of its name; the lookup accepts both.
  EXPECT_EQ(m_->Start(Bg(), id, nullptr).status().message(), "current job status:JobStatusPending, can't start");
  ASSERT_TRUE(m_->Stop(Bg(), id, nullptr).ok());
  qvss::JobInfo stopped;
  ASSERT_TRUE(m_->Stop(Bg(), id, &stopped).ok());  // idle already: succeeds, stays Stopped
  EXPECT_EQ(stopped.ID, id);
  EXPECT_EQ(Record(id).Status, static_cast<int64_t>(JobStatus::Stopped));
  // Null options do not reset anything: the job starts with the ones already in its record.
  ASSERT_TRUE(m_->Start(Bg(), id, nullptr).ok());
  EXPECT_TRUE(Record(id).Options.QuitAtEOF);  // kept from the first start

  // Written directly, because no scheduler or worker runs in this test to take a pending job
  // further.
  SetStatus(id, JobStatus::Running, "worker-1");
  auto l = m_->List(Bg(), "job");
  ASSERT_TRUE(l.ok()) << l.status().message();
  EXPECT_EQ(l->SD.Status, JobStatus::Running);
  // For a running job the message field of the listing carries the instance it runs on.
  EXPECT_EQ(l->SD.Msg, "worker-1");
  EXPECT_EQ(l->Job->GetInfo().ID, id);
  EXPECT_EQ(m_->Delete(Bg(), id, nullptr).message(), "current job status:JobStatusRunning, can't remove");

  // Error is one of the statuses from which a removal is allowed, unlike Running just above.
  SetStatus(id, JobStatus::Error);
  qvss::JobInfo removed;
  ASSERT_TRUE(m_->Delete(Bg(), "job", &removed).ok());
  EXPECT_EQ(removed.Name, "job");
  EXPECT_EQ(Record(id).Id, "<none>");
  EXPECT_EQ(Value(path_.JobName("job")), "<none>");
  // Once both keys are gone, delete, stop and list must agree on the same error for the old name.
  for (auto st : {m_->Delete(Bg(), "job", nullptr), m_->Stop(Bg(), "job", nullptr), m_->List(Bg(), "job").status()})
    EXPECT_TRUE(st.Is(manager::ErrJobNotFound)) << st.message();
  EXPECT_EQ(m_->Watch(Bg()).status().message(), "watch is unsupported now");
}

TEST_F(ClusterManager, ANameWinsOverAnIdSpelledTheSame) {
  const std::string a = Submit("a", "ta");
  const std::string b = Submit(a, "tb");  // b is named after a's id
  // The text is both the id of job a and the name of job b. The listing finds b, so the name key
  // is looked up before the id.
  auto l = m_->List(Bg(), a);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->Job->GetInfo().ID, b);
  // Start resolves the text the same way: b becomes pending and a stays submitted. The id of a no
  // longer reaches a while b holds that name.
  ASSERT_TRUE(m_->Start(Bg(), a, nullptr).ok());
  EXPECT_EQ(Record(b).Status, static_cast<int64_t>(JobStatus::Pending));
  EXPECT_EQ(Record(a).Status, static_cast<int64_t>(JobStatus::Submitted));
}

TEST_F(ClusterManager, BatchOperations) {
  const std::string idle = Submit("idle", "t1"), pending = Submit("pending", "t2"), running = Submit("running", "t3");
  SetStatus(pending, JobStatus::Pending);
  SetStatus(running, JobStatus::Running, "w");
  // Sorted, so the checks do not depend on the order in which a batch handles its jobs. An entry
  // without a job name begins with ": ", as the failed deletes below do.
  auto names = [](const std::vector<qvss::OperationResponse>& l) {
    std::vector<std::string> out;
    for (const auto& r : l) out.push_back(r.Info.Name + (r.ErrMsg.empty() ? "" : ": " + r.ErrMsg));
    std::sort(out.begin(), out.end());
    return out;
  };
  auto start = m_->StartAll(Bg());
  // Only the submitted job is started. The pending and the running one are passed over and do not
  // appear among the failures.
  EXPECT_EQ(names(start.SuccessList), std::vector<std::string>{"idle"});
  EXPECT_TRUE(start.FailList.empty());

  // StartAll left this job pending, and a pending job cannot be removed.
  SetStatus(idle, JobStatus::Stopped);
  auto del = m_->DeleteAll(Bg());
  EXPECT_EQ(names(del.SuccessList), std::vector<std::string>{"idle"});
  // Unlike StartAll, DeleteAll tries the unsuitable jobs as well and reports their refusals.
  EXPECT_EQ(names(del.FailList), (std::vector<std::string>{": current job status:JobStatusPending, can't remove",
                                                          ": current job status:JobStatusRunning, can't remove"}));
  auto stop = m_->StopAll(Bg());
  // The idle job was deleted above, so two are left, and stopping is allowed from both Pending and
  // Running.
  EXPECT_EQ(names(stop.SuccessList), (std::vector<std::string>{"pending", "running"}));
  EXPECT_EQ(Record(running).Status, static_cast<int64_t>(JobStatus::Stopped));
}

TEST_F(ClusterManager, ListBatchReadsAllRecordsInPagesOrderedById) {
  std::vector<std::string> ids;
  for (int i = 0; i < 450; ++i) {
    char id[16];
    // Since 7 and 450 have no common factor, i * 7 % 450 takes each value from 0 to 449 exactly
    // once: 0, 7, 14 and so on, with 448 followed by 5. Three digits with leading zeros make the
    // text order equal to the numeric order.
    snprintf(id, sizeof id, "job-%03d", (i * 7) % 450);  // written out of order
    cluster::JobEntity e = Entity(id, std::string("n") + id, JobStatus::Submitted);
    ASSERT_TRUE(client_->Put(Bg(), path_.Job(e.Id), cluster::EncodeJob(e)).ok());
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  // An empty list of names stands for the whole cluster. The result must have no gap or repeat
  // where one page ends and the next begins.
  auto all = m_->ListBatch(Bg(), {});
  ASSERT_TRUE(all.ok()) << all.status().message();
  ASSERT_EQ(all->size(), 450u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*all)[i].Job->GetInfo().ID, ids[i]);

  // Named listing stops at the first unknown name; a record that does not
  // decode fails the whole read.
  EXPECT_TRUE(m_->ListBatch(Bg(), {"njob-001", "missing"}).status().Is(manager::ErrJobNotFound));
  // Overwrites one good record in the middle with text that is not JSON. The error has to name the
  // key, so that the broken record can be found among the 450.
  ASSERT_TRUE(client_->Put(Bg(), path_.Job("job-200"), "{not json").ok());
  auto bad = m_->ListBatch(Bg(), {});
  EXPECT_EQ(bad.status().message(), "deserialize job error, key:" + path_.Job("job-200"));
  // DeleteAll does not delete the readable records and skip the bad one: with an unreadable record
  // in the cluster it removes nothing.
  EXPECT_EQ(m_->DeleteAll(Bg()).SuccessList.size(), 0u);
}

// Checks four ways a wait can end: the job is not active to begin with, it finishes, its record
// disappears, or the caller gives up.
TEST_F(ClusterManager, WaitOutcomes) {
  const std::string id = Submit("w", "t");
  SetStatus(id, JobStatus::Stopped);
  auto now = m_->Wait(Bg(), "w");  // not running: at once
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->SD.Status, JobStatus::Stopped);

  struct Case {
    const char* name;
    std::function<void()> act;
    JobStatus want;
  };
  std::vector<Case> cases = {
      {"finished", [&] { SetStatus(id, JobStatus::Success, "w1"); }, JobStatus::Success},
      {"removed", [&] { ASSERT_TRUE(client_->Delete(Bg(), path_.Job(id)).ok()); }, JobStatus::Removed},
  };
  // The removed case has to stay last. It deletes the record, and SetStatus at the top of a
  // further round would find only the placeholder.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetStatus(id, JobStatus::Pending);
    // Filled by the waiting thread and read only after join, so it needs no lock.
    std::optional<qv::Result<qvss::ListResponse>> got;
    // Taken before the thread starts. One watcher more than this means that Wait has read the
    // record and now listens for changes.
    const int base = etcd_->Watchers();
    std::thread waiter([&] { got.emplace(m_->Wait(Bg(), id)); });
    // Without this pause the status could change before Wait has read the record; it would then
    // return at once, and the path through the watch would go untested.
    ASSERT_TRUE(Eventually([&] { return etcd_->Watchers() == base + 1; }));
    // Running is passed over; the wait ends only at the step after it.
    SetStatus(id, JobStatus::Running, "w1");
    c.act();
    waiter.join();
    ASSERT_TRUE(got->ok()) << got->status().message();
    EXPECT_EQ((*got)->SD.Status, c.want);
    // Holds for the removed job too: its record is gone from etcd by now, but the answer still
    // describes it.
    EXPECT_EQ((*got)->Job->GetInfo().ID, id);
  }

  // The caller's context ends first: the record as it was read.
  Put(Entity(id, "w", JobStatus::Pending));
  auto ctx = qv::WithCancel(Bg());
  const int base = etcd_->Watchers();
  // Cancels only after the watch is open, so that the wait is interrupted midway and not refused
  // at its start.
  std::thread canceller([&] {
    EXPECT_TRUE(Eventually([&] { return etcd_->Watchers() == base + 1; }));
    ctx.Cancel();
  });
  auto ended = m_->Wait(ctx.ctx, "w");
  canceller.join();
  // A cancelled wait is not an error: it returns the job as last read, here still pending, so a
  // caller must look at the status to tell whether the job has ended.
  ASSERT_TRUE(ended.ok()) << ended.status().message();
  EXPECT_EQ(ended->SD.Status, JobStatus::Pending);
}

}  // namespace
