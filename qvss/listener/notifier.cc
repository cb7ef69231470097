/*
 * Fans status events out to one queue per watcher: Fork registers a queue, Handle offers events to
 * the registered ones and Unfork drops one, all under one mutex.
 */
#include "qvss/listener/notifier.h"

namespace listener {

Notifier::Notifier(std::shared_ptr<qvss::Logger> logger) : logger_(logger ? std::move(logger) : qvss::GloggerShared()) {}

void Notifier::Handle(event::StatusEvent e) {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& q : forkers_) {
    event::StatusEvent copy = e;
    // A full queue loses only its own copy; the loop goes on to the others.
    if (!q->TrySend(copy)) {
      logger_->Warnf("Job %s fails to send a status event. Job id is %v. Current status code is %v.", e.JobName,
                     e.JobID, qvss::String(e.To));
    }
  }
}

EventQueue Notifier::Fork() {
  auto q = std::make_shared<qvss::flow::Chan<event::StatusEvent>>(kWatcherQueueCapacity);
  std::lock_guard<std::mutex> lk(mu_);
  forkers_.insert(q);
  return q;
}

void Notifier::Unfork(const EventQueue& q) {
  std::lock_guard<std::mutex> lk(mu_);
  // The set compares pointers, so q must be the one Fork returned.
  if (forkers_.erase(q) == 0) {
    logger_->Error("unfork of the notifier failed: the event queue is not registered, a task may have been left waiting");
  }
}

}  // namespace listener
