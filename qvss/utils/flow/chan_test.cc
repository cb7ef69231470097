#include "qvss/utils/flow/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qvss::flow::Chan;
using qvss::flow::ChanResult;
using qvss::flow::EitherResult;
using qvss::flow::RecvEither;

namespace {
const qv::Context bg = qv::Context::Background();
qv::ContextWithCancel Patience() { return qv::WithTimeout(bg, 30s); }
}  // namespace

TEST(Chan, BufferedKeepsOrderAndRefusesWhenFull) {
  Chan<int> c(3);
  EXPECT_EQ(c.Capacity(), 3u);
  for (int i = 0; i < 3; ++i) {
    int v = i;
    EXPECT_TRUE(c.TrySend(v));
  }
  int extra = 99;
  EXPECT_FALSE(c.TrySend(extra));  // full: refused at once, value kept
  EXPECT_EQ(extra, 99);
  EXPECT_EQ(c.Len(), 3u);

  // A waiting Send enters the buffer once a receiver makes room.
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    int v = 3;
    auto t = Patience();
    EXPECT_EQ(c.Send(t.ctx, v), ChanResult::kOk);
    sent = true;
  });
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) {
    std::optional<int> v;
    auto t = Patience();
    ASSERT_EQ(c.Recv(t.ctx, v), ChanResult::kOk);
    got.push_back(*v);
  }
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));

  // A full channel's Send gives up with its context.
  for (int i = 0; i < 3; ++i) {
    int v = i;
    ASSERT_TRUE(c.TrySend(v));
  }
  auto short_ctx = qv::WithTimeout(bg, 20ms);
  int v = 7;
  EXPECT_EQ(c.Send(short_ctx.ctx, v), ChanResult::kCanceled);
  EXPECT_EQ(v, 7);

  // Close: what is buffered is still received, then the channel is closed.
  c.Close();
  EXPECT_FALSE(c.TrySend(v));
  for (int i = 0; i < 3; ++i) {
    std::optional<int> out;
    EXPECT_EQ(c.Recv(bg, out), ChanResult::kOk);
  }
  std::optional<int> out;
  EXPECT_EQ(c.Recv(bg, out), ChanResult::kClosed);
}

TEST(Chan, UnbufferedTrySendNeedsAWaitingReceiver) {
  Chan<std::string> c;
  std::string s = "x";
  EXPECT_FALSE(c.TrySend(s));
  EXPECT_EQ(s, "x");
  std::optional<std::string> got;
  std::thread receiver([&] {
    auto t = Patience();
    EXPECT_EQ(c.Recv(t.ctx, got), ChanResult::kOk);
  });
  // Keep offering until the receiver is waiting.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!c.TrySend(s) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  receiver.join();
  EXPECT_EQ(got, "x");
}

TEST(RecvEither, TakesFromWhicheverHasAValue) {
  Chan<std::string> rendezvous;
  Chan<int> buffered(4);
  // A sender on the unbuffered channel waits until the selection takes it.
  std::thread sender([&] {
    std::string id = "job-1";
    auto t = Patience();
    EXPECT_EQ(rendezvous.Send(t.ctx, id), ChanResult::kOk);
  });
  std::optional<std::string> a;
  std::optional<int> b;
  auto t = Patience();
  EXPECT_EQ(RecvEither(t.ctx, rendezvous, a, buffered, b), EitherResult::kFirst);
  EXPECT_EQ(a, "job-1");
  sender.join();

  // A value sent while the selection waits wakes it.
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    int v = 5;
    EXPECT_TRUE(buffered.TrySend(v));
  });
  a.reset();
  EXPECT_EQ(RecvEither(t.ctx, rendezvous, a, buffered, b), EitherResult::kSecond);
  EXPECT_EQ(b, 5);
  later.join();

  // Many values from both sides, all received exactly once.
  std::set<std::string> seen;
  std::thread s1([&] {
    for (int i = 0; i < 50; ++i) {
      std::string v = "r" + std::to_string(i);
      auto tt = Patience();
      EXPECT_EQ(rendezvous.Send(tt.ctx, v), ChanResult::kOk);
    }
  });
  std::thread s2([&] {
    for (int i = 0; i < 50; ++i) {
      int v = i;
      auto tt = Patience();
      EXPECT_EQ(buffered.Send(tt.ctx, v), ChanResult::kOk);
    }
  });
  for (int i = 0; i < 100; ++i) {
    std::optional<std::string> x;
    std::optional<int> y;
    auto r = RecvEither(t.ctx, rendezvous, x, buffered, y);
    ASSERT_TRUE(r == EitherResult::kFirst || r == EitherResult::kSecond);
    seen.insert(r == EitherResult::kFirst ? *x : "b" + std::to_string(*y));
  }
  s1.join();
  s2.join();
  EXPECT_EQ(seen.size(), 100u);

  // Ends with its context, or once both are closed and drained.
  auto short_ctx = qv::WithTimeout(bg, 20ms);
  EXPECT_EQ(RecvEither(short_ctx.ctx, rendezvous, a, buffered, b), EitherResult::kCanceled);
  int last = 9;
  ASSERT_TRUE(buffered.TrySend(last));
  rendezvous.Close();
  buffered.Close();
  b.reset();
  EXPECT_EQ(RecvEither(t.ctx, rendezvous, a, buffered, b), EitherResult::kSecond);
  EXPECT_EQ(b, 9);
  EXPECT_EQ(RecvEither(t.ctx, rendezvous, a, buffered, b), EitherResult::kClosed);
}
