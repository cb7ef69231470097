// Notifier: the event listener that hands every status event to the
// watchers registered through Fork (the feeds of the job manager's Watch).
//
// Each watcher has a queue of 256 events. Handing over never waits: a
// watcher whose queue is full loses the event (with a warning), so a slow
// watcher never delays the event delivery and with it the job manager.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "qvss/event/event.h"
#include "qvss/log.h"
#include "qvss/utils/flow/chan.h"

namespace listener {

inline constexpr size_t kWatcherQueueCapacity = 256;

using EventQueue = std::shared_ptr<qvss::flow::Chan<event::StatusEvent>>;

class Notifier : public event::StatusEventListener {
 public:
  // `logger` null: the process-wide logger.
  explicit Notifier(std::shared_ptr<qvss::Logger> logger = nullptr);

  // Offers the event to every registered queue without waiting; never fails.
  void Handle(event::StatusEvent e) override;

  // A new queue that receives every later event until Unfork.
  EventQueue Fork();
  // Ends the registration of `q`; the queue itself is not closed. Logs an
  // error when `q` was not registered.
  void Unfork(const EventQueue& q);

 private:
  std::shared_ptr<qvss::Logger> logger_;
  std::mutex mu_;  // forkers_; held while offering, so that no event reaches a queue after its Unfork
  std::set<EventQueue> forkers_;
};

}  // namespace listener
