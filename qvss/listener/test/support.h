// Test support shared by the listener and manager tests: a logger safe for
// many tasks that keeps its lines, a status event recorder on a bus, and a
// job whose preparation and run the test steers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qvss/event/event.h"
#include "qvss/job.h"
#include "qvss/log.h"

namespace qvss::testing {

using Status = qv::Status;

inline constexpr auto kPatience = std::chrono::seconds(30);  // a safety net, never a clock

// Waits until `pred` holds, looking every 5 ms; false after kPatience.
bool Eventually(const std::function<bool()>& pred);

class LineLogger : public Logger {
 public:
  void Write(LogLevel l, const LogFields&, std::string_view m) override;
  bool Enabled(LogLevel) const override { return true; }
  void CloseLogger() override {}

  std::vector<std::string> Lines() const;  // "<level>: <message>"
  bool Has(const std::string& line) const;
  int Count(const std::string& line) const;
  // Waits until the line was written `n` times.
  bool WaitFor(const std::string& line, int n = 1) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// One recorded event, the parts the tests compare.
struct Seen {
  std::string id;
  JobStatus from;
  JobStatus to;
  std::string msg;
  bool operator==(const Seen& o) const { return id == o.id && from == o.from && to == o.to && msg == o.msg; }
};
std::ostream& operator<<(std::ostream& os, const Seen& s);

class Recorder : public event::StatusEventListener {
 public:
  void Handle(event::StatusEvent e) override;
  std::vector<Seen> Events() const;
  std::vector<Seen> EventsOf(const std::string& id) const;
  std::vector<event::StatusEvent> Full() const;
  // Waits until an event of `id` with message `msg` was recorded `n` times.
  bool WaitFor(const std::string& id, const std::string& msg, int n = 1) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<event::StatusEvent> events_;
};

// How a FakeJob's run ends.
enum class RunMode {
  kUntilCancel,   // runs until its context ends, then ErrStoppedByUser (wrapped)
  kFail,          // fails at once with "load failed"
  kFailCommitted, // fails at once after its load was committed (ErrLoadCommitted)
  kSucceed,       // ends at once without error
  kIgnoreCancel,  // waits for its context, then ends without error
};

class FakeJob : public Job {
 public:
  FakeJob(std::string id, std::string name, RunMode mode = RunMode::kUntilCancel);

  Status Do(const qv::Context& ctx) override;
  Status DryRun(const google::protobuf::Message*, DryRunStream&) override { return Status(); }
  JobInfo GetInfo() const override;
  JobExecSummary GetJobExecSummary() const override { return {7, 1}; }
  Status Prepare(const qv::Context& ctx, const JobInitOptions* options) override;

  // Settings, before the job is handed to the manager.
  void Edit(const std::function<void(JobInfo&)>& fn);
  void SetMode(RunMode m) { mode_ = m; }
  void SetPrepareError(Status s);
  // Every Prepare waits until its context ends (as a statement waiting on a
  // lock does until it is cancelled), then fails with the context's error.
  void HoldPrepare(bool on) { hold_prepare_ = on; }
  // Preparations waiting so (HoldPrepare) now.
  int PreparesHeld() const { return held_.load(); }
  // Runs after this many (from the first) fail regardless of the mode.
  void FailFirstRuns(int n) { fail_first_ = n; }
  // Every run reports progress (NeedResetRetryTimes) before it ends.
  void ReportProgress(bool on) { progress_ = on; }

  int Prepares() const { return prepares_.load(); }
  int Runs() const { return runs_.load(); }
  // What the last Prepare was given.
  struct PrepareCall {
    bool had_options = false;
    JobInitOptions options;
    std::optional<qv::Context::Clock::time_point> deadline;
    qv::Context ctx = qv::Context::Background();
  };
  PrepareCall LastPrepare() const;

 private:
  mutable std::mutex mu_;
  JobInfo info_;
  Status prepare_error_;
  PrepareCall last_;
  std::atomic<RunMode> mode_;
  std::atomic<int> fail_first_{0};
  std::atomic<bool> progress_{false};
  std::atomic<int> prepares_{0};
  std::atomic<bool> hold_prepare_{false};
  std::atomic<int> held_{0};
  std::atomic<int> runs_{0};
};

}  // namespace qvss::testing
