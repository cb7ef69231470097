// The batch cutter over the job's flow, with a producer task standing in for
// the reader and a consumer task standing in for the segments' reads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qvss/server/loader/kafkaload/batch.h"
#include "qvss/utils/flow/throttle.h"

namespace qvss::kafkaload {
namespace {

using namespace std::chrono_literals;

flow::FlowDataPtr Item(int records, int64_t offset, bool aligned = true) {
  auto k = std::make_unique<KafkaFlowData>();
  for (int i = 0; i < records; i++) {
    auto d = format::FData::New();
    d->Write("r");
    k->Data.push_back(std::move(d));
  }
  k->Offset = offset;
  k->Aligned = aligned;
  return k;
}

struct Harness {
  flow::ThrottleImpl flow{"job"};
  std::atomic<int> put{0};
  std::vector<int64_t> processed;  // offsets seen by processHistory
  std::vector<int64_t> read;       // offsets the "segments" took
  std::unique_ptr<Batch> batch;
  qv::ContextWithCancel life = qv::WithCancel(qv::Context::Background());
  std::jthread producer;

  explicit Harness(BatchOptions o) {
    batch = std::make_unique<Batch>(&flow, [this](const KafkaDataInfo& i) { processed.push_back(i.Offset); }, o);
  }
  // Puts `n` items of `records` records, `gap` apart, then stops (or closes the flow).
  void Produce(int n, int records, std::chrono::milliseconds gap, bool close = false, bool aligned = true) {
    producer = std::jthread([=, this](std::stop_token st) {
      for (int i = 0; i < n && !st.stop_requested(); i++) {
        if (gap.count() && !qv::SleepFor(life.ctx, gap).ok()) return;
        auto item = Item(records, (i + 1) * records, aligned || i > 0);
        if (flow.Put(life.ctx, item) < 0 && item) return;
        put++;
      }
      if (close) flow.Close();
    });
  }
  // Runs one batch to its end; returns whether it got a ready signal.
  bool RunBatch(KafkaDataInfo* first = nullptr) {
    auto ch = batch->Start();
    std::jthread segments([this] {
      while (auto it = batch->Get(qv::Context::Background())) {
        read.push_back(dynamic_cast<KafkaFlowData*>(it.get())->Offset);
      }
    });
    std::optional<Batch::Empty> ready;
    bool got = ch.ready->Recv(qv::Context::Background(), ready) == flow::ChanResult::kOk;
    std::optional<KafkaDataInfo> info;
    if (ch.first->Recv(qv::Context::Background(), info) == flow::ChanResult::kOk && first) *first = *info;
    segments.join();
    batch->Wait();
    return got;
  }
  ~Harness() {
    life.Cancel();
    producer.request_stop();
    if (producer.joinable()) producer.join();
    flow.Close();
  }
};

TEST(BatchTest, EndsWhenMaxRowIsReachedWithoutSplittingAnItem) {
  Harness h({1000, 0ms, 0ms});
  h.Produce(10, 300, 0ms);
  KafkaDataInfo first;
  ASSERT_TRUE(h.RunBatch(&first));
  EXPECT_EQ(first.Offset, 300);
  EXPECT_EQ(first.MessageSize.size(), 300u);
  EXPECT_EQ(h.batch->RowNum(), 1200);
  EXPECT_FALSE(h.batch->IsEmpty());
  EXPECT_EQ(h.read, (std::vector<int64_t>{300, 600, 900, 1200}));
  EXPECT_EQ(h.processed, h.read);
  // The next batch goes on where this one stopped.
  ASSERT_TRUE(h.RunBatch(&first));
  EXPECT_EQ(first.Offset, 1500);
}

TEST(BatchTest, EndsAnIntervalAfterTheFirstItem) {
  Harness h({0, 300ms, 0ms});
  h.Produce(1000, 1, 20ms);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.RunBatch());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_GT(h.batch->RowNum(), 0);
  EXPECT_LT(h.put.load(), 1000);  // it did not wait for the whole input
}

TEST(BatchTest, IdleDurationBoundsTheFirstItemAndTheBatch) {
  {
    // Nothing arrives: an empty batch without a ready signal.
    Harness h({500, 0ms, 200ms});
    EXPECT_FALSE(h.RunBatch());
    EXPECT_TRUE(h.batch->IsEmpty());
    EXPECT_EQ(h.batch->RowNum(), 0);
  }
  {
    // Slow input: the batch ends 'idle' after it started, below MAX_ROW.
    Harness h({500, 0ms, 400ms});
    h.Produce(100, 10, 50ms);
    ASSERT_TRUE(h.RunBatch());
    EXPECT_GT(h.batch->RowNum(), 0);
    EXPECT_LT(h.batch->RowNum(), 500);
  }
}

TEST(BatchTest, ClosedFlowEndsTheBatchEmptyAndDrained) {
  Harness h({0, 0ms, 0ms});  // no deadline at all
  h.Produce(0, 1, 0ms, true);
  EXPECT_FALSE(h.RunBatch());
  EXPECT_TRUE(h.batch->IsEmpty());
  EXPECT_TRUE(h.batch->IsDrained());
}

TEST(BatchTest, NonAlignedItemIsTheLastOfItsBatch) {
  Harness h({0, 0ms, 0ms});
  h.Produce(3, 5, 0ms, false, /*aligned=*/false);  // the first item is not aligned
  ASSERT_TRUE(h.RunBatch());
  EXPECT_EQ(h.read, (std::vector<int64_t>{5}));
  EXPECT_EQ(h.batch->RowNum(), 5);
}

}  // namespace
}  // namespace qvss::kafkaload
