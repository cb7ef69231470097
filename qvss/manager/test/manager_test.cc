#include "qvss/manager/manager.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "qvss/listener/schedule.h"
#include "qvss/listener/test/support.h"

using namespace std::chrono_literals;
using qvss::JobStatus;
using qvss::testing::Eventually;
using qvss::testing::FakeJob;
using qvss::testing::LineLogger;
using qvss::testing::Recorder;
using qvss::testing::RunMode;
using qvss::testing::Seen;

namespace {

const qv::Context bg = qv::Context::Background();

// A manager on a private bus with a recorder and the watcher fan-out; the
// schedule listener and the manager loop on private queues when asked.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.AddListener(rec_).ok());
    ASSERT_TRUE(bus_.AddListener(notifier_).ok());
    m_ = manager::NewManager({manager::WithBus(&bus_), manager::WithNotifier(notifier_), manager::WithQueues(queues_),
                              manager::WithLogger(log_)});
  }
  void TearDown() override {
    m_.reset();
    bus_.Park();
  }
  // The schedule listener as the server adds it, and the manager loop.
  void WithSchedule() {
    sched_ = std::make_shared<listener::JobScheduleListener>(listener::ScheduleListenerOptions{queues_, log_});
    ASSERT_TRUE(bus_.AddListener(sched_).ok());
    sched_->Prepare();
    m_->ManagerPrepare();
  }
  // Every event posted so far has reached every listener.
  void Settle() {
    event::StatusEvent marker;
    marker.JobID = "marker";
    ASSERT_TRUE(bus_.Emit(marker).ok());
  }
  std::vector<Seen> Events(const std::string& id) {
    Settle();
    return rec_->EventsOf(id);
  }
  std::shared_ptr<FakeJob> Register(const std::string& id, const std::string& name, RunMode mode = RunMode::kUntilCancel,
                                    const std::function<void(qvss::JobInfo&)>& edit = nullptr) {
    auto j = std::make_shared<FakeJob>(id, name, mode);
    if (edit) j->Edit(edit);
    std::string old;
    EXPECT_TRUE(m_->Upsert(bg, j, &old).ok());
    return j;
  }
  JobStatus StatusOf(const std::string& name) {
    auto l = m_->List(bg, name);
    return l.ok() ? l->SD.Status : JobStatus::Unspecified;
  }

  event::Bus bus_;  // first: the manager posts into it until it is gone
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<LineLogger> log_ = std::make_shared<LineLogger>();
  std::shared_ptr<listener::Queues> queues_ = std::make_shared<listener::Queues>();
  std::shared_ptr<listener::Notifier> notifier_ = std::make_shared<listener::Notifier>(log_);
  std::shared_ptr<listener::JobScheduleListener> sched_;
  std::unique_ptr<manager::Manager> m_;
};

// A job edit that sets its retry settings.
std::function<void(qvss::JobInfo&)> Retries(int64_t max, std::chrono::nanoseconds interval) {
  return [=](qvss::JobInfo& i) {
    i.MaxRetries = max;
    i.RetryInterval = interval;
  };
}

// The manager's error values, for checks by identity.
const qv::Status* ErrorValue(const std::string& text) {
  static const std::map<std::string, const qv::Status*> values = {
      {"empty job id", &manager::errEmptyJobID},
      {"empty job name", &manager::errEmptyJobName},
      {"job not found in job manager", &manager::ErrJobNotFound},
      {"job is running", &manager::ErrJobIsRunning},
      {"job is not running", &manager::ErrJobIsNotRunning},
      {"job is not Stopped", &manager::errJobIsNotStopped},
      {"a job with same name already exists", &manager::ErrJobNameExists},
      {"a job with same id is running", &manager::ErrJobWithSameIDRunning},
  };
  auto it = values.find(text);
  return it == values.end() ? nullptr : it->second;
}

struct FakeJobDef {
  std::string id, name;
  RunMode mode = RunMode::kUntilCancel;
  std::string prepare_error = "";
};
struct Op {
  std::string what;  // upsert (arg: index of the FakeJobDef), start, stop, delete, wait, list
  std::string arg;
  std::string err;   // expected error text, empty for success
  std::string old = "";  // upsert: the name the job had before
};
struct Final {
  std::string name_or_id;
  JobStatus status;
  std::string msg;
};
struct SequenceCase {
  std::string title;
  std::vector<FakeJobDef> jobs;
  std::vector<Op> ops;
  std::vector<Seen> events;  // every event of the case, in order
  std::vector<Final> finals;
};

