/*
 * Turns asynchronous signals into ordinary function calls by way of a pipe: the handler writes the
 * signal number as one byte, and a detached thread reads it and calls the matching subscribers
 * under the hub's mutex. The first subscription creates the hub; dropping one removes its callback
 * but leaves the handler installed. SignalQueue is independent of the hub and hands one pending
 * signal from thread to thread.
 */
#include "qvss/signal_hub.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <thread>

namespace qvss {

namespace {

int g_pipe_write = -1;

// Runs in signal context, so it sticks to write, which is async-signal-safe, and restores errno
// for the code it interrupted.
void ForwardSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  // A full pipe drops the signal, as a full queue does.
  [[maybe_unused]] ssize_t n = write(g_pipe_write, &b, 1);
  errno = saved;
}

// Lives for the whole process (never destroyed, so that signals arriving
// during exit find it intact).
class Hub {
 public:
  static Hub& Get() {
    static Hub* hub = new Hub();
    return *hub;
  }

  uint64_t Add(int signo, std::function<void(int)> notify) {
    std::lock_guard<std::mutex> lk(mu_);
    uint64_t id = ++next_id_;
    subs_.emplace(id, Sub{signo, std::move(notify)});
    // True only for the first subscriber of this signal; its callback is already in subs_ when the
    // handler goes live.
    if (installed_.insert(signo).second) {
      struct sigaction sa {};
      sa.sa_handler = ForwardSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(signo, &sa, nullptr);
    }
    return id;
  }

  // Waits for running callbacks, since Deliver holds mu_ during them; a callback that dropped a
  // subscription would therefore deadlock.
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    subs_.erase(id);
  }

 private:
  struct Sub {
    int signo;
    std::function<void(int)> notify;
  };

  Hub() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      // Only the write end is non-blocking: the handler must not stall, while Deliver should sleep
      // in read.
      fcntl(fds[1], F_SETFL, O_NONBLOCK);
      g_pipe_write = fds[1];
      std::thread([this, rd = fds[0]] { Deliver(rd); }).detach();
    }
  }

  void Deliver(int rd) {
    for (;;) {
      unsigned char b;
      ssize_t n = read(rd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& [id, s] : subs_) {
        if (s.signo == b) s.notify(b);
      }
    }
  }

  std::mutex mu_;  // guards subs_, installed_ and next_id_; held while callbacks run
  std::map<uint64_t, Sub> subs_;
  std::set<int> installed_;
  uint64_t next_id_ = 0;
};

}  // namespace

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& o) noexcept {
  if (this != &o) {
    Reset();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void SignalSubscription::Reset() {
  if (id_ != 0) Hub::Get().Remove(id_);
  id_ = 0;
}

SignalSubscription SubscribeSignal(int signo, std::function<void(int)> notify) {
  return SignalSubscription(Hub::Get().Add(signo, std::move(notify)));
}

void IgnoreSignal(int signo) {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(signo, &sa, nullptr);
}

void SignalQueue::Offer(int signo) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (pending_) return;
    pending_ = signo;
  }
  cv_.notify_all();
}

int SignalQueue::Take() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return pending_.has_value(); });
  int s = *pending_;
  pending_.reset();
  return s;
}

std::optional<int> SignalQueue::TryTake() {
  std::lock_guard<std::mutex> lk(mu_);
  auto s = pending_;
  pending_.reset();
  return s;
}

}  // namespace qvss
