/*
 * Passes each event from the emitting thread through a one-event slot to a dispatcher thread,
 * which copies it to one worker thread per listener. Emit fills the slot and waits until Dispatch
 * has taken it; Dispatch looks at the slot again only when busy_ has fallen to zero. The slot and
 * the listener list, the busy count and each worker's pending event have separate mutexes, and
 * none of them is held while a listener runs.
 */
#include "qvss/event/event.h"

#include "qv/sprintf.h"
#include "qvss/log.h"
#include "qvss/utils/util/util.h"

namespace event {

const qv::Status ErrEventLacksJobID = qv::NewError("status event lack of job ID");
const qv::Status ErrNilListener = qv::NewError("listener is nil");
namespace {
const qv::Status ErrParked = qv::NewError("status event bus is parked");
}

std::string StatusEvent::Str() const {
  return qv::Sprintf("JobName:%v JobID:%v ", JobName, JobID) + qv::Sprintf("From:%v To:%v ", From, To) +
         qv::Sprintf("Message:%v Time:%v", Message, util::FormatLocalTime(Time, "%Y%m%d %H:%M:%S.%5N"));
}

// One task per listener, alive as long as the bus: it handles one event at
// a time as the dispatcher hands them over.
struct Bus::Worker {
  std::shared_ptr<StatusEventListener> listener;
  std::mutex mu;  // pending and stop
  std::condition_variable cv;
  std::optional<StatusEvent> pending;
  bool stop = false;
  std::thread task;
};

// The thread may enter Dispatch at once; dispatcher_ is declared last in the class, so the members
// it uses are already built.
Bus::Bus() : dispatcher_([this] { Dispatch(); }) {}

Bus::~Bus() { Park(); }

void Bus::SetClock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard<std::mutex> lk(mu_);
  clock_ = std::move(clock);
}

qv::Status Bus::Emit(StatusEvent e) {
  if (e.JobID.empty()) return ErrEventLacksJobID;
  std::unique_lock<std::mutex> lk(mu_);
  // Stamped before the wait for the slot, so Time tells when the emission began, not when the
  // event was taken. The clock runs with mu_ held and must not call back into the bus.
  e.Time = clock_ ? clock_() : std::chrono::system_clock::now();
  slot_cv_.wait(lk, [&] { return !slot_ || parked_; });
  if (parked_) return ErrParked;
  slot_ = std::move(e);
  // A ticket: the third event offered gets 3, and its emitter waits for taken_ to reach 3. An
  // empty slot would be no proof, as another emitter may refill it first.
  uint64_t mine = ++offered_;
  slot_cv_.notify_all();
  slot_cv_.wait(lk, [&] { return taken_ >= mine || parked_; });
  return taken_ >= mine ? qv::Status() : ErrParked;
}

qv::Status Bus::AddListener(std::shared_ptr<StatusEventListener> l) {
  if (!l) return ErrNilListener;
  auto w = std::make_shared<Worker>();
  w->listener = std::move(l);
  Worker* raw = w.get();
  std::lock_guard<std::mutex> lk(mu_);
  if (parked_) return ErrParked;
  w->task = std::thread([this, raw] { Serve(raw); });
  workers_.push_back(std::move(w));
  return qv::Status();
}

void Bus::Serve(Worker* w) {
  for (;;) {
    StatusEvent ev;
    {
      std::unique_lock<std::mutex> lk(w->mu);
      w->cv.wait(lk, [&] { return w->pending || w->stop; });
      if (!w->pending) return;
      ev = std::move(*w->pending);
      // A moved-from optional still holds a value; without the reset the next wait would pass at
      // once.
      w->pending.reset();
    }
    try {
      w->listener->Handle(std::move(ev));
    } catch (const qvss::LogPanic& p) {
      qvss::Glogger().Errorf("status event listener panicked: %s", p.message);
    } catch (const std::exception& ex) {
      qvss::Glogger().Errorf("status event listener failed: %s", ex.what());
    }
    {
      std::lock_guard<std::mutex> lk(busy_mu_);
      --busy_;
    }
    busy_cv_.notify_all();
  }
}

void Bus::Dispatch() {
  for (;;) {
    StatusEvent ev;
    std::vector<std::shared_ptr<Worker>> listeners;
    {
      std::unique_lock<std::mutex> lk(mu_);
      slot_cv_.wait(lk, [&] { return slot_.has_value() || parked_; });
      if (!slot_) return;
      ev = std::move(*slot_);
      slot_.reset();
      ++taken_;
      listeners = workers_;  // a listener added from now on waits for the next event
      slot_cv_.notify_all();
    }
    {
      std::lock_guard<std::mutex> lk(busy_mu_);
      // Raised before a worker can see the event, so a quick one cannot take busy_ below zero.
      busy_ += static_cast<int>(listeners.size());
    }
    for (auto& w : listeners) {
      {
        std::lock_guard<std::mutex> lk(w->mu);
        w->pending = ev;
      }
      w->cv.notify_one();
    }
    std::unique_lock<std::mutex> lk(busy_mu_);
    busy_cv_.wait(lk, [&] { return busy_ == 0; });
  }
}

void Bus::Park() {
  std::vector<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (parked_ && !dispatcher_.joinable()) return;
    parked_ = true;
    workers = workers_;
  }
  slot_cv_.notify_all();
  // The dispatcher ends first because it may be waiting for busy_, which needs live workers to
  // reach zero. For the same reason Park must not be called from inside Handle.
  if (dispatcher_.joinable()) dispatcher_.join();
  for (auto& w : workers) {
    {
      std::lock_guard<std::mutex> lk(w->mu);
      w->stop = true;
    }
    w->cv.notify_one();
    if (w->task.joinable()) w->task.join();
  }
}

Bus& DefaultBus() {
  static Bus* bus = new Bus();  // lives as long as the process; never parked
  return *bus;
}

qv::Status EmitStatusEvent(StatusEvent e) { return DefaultBus().Emit(std::move(e)); }

qv::Status AddStatusEventListener(std::shared_ptr<StatusEventListener> l) { return DefaultBus().AddListener(std::move(l)); }

}  // namespace event
