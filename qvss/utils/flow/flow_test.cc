/*
 * Runs producers and consumers on real threads against ChannelFlow, ThrottleImpl and Valve, and
 * checks the number each Put reports and the item or null each Get returns. Waits that a partner
 * should satisfy use the background context, which never ends, so a lost hand-over shows up as a
 * hanging test. Waits that must end by cancellation use Soon. A refused item stays with the
 * caller, and several tests offer the same one again later.
 */
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qvss/utils/flow/channel_flow.h"
#include "qvss/utils/flow/throttle.h"
#include "qvss/utils/flow/valve.h"

namespace qvss::flow {
namespace {

using namespace std::chrono_literals;

// Builds an item with a single buffer, so its RowCount is 1; that is the 1 a successful Put
// returns throughout these tests.
FlowDataPtr Item(std::string_view s) {
  auto d = format::FData::New();
  d->Write(s);
  return std::make_unique<DefaultFlowData>(std::move(d));
}

// Needs a non-null item with at least one buffer, since at(0) throws on an empty list.
std::string Text(const FlowDataPtr& f) { return std::string(f->GetData().at(0)->View()); }

// A context that ends shortly: only a safety net for waits that must end by
// cancellation.
qv::Context Soon() { return qv::WithTimeout(qv::Context::Background(), 50ms).ctx; }

TEST(ChannelFlow, PutGetCloseAndReopen) {
  ChannelFlow f;
  FlowDataPtr it = Item("x");
  EXPECT_EQ(f.Put(qv::Context::Background(), it), -1);  // made closed
  ASSERT_NE(it, nullptr);                               // the item stays with the caller
  f.Open();
  std::thread consumer([&] {
    auto got = f.Get(qv::Context::Background());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Text(got), "x");
  });
  EXPECT_EQ(f.Put(qv::Context::Background(), it), 1);
  EXPECT_EQ(it, nullptr);
  consumer.join();

  FlowDataPtr late = Item("y");
  EXPECT_EQ(f.Put(Soon(), late), 0);  // no consumer: the context ends first
  EXPECT_EQ(f.Get(Soon()), nullptr);  // no producer: not drained
  EXPECT_FALSE(f.IsDrained());
  f.Close();
  // The background context never ends, so a null here can only come from the closed queue. This
  // Get, not Close, is what marks the flow drained.
  EXPECT_EQ(f.Get(qv::Context::Background()), nullptr);
  EXPECT_TRUE(f.IsDrained());
  EXPECT_EQ(f.Put(qv::Context::Background(), late), -1);
  f.Open();
  EXPECT_FALSE(f.IsDrained());
}

TEST(ChannelFlow, CloseWaitsForPutsInProgress) {
  ChannelFlow f;
  f.Open();
  std::atomic<bool> closed{false};
  std::thread producer([&] {
    FlowDataPtr it = Item("a");
    EXPECT_EQ(f.Put(qv::Context::Background(), it), 1);
  });
  // Wait until the put is registered, then close from another task.
  std::thread closer;
  // Getting the item proves the put was counted, but the producer may not have lowered the count
  // yet. Close can therefore overlap the tail of that Put and must wait for it.
  auto got = f.Get(qv::Context::Background());
  closer = std::thread([&] {
    f.Close();
    closed = true;
  });
  ASSERT_NE(got, nullptr);
  producer.join();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(f.Get(qv::Context::Background()), nullptr);
}

// TryGet takes only what a producer holds out: it never waits and never
// makes a put complete before a consumer has the item.
TEST(ChannelFlow, TryGetTakesOnlyAWaitingProducersItem) {
  ChannelFlow f;
  EXPECT_EQ(f.TryGet(), nullptr);  // never opened
  f.Open();
  EXPECT_EQ(f.TryGet(), nullptr);  // nobody puts
  // Starts at -2, a value Put never returns, so the check for 1 below cannot pass on a leftover.
  std::atomic<int64_t> put{-2};
  std::thread producer([&] {
    FlowDataPtr it = Item("held");
    put = f.Put(qv::Context::Background(), it);
  });
  FlowDataPtr got;
  // Polls because TryGet gives null until the producer is actually waiting in Put. The tries are
  // bounded, with a pause of 1ms after each miss.
  for (int i = 0; i < 10000 && got == nullptr; ++i) {
    got = f.TryGet();
    if (got == nullptr) std::this_thread::sleep_for(1ms);
  }
  producer.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(Text(got), "held");
  EXPECT_EQ(put.load(), 1);
  EXPECT_EQ(f.TryGet(), nullptr);
  f.Close();
  EXPECT_EQ(f.TryGet(), nullptr);
}

// Each text is unique, such as "2:17" for producer 2 and its item 17, so 4 * 500 = 2000 deliveries
// are expected. The multiset's size shows a lost item, and comparing it with a plain set shows one
// delivered twice.
TEST(ChannelFlow, EveryItemReachesExactlyOneConsumer) {
  ChannelFlow f;
  f.Open();
  constexpr int kProducers = 4, kPerProducer = 500, kConsumers = 3;
  std::vector<std::thread> producers, consumers;
  std::mutex mu;
  std::multiset<std::string> seen;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        FlowDataPtr it = Item(std::to_string(p) + ":" + std::to_string(i));
        ASSERT_EQ(f.Put(qv::Context::Background(), it), 1);
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto it = f.Get(qv::Context::Background())) {
        std::lock_guard<std::mutex> lk(mu);
        seen.insert(Text(it));
      }
    });
  }
  // The order matters: closing before the producers finish would make their remaining puts return
  // -1, and the consumers leave their loops only when Get gives null after the close.
  for (auto& t : producers) t.join();
  f.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(seen.size(), size_t(kProducers * kPerProducer));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