const auto kU = JobStatus::Unspecified, kSub = JobStatus::Submitted, kRun = JobStatus::Running,
           kStp = JobStatus::Stopped, kErr = JobStatus::Error, kSuc = JobStatus::Success, kRem = JobStatus::Removed;

}  // namespace

TEST_F(ManagerTest, OperationSequences) {
  const SequenceCase cases[] = {
      {"life of a job",
       {{"a1", "alpha"}},
       {{"upsert", "0", ""}, {"start", "alpha", ""}, {"start", "alpha", "job is running"},
        {"upsert", "0", "a job with same id is running", "alpha"}, {"delete", "alpha", "job is running"},
        {"stop", "alpha", ""}, {"stop", "alpha", "job is not running"}, {"wait", "alpha", ""},
        {"delete", "a1", ""}, {"start", "alpha", "job not found in job manager"},
        {"stop", "alpha", "job not found in job manager"}, {"delete", "alpha", "job not found in job manager"},
        {"wait", "alpha", "job not found in job manager"}},
       {{"a1", kU, kSub, "insert a job"}, {"a1", kSub, kRun, "prepare and start a job"},
        {"a1", kRun, kStp, "stop by user or schedule"}, {"a1", kStp, kRem, "delete a job"}},
       {}},
      {"rename by upsert",
       {{"a1", "alpha"}, {"a1", "beta"}},
       {{"upsert", "0", ""}, {"start", "alpha", ""}, {"stop", "alpha", ""}, {"upsert", "1", "", "alpha"},
        {"list", "alpha", "job not found in job manager"}, {"list", "beta", ""}, {"list", "a1", ""}},
       {{"a1", kU, kSub, "insert a job"}, {"a1", kSub, kRun, "prepare and start a job"},
        {"a1", kRun, kStp, "stop by user or schedule"}, {"a1", kStp, kSub, "replace old job"}},
       {{"beta", kSub, "job is submitted"}}},
      {"a name another job has",
       {{"a1", "alpha"}, {"b1", "alpha"}, {"b1", "beta"}, {"a1", "beta"}},
       {{"upsert", "0", ""}, {"upsert", "1", "a job with same name already exists"},
        {"list", "b1", "job not found in job manager"}, {"upsert", "2", ""},
        {"upsert", "3", "a job with same name already exists", "alpha"}},
       {{"a1", kU, kSub, "insert a job"}, {"b1", kU, kSub, "insert a job"}},
       {{"alpha", kSub, "job is submitted"}, {"a1", kSub, "job is submitted"}, {"beta", kSub, "job is submitted"}}},
      {"a name spelled like another job's id",
       {{"a1", "alpha"}, {"b1", "a1"}},
       {{"upsert", "0", ""}, {"upsert", "1", ""}, {"start", "a1", ""}, {"stop", "a1", ""}},
       {{"a1", kU, kSub, "insert a job"}, {"b1", kU, kSub, "insert a job"}, {"b1", kSub, kRun, "prepare and start a job"},
        {"b1", kRun, kStp, "stop by user or schedule"}},
       {{"alpha", kSub, "job is submitted"}, {"b1", kStp, "job is stopped"}}},
      {"preparation fails",
       {{"p1", "prep", RunMode::kUntilCancel, "no database"}},
       {{"upsert", "0", ""}, {"start", "prep", "no database"}, {"start", "prep", "no database"}},
       {{"p1", kU, kSub, "insert a job"}, {"p1", kSub, kErr, "prepare a job but error happens"},
        {"p1", kErr, kErr, "prepare a job but error happens"}},
       {{"prep", kErr, "no database"}}},
      {"run fails, and again",
       {{"f1", "fail", RunMode::kFail}},
       {{"upsert", "0", ""}, {"start", "fail", ""}, {"wait", "fail", ""}, {"start", "f1", ""}, {"wait", "f1", ""}},
       {{"f1", kU, kSub, "insert a job"}, {"f1", kSub, kRun, "prepare and start a job"}, {"f1", kRun, kErr, "load failed"},
        {"f1", kErr, kRun, "prepare and start a job"}, {"f1", kRun, kErr, "load failed"}},
       {{"fail", kErr, "load failed"}}},
      {"run succeeds",
       {{"s1", "ok", RunMode::kSucceed}},
       {{"upsert", "0", ""}, {"start", "ok", ""}, {"wait", "ok", ""}, {"delete", "ok", ""}},
       {{"s1", kU, kSub, "insert a job"}, {"s1", kSub, kRun, "prepare and start a job"},
        {"s1", kRun, kSuc, "job finish successfully"}, {"s1", kSuc, kRem, "delete a job"}},
       {}},
      {"a run that ignores the stop",
       {{"i1", "stubborn", RunMode::kIgnoreCancel}},
       {{"upsert", "0", ""}, {"start", "stubborn", ""}, {"stop", "stubborn", "job is not Stopped"}},
       {{"i1", kU, kSub, "insert a job"}, {"i1", kSub, kRun, "prepare and start a job"},
        {"i1", kRun, kSuc, "job finish successfully"}},
       {{"stubborn", kSuc, "job finished successfully"}}},
      {"empty id or name",
       {{"", "noid"}, {"e1", ""}},
       {{"upsert", "0", "empty job id"}, {"upsert", "1", "empty job name"}, {"list", "noid", "job not found in job manager"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    rec_->Clear();
    m_ = manager::NewManager({manager::WithBus(&bus_), manager::WithLogger(log_)});
    std::vector<std::shared_ptr<FakeJob>> jobs;
    for (const auto& s : c.jobs) {
      jobs.push_back(std::make_shared<FakeJob>(s.id, s.name, s.mode));
      if (!s.prepare_error.empty()) jobs.back()->SetPrepareError(qv::NewError(s.prepare_error));
    }
    for (const auto& op : c.ops) {
      SCOPED_TRACE(op.what + " " + op.arg);
      qv::Status st;
      qvss::JobInfo info;
      if (op.what == "upsert") {
        std::string old = "unset";
        st = m_->Upsert(bg, jobs[std::stoul(op.arg)], &old);
        EXPECT_EQ(old, op.old);
      } else if (op.what == "start") {
        auto r = m_->Start(bg, op.arg, nullptr);
        st = r.status();
        if (r.ok()) info = *r;
      } else if (op.what == "stop") {
        st = m_->Stop(bg, op.arg, &info);
      } else if (op.what == "delete") {
        st = m_->Delete(bg, op.arg, &info);
      } else if (op.what == "wait") {
        auto r = m_->Wait(bg, op.arg);
        st = r.status();
        if (r.ok()) EXPECT_NE(r->SD.Status, kRun);
      } else if (op.what == "list") {
        st = m_->List(bg, op.arg).status();
      }
      EXPECT_EQ(st.message(), op.err);
      if (const qv::Status* v = ErrorValue(op.err)) EXPECT_TRUE(st.Is(*v)) << "compared by identity";
      // The job's information on success, and for Stop and Delete on
      // every outcome once the job was found.
      bool found = op.err != "job not found in job manager";
      if ((op.what == "start" && st.ok()) || ((op.what == "stop" || op.what == "delete") && found)) {
        EXPECT_FALSE(info.ID.empty());
      } else if (op.what != "upsert" && op.what != "list" && op.what != "wait") {
        EXPECT_TRUE(info.ID.empty());
      }
    }
    for (const auto& f : c.finals) {
      auto l = m_->List(bg, f.name_or_id);
      ASSERT_TRUE(l.ok()) << f.name_or_id;
      EXPECT_EQ(l->SD.Status, f.status) << f.name_or_id;
      EXPECT_EQ(l->SD.Msg, f.msg) << f.name_or_id;
    }
    std::vector<Seen> got;
    Settle();
    for (const auto& e : rec_->Events()) {
      if (e.id != "marker") got.push_back(e);
    }
    EXPECT_EQ(got, c.events);
    m_ = manager::NewManager({manager::WithBus(&bus_), manager::WithLogger(log_)});
  }
}

TEST_F(ManagerTest, BatchOperationsAndListings) {
  Register("r1", "runner");
  Register("s1", "idle");
  auto bad = Register("p1", "broken");
  bad->SetPrepareError(qv::NewError("no database"));
  ASSERT_TRUE(m_->Start(bg, "runner", nullptr).ok());

  auto started = m_->StartAll(bg);  // the running job is in neither list
  ASSERT_EQ(started.SuccessList.size(), 1u);
  EXPECT_EQ(started.SuccessList[0].Info.Name, "idle");
  EXPECT_EQ(started.SuccessList[0].ErrMsg, "");
  ASSERT_EQ(started.FailList.size(), 1u);
  EXPECT_EQ(started.FailList[0].Info.Name, "broken");
  EXPECT_EQ(started.FailList[0].Info.ID, "p1");
  EXPECT_EQ(started.FailList[0].ErrMsg, "no database");
  ASSERT_TRUE(m_->Stop(bg, "idle", nullptr).ok());

  auto l = m_->ListBatch(bg, {"idle", "runner"});
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].Job->GetInfo().Name, "idle");
  EXPECT_EQ((*l)[1].SD.Status, JobStatus::Running);
  EXPECT_EQ((*l)[1].SD.Msg, "job is running");
  auto miss = m_->ListBatch(bg, {"idle", "nobody", "runner"});
  EXPECT_TRUE(miss.status().Is(manager::ErrJobNotFound));
  auto all = m_->ListBatch(bg, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);

  // DeleteAll keeps the running job and removes the others.
  auto deleted = m_->DeleteAll(bg);
  EXPECT_EQ(deleted.SuccessList.size(), 2u);
  ASSERT_EQ(deleted.FailList.size(), 1u);
  EXPECT_EQ(deleted.FailList[0].Info.Name, "runner");
  EXPECT_EQ(deleted.FailList[0].ErrMsg, "job is running");
  Register("s2", "idle2");

  // StopAll: one success, the submitted job fails with "job is not running".
  auto stopped = m_->StopAll(bg);
  ASSERT_EQ(stopped.SuccessList.size(), 1u);
  EXPECT_EQ(stopped.SuccessList[0].Info.Name, "runner");
  ASSERT_EQ(stopped.FailList.size(), 1u);
  EXPECT_EQ(stopped.FailList[0].Info.Name, "idle2");
  EXPECT_EQ(stopped.FailList[0].ErrMsg, "job is not running");

  // Wait on a job that is not running returns its listing at once.
  auto w = m_->Wait(bg, "runner");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->SD.Status, JobStatus::Stopped);
  EXPECT_EQ(w->SD.Msg, "job is stopped");
  // A run ended by the user is logged with its stop error.
  EXPECT_TRUE(log_->WaitFor("error: start job runner failed, fake job: job is stopped by user"));
}

