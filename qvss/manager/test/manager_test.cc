#include "qvss/manager/manager.h"

#include <gtest/gtest.h>

#include <map>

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

struct JobSpec {
  std::string id, name;
  RunMode mode = RunMode::kUntilCancel;
  std::string prepare_error = "";
};
struct Op {
  std::string what;  // upsert (arg: index of the JobSpec), start, stop, delete, wait, list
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
  std::vector<JobSpec> jobs;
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
