#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qvss/listener/alert.h"
#include "qvss/listener/mirror.h"
#include "qvss/listener/notifier.h"
#include "qvss/listener/schedule.h"
#include "qvss/listener/test/support.h"
#include "qvss/services/job_collect.h"
#include "qvss/services/job_file_store.h"
#include "qvss/test/child_process.h"
#include "qvss/utils/util/util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvss::JobStatus;
using qvss::testing::Eventually;
using qvss::testing::LineLogger;

namespace {

event::StatusEvent Ev(const std::string& id, JobStatus from, JobStatus to, const std::string& msg = "",
                      const std::string& yaml = "") {
  event::StatusEvent e;
  e.JobID = id;
  e.JobName = "n-" + id;
  e.JobYaml = yaml;
  e.From = from;
  e.To = to;
  e.Message = msg;
  return e;
}

std::pair<double, double> Counts(services::JobCollector& jc) {
  std::vector<double> v;
  jc.Collect([&](const services::GaugeMetric& g) { v.push_back(g.value); });
  return {v.at(0), v.at(1)};  // total, running
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t Mode(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace

// The counters and the store follow one job's life through a real bus, a
// real job counter service and a file job store.
TEST(MirrorListeners, CounterAndStoreRules) {
  auto log = std::make_shared<LineLogger>();
  std::string dir = qvss::testing::ScratchDir("listener_mirror");
  auto store_r = services::NewJobFileStore(dir, log);
  ASSERT_TRUE(store_r.ok()) << store_r.status().message();
  std::shared_ptr<services::JobFileStore> store = std::move(*store_r);
  auto jc_r = services::NewJobCollector({log});
  ASSERT_TRUE(jc_r.ok());
  std::shared_ptr<services::JobCollector> jc = *jc_r;

  event::Bus bus;
  ASSERT_TRUE(bus.AddListener(std::make_shared<listener::JobCollectorListener>(jc, log)).ok());
  ASSERT_TRUE(bus.AddListener(std::make_shared<listener::JobStoreListener>(store, log)).ok());

  // A neighbour whose files a removal must not touch.
  ASSERT_TRUE(store->Add(qv::Context::Background(), {"other", "other", "o: 1\n"}).ok());
  // A job directory left open to others by an earlier version.
  fs::create_directories(dir + "/j1");
  fs::permissions(dir + "/j1", fs::perms(0755));

  struct Row {
    event::StatusEvent ev;
    double total, running;
    bool stored;
    std::string name, yaml;
    int32_t status;
  } rows[] = {
      {Ev("j1", JobStatus::Unspecified, JobStatus::Submitted, "insert a job", "v: 1\n"), 1, 0, true, "n-j1", "v: 1\n", 0},
      {Ev("j1", JobStatus::Submitted, JobStatus::Error, "prepare a job but error happens"), 1, 0, true, "n-j1", "v: 1\n", 3},
      {Ev("j1", JobStatus::Error, JobStatus::Running, "prepare and start a job"), 1, 1, true, "n-j1", "v: 1\n", 2},
      {Ev("j1", JobStatus::Unspecified, JobStatus::Unspecified, "schedule plan to stop"), 1, 1, true, "n-j1", "v: 1\n", 2},
      {Ev("j1", JobStatus::Running, JobStatus::Running, ""), 1, 1, true, "n-j1", "v: 1\n", 2},  // a batch
      // A timed stop: the run ends, then the loop reports success.
      {Ev("j1", JobStatus::Running, JobStatus::Stopped, "stop by user or schedule"), 1, 0, true, "n-j1", "v: 1\n", 1},
      {Ev("j1", JobStatus::Unspecified, JobStatus::Unspecified, "schedule plan to restart"), 1, 0, true, "n-j1", "v: 1\n", 1},
      {Ev("j1", JobStatus::Running, JobStatus::Success, "stop by schedule successfully"), 1, -1, true, "n-j1", "v: 1\n", 6},
      // A timed restart: preparation, then the loop's report.
      {Ev("j1", JobStatus::Stopped, JobStatus::Running, "prepare and start a job"), 1, 0, true, "n-j1", "v: 1\n", 2},
      {Ev("j1", JobStatus::Stopped, JobStatus::Running, "restart by schedule successfully"), 1, 1, true, "n-j1", "v: 1\n", 2},
      {Ev("j1", JobStatus::Running, JobStatus::Stopped, "stop by user or schedule"), 1, 0, true, "n-j1", "v: 1\n", 1},
      // A replacement stores the new text and name and its status, counts
      // nothing.
      {Ev("j1", JobStatus::Stopped, JobStatus::Submitted, "replace old job", "v: 2\n"), 1, 0, true, "n-j1", "v: 2\n", 4},
      {Ev("j1", JobStatus::Submitted, JobStatus::Error, "prepare a job but error happens"), 1, 0, true, "n-j1", "v: 2\n", 3},
      // A job new to the manager (a resume at start) keeps the stored status;
      // a replaced Error job is Submitted, so that a restart does not run it.
      {Ev("j1", JobStatus::Unspecified, JobStatus::Submitted, "insert a job", "v: 2\n"), 2, 0, true, "n-j1", "v: 2\n", 3},
      {Ev("j1", JobStatus::Error, JobStatus::Submitted, "replace old job", "v: 3\n"), 2, 0, true, "n-j1", "v: 3\n", 4},
      {Ev("j1", JobStatus::Submitted, JobStatus::Removed, "delete a job"), 1, 0, false, "", "", 0},
  };
  for (auto& r : rows) {
    std::string what = r.ev.Str();
    ASSERT_TRUE(bus.Emit(r.ev).ok());
    // The bus takes the next event only once every listener has finished
    // this one; a batch event of another job changes nothing.
    ASSERT_TRUE(bus.Emit(Ev("marker", JobStatus::Running, JobStatus::Running)).ok());
    EXPECT_EQ(Counts(*jc), std::make_pair(r.total, r.running)) << what;
    auto list = store->List(qv::Context::Background());
    ASSERT_TRUE(list.ok());
    const qvss::JobEntity* ent = nullptr;
    for (const auto& e : list->Entities) {
      if (e.ID == "j1") ent = &e;
    }
    ASSERT_EQ(ent != nullptr, r.stored) << what;
    if (ent) {
      EXPECT_EQ(ent->Name, r.name) << what;
      EXPECT_EQ(ent->YmlContent, r.yaml) << what;
      EXPECT_EQ(ent->StatusCode, r.status) << what;
      // Job files can hold passwords: the server's user alone reads them.
      EXPECT_EQ(Mode(dir + "/j1"), 0700u) << what;
      EXPECT_EQ(Mode(dir + "/j1/config.yml"), 0600u) << what;
      EXPECT_EQ(Mode(dir + "/j1/name"), 0600u) << what;
      if (r.status != 0) EXPECT_EQ(Mode(dir + "/j1/status_code"), 0600u) << what;
    }
  }
  EXPECT_EQ(Slurp(dir + "/other/config.yml"), "o: 1\n");
  EXPECT_EQ(Mode(dir + "/lock"), 0600u);
  for (const auto& l : log->Lines()) EXPECT_EQ(l.find("warning"), std::string::npos) << l;
  bus.Park();
}

TEST(MirrorListeners, FailuresAreLoggedWithTheEvent) {
  auto log = std::make_shared<LineLogger>();
  // A job id the store refuses as a directory name, and a counter name the
  // counter service does not have.
  std::string dir = qvss::testing::ScratchDir("listener_refused");
  auto store = services::NewJobFileStore(dir, log);
  ASSERT_TRUE(store.ok());
  listener::JobStoreListener sl(std::shared_ptr<services::JobFileStore>(std::move(*store)), log);
  auto ev = Ev("../escape", JobStatus::Unspecified, JobStatus::Submitted, "insert a job", "v: 1\n");
  sl.Handle(ev);
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("error: job store listener handles event failed, event: " + ev.Str() + ": invalid job id", 0), 0u)
      << lines[0];

  auto jc = services::NewJobCollector({log});
  ASSERT_TRUE(jc.ok());
  listener::JobCollectorListener cl(*jc, log);
  cl.TotalReq = qvss::JobCollectRequest("jobs_lost");
  cl.Handle(ev);
  EXPECT_TRUE(log->Has("warning: job collector handle event failed, event: " + ev.Str() + ": unknown job collect type"));
}

TEST(Notifier, SilentWatcherLosesThe257thEvent) {
  auto log = std::make_shared<LineLogger>();
  listener::Notifier n(log);
  auto silent = n.Fork();
  auto other = n.Fork();
  for (int i = 0; i < 257; ++i) n.Handle(Ev("j" + std::to_string(i), JobStatus::Running, JobStatus::Stopped));
  EXPECT_EQ(silent->Len(), 256u);
  EXPECT_EQ(log->Count("warning: Job n-j256 fails to send a status event. Job id is j256. Current status code is "
                       "JobStatusStopped."),
            2);
  EXPECT_EQ(log->Lines().size(), 2u);
  // Order kept: the first event is the first taken.
  std::optional<event::StatusEvent> first;
  ASSERT_TRUE(silent->TryRecv(first));
  EXPECT_EQ(first->JobID, "j0");

  // After Unfork a queue gets nothing more; a second Unfork, or one of a
  // queue never forked, is an error in the log.
  n.Unfork(other);
  size_t before = other->Len();
  n.Handle(Ev("late", JobStatus::Running, JobStatus::Error));
  EXPECT_EQ(other->Len(), before);
  EXPECT_EQ(silent->Len(), 256u);
  n.Unfork(other);
  n.Unfork(std::make_shared<qvss::flow::Chan<event::StatusEvent>>(1));
  int errors = 0;
  for (const auto& l : log->Lines()) errors += l.rfind("error: unfork of the notifier failed", 0) == 0;
  EXPECT_EQ(errors, 2);
}

TEST(SchedulePQ, HeapKeepsOrderAndIndexes) {
  listener::SchedulePQ pq;
  auto t0 = std::chrono::system_clock::now();
  EXPECT_TRUE(pq.IsEmpty());
  EXPECT_FALSE(pq.GetTop().has_value());
  EXPECT_FALSE(pq.Dequeue().second);
  // Times out of order, two jobs with two plans each (only the schedule
  // loop keeps one plan per job), and equal times.
  int offsets[] = {50, 10, 40, 10, 30, 20, 60, 0};
  for (int i = 0; i < 8; ++i) {
    pq.Enqueue({"job" + std::to_string(i % 6), "stop", t0 + std::chrono::seconds(offsets[i]), -1, std::nullopt});
  }
  auto check_indexes = [&] {
    auto items = pq.Items();
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].index, static_cast<int>(i));
      if (i > 0) EXPECT_FALSE(items[i].PlanTime < items[(i - 1) / 2].PlanTime);
    }
  };
  check_indexes();
  EXPECT_EQ(pq.Qsize(), 8u);
  pq.RemoveIDfromPQ("job0");  // offsets 50 and 60
  pq.RemoveIDfromPQ("job1");  // offsets 10 and 0
  pq.RemoveIDfromPQ("nobody");
  check_indexes();
  EXPECT_EQ(pq.Qsize(), 4u);
  std::vector<int> order;
  while (!pq.IsEmpty()) {
    EXPECT_EQ(pq.GetTop()->PlanTime, pq.Items()[0].PlanTime);
    auto [item, ok] = pq.Dequeue();
    ASSERT_TRUE(ok);
    EXPECT_EQ(item.index, -1);
    order.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(item.PlanTime - t0).count()));
    check_indexes();
  }
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30, 40}));
}