TEST_F(ManagerTest, PreparationDeadlineAndRunContext) {
  auto j = Register("c1", "ctx");
  auto parent = qv::WithCancel(bg);
  auto run = qv::WithCancel(bg);
  qvss::JobInitOptions opts;
  opts.OffsetType = 1;
  opts.RunCtx = run.ctx;
  auto before = qv::Context::Clock::now();
  ASSERT_TRUE(m_->Start(parent.ctx, "ctx", &opts).ok());
  auto p = j->LastPrepare();
  ASSERT_TRUE(p.had_options);
  EXPECT_EQ(p.options.OffsetType, 1);
  // Prepare ran under a 60 s deadline derived from the caller's context,
  // and that context is over once Start has returned.
  ASSERT_TRUE(p.deadline.has_value());
  EXPECT_GE(*p.deadline, before + 59s);
  EXPECT_LE(*p.deadline, qv::Context::Clock::now() + 60s);
  EXPECT_TRUE(p.ctx.Done());
  EXPECT_FALSE(run.ctx.Done());
  // Ending the run context ends the run as a stop.
  run.Cancel();
  auto w = m_->Wait(bg, "ctx");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->SD.Status, JobStatus::Stopped);

  // The caller's context is the parent of the preparation's.
  parent.Cancel();
  auto j2 = Register("c2", "ctx2");
  ASSERT_TRUE(m_->Start(parent.ctx, "ctx2", nullptr).ok());
  EXPECT_TRUE(j2->LastPrepare().ctx.Err().Is(qv::ErrCanceled));
  EXPECT_FALSE(j2->LastPrepare().had_options);
  ASSERT_TRUE(m_->Stop(bg, "ctx2", nullptr).ok());
}

