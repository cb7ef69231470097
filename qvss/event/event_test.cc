/*
 * Exercises the event bus with real threads, then the text and predicates of an event and the
 * retry and restart limits. Recorder is the listener used throughout: it runs an optional hook,
 * then stores the job ID and wakes WaitCount. Emit returns once an event is taken, not handled, so
 * the tests call WaitCount or Park before they check what a listener saw. Most state shared with a
 * hook is guarded by a mutex local to the test.
 */
#include "qvss/event/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using qvss::JobStatus;

namespace {

// Records every event; optionally runs a hook inside Handle.
class Recorder : public event::StatusEventListener {
 public:
  explicit Recorder(std::function<void(const event::StatusEvent&)> hook = nullptr) : hook_(std::move(hook)) {}
  void Handle(event::StatusEvent e) override {
    // The hook runs before the event is recorded and without mu, so a blocked hook does not block
    // WaitCount, and WaitCount(n) returning true means that n hooks have finished.
    if (hook_) hook_(e);
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(e.JobID);
    cv.notify_all();
  }
  // Waits for at least n events and returns false after 30 seconds, so a lost event fails the test
  // instead of hanging it.
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 30s, [&] { return seen.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;

 private:
  std::function<void(const event::StatusEvent&)> hook_;
};

// The defaults make a status change, Stopped to Running. The name follows from the ID: "id1" gives
// "n-id1", which the text test expects.
event::StatusEvent Ev(const std::string& id, JobStatus from = JobStatus::Stopped, JobStatus to = JobStatus::Running) {
  event::StatusEvent e;
  e.JobID = id;
  e.JobName = "n-" + id;
  e.From = from;
  e.To = to;
  return e;
}

}  // namespace

TEST(EventBus, RefusalsAndNoListeners) {
  event::Bus bus;
  auto r = std::make_shared<Recorder>();
  EXPECT_EQ(bus.AddListener(nullptr).message(), "listener is nil");
  ASSERT_TRUE(bus.Emit(Ev("first")).ok());  // taken with no listener yet
  ASSERT_TRUE(bus.AddListener(r).ok());
  qv::Status s = bus.Emit(Ev(""));
  EXPECT_TRUE(s.Is(event::ErrEventLacksJobID));
  EXPECT_EQ(s.message(), "status event lack of job ID");
  ASSERT_TRUE(bus.Emit(Ev("second")).ok());
  ASSERT_TRUE(r->WaitCount(1));
  // Park joins the worker threads, so seen can be read below without its lock. It holds only
  // "second": the bus took "first" with an empty listener list and keeps no event for later
  // listeners.
  bus.Park();
  EXPECT_EQ(r->seen, std::vector<std::string>{"second"});
  EXPECT_FALSE(bus.Emit(Ev("late")).ok());
}

TEST(EventBus, ListenersRunInParallel) {
  event::Bus bus;
  // Each listener waits inside Handle until both are inside: only a bus that
  // runs them at the same time lets them through.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool together = true;
  auto meet = [&](const event::StatusEvent&) {
    std::unique_lock<std::mutex> lk(mu);
    ++inside;
    cv.notify_all();
    if (!cv.wait_for(lk, 30s, [&] { return inside >= 2; })) together = false;
  };
  auto a = std::make_shared<Recorder>(meet), b = std::make_shared<Recorder>(meet);
  ASSERT_TRUE(bus.AddListener(a).ok());
  ASSERT_TRUE(bus.AddListener(b).ok());
  ASSERT_TRUE(bus.Emit(Ev("j1")).ok());
  // Also ensures that both hooks are done with mu, cv and inside, which are destroyed before bus
  // is.
  ASSERT_TRUE(a->WaitCount(1) && b->WaitCount(1));
  EXPECT_TRUE(together);
}

TEST(EventBus, NextEventWaitsForEveryListener) {
  event::Bus bus;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, second_returned = false, second_started = false;
  std::vector<std::string> order;
  auto slow = std::make_shared<Recorder>([&](const event::StatusEvent& e) {
    // Only j1 is held up; j2 must pass, or the bus could not finish its second delivery.
    if (e.JobID != "j1") return;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
    order.push_back("slow done j1");
  });
  auto fast = std::make_shared<Recorder>();
  ASSERT_TRUE(bus.AddListener(slow).ok());
  ASSERT_TRUE(bus.AddListener(fast).ok());
  ASSERT_TRUE(bus.Emit(Ev("j1")).ok());  // returns once taken, while slow still works
  ASSERT_TRUE(fast->WaitCount(1));

  std::thread second([&] {
    {
      std::lock_guard<std::mutex> lk(mu);
      second_started = true;
    }
    cv.notify_all();
    ASSERT_TRUE(bus.Emit(Ev("j2")).ok());
    std::lock_guard<std::mutex> lk(mu);
    second_returned = true;
    order.push_back("emit j2 returned");
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    // Without this wait the 100 ms below could run out before the second thread has even started,
    // and the check would prove nothing.
    cv.wait(lk, [&] { return second_started; });
    // The second emission may not complete while a listener holds the first.
    EXPECT_FALSE(cv.wait_for(lk, 100ms, [&] { return second_returned; }));
    release = true;
  }
  cv.notify_all();
  second.join();
  ASSERT_TRUE(fast->WaitCount(2));
  // The order is fixed, not a matter of timing: slow pushes its entry inside Handle, and j2 cannot
  // be taken until that Handle has returned.
  EXPECT_EQ(order, (std::vector<std::string>{"slow done j1", "emit j2 returned"}));
  EXPECT_EQ(fast->seen, (std::vector<std::string>{"j1", "j2"}));
}

TEST(EventBus, ListenerAddedDuringDeliveryJoinsAtNextEvent) {
  event::Bus bus;
  auto late = std::make_shared<Recorder>();
  auto adder = std::make_shared<Recorder>([&](const event::StatusEvent& e) {
    if (e.JobID == "j1") {
      // Adding from inside Handle does not deadlock because the dispatcher waits for its listeners
      // without holding the bus's mu_.
      ASSERT_TRUE(bus.AddListener(late).ok());
    }
  });
  ASSERT_TRUE(bus.AddListener(adder).ok());
  ASSERT_TRUE(bus.Emit(Ev("j1")).ok());
  // This returns only after j2 is taken, which needs adder to be back from j1, so late is in the
  // list by then.
  ASSERT_TRUE(bus.Emit(Ev("j2")).ok());
  ASSERT_TRUE(late->WaitCount(1));
  // WaitCount covered late alone; Park also waits for adder to finish j2.
  bus.Park();
  EXPECT_EQ(late->seen, std::vector<std::string>{"j2"});
  EXPECT_EQ(adder->seen, (std::vector<std::string>{"j1", "j2"}));
}

TEST(StatusEvent, TextTimeAndPredicates) {
  // Str prints local time, so the zone is fixed before the expected text can be compared.
  setenv("TZ", "UTC", 1);
  tzset();
  event::Bus bus;
  // The seconds are 2026-03-04 05:06:07 UTC. The fraction .123456789 is cut to five digits,
  // .12345; rounding would give .12346.
  auto t = std::chrono::system_clock::from_time_t(1772600767) + 123456789ns;
  bus.SetClock([t] { return t; });
  std::string text;
  auto r = std::make_shared<Recorder>([&](const event::StatusEvent& e) { text = e.Str(); });
  ASSERT_TRUE(bus.AddListener(r).ok());
  auto e = Ev("id1", JobStatus::Running, JobStatus::Error);
  e.Message = "boom";
  ASSERT_TRUE(bus.Emit(e).ok());
  ASSERT_TRUE(r->WaitCount(1));
  bus.Park();
  EXPECT_EQ(text, "JobName:n-id1 JobID:id1 From:JobStatusRunning To:JobStatusError Message:boom Time:20260304 05:06:07.12345");

  // The predicates overlap: Unspecified to Submitted is both submitted and updated. Running to
  // Submitted is neither, though the status changes, and Running to Running is running without a
  // change. Stopped to Error does not count as the end of a run because From is not Running.
  struct Case { JobStatus from, to; bool submitted, updated, running, stop_running, changed; } cases[] = {
      {JobStatus::Unspecified, JobStatus::Submitted, true, true, false, false, true},
      {JobStatus::Stopped, JobStatus::Submitted, false, true, false, false, true},
      {JobStatus::Running, JobStatus::Submitted, false, false, false, false, true},
      {JobStatus::Running, JobStatus::Running, false, false, true, false, false},
      {JobStatus::Running, JobStatus::Success, false, false, false, true, true},
      {JobStatus::Running, JobStatus::Error, false, false, false, true, true},
      {JobStatus::Stopped, JobStatus::Error, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    auto ev = Ev("x", c.from, c.to);
    EXPECT_EQ(ev.IsSubmitted(), c.submitted) << ev.Str();
    EXPECT_EQ(ev.IsUpdated(), c.updated) << ev.Str();
    EXPECT_EQ(ev.IsRunning(), c.running) << ev.Str();
    EXPECT_EQ(ev.IsStopRunning(), c.stop_running) << ev.Str();
    EXPECT_EQ(ev.StatusChanged(), c.changed) << ev.Str();
  }
  EXPECT_TRUE(Ev("x", JobStatus::Running, JobStatus::Success).IsSuccess());
  EXPECT_FALSE(Ev("x", JobStatus::Stopped, JobStatus::Success).IsSuccess());
  EXPECT_TRUE(Ev("x", JobStatus::Running, JobStatus::Removed).IsRemoved());

  // Five retries are already counted, but a negative maximum means no limit, and the remaining
  // count is then -1 rather than -1 - 5.
  event::RetryInfo unlimited{true, true, 5, -1, 1s};
  EXPECT_FALSE(unlimited.IsRetryLimitReached());
  EXPECT_EQ(unlimited.GetRemainRetryTimes(), -1);
  // The limit is reached at equality: 3 of 3 leaves 0. Exist alone does not turn retries on while
  // Enable is false.
  event::RetryInfo three{true, false, 3, 3, 1s};
  EXPECT_TRUE(three.IsRetryLimitReached());
  EXPECT_EQ(three.GetRemainRetryTimes(), 0);
  EXPECT_FALSE(three.IsRetryOn());
  event::TimerInfo timer;
  timer.MaxRestartTimes = 2;
  timer.Times = 2;
  EXPECT_TRUE(timer.IsRestartLimitReached());
}

// The listener stays registered after this test, since the shared bus keeps its own reference and
// has no removal. A later test emitting on that bus would reach it too.
TEST(EventBus, ProcessWideBus) {
  auto r = std::make_shared<Recorder>();
  ASSERT_TRUE(event::AddStatusEventListener(r).ok());
  ASSERT_TRUE(event::EmitStatusEvent(Ev("g1")).ok());
  ASSERT_TRUE(r->WaitCount(1));
}