// The schedule loop, fed through a private ScheduleChannel.
TEST(ScheduleLoop, PlansReplaceAndComeDue) {
  auto queues = std::make_shared<listener::Queues>();
  auto log = std::make_shared<LineLogger>();
  listener::JobScheduleListener l({queues, log});
  l.Prepare();
  auto now = std::chrono::system_clock::now();
  auto send = [&](std::string id, std::string action, std::chrono::system_clock::time_point t) {
    listener::ScheduleItem it{std::move(id), std::move(action), t, -1, std::nullopt};
    ASSERT_EQ(queues->ScheduleChannel.Send(qv::Context::Background(), it), qvss::flow::ChanResult::kOk);
  };
  // A restart plan replaces the job's waiting stop plan.
  send("a", "stop", now + 1h);
  send("a", "start", now + 2h);
  // An unknown action drops the job's waiting plan too.
  send("b", "stop", now + 1h);
  send("b", "pause", now + 1h);
  ASSERT_TRUE(log->WaitFor("debug: A job is registered in ScheduleChannel", 4));
  ASSERT_TRUE(Eventually([&] { return l.PQ().Qsize() == 1; }));
  EXPECT_EQ(l.PQ().GetTop()->Action, "start");
  EXPECT_EQ(l.PQ().GetTop()->JobID, "a");

  // Past and equal times are handed on at once, in either order; the plan
  // an hour away stays.
  send("c", "stop", now - 1s);
  send("d", "start", now - 1s);
  std::set<std::string> due;
  for (int i = 0; i < 2; ++i) {
    std::optional<listener::ScheduleItem> item;
    auto t = qv::WithTimeout(qv::Context::Background(), qvss::testing::kPatience);
    ASSERT_EQ(queues->TimeupChannel.Recv(t.ctx, item), qvss::flow::ChanResult::kOk);
    due.insert(item->JobID + ":" + item->Action);
  }
  EXPECT_EQ(due, (std::set<std::string>{"c:stop", "d:start"}));
  ASSERT_TRUE(Eventually([&] { return l.PQ().Qsize() == 1; }));
  EXPECT_TRUE(log->Has("debug: Schedule: remove a item from PriorityQueue.\n"));
  EXPECT_EQ(queues->TimeupChannel.Len(), 0u);

  // A plan a little ahead comes due without any further plan arriving.
  send("e", "stop", std::chrono::system_clock::now() + 100ms);
  std::optional<listener::ScheduleItem> item;
  auto t = qv::WithTimeout(qv::Context::Background(), qvss::testing::kPatience);
  ASSERT_EQ(queues->TimeupChannel.Recv(t.ctx, item), qvss::flow::ChanResult::kOk);
  EXPECT_EQ(item->JobID, "e");
  EXPECT_FALSE(std::chrono::system_clock::now() < item->PlanTime);
}