// A stop while a preparation waits (on a table lock, say) ends the
// preparation without waiting for the manager lock it holds: the stop
// answers, the start fails as stopped, the job is Stopped and never ran, and
// a later start prepares and runs it.
TEST_F(ManagerTest, StopEndsAPreparationInProgress) {
  auto j = Register("h1", "held");
  j->HoldPrepare(true);
  qv::Status started;
  std::thread starter([&] { started = m_->Start(bg, "held", nullptr).status(); });
  ASSERT_TRUE(Eventually([&] { return j->PreparesHeld() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(m_->Stop(bg, "held", nullptr).ok());
  starter.join();
  // Well short of the preparation's own bound (60 s).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(started.Is(qvss::ErrStoppedByUser)) << started.message();
  EXPECT_EQ(StatusOf("held"), JobStatus::Stopped);
  EXPECT_EQ(j->Runs(), 0);
  j->HoldPrepare(false);
  ASSERT_TRUE(m_->Start(bg, "held", nullptr).ok());
  EXPECT_EQ(StatusOf("held"), JobStatus::Running);
  ASSERT_TRUE(m_->Stop(bg, "held", nullptr).ok());
  EXPECT_EQ(j->Runs(), 1);
}

TEST_F(ManagerTest, WatchFeedsLaterEventsUntilItsContextEnds) {
  Register("w1", "watched");
  Settle();  // the insert reached the watcher fan-out before the watch began
  auto wctx = qv::WithCancel(bg);
  auto w = m_->Watch(wctx.ctx);
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(w->Listing.size(), 1u);
  EXPECT_EQ(w->Listing[0].SD.Status, JobStatus::Submitted);
  ASSERT_TRUE(m_->Start(bg, "watched", nullptr).ok());
  ASSERT_TRUE(m_->Stop(bg, "watched", nullptr).ok());
  std::vector<std::string> got;
  while (got.size() < 2) {
    std::optional<manager::WatchResponse> r;
    auto t = qv::WithTimeout(bg, qvss::testing::kPatience);
    ASSERT_EQ(w->Feed->Recv(t.ctx, r), qvss::flow::ChanResult::kOk);
    EXPECT_TRUE(r->Err.ok());
    if (r->Event.JobID != "marker") got.push_back(r->Event.Message);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"prepare and start a job", "stop by user or schedule"}));
  // Once the context ends the feed is closed (an event in hand may still
  // come first).
  wctx.Cancel();
  qvss::flow::ChanResult res;
  do {
    std::optional<manager::WatchResponse> r;
    auto t = qv::WithTimeout(bg, qvss::testing::kPatience);
    res = w->Feed->Recv(t.ctx, r);
  } while (res == qvss::flow::ChanResult::kOk);
  EXPECT_EQ(res, qvss::flow::ChanResult::kClosed);
}

// Retries through the real schedule listener and the manager loop.
TEST_F(ManagerTest, RetriesByLimit) {
  WithSchedule();
  struct Case {
    std::string name;
    int64_t max_retries;
    int fail_runs;  // runs that fail before the job succeeds (large: always)
    int prepares;   // preparations in all
    std::vector<std::string> present, absent;
  } cases[] = {
      {"none", 0, 100, 1, {"warning: retry job none is disabled, stop schedule"}, {"info: Schedule job none to retry in 10ms"}},
      {"two", 2, 100, 3,
       {"info: Job two has 2 times of retry", "info: Job two has 1 times of retry",
        "warning: retry job two times reach limit, stop schedule", "info: Job Schedule Listener: retry, {true true 0 2 10ms}",
        "info: Job Schedule Listener: retry, {true true 1 2 10ms}"},
       {}},
      {"endless", -1, 4, 5, {"info: Schedule job endless to retry in 10ms"}, {"has -1 times", "times of retry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = Register("id-" + c.name, c.name, RunMode::kSucceed, Retries(c.max_retries, 10ms));
    j->FailFirstRuns(c.fail_runs);
    ASSERT_TRUE(m_->Start(bg, c.name, nullptr).ok());
    if (c.fail_runs < 100) {
      ASSERT_TRUE(rec_->WaitFor("id-" + c.name, "job finish successfully"));
    } else if (c.max_retries > 0) {
      ASSERT_TRUE(log_->WaitFor("warning: retry job " + c.name + " times reach limit, stop schedule"));
    } else {
      ASSERT_TRUE(log_->WaitFor("warning: retry job " + c.name + " is disabled, stop schedule"));
    }
    Settle();
    EXPECT_EQ(j->Prepares(), c.prepares);
    for (const auto& line : c.present) EXPECT_TRUE(log_->Has(line)) << line;
    for (const auto& part : c.absent) {
      for (const auto& l : log_->Lines()) {
        if (l.find(c.name) != std::string::npos) EXPECT_EQ(l.find(part), std::string::npos) << l;
      }
    }
  }
  // Each failed retry run is an error in the job's status, and logged.
  EXPECT_TRUE(log_->WaitFor("error: start job two failed, load failed", 3));
  EXPECT_EQ(log_->Count("error: start job two failed, load failed"), 3);
}

// A run that failed after its load was committed is not retried: the retry
// would load the same rows again. Its error event says it is committed.
TEST_F(ManagerTest, ARunThatFailedAfterItsCommitIsNotRetried) {
  WithSchedule();
  auto j = Register("c1", "committed", RunMode::kFailCommitted, Retries(2, 10ms));
  ASSERT_TRUE(m_->Start(bg, "committed", nullptr).ok());
  ASSERT_TRUE(log_->WaitFor("warning: retry job committed is disabled, stop schedule"));
  Settle();
  EXPECT_EQ(j->Prepares(), 1);
  EXPECT_TRUE(log_->Has("warning: job committed will not be retried or resumed: it failed after its load was committed"));
  EXPECT_EQ(StatusOf("committed"), JobStatus::Error);
  int committed = 0;
  for (const auto& e : rec_->Full()) {
    if (e.JobID == "c1") committed += e.Committed ? (e.To == JobStatus::Error ? 1 : 100) : 0;
  }
  EXPECT_EQ(committed, 1);  // the error event alone
  // A start by the user runs it again, with its retries.
  ASSERT_TRUE(m_->Start(bg, "committed", nullptr).ok());
  ASSERT_TRUE(Eventually([&] { return j->Prepares() == 2 && StatusOf("committed") == JobStatus::Error; }));
}

TEST_F(ManagerTest, ProgressResetsTheRetryCount) {
  WithSchedule();
  // One retry allowed, yet every failing run made progress first: the count
  // starts again each time, so the job keeps being retried until it succeeds.
  auto j = Register("g1", "progress", RunMode::kSucceed, Retries(1, 10ms));
  j->FailFirstRuns(3);
  j->ReportProgress(true);
  ASSERT_TRUE(m_->Start(bg, "progress", nullptr).ok());
  ASSERT_TRUE(rec_->WaitFor("g1", "job finish successfully"));
  EXPECT_EQ(j->Runs(), 4);
  EXPECT_FALSE(log_->Has("warning: retry job progress times reach limit, stop schedule"));
}

TEST_F(ManagerTest, StopSwitchesRetriesOffUntilTheNextStart) {
  WithSchedule();
  auto j = Register("q1", "quiet", RunMode::kFail, Retries(1, 10ms));
  // Stop of a submitted job fails, and switches retries off all the same.
  EXPECT_TRUE(m_->Stop(bg, "quiet", nullptr).Is(manager::ErrJobIsNotRunning));
  // StartAll keeps the retry record: the failing run is not retried.
  auto all = m_->StartAll(bg);
  ASSERT_EQ(all.SuccessList.size(), 1u);
  ASSERT_TRUE(log_->WaitFor("warning: retry job quiet is disabled, stop schedule"));
  Settle();
  EXPECT_EQ(j->Prepares(), 1);
  // Start renews it: the next failure is retried once.
  ASSERT_TRUE(m_->Start(bg, "quiet", nullptr).ok());
  ASSERT_TRUE(log_->WaitFor("warning: retry job quiet times reach limit, stop schedule"));
  EXPECT_EQ(j->Prepares(), 3);
}

TEST_F(ManagerTest, RetryFindsTheJobRestartedOrGone) {
  WithSchedule();
  // The user starts the job again during the retry interval.
  auto j = Register("u1", "user", RunMode::kUntilCancel, Retries(3, 300ms));
  j->FailFirstRuns(1);
  ASSERT_TRUE(m_->Start(bg, "user", nullptr).ok());
  ASSERT_TRUE(rec_->WaitFor("u1", "load failed"));
  ASSERT_TRUE(m_->Start(bg, "user", nullptr).ok());
  ASSERT_TRUE(log_->WaitFor("warning: retry job user has been started during retry interval, stop schedule"));
  EXPECT_EQ(j->Prepares(), 2);
  ASSERT_TRUE(m_->Stop(bg, "user", nullptr).ok());

  // A retry whose job was removed meanwhile.
  auto g = Register("x1", "gone", RunMode::kFail, Retries(1, 300ms));
  ASSERT_TRUE(m_->Start(bg, "gone", nullptr).ok());
  ASSERT_TRUE(rec_->WaitFor("x1", "load failed"));
  ASSERT_TRUE(m_->Delete(bg, "gone", nullptr).ok());
  ASSERT_TRUE(log_->WaitFor("warning: retry job doesn't exist anymore, jobID: x1"));
}

TEST_F(ManagerTest, RetryKeepsOnlyTheRunContext) {
  WithSchedule();
  auto j = Register("k1", "kept", RunMode::kUntilCancel, Retries(1, 10ms));
  j->FailFirstRuns(1);
  auto run = qv::WithCancel(bg);
  qvss::JobInitOptions opts;
  opts.OffsetType = 3;
  opts.OffsetValue = "2026-01-01";
  opts.QuitAtEOF = true;
  opts.RunCtx = run.ctx;
  ASSERT_TRUE(m_->Start(bg, "kept", &opts).ok());
  ASSERT_TRUE(Eventually([&] { return j->Prepares() == 2 && StatusOf("kept") == JobStatus::Running; }));
  auto p = j->LastPrepare();
  ASSERT_TRUE(p.had_options);
  EXPECT_EQ(p.options.OffsetType, 0);
  EXPECT_EQ(p.options.OffsetValue, "");
  EXPECT_FALSE(p.options.QuitAtEOF);
  ASSERT_TRUE(p.options.RunCtx.has_value());
  run.Cancel();  // the retried run is under the first start's run context
  auto w = m_->Wait(bg, "kept");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->SD.Status, JobStatus::Stopped);

  // A job whose first preparation failed keeps its start's run context
  // (in cluster mode the run's lease): the retry gives that and none of the
  // start's other options.
  auto f = Register("k2", "firstfail", RunMode::kUntilCancel, Retries(1, 10ms));
  f->SetPrepareError(qv::NewError("not yet"));
  qvss::JobInitOptions first;
  first.OffsetType = 2;
  EXPECT_FALSE(m_->Start(bg, "firstfail", &first).ok());
  f->SetPrepareError(qv::Status());
  ASSERT_TRUE(Eventually([&] { return StatusOf("firstfail") == JobStatus::Running; }));
  auto q = f->LastPrepare();
  ASSERT_TRUE(q.had_options);
  EXPECT_TRUE(q.options.RunCtx.has_value());
  EXPECT_EQ(q.options.OffsetType, 0);
  ASSERT_TRUE(m_->Stop(bg, "firstfail", nullptr).ok());
}

TEST_F(ManagerTest, TimedStopAndRestart) {
  WithSchedule();
  Register("t1", "timed", RunMode::kUntilCancel, [](qvss::JobInfo& i) {
    i.RunningDuration = 200ms;
    i.AutoStopRestartInterval = 200ms;
    i.MaxRestartTimes = 2;
  });
  ASSERT_TRUE(m_->Start(bg, "timed", nullptr).ok());
  // Three timed stops; only two restarts are allowed.
  ASSERT_TRUE(rec_->WaitFor("t1", "stop by schedule successfully", 3));
  ASSERT_TRUE(log_->WaitFor("warning: restart job timed times reach limit, stop schedule"));
  // After a timed stop the listing says Stopped while the last event says Success.
  Settle();
  auto l = m_->List(bg, "timed");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->SD.Status, JobStatus::Stopped);
  auto ev = rec_->EventsOf("t1");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), (Seen{"t1", kRun, kSuc, "stop by schedule successfully"}));

  // The sequence. The run task's stop plan and the loop's restart report
  // follow each other in no fixed order: compare them as a pair.
  const Seen plan_stop{"t1", kU, kU, "schedule plan to stop"};
  const Seen restarted{"t1", kStp, kRun, "restart by schedule successfully"};
  const std::vector<Seen> stop_cycle = {{"t1", kRun, kStp, "stop by user or schedule"},
                                        {"t1", kU, kU, "schedule plan to restart"},
                                        {"t1", kRun, kSuc, "stop by schedule successfully"}};
  std::vector<Seen> expected = {{"t1", kU, kSub, "insert a job"}, {"t1", kSub, kRun, "prepare and start a job"}, plan_stop};
  for (int cycle = 0; cycle < 3; ++cycle) {
    expected.insert(expected.end(), stop_cycle.begin(), stop_cycle.end());
    if (cycle < 2) {
      expected.push_back({"t1", kStp, kRun, "prepare and start a job"});
      expected.push_back(plan_stop);
      expected.push_back(restarted);
    }
  }
  ASSERT_EQ(ev.size(), expected.size());
  for (size_t i = 0; i + 1 < ev.size(); ++i) {
    if (ev[i] == restarted && ev[i + 1] == plan_stop) std::swap(ev[i], ev[i + 1]);
  }
  EXPECT_EQ(ev, expected);
  EXPECT_TRUE(log_->Has("info: Schedule: stop by schedule successfully, job id no is: t1 "));
  EXPECT_TRUE(log_->Has("info: Schedule: start by schedule successfully, job id no is: t1 "));
  EXPECT_TRUE(log_->Has("debug: JobName timed has retried 2 times, remaining 0 times"));
}

