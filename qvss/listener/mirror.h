// The event listeners that keep the job counters and the job store in step
// with the job manager's status events.
//
// Both ignore events whose from and to are equal (the timed-plan events and
// the events running jobs post after each batch).
#pragma once

#include <memory>

#include "qvss/event/event.h"
#include "qvss/job.h"
#include "qvss/log.h"

namespace listener {

// The counts "jobs_total" and "jobs_running".
class JobCollectorListener : public event::StatusEventListener {
 public:
  JobCollectorListener(std::shared_ptr<qvss::JobCollectService> jc, std::shared_ptr<qvss::Logger> logger = nullptr);

  // Logs a failure of HandleWithError with the event.
  void Handle(event::StatusEvent e) override;
  // The first rule that matches: Unspecified to Submitted raises the total,
  // to Removed lowers it, to Running raises the running count, Running to
  // Stopped, Error or Success lowers it; any other change does nothing.
  qv::Status HandleWithError(const event::StatusEvent& e);

  qvss::JobCollectRequest TotalReq{qvss::kJobsTotal};
  qvss::JobCollectRequest RunningReq{qvss::kJobsRunning};

 private:
  std::shared_ptr<qvss::JobCollectService> jc_;
  std::shared_ptr<qvss::Logger> logger_;
};

// Mirrors the registered jobs and their statuses into the job store.
class JobStoreListener : public event::StatusEventListener {
 public:
  JobStoreListener(std::shared_ptr<qvss::JobStoreService> js, std::shared_ptr<qvss::Logger> logger = nullptr);

  void Handle(event::StatusEvent e) override;
  // To Submitted from anything but Running: the job is stored anew (id,
  // name, YAML text), unless it has no YAML text; to Removed: exactly that id is removed; any other
  // change stores the internal number of the new status.
  qv::Status HandleWithError(const event::StatusEvent& e);

 private:
  std::shared_ptr<qvss::JobStoreService> js_;
  std::shared_ptr<qvss::Logger> logger_;
};

}  // namespace listener