TEST(ScheduleListener, RetryDecisions) {
  auto queues = std::make_shared<listener::Queues>();
  auto log = std::make_shared<LineLogger>();
  listener::JobScheduleListener l({queues, log});
  auto rec = [](bool exist, bool enable, int64_t times, int64_t max) {
    auto r = std::make_shared<event::RetryInfo>();
    r->Exist = exist;
    r->Enable = enable;
    r->Times = times;
    r->MaxRetries = max;
    r->RetryInterval = 90s;
    return r;
  };
  struct Case {
    std::shared_ptr<event::RetryInfo> r;
    bool retry;
    std::vector<std::string> lines;
  } cases[] = {
      {rec(false, false, 0, 0), false, {"warning: retry job j is disabled, stop schedule"}},
      {rec(true, false, 0, 3), false, {"warning: retry job j is disabled, stop schedule"}},  // after a Stop
      {rec(true, true, 0, 2), true, {"info: Job j has 2 times of retry", "info: Schedule job j to retry in 1m30s"}},
      {rec(true, true, 1, 2), true, {"info: Job j has 1 times of retry", "info: Schedule job j to retry in 1m30s"}},
      {rec(true, true, 2, 2), false, {"warning: retry job j times reach limit, stop schedule"}},
      {rec(true, true, 40, -1), true, {"info: Schedule job j to retry in 1m30s"}},
      {nullptr, false, {"warning: retry job j is disabled, stop schedule"}},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(l.RetryCheck("j", c.r), c.retry);
    auto lines = log->Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()), c.lines);
    seen = lines.size();
  }

  auto timer = std::make_shared<event::TimerInfo>();
  timer->MaxRestartTimes = 2;
  timer->Times = 1;
  EXPECT_TRUE(l.RestartCheck("j", timer));
  timer->Times = 2;
  EXPECT_FALSE(l.RestartCheck("j", timer));
  EXPECT_EQ(log->Lines().back(), "warning: restart job j times reach limit, stop schedule");
  timer->MaxRestartTimes = -1;
  EXPECT_TRUE(l.RestartCheck("j", timer));
}

