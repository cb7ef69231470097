// JobScheduleListener: the event listener that turns the job manager's
// status events into later actions — a retry after a job ended in Error, a
// timed stop after a job ran its running duration, a timed restart after a
// timed stop — and runs the job's alert program when a job ends.
//
// It never calls the job manager: retries go to the manager loop through
// RetryChannel (from a task of their own, after the retry interval), plans
// go through ScheduleChannel to the schedule loop, which keeps them in a
// time-ordered queue (at most one plan per job: a new plan replaces the
// job's waiting one) and hands each to the manager loop on TimeupChannel
// when it is due. The loop sleeps until the earliest plan or a new one.
//
// Handle runs inside the event delivery, and so does the alert program:
// a program without a Timeout of its own is bounded by the listener's alert
// limit, so that it cannot hold up every later event.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qv/context.h"
#include "qvss/event/event.h"
#include "qvss/listener/queues.h"
#include "qvss/log.h"

namespace listener {

// The event messages the listener acts on (posted by the job manager).
inline constexpr const char* kMsgReplaced = "replace old job";
inline constexpr const char* kMsgPlanStop = "schedule plan to stop";
inline constexpr const char* kMsgPlanRestart = "schedule plan to restart";

// A min-heap of plans by PlanTime that keeps each item's index. Every
// operation takes the queue's own lock.
class SchedulePQ {
 public:
  void Enqueue(ScheduleItem item);
  // The earliest item, or none.
  std::optional<ScheduleItem> GetTop() const;
  // Removes and returns the earliest item; false when empty.
  std::pair<ScheduleItem, bool> Dequeue();
  bool IsEmpty() const;
  size_t Qsize() const;
  // Removes every item of the job.
  void RemoveIDfromPQ(const std::string& job_id);
  // The items in heap order, for checks of the heap invariant.
  std::vector<ScheduleItem> Items() const;

  // Heap primitives. REQUIRES: mu_ held.
  size_t Len() const { return pqItems_.size(); }
  bool Less(size_t i, size_t j) const { return pqItems_[i].PlanTime < pqItems_[j].PlanTime; }
  void Swap(size_t i, size_t j);
  void Push(ScheduleItem item);
  ScheduleItem Pop();

 private:
  void Up(size_t i);
  void Down(size_t i);

  mutable std::mutex mu_;
  std::vector<ScheduleItem> pqItems_;
};

struct ScheduleListenerOptions {
  std::shared_ptr<listener::Queues> Channels;  // null: DefaultQueues()
  std::shared_ptr<qvss::Logger> Logger;  // null: the process-wide logger
  // The time limit of an alert program whose job sets no Timeout (the
  // server setting "alerttimeout").
  std::chrono::nanoseconds AlertLimit{std::chrono::seconds(60)};
};

class JobScheduleListener : public event::StatusEventListener {
 public:
  explicit JobScheduleListener(ScheduleListenerOptions options = {});
  // Stops the schedule loop and the retry tasks (a retry not yet handed over
  // is dropped).
  ~JobScheduleListener() override;
  JobScheduleListener(const JobScheduleListener&) = delete;
  JobScheduleListener& operator=(const JobScheduleListener&) = delete;

  void Handle(event::StatusEvent e) override;
  // Starts the schedule loop; once.
  void Prepare();

  // Whether an event to Error leads to a retry; logs the decision.
  bool RetryCheck(const std::string& job_name, const std::shared_ptr<event::RetryInfo>& r);
  // Whether a timed stop leads to a restart plan; logs a refusal.
  bool RestartCheck(const std::string& job_name, const std::shared_ptr<event::TimerInfo>& t);
  // Runs the alert program for an event to Stopped, Error or Success whose
  // alert record names one; OK otherwise.
  qv::Status Alert(const event::StatusEvent& e);

  const SchedulePQ& PQ() const { return pq_; }

 private:
  void ScheduleLoop();
  void HandlePlan(ScheduleItem item);
  void HandOverDue();
  void RetryTask(event::StatusEvent e, std::shared_ptr<bool> done);
  void SendPlan(ScheduleItem item);

  ScheduleListenerOptions opts_;
  qvss::Logger& log() { return *opts_.Logger; }
  SchedulePQ pq_;
  qv::ContextWithCancel life_;  // ends with the listener

  std::mutex tasks_mu_;  // retries_ and loop_
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> done;  // set under tasks_mu_ by the task itself
  };
  std::list<Task> retries_;
  std::thread loop_;
};

}  // namespace listener
