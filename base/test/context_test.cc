/*
 * Checks how contexts end and what they carry: cancellation and deadlines reach children,
 * callbacks run once, and values are inherited. The tests end a parent or let a timeout pass, then
 * look at the child's state, error and callback count. Waits carry a generous limit, so a context
 * that fails to end fails the test instead of hanging it.
 */
#include "qv/context.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenAndCallbacks) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  std::atomic<int> calls{0};
  // The registration must stay in a variable: dropping it would unregister the callback before the
  // cancel.
  auto reg = child.ctx.OnDone([&] { calls++; });
  EXPECT_FALSE(child.ctx.Done());
  parent.Cancel();
  EXPECT_TRUE(child.ctx.WaitFor(5s));
  EXPECT_TRUE(child.ctx.Err().Is(ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  parent.Cancel();  // a second cancel does nothing
  EXPECT_EQ(calls.load(), 1);
  // Registering on an ended context runs at once.
  auto late = child.ctx.OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

// A registration dropped while the context's end runs an earlier callback:
// its own callback never runs, since its owner may be gone by then.
TEST(ContextTest, ADroppedRegistrationsCallbackNeverRunsLater) {
  auto c = WithCancel(Context::Background());
  std::promise<void> firstRunning, dropped;
  std::atomic<bool> secondRan{false};
  // The first callback holds the cancelling thread inside Cancel until the second registration is
  // gone, which fixes the order of the race.
  auto first = c.ctx.OnDone([&] {
    firstRunning.set_value();
    dropped.get_future().wait();
  });
  // Held by pointer so that it can be destroyed at a chosen moment, before the context.
  auto second = std::make_unique<CancelRegistration>(c.ctx.OnDone([&] { secondRan = true; }));
  std::thread ender([&] { c.Cancel(); });
  firstRunning.get_future().wait();
  // This must return while the first callback is still blocked; if it waited for that callback,
  // the test would deadlock, because dropped is set only afterwards.
  second.reset();
  dropped.set_value();
  ender.join();
  EXPECT_FALSE(secondRan.load());
}

TEST(ContextTest, DeadlineEndsTheContext) {
  auto t = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(t.ctx.WaitFor(5s));
  EXPECT_TRUE(t.ctx.Err().Is(ErrDeadlineExceeded));
  // The parent has already ended, so the child is done at once despite its own hour, and the sleep
  // returns the parent's error early.
  auto child = WithTimeout(t.ctx, 1h);
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(SleepFor(child.ctx, 1h).Is(ErrDeadlineExceeded));
}

TEST(ContextTest, CancelCauseAndUnregister) {
  auto c = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  {
    auto reg = c.ctx.OnDone([&] { calls++; });
  }  // unregistered here
  // The cause given to cancel comes back as the context's error itself, not as a generic
  // cancellation.
  Status why = NewError("stopped by user");
  c.cancel(why);
  EXPECT_EQ(c.ctx.Err(), why);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms).ok());
}

}  // namespace
}  // namespace qv

TEST(ContextTest, ValuesAreInheritedAndNearestWins) {
  // Keys are compared by address: both hold 0, yet a value stored under one is not found under the
  // other.
  static const int key_a = 0, key_b = 0;
  qv::Context bg = qv::Context::Background();
  EXPECT_EQ(bg.Value(&key_a), nullptr);
  qv::Context a = qv::WithValue(bg, &key_a, std::make_shared<const int>(1));
  auto child = qv::WithCancel(a);
  qv::Context b = qv::WithValue(child.ctx, &key_a, std::make_shared<const int>(2));
  EXPECT_EQ(*std::static_pointer_cast<const int>(child.ctx.Value(&key_a)), 1);
  EXPECT_EQ(*std::static_pointer_cast<const int>(b.Value(&key_a)), 2);
  EXPECT_EQ(b.Value(&key_b), nullptr);
  child.Cancel();
  EXPECT_TRUE(b.Done());  // a value child still ends with its parent
}