// Alert programs are real child processes.
class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qvss::testing::ScratchDir(std::string("alert_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    log_ = std::make_shared<LineLogger>();
  }
  event::StatusEvent Event(const std::string& name, JobStatus to, const std::string& detail, std::string command,
                           std::chrono::nanoseconds timeout = 0s) {
    event::StatusEvent e = Ev("id-" + name, JobStatus::Running, to, detail);
    e.JobName = name;
    e.JobAlert = std::make_shared<event::Alert>(event::Alert{std::move(command), dir_, timeout});
    return e;
  }
  // The record the helper wrote for job `name`, empty when it did not run.
  std::string Record(const std::string& name) { return Slurp(dir_ + "/alert-" + name + ".out"); }
  std::string dir_;
  std::shared_ptr<LineLogger> log_;
};

TEST_F(AlertTest, ProgramSeesOnlyItsThreeVariablesAndNoDescriptors) {
  listener::JobScheduleListener l({std::make_shared<listener::Queues>(), log_});
  // A descriptor the server holds without close-on-exec, as sockets
  // inherited from elsewhere may be.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The helper found through the server's search path by its bare name.
  std::string helper = QVSS_ALERT_HELPER;
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (fs::path(helper).parent_path().string() + ":" + old_path).c_str(), 1);
  struct Case {
    std::string name;
    JobStatus to;
    std::string command;
  } cases[] = {
      {"stopped", JobStatus::Stopped, helper},
      {"failed", JobStatus::Error, fs::path(helper).filename().string()},
      {"done", JobStatus::Success, helper},
  };
  for (const auto& c : cases) {
    auto e = Event(c.name, c.to, "record", c.command);
    e.Message = "record";
    EXPECT_TRUE(l.Alert(e).ok()) << c.name;
    std::string expect = "env:QVSSJOB_NAME=" + c.name + "\nenv:QVSSJOB_STATUS=" + qvss::String(c.to) +
                         "\nenv:QVSSJOB_DETAIL=record\ncwd:" + fs::canonical(dir_).string() +
                         "\nown group:yes\nfd:0:/dev/null\nfd:1:/dev/null\nfd:2:/dev/null\n";
    EXPECT_EQ(Record(c.name), expect) << c.name;
  }
  setenv("PATH", old_path.c_str(), 1);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(log_->Count("info: ALERT program runs successfully."), 3);
}