// Due plans handed straight to the manager loop.
TEST_F(ManagerTest, DuePlansForJobsThatMovedOn) {
  m_->ManagerPrepare();
  auto due = [&](const std::string& id, const std::string& action) {
    listener::ScheduleItem it{id, action, std::chrono::system_clock::now(), -1, std::nullopt};
    ASSERT_EQ(queues_->TimeupChannel.Send(bg, it), qvss::flow::ChanResult::kOk);
  };
  // A stop plan for a job that was stopped and removed is dropped; a retry
  // afterwards is still carried out.
  Register("d1", "removed");
  due("d1", "stop");
  ASSERT_TRUE(m_->Delete(bg, "removed", nullptr).ok());
  due("d1", "stop");
  auto r = Register("d2", "retried", RunMode::kUntilCancel);
  listener::RetryItem due2{"d2", nullptr};
  ASSERT_EQ(queues_->RetryChannel.Send(bg, due2), qvss::flow::ChanResult::kOk);
  ASSERT_TRUE(Eventually([&] { return StatusOf("retried") == JobStatus::Running; }));
  // A stop plan for a job that ended by itself posts nothing.
  Register("d3", "ended", RunMode::kSucceed);
  ASSERT_TRUE(m_->Start(bg, "ended", nullptr).ok());
  ASSERT_TRUE(m_->Wait(bg, "ended").ok());
  due("d3", "stop");
  ASSERT_TRUE(log_->WaitFor("debug: Schedule: failed to stop by schedule, job id no is: d3 "));
  // A start plan for a job gone, and a plan of another kind.
  due("nobody", "start");
  due("d3", "pause");
  ASSERT_TRUE(log_->WaitFor("debug: Schedule: failed to start by schedule, job id no is: nobody "));
  Settle();
  for (const auto& e : rec_->Events()) {
    EXPECT_NE(e.msg, "stop by schedule successfully") << e;
    EXPECT_NE(e.msg, "restart by schedule successfully") << e;
  }
  EXPECT_EQ(StatusOf("ended"), JobStatus::Success);
  ASSERT_TRUE(m_->Stop(bg, "retried", nullptr).ok());
  (void)r;
}