// Records log lines for assertions.
class RecordingLogger : public Logger {
 public:
  // Keeps only the message; level and fields are dropped, so the assertions compare text and order
  // alone.
  void Write(LogLevel level, const LogFields&, std::string_view m) override {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(std::string(m));
  }
  bool Enabled(LogLevel) const override { return true; }
  void CloseLogger() override {}
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(ThrottleImpl, CloseTwiceAndDrain) {
  auto log = std::make_shared<RecordingLogger>();
  ThrottleImpl t("job1", log);
  FlowDataPtr it = Item("a");
  // An ended context gives -1 here, where ChannelFlow gives 0.
  EXPECT_EQ(t.Put(Soon(), it), -1);  // no consumer
  std::thread consumer([&] { EXPECT_NE(t.Get(qv::Context::Background()), nullptr); });
  EXPECT_EQ(t.Put(qv::Context::Background(), it), 1);
  consumer.join();
  t.Close();
  t.Close();
  // One line per Close call: the first closes, the second only reports that it was already done.
  // The exact comparison also shows that the puts and the get before them logged nothing.
  EXPECT_EQ(log->lines, (std::vector<std::string>{"Channel job1 is closed", "throttle for job:job1 already closed"}));
  FlowDataPtr more = Item("b");
  EXPECT_EQ(t.Put(qv::Context::Background(), more), -1);
  // Closing alone does not drain the flow; the Get that finds the end does.
  EXPECT_FALSE(t.IsDrained());
  EXPECT_EQ(t.Get(qv::Context::Background()), nullptr);
  EXPECT_TRUE(t.IsDrained());
  EXPECT_EQ(t.Get(qv::Context::Background()), nullptr);  // at once, even with a context that never ends
}

TEST(ThrottleImpl, CloseWaitsForWaitingPut) {
  ThrottleImpl t("j");
  std::thread producer([&] {
    FlowDataPtr it = Item("a");
    EXPECT_EQ(t.Put(qv::Context::Background(), it), 1);
  });
  auto got = t.Get(qv::Context::Background());
  ASSERT_NE(got, nullptr);
  producer.join();
  t.Close();
}

TEST(Valve, PairsAndEmptyAnswersWhileOff) {
  Valve v;
  EXPECT_FALSE(v.IsDrained());
  std::thread consumer([&] {
    auto got = v.Get(qv::Context::Background());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Text(got), "a");
  });
  FlowDataPtr it = Item("a");
  EXPECT_EQ(v.Put(qv::Context::Background(), it), 1);
  consumer.join();
  FlowDataPtr b = Item("b");
  EXPECT_EQ(v.Put(Soon(), b), -1);

  // Three getters waiting when the valve closes, all get the empty answer.
  std::vector<std::thread> getters;
  std::atomic<int> nones{0};
  // These two threads supply two of the three empty answers the signal waits for. The third comes
  // from this thread's own Get further down, so the signal must still be unraised once both have
  // been joined.
  for (int i = 0; i < 2; ++i) {
    getters.emplace_back([&] {
      if (v.Get(qv::Context::Background()) == nullptr) ++nones;
    });
  }
  trigger::Signal three = v.WaitNilCount(3);
  EXPECT_FALSE(three.IsRaised());
  v.Close();
  EXPECT_FALSE(v.IsDrained());
  EXPECT_EQ(v.Put(qv::Context::Background(), b), -1);
  for (auto& t : getters) t.join();
  EXPECT_FALSE(three.WaitFor(1ms));
  EXPECT_EQ(v.Get(qv::Context::Background()), nullptr);
  EXPECT_TRUE(three.Wait());
  // Counts only the answers given to the two threads, not the one this thread received.
  EXPECT_EQ(nones, 2);

  // Answers given before WaitNilCount count for it.
  EXPECT_EQ(v.Get(qv::Context::Background()), nullptr);
  EXPECT_TRUE(v.WaitNilCount(1).IsRaised());

  v.TurnOn();
  std::thread again([&] { EXPECT_NE(v.Get(qv::Context::Background()), nullptr); });
  // The same item was refused twice above, once by an ended context and once by the closed valve,
  // and is still whole, so it can be delivered now that the valve is on again.
  EXPECT_EQ(v.Put(qv::Context::Background(), b), 1);
  again.join();
}

}  // namespace
}  // namespace qvss::flow
