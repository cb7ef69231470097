/*
 * Keeps the shared state behind cancellable contexts and carries its end to whoever waits. A child
 * registers a callback on its parent, so an end runs down the tree through Finish, whether it
 * began with a cancel function, a passed deadline or an ancestor. Finish records the first cause
 * under the state's lock, wakes the waiters, then runs the callbacks one at a time with the lock
 * released. Deadlines sit in one process-wide heap served by a single detached thread. A
 * background context has a null state, which the methods of Context treat as never ending.
 */
#include "qv/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace qv {

const Status ErrCanceled = NewError("context canceled");
const Status ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace internal {

// Owned by the copies of a context and by its cancel function. The link in the parent, the timer
// and the registrations hold weak references only.
struct ContextState {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool done = false;
  Status err;
  std::optional<Context::Clock::time_point> deadline;
  // Starts at 1 because id 0 marks an empty registration and an idle running_id.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running_id = 0;              // callback being run right now, 0 when none
  // Lets Reset recognise a callback that drops its own registration. One field is enough, since a
  // single thread gets past the done check in Finish.
  std::thread::id running_thread;
  std::condition_variable callback_done;
  CancelRegistration parent_link;       // keeps the link to the parent alive
  // Values of WithValue, inherited from the parent; never changed once set.
  std::shared_ptr<const std::map<const void*, std::shared_ptr<const void>>> values;

  // Runs the callbacks one by one, each taken out of the table under the
  // lock just before it runs: a registration dropped meanwhile has removed
  // its callback (it never runs), and one dropped while its callback runs
  // waits for it (CancelRegistration::Reset). Taking the whole table out at
  // once would let a dropped registration's callback still run after its
  // owner had gone.
  void Finish(const Status& why) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (done) return;
      done = true;
      err = why;
    }
    cv.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lk(mu);
        // OnDone tests done under this same lock and adds nothing once it is set, so the loop
        // drains the table. Ids grow, so callbacks run in order of registration.
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        running_id = it->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      fn = nullptr;  // its captures go before the registration may
      {
        std::lock_guard<std::mutex> lk(mu);
        running_id = 0;
      }
      callback_done.notify_all();
    }
  }
};

}  // namespace internal

using internal::ContextState;

namespace {

// One thread serves every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive statics
    return *t;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      heap_.push(Entry{when, std::move(s)});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<ContextState> state;
    // With std::greater this puts the earliest deadline on top of the heap.
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // Copied because the wait releases the lock, and an Add meanwhile may move the heap's
      // storage.
      auto when = heap_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      Entry e = heap_.top();
      heap_.pop();
      // Finish runs the context's callbacks on this thread, and one that creates a context with a
      // deadline calls Add, which would deadlock if mu_ were still held.
      lk.unlock();
      // A context dropped before its deadline leaves its entry in the heap; the weak reference
      // then gives null and the entry is discarded.
      if (auto s = e.state.lock()) s->Finish(ErrDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;  // guards heap_
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
};

}  // namespace

struct ContextFactory {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static std::shared_ptr<ContextState> State(const Context& c) { return c.state_; }
};

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->done;
}

Status Context::Err() const {
  if (!state_) return Status();
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->err;
}

void Context::Wait() const {
  if (!state_) {
    // Background never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [] { return false; });
  }
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock<std::mutex> lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return state_->done; });
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->deadline;
}

CancelRegistration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return CancelRegistration();
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    // Testing done and adding the callback under one lock leaves no gap: either Finish finds the
    // callback in the table, or this call sees done and runs it below.
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return CancelRegistration();
}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    // May block, as the callback held so far must be removed or finished before this object takes
    // over another.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock<std::mutex> lk(s->mu);
    s->callbacks.erase(id_);
    // Wait for the callback if it is running on another thread right now.
    if (s->running_thread != std::this_thread::get_id()) {
      // Comparing ids means that dropping one registration does not wait for another's callback. A
      // callback dropping its own registration skips this wait, which could never end.
      s->callback_done.wait(lk, [&] { return s->running_id != id_; });
    }
  }
  id_ = 0;
  state_.reset();
}

namespace {

// Inherits deadline and values, links to the parent, then arms the child's own deadline. When the
// parent has already ended, OnDone runs the link at once and the child is returned ended with the
// parent's error; a Finish for a passed deadline then changes nothing.
ContextWithCancel MakeChild(const Context& parent, std::optional<Context::Clock::time_point> deadline) {
  auto state = std::make_shared<ContextState>();
  auto parent_state = ContextFactory::State(parent);
  if (parent_state) {
    std::lock_guard<std::mutex> lk(parent_state->mu);
    state->deadline = parent_state->deadline;
    state->values = parent_state->values;
  }
  // The earlier deadline holds: a parent with 2 s left and a child asking for 5 s give 2 s.
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;

  // A strong reference in the parent's table or the timer's heap would keep a dropped child alive
  // until its parent ended or its deadline passed.
  std::weak_ptr<ContextState> weak = state;
  if (parent_state) {
    std::weak_ptr<ContextState> pweak = parent_state;
    state->parent_link = parent.OnDone([weak, pweak] {
      auto s = weak.lock();
      auto p = pweak.lock();
      if (!s || !p) return;
      Status why;
      {
        std::lock_guard<std::mutex> lk(p->mu);
        why = p->err;
      }
      s->Finish(why);
    });
  }
  if (deadline) {
    if (*deadline <= Context::Clock::now()) {
      state->Finish(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(*deadline, weak);
    }
  }
  CancelFunc cancel = [state](Status cause) {
    state->Finish(cause.ok() ? ErrCanceled : cause);
  };
  return ContextWithCancel{ContextFactory::Make(state), std::move(cancel)};
}

}  // namespace

ContextWithCancel WithCancel(const Context& parent) { return MakeChild(parent, std::nullopt); }

ContextWithCancel WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return MakeChild(parent, deadline);
}

ContextWithCancel WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return MakeChild(parent, Context::Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  ContextWithCancel child = MakeChild(parent, std::nullopt);
  auto state = ContextFactory::State(child.ctx);
  std::lock_guard<std::mutex> lk(state->mu);
  // Copied rather than edited, because the parent and its other children may share this map and
  // read it under different locks.
  auto values = state->values ? std::make_shared<std::map<const void*, std::shared_ptr<const void>>>(*state->values)
                              : std::make_shared<std::map<const void*, std::shared_ptr<const void>>>();
  (*values)[key] = std::move(value);
  state->values = std::move(values);
  return child.ctx;
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  if (!state_) return nullptr;
  std::lock_guard<std::mutex> lk(state_->mu);
  if (!state_->values) return nullptr;
  auto it = state_->values->find(key);
  return it == state_->values->end() ? nullptr : it->second;
}

Status SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Status();
}

}  // namespace qv