TEST_F(AlertTest, NothingRunsForOtherStatusesOrWithoutCommand) {
  listener::JobScheduleListener l({std::make_shared<listener::Queues>(), log_});
  struct Case {
    std::string name;
    JobStatus to;
    std::string command;
  } cases[] = {
      {"running", JobStatus::Running, QVSS_ALERT_HELPER},
      {"submitted", JobStatus::Submitted, QVSS_ALERT_HELPER},
      {"removed", JobStatus::Removed, QVSS_ALERT_HELPER},
      {"nocommand", JobStatus::Stopped, ""},
  };
  for (const auto& c : cases) {
    l.Handle(Event(c.name, c.to, "record", c.command));
    EXPECT_FALSE(fs::exists(dir_ + "/alert-" + c.name + ".out")) << c.name;
  }
  auto bare = Ev("x", JobStatus::Running, JobStatus::Stopped, "record");  // no alert record at all
  EXPECT_TRUE(l.Alert(bare).ok());
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(AlertTest, FailuresAreLoggedTwice) {
  listener::JobScheduleListener l({std::make_shared<listener::Queues>(), log_});
  struct Case {
    std::string name, detail, command, error;
  } cases[] = {
      {"exit3", "fail", QVSS_ALERT_HELPER, std::string("alert program ") + QVSS_ALERT_HELPER + ": exit status 3"},
      {"missing", "record", "qvss-no-such-alert-program",
       "start alert program qvss-no-such-alert-program: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto e = Event(c.name, JobStatus::Error, c.detail, c.command);
    qv::Status st = l.Alert(e);
    EXPECT_EQ(st.message(), c.error);
    l.Handle(e);
    EXPECT_TRUE(log_->Has("info: the Running of ALERT program error, " + c.error)) << c.name;
    EXPECT_TRUE(log_->Has("warning: job retry collector handle event failed, event: " + e.Str())) << c.name;
  }
}

// A program past its limit is killed with everything it started: by its own
// Timeout, or by the listener's limit when the job sets none.
TEST_F(AlertTest, LingeringProgramIsKilledWithItsChild) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds timeout, listener_limit;
    std::string limit_text;
  } cases[] = {
      {"own", 300ms, 1h, "300ms"},
      {"capped", 0s, 300ms, "300ms"},
  };
  for (const auto& c : cases) {
    listener::JobScheduleListener l({std::make_shared<listener::Queues>(), log_, c.listener_limit});
    auto start = std::chrono::steady_clock::now();
    qv::Status st = l.Alert(Event(c.name, JobStatus::Stopped, "linger", QVSS_ALERT_HELPER, c.timeout));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // nowhere near the helper's ten minutes
    EXPECT_EQ(st.message(), std::string("alert program ") + QVSS_ALERT_HELPER + " killed after " + c.limit_text);
    EXPECT_TRUE(log_->Has(std::string("warning: alert program ") + QVSS_ALERT_HELPER + " of job " + c.name +
                          " ran longer than " + c.limit_text + " and was killed with its process group"));
    for (const char* which : {".pid", ".child"}) {
      std::string pid_file = dir_ + "/alert-" + c.name + which;
      ASSERT_TRUE(Eventually([&] { return !Slurp(pid_file).empty(); })) << pid_file;
      pid_t pid = std::stoi(Slurp(pid_file));
      // Gone, or a zombie waiting for whoever inherited it.
      EXPECT_TRUE(Eventually([&] {
        std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
        auto close_paren = stat.rfind(')');
        return stat.empty() || (close_paren != std::string::npos && stat.substr(close_paren + 2, 1) == "Z");
      })) << c.name << which;
    }
  }
}

// Durations in the schedule's log lines.
TEST(ScheduleListener, DurationsInLogLines) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {
      {0s, "0s"}, {999ns, "999ns"}, {1500ns, "1.5\u00b5s"}, {10ms, "10ms"}, {1500us, "1.5ms"}, {1s, "1s"},
      {1500ms, "1.5s"}, {90s, "1m30s"}, {1h, "1h0m0s"}, {3723s + 250ms, "1h2m3.25s"}, {-200ms, "-200ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::FormatDuration(c.d), c.text);
}
