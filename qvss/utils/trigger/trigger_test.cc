/*
 * Checks the trigger's transitions, where the return values tell whether a call changed anything,
 * and the two ways a wait can end.
 */
#include "qvss/utils/trigger/trigger.h"

#include <thread>

#include <gtest/gtest.h>

namespace qvss::trigger {
namespace {

TEST(Trigger, SetResetListen) {
  Trigger t;
  EXPECT_FALSE(t.Get());
  EXPECT_FALSE(t.Reset());
  Signal before = t.Listen();
  EXPECT_FALSE(before.IsRaised());
  EXPECT_TRUE(t.Set());
  EXPECT_FALSE(t.Set());
  EXPECT_TRUE(t.Get());
  EXPECT_TRUE(before.IsRaised());  // the signal handed out earlier is raised by Set
  EXPECT_TRUE(t.Listen().IsRaised());
  EXPECT_TRUE(t.Listen().SameAs(Signal::Raised()));
  EXPECT_TRUE(t.Reset());
  EXPECT_FALSE(t.Get());
  EXPECT_FALSE(t.Listen().IsRaised());
  EXPECT_TRUE(t.Close());
  EXPECT_TRUE(t.Get());
}

TEST(Trigger, WaitersWakeOnSetOrContextEnd) {
  Trigger t;
  // Taken before the thread starts, so the wait succeeds whether Set runs before or after it.
  Signal s = t.Listen();
  std::thread setter([&] { t.Set(); });
  EXPECT_TRUE(s.Wait());
  setter.join();

  // Nothing raises this signal, so only the context's end can finish the wait, which then reports
  // false.
  Signal never;
  auto c = qv::WithCancel(qv::Context::Background());
  std::thread canceller([&] { c.Cancel(); });
  EXPECT_FALSE(never.Wait(c.ctx));
  canceller.join();
}

}  // namespace
}  // namespace qvss::trigger
