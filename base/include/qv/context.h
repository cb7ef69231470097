// Context: cancellation for long operations.
//
// A Context ends when its cancel function is called, its deadline passes, or
// its parent ends. Long operations poll Done(), wait on it, or register a
// callback with OnDone() (to cancel a running statement, close a socket ...).
// Contexts are cheap to copy: copies share one state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "qv/status.h"

namespace qv {

namespace internal {
struct ContextState;
}

// The errors a context ends with.
extern const Status ErrCanceled;          // "context canceled"
extern const Status ErrDeadlineExceeded;  // "context deadline exceeded"

class CancelRegistration;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // True once the context has ended.
  bool Done() const;

  // OK while running, then ErrCanceled or ErrDeadlineExceeded (or the cause
  // given to the cancel function).
  Status Err() const;

  // Blocks until the context ends.
  void Wait() const;

  // Blocks until the context ends or `d` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;

  std::optional<Clock::time_point> Deadline() const;

  // The value stored under `key` by WithValue on this context or an ancestor
  // (the nearest wins); null when none.
  std::shared_ptr<const void> Value(const void* key) const;

  // Runs `fn` once when the context ends (at once, on this thread, when it
  // already has). The callback runs without any context lock held. Dropping
  // the returned registration unregisters the callback; once that returns,
  // the callback is not running and will not run.
  [[nodiscard]] CancelRegistration OnDone(std::function<void()> fn) const;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept;
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::weak_ptr<internal::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

// Ends a context made by WithCancel/WithTimeout. Calling it again does nothing.
// A non-OK `cause` replaces ErrCanceled as the context's error.
using CancelFunc = std::function<void(Status cause)>;

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
  void Cancel() const { cancel(Status()); }
};

ContextWithCancel WithCancel(const Context& parent);
ContextWithCancel WithDeadline(const Context& parent, Context::Clock::time_point deadline);
ContextWithCancel WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// A child context that also carries `value` under `key`. Keys are addresses
// of private objects, so that only their owner stores or reads them.
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

// Sleeps for `d` unless the context ends first; returns the context's error
// then, OK otherwise.
Status SleepFor(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace qv
