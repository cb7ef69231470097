// The process-wide status event bus. Every status change of a job, and every
// committed batch of a running job, is emitted as a StatusEvent; the bus
// hands each event to all listeners at once and takes the next event only
// after every listener has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv/status.h"
#include "qvss/job.h"

namespace event {

// A job's retry state. The record belongs to the job manager's entry for the
// job; the schedule listener counts retries in Times while the manager resets
// it, so Times is atomic; so is Enable, which the manager switches off
// while the listener reads it.
struct RetryInfo {
  bool Exist = false;                // the schedule asks for retries (MAX_RETRIES is not 0)
  std::atomic<bool> Enable = false;  // set with Exist, switched off by the job manager
  std::atomic<int64_t> Times = 0;
  int64_t MaxRetries = 0;  // negative: unlimited
  std::chrono::nanoseconds RetryInterval{0};

  bool IsRetryOn() const { return Exist && Enable; }
  bool IsRetryLimitReached() const { return MaxRetries >= 0 && Times >= MaxRetries; }
  int64_t GetRemainRetryTimes() const { return MaxRetries < 0 ? -1 : MaxRetries - Times; }
};

// A job's timed stop and restart state. Times (counted by the schedule
// listener) and AutoStopFlag (set by the manager loop, read by Stop under
// the manager lock) are changed from several tasks, hence atomic.
struct TimerInfo {
  std::chrono::nanoseconds RunningDuration{0};
  std::chrono::nanoseconds AutoStopRestartInterval{0};
  int64_t MaxRestartTimes = 0;  // negative: unlimited
  std::string QuitAtEOFAfter;
  std::atomic<int64_t> Times = 0;
  std::atomic<bool> AutoStopFlag = false;

  bool IsRestartLimitReached() const { return MaxRestartTimes >= 0 && Times >= MaxRestartTimes; }
  void SetAutoStopFlag(bool v) { AutoStopFlag = v; }
};

// A job's alert program.
struct Alert {
  std::string Command;
  std::string Workdir;
  std::chrono::nanoseconds Timeout{0};
};

struct StatusEvent {
  std::string JobName;
  std::string JobID;  // required
  std::string JobYaml;
  qvss::JobStatus From = qvss::JobStatus::Unspecified;
  qvss::JobStatus To = qvss::JobStatus::Unspecified;  // equal to From for a batch event
  std::string Message;
  // The run that ended with this event had committed its load (it failed
  // after the commit): it must not run again on its own.
  bool Committed = false;
  std::chrono::system_clock::time_point Time{};  // set by the bus at emission
  int64_t TotalAffectedRows = 0;
  int64_t TotalRejectedRows = 0;
  // Owned by the job manager's entry for the job and shared by all its
  // events; the schedule listener updates their counters.
  std::shared_ptr<RetryInfo> JobRetryInfo;
  std::shared_ptr<TimerInfo> JobTimerInfo;
  std::shared_ptr<Alert> JobAlert;

  // "JobName:%v JobID:%v From:%v To:%v Message:%v Time:%v".
  std::string Str() const;
  std::chrono::system_clock::time_point GetTime() const { return Time; }
  bool StatusChanged() const { return From != To; }

  bool IsSubmitted() const { return From == qvss::JobStatus::Unspecified && To == qvss::JobStatus::Submitted; }
  bool IsUpdated() const { return To == qvss::JobStatus::Submitted && From != qvss::JobStatus::Running; }
  bool IsRemoved() const { return To == qvss::JobStatus::Removed; }
  bool IsRunning() const { return To == qvss::JobStatus::Running; }
  bool IsStopped() const { return To == qvss::JobStatus::Stopped; }
  bool IsError() const { return To == qvss::JobStatus::Error; }
  bool IsSuccess() const { return From == qvss::JobStatus::Running && To == qvss::JobStatus::Success; }
  bool IsStopRunning() const {
    return From == qvss::JobStatus::Running &&
           (To == qvss::JobStatus::Stopped || To == qvss::JobStatus::Error || To == qvss::JobStatus::Success);
  }
};

// A receiver of the bus. Handle must not emit an event and wait for it (the
// emission waits for the dispatcher, which waits for the listener).
class StatusEventListener {
 public:
  virtual ~StatusEventListener() = default;
  virtual void Handle(StatusEvent e) = 0;
};

// "status event lack of job ID"
extern const qv::Status ErrEventLacksJobID;
// "listener is nil"
extern const qv::Status ErrNilListener;

class Bus {
 public:
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Stamps the time and hands the event to the dispatcher; blocks until the
  // dispatcher takes it (after every listener returned from the previous
  // event), not for the listeners of this one.
  qv::Status Emit(StatusEvent e);
  // Appends a listener; one added during a delivery takes part from the next
  // event on.
  qv::Status AddListener(std::shared_ptr<StatusEventListener> l);
  // Ends the dispatcher after the event in hand; later emissions fail.
  void Park();
  // The clock read by Emit (by default the system clock).
  void SetClock(std::function<std::chrono::system_clock::time_point()> clock);

 private:
  struct Worker;
  void Dispatch();
  void Serve(Worker* w);

  std::mutex mu_;  // the hand-over slot, the listener list, parked_ and clock_
  std::condition_variable slot_cv_;
  std::optional<StatusEvent> slot_;
  uint64_t taken_ = 0;  // events taken so far; emitters wait for it to pass theirs
  uint64_t offered_ = 0;
  bool parked_ = false;
  std::vector<std::shared_ptr<Worker>> workers_;
  std::function<std::chrono::system_clock::time_point()> clock_;

  std::mutex busy_mu_;  // busy_: listeners still handling the current event
  std::condition_variable busy_cv_;
  int busy_ = 0;

  std::thread dispatcher_;
};

// The process-wide bus, created at first use and living as long as the process.
Bus& DefaultBus();
qv::Status EmitStatusEvent(StatusEvent e);
qv::Status AddStatusEventListener(std::shared_ptr<StatusEventListener> l);

}  // namespace event
