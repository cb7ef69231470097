// The reader and its workers: against the mock cluster where it can show the
// behaviour, through fakes for control records, scripted end-of-partition
// sequences and time-stamp look-ups.
#include <gtest/gtest.h>

#include <set>

#include "qvss/plugin/plugin.h"
#include "qvss/server/loader/kafkaload/reader.h"
#include "qvss/server/loader/kafkaload/test/kafka_test_util.h"
#include "qvss/utils/flow/throttle.h"

namespace qvss::kafkaload {
namespace {

using testing::EchoContainer;
using testing::FakeConsumer;
using testing::FakeMetadataConsumer;
using testing::Lines;
using testing::Mock;
using testing::Topic;

// Tests fill this by position, so the field order matters: {topic, {}, {}, 1000} sets `batch`. An
// empty `partitions` makes the reader take every partition of the topic.
struct ReaderSetup {
  std::string topic;
  std::vector<int32_t> partitions;
  std::map<std::string, std::string> props;
  int batch = 100;
  int timeout = 200;
  std::shared_ptr<plugin::Transformer> transformer = nullptr;
};

// The builder gets a pointer to `s.props`, which is why the setup comes in by reference. Declare
// the setup before the reader, as the tests here do, so that it outlives the reader.
std::unique_ptr<KafkaReader> NewReader(ReaderSetup& s, const std::string& bootstrap) {
  KafkaReaderOptions o;
  o.id = "job";
  o.topic = s.topic;
  o.partitions = s.partitions;
  o.batchSize = s.batch;
  o.pollTimeout = s.timeout;
  o.builder = KafkaConsumerBuilder::NewKafkaConsumerBuilder(bootstrap, &s.props, "");
  o.format = std::make_shared<EchoContainer>();
  o.transformer = s.transformer;
  return std::make_unique<KafkaReader>(std::move(o));
}

// One item per taken poll, until the reader closes the flow.
struct Drained {
  std::vector<std::unique_ptr<KafkaFlowData>> items;
  std::map<int32_t, std::vector<std::string>> values;
};

Drained Drain(flow::ThrottleImpl& flow, size_t max_items = 100000) {
  Drained d;
  while (d.items.size() < max_items) {
    // Each Get has its own 60 second deadline, so the limit applies to the wait for one item and
    // not to the whole drain.
    auto ctx = qv::WithTimeout(qv::Context::Background(), std::chrono::seconds(60));
    flow::FlowDataPtr item = flow.Get(ctx.ctx);
    if (!item) break;
    // Ownership goes from the flow's pointer through `k` into `d.items`. The items stay alive
    // there, so tests can still check their Offset and Aligned fields after the flow has ended.
    auto* k = dynamic_cast<KafkaFlowData*>(item.release());
    for (const auto& r : k->Data) d.values[k->PartitionID].push_back(std::string(r->View()));
    d.items.emplace_back(k);
  }
  return d;
}

// Start offsets: every partition from its earliest offset, one target.
std::map<int32_t, std::vector<int64_t>> FromEarliest(KafkaReader& r) {
  std::map<int32_t, std::vector<int64_t>> out;
  // Relies on the earliest offsets being known, so call it after Init, as Prepare does. A single
  // target equal to the start offset leaves nothing to align, and the reader counts as aligned
  // before it has read anything.
  for (const auto& [p, e] : r.GetKafkaOffsets().first) {
    r.Offsets[p] = e;
    out[p] = {e};
  }
  return out;
}

// Init, consumers and workers from the earliest offsets.
void Prepare(KafkaReader& r, bool quitAtEOF) {
  // The order matters: the offsets used for the workers come from the initialised reader, and
  // FromEarliest, being an argument, fills r.Offsets before InitWorkers is entered.
  ASSERT_TRUE(r.Init(quitAtEOF).ok());
  ASSERT_TRUE(r.InitConsumers().ok());
  ASSERT_TRUE(r.InitWorkers(FromEarliest(r)).ok());
}

// Starts the reader on a fresh flow and reads the flow until the reader
// closes it.
Drained RunToEnd(KafkaReader& r) {
  // The flow is local to this function while the reader holds a pointer to it. Waiting for the
  // reader before the return keeps the flow alive for as long as the reader may use it.
  flow::ThrottleImpl flow("job");
  r.SetFlow(&flow);
  r.Start(qv::Context::Background());
  Drained d = Drain(flow);
  EXPECT_TRUE(r.Done().WaitFor(std::chrono::seconds(30)));
  r.Wait();
  return d;
}

TEST(KafkaReaderTest, SharedConsumersHoldOnePartitionPerLeaderAndReadToTheEnd) {
  ReaderSetup s{Topic("spread"), {}, {}};
  ASSERT_TRUE(Mock().CreateTopic(s.topic, 6).ok());
  ASSERT_TRUE(Mock().Produce(s.topic, Lines(0, 60)).ok());
  auto leaders = Mock().Describe(s.topic);
  ASSERT_TRUE(leaders.ok());
  std::map<int32_t, int32_t> leaderOf;
  for (const auto& p : *leaders) leaderOf[p.partition] = p.leader;

  auto r = NewReader(s, Mock().bootstrap());
  Prepare(*r, true);
  // A consumer may hold one partition per leader, so the number of consumers follows the leader
  // with the most partitions: 6 / 3 = 2.
  ASSERT_EQ(r->consumers().size(), 2u);  // 6 partitions over 3 leaders
  std::map<kafkaConsumer*, std::set<int32_t>> leadersPerConsumer;
  for (const auto& w : r->Workers()) {
    // insert(...).second is false when this consumer already has a partition with the same leader,
    // which is the sharing the test rules out.
    EXPECT_TRUE(leadersPerConsumer[w->Consumer().get()].insert(leaderOf[w->GetPartitionID()]).second)
        << "two partitions of leader " << leaderOf[w->GetPartitionID()] << " share a consumer";
  }
  EXPECT_TRUE(r->IsAligned());

  Drained d = RunToEnd(*r);
  EXPECT_TRUE(r->Err().ok()) << r->Err().message();
  EXPECT_TRUE(r->IsDone());
  size_t total = 0;
  for (int32_t p = 0; p < 6; p++) {
    ASSERT_EQ(d.values[p].size(), 10u) << p;
    // The 60 lines are spread round-robin over 6 partitions, so partition 2 holds m2, m8 and so on
    // up to m56 (2 + 6 * 9).
    for (size_t i = 0; i < 10; i++) EXPECT_EQ(d.values[p][i], "m" + std::to_string(p + 6 * i));
    total += d.values[p].size();
    // Ten messages at offsets 0 to 9 leave the next offset at 10; the flag is true because the
    // worker reached the end of the partition.
    EXPECT_EQ(r->Workers()[p]->GetOffsetInfo(), std::make_pair(int64_t{10}, true));
  }
  EXPECT_EQ(total, 60u);
  for (const auto& it : d.items) EXPECT_TRUE(it->Aligned);
}

TEST(KafkaReaderTest, ItemsStayOnOneSideOfEveryTargetStartOffset) {
  // The batch size of 1000 is above the 400 messages produced, so the batch limit alone would let
  // one item run across the targets at 150 and 300.
  ReaderSetup s{Topic("align"), {}, {}, 1000};
  ASSERT_TRUE(Mock().CreateTopic(s.topic, 1).ok());
  ASSERT_TRUE(Mock().Produce(s.topic, Lines(0, 400), 0).ok());
  auto r = NewReader(s, Mock().bootstrap());
  ASSERT_TRUE(r->Init(true).ok());
  ASSERT_TRUE(r->InitConsumers().ok());
  // Reading starts at the lowest target. The targets at 150 and 300 still lie ahead, so the reader
  // is not aligned yet.
  r->Offsets[0] = 100;
  ASSERT_TRUE(r->InitWorkers({{0, {100, 150, 300}}}).ok());
  EXPECT_FALSE(r->IsAligned());
  Drained d = RunToEnd(*r);
  ASSERT_FALSE(d.items.empty());
  int64_t start = 100;
  for (const auto& it : d.items) {
    int64_t end = it->Offset;  // next offset after the item
    // Ending exactly on a target is allowed: 100..150 passes because 150 > 150 is false, while
    // 100..200 would fail for target 150. `start` then moves to this item's end, so the items are
    // checked as one continuous chain.
    for (int64_t target : {150, 300}) EXPECT_FALSE(start < target && end > target) << start << ".." << end;
    // Only items read once the worker passed 300 may carry the flag (the
    // reader sets it when it takes the worker's report, so the items right
    // after may still go without).
    if (end <= 300) {
      EXPECT_FALSE(it->Aligned) << end;
    }
    start = end;
  }
  EXPECT_EQ(start, 400);
  EXPECT_TRUE(r->IsAligned());
}

TEST(KafkaReaderTest, PreparationFailures) {
  std::string topic = Topic("six");
  ASSERT_TRUE(Mock().CreateTopic(topic, 6).ok());
  struct Case {
    std::string name, topic;
    std::vector<int32_t> partitions;
    BrokerDialFunc dial;
    std::string want;
  };
  // The topic has partitions 0 to 5, so 1 exists and 7 does not; one missing partition is enough
  // to fail Init. The dial case ignores the leader's address it is given and connects to a local
  // port that is expected to refuse.
  const std::vector<Case> cases = {
      {"partition 7", topic, {1, 7}, nullptr, "getPartitionsMetadata: partition 7 not found in metadata"},
      {"dial", topic, {}, [](const std::string&) { return DefaultBrokerDial("127.0.0.1:1"); },
       "getPartitionsMetadata: connecting [127.0.0.1:1] failed: Connection refused"},
  };
  for (const auto& c : cases) {
    ReaderSetup s{c.topic, c.partitions, {}};
    auto r = NewReader(s, Mock().bootstrap());
    // A null dial leaves the reader's own function in place. The replacement must be set before
    // Init, which is where the dialling happens.
    if (c.dial) r->brokerDial = c.dial;
    qv::Status st = r->Init(false);
    EXPECT_EQ(st.message(), c.want) << c.name;
  }
}

TEST(KafkaReaderTest, WatermarkRequestFailure) {
  ReaderSetup s{Topic("fail"), {}, {}};
  ASSERT_TRUE(Mock().CreateTopic(s.topic, 1).ok());
  // Queues more failures than one request needs, so that repeated requests fail as well. What is
  // left over is cleared at the end of the test.
  ASSERT_TRUE(Mock().Fail("ListOffsets", 20, "TOPIC_AUTHORIZATION_FAILED").ok());
  auto r = NewReader(s, Mock().bootstrap());
  qv::Status st = r->Init(false);
  EXPECT_EQ(st.message(), "fail to query water mark offsets from kafka: Broker: Topic authorization failed");
  // The failures the reader did not take would fail the next tests' requests.
  ASSERT_TRUE(Mock().Fail("ListOffsets", 0, "0").ok());
}

TEST(KafkaReaderTest, DryRunPollsAllPartitionsOnce) {
  // Twenty messages over 2 partitions are 10 each, twice the batch size of 5, so the size check
  // below really tests the limit.
  ReaderSetup s{Topic("dry"), {}, {}, 5};
  ASSERT_TRUE(Mock().CreateTopic(s.topic, 2).ok());
  ASSERT_TRUE(Mock().Produce(s.topic, Lines(0, 20)).ok());
  auto r = NewReader(s, Mock().bootstrap());
  Prepare(*r, false);
  EchoContainer enc;
  auto ctx = qv::WithTimeout(qv::Context::Background(), std::chrono::seconds(60));
  // Works without a flow and without Start: the items come back as the result, one per partition,
  // and the workers are closed by hand afterwards.
  auto items = r->pollBatchOfAllPartitions(ctx.ctx, enc);
  ASSERT_TRUE(items.ok()) << items.status().message();
  ASSERT_EQ(items->size(), 2u);
  size_t records = 0;
  for (const auto& it : *items) {
    EXPECT_LE(it->Data.size(), 5u);
    records += it->Data.size();
  }
  // Asks for some records, not a fixed number, because a single poll may return before every
  // partition has delivered.
  EXPECT_GT(records, 0u);
  r->closeAllWorkers();
}

TEST(KafkaReaderTest, BrokerDialReachesEveryLeader) {
  ReaderSetup s{Topic("dial"), {}, {}};
  ASSERT_TRUE(Mock().CreateTopic(s.topic, 6).ok());
  auto r = NewReader(s, Mock().bootstrap());
  std::vector<std::string> dialled;
  r->brokerDial = [&](const std::string& a) {
    dialled.push_back(a);
    return DefaultBrokerDial(a);
  };
  ASSERT_TRUE(r->Init(false).ok());
  // Addresses are not merged: 3 brokers leading 2 partitions each are dialled 6 times, which the
  // set below reduces to 3.
  EXPECT_EQ(dialled.size(), 6u);  // once per partition
  std::set<std::string> distinct(dialled.begin(), dialled.end());
  EXPECT_EQ(distinct.size(), 3u);
  for (const auto& a : distinct) EXPECT_NE(Mock().bootstrap().find(a), std::string::npos) << a;
}

TEST(KafkaReaderTest, GroupCommitAndCommittedOffsets) {
  // Setting group.id puts the reader in group mode, where partitions do not share a consumer.
  ReaderSetup s{Topic("commit"), {}, {{"group.id", "gcommit"}}};
  ASSERT_TRUE(Mock().CreateTopic(s.topic, 3).ok());
  ASSERT_TRUE(Mock().Produce(s.topic, Lines(0, 30)).ok());
  {
    auto r = NewReader(s, Mock().bootstrap());
    Prepare(*r, false);
    EXPECT_EQ(r->consumers().size(), 3u);  // one per partition in group mode
    // Offsets of 0 and below are left out of the commit.
    ASSERT_TRUE(r->Commit({{0, 5}, {1, 0}, {2, -1}}).ok());
    r->closeConsumers();
  }
  auto committed = Mock().Committed("gcommit", s.topic);
  ASSERT_TRUE(committed.ok()) << committed.status().message();
  // -1001 is librdkafka's invalid offset, reported for a partition with nothing committed. It
  // shows that the 0 and the -1 above were left out and not stored.
  EXPECT_EQ(*committed, (std::map<int32_t, int64_t>{{0, 5}, {1, -1001}, {2, -1001}}));

  auto r = NewReader(s, Mock().bootstrap());
  ASSERT_TRUE(r->Init(false).ok());
  ASSERT_TRUE(r->InitConsumers().ok());
  // Needs the consumers but no workers, so committed offsets can be read before the start offsets
  // are chosen.
  auto got = r->GetCommittedOffsets();
  ASSERT_TRUE(got.ok()) << got.status().message();
  // Partitions without a committed offset are left out: they start from
  // their earliest offset rather than from 0.
  EXPECT_EQ(*got, (std::map<int32_t, int64_t>{{0, 5}}));
  r->closeConsumers();
}

// Loads the plugin found at QVTR_GOOD. By the expectations below, its function upper-cases a
// value, rejects "drop" and returns an error for "fail".
qv::Result<std::shared_ptr<plugin::Transformer>> GoodTransformer() {
  shared::ConfigTransformer t;
  t.Path = QVTR_GOOD;
  t.Transform = "Transform";
  return plugin::AddTransformer(qv::Context::Background(), t);
}

TEST(KafkaReaderTest, TransformerRejectPassesTheOffsetAndErrorFailsTheRun) {
  auto tr = GoodTransformer();
  ASSERT_TRUE(tr.ok()) << tr.status().message();
  {
    ReaderSetup s{Topic("reject"), {}, {}, 100, 200, *tr};
    ASSERT_TRUE(Mock().CreateTopic(s.topic, 1).ok());
    // The messages take offsets 0 to 3 and the last one is rejected. The next offset must still
    // reach 4; stopping after "b" would leave it at 3, and the rejected message would be read
    // again.
    ASSERT_TRUE(Mock().Produce(s.topic, {"a", "drop", "b", "drop"}, 0).ok());
    auto r = NewReader(s, Mock().bootstrap());
    Prepare(*r, true);
    Drained d = RunToEnd(*r);
    EXPECT_TRUE(r->Err().ok());
    EXPECT_EQ(d.values[0], (std::vector<std::string>{"A", "B"}));
    ASSERT_FALSE(d.items.empty());
    EXPECT_EQ(d.items.back()->Offset, 4);  // past the rejected last message
  }
  {
    ReaderSetup s{Topic("tfail"), {}, {}, 100, 200, *tr};
    ASSERT_TRUE(Mock().CreateTopic(s.topic, 2).ok());
    // Everything goes to partition 1 and partition 0 stays empty. The "x" before the failing
    // message is not delivered either, so partition 1 yields no values.
    ASSERT_TRUE(Mock().Produce(s.topic, {"x", "fail"}, 1).ok());
    auto r = NewReader(s, Mock().bootstrap());
    Prepare(*r, false);  // without quit-at-EOF: the failure ends the run
    Drained d = RunToEnd(*r);
    EXPECT_EQ(r->Err().message(), "cannot transform fail");
    EXPECT_TRUE(d.values[1].empty());
  }
}

// Fakes: the library build delivers no control records and the mock answers
// offsets-for-times with -1.
struct FakeReader {
  // Must stay declared before `reader`: members are initialised in declaration order, and building
  // the reader writes the fake's address here. Declared later, this null initialiser would
  // overwrite that address.
  FakeMetadataConsumer* md = nullptr;
  std::unique_ptr<KafkaReader> reader;
  std::shared_ptr<FakeConsumer> consumer = std::make_shared<FakeConsumer>();
  // Declared after `reader` and so destroyed before it. A test that calls Run therefore has to
  // call Wait on the reader before this object goes out of scope.
  flow::ThrottleImpl flow{"job"};

  explicit FakeReader(int partitions, const std::string& fallbackOffset = "")
      : reader(testing::NewFakeReader(partitions, &md, fallbackOffset)) {
    // Three slots share one fake. Its polls are keyed by partition, so a script works whichever
    // slot a partition is given.
    std::vector<std::shared_ptr<kafkaConsumer>> cs(3, consumer);
    reader->SetConsumers(cs);
  }
  // `targets`: a partition's target start offsets (default: its start only).
  void Run(bool quitAtEOF, const std::map<int32_t, int64_t>& start,
           const std::map<int32_t, std::vector<int64_t>>& targets = {}) {
    ASSERT_TRUE(reader->Init(quitAtEOF).ok());
    ASSERT_TRUE(reader->InitConsumers().ok());
    std::map<int32_t, std::vector<int64_t>> po = targets;
    for (const auto& [p, o] : start) {
      reader->Offsets[p] = o;
      // try_emplace keeps targets that were passed in: with start 5 and targets {5, 12} the list
      // stays as it is, and without targets it becomes {5}.
      po.try_emplace(p, std::vector<int64_t>{o});
    }
    ASSERT_TRUE(reader->InitWorkers(po).ok());
    reader->SetFlow(&flow);
    reader->Start(qv::Context::Background());
  }
};

TEST(KafkaReaderFakeTest, ControlRecordsMoveTheOffsetWithoutRecords) {
  FakeReader f(1);
  using M = FakeConsumer;
  f.consumer->polls[0] = {{M::Msg(0, 5, "", rdkafka::kErrControlRecord)},
                          {M::Msg(0, 6, "a"), M::Msg(0, 7, "", rdkafka::kErrControlRecord), M::Msg(0, 8, "b")},
                          {M::Msg(0, 9, "", rdkafka::kErrPartitionEOF)}};
  f.Run(true, {{0, 5}});
  Drained d = Drain(f.flow);
  f.reader->Wait();
  // Three polls give two items. The lone control record at 5 yields an empty item that moves the
  // next offset to 6, and the second poll yields "a" and "b" with next offset 9. The end marker at
  // 9 adds nothing, since the position is already there.
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_TRUE(d.items[0]->Data.empty());
  EXPECT_EQ(d.items[0]->Offset, 6);
  EXPECT_EQ(d.items[1]->Offset, 9);
  EXPECT_EQ(d.values[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.reader->Workers()[0]->GetOffsetInfo(), std::make_pair(int64_t{9}, true));
}

// Offsets with gaps (transaction markers and aborted messages the library
// skips): a poll that runs past a target start offset is split there by
// offset, and the end of the partition beyond the last message moves the
// next offset to it.
TEST(KafkaReaderFakeTest, PollsAcrossTargetStartsWithOffsetGapsAreSplitByOffset) {
  FakeReader f(1);
  using M = FakeConsumer;
  // Targets at 5 and 12; 7, 10, 11 and 15 are markers or aborted messages.
  f.consumer->polls[0] = {{M::Msg(0, 5, "a"), M::Msg(0, 6, "b"), M::Msg(0, 8, "c"), M::Msg(0, 9, "d"),
                           M::Msg(0, 12, "e"), M::Msg(0, 13, "f")},
                          {M::Msg(0, 14, "g"), M::Msg(0, 16, "", rdkafka::kErrPartitionEOF)}};
  f.Run(true, {{0, 5}}, {{0, {5, 12}}});
  Drained d = Drain(f.flow);
  f.reader->Wait();
  std::vector<std::pair<int64_t, size_t>> items;  // next offset, records
  for (const auto& it : d.items) items.emplace_back(it->Offset, it->Data.size());
  // The first poll is cut before offset 12: 5, 6, 8 and 9 give next offset 10, then 12 and 13 give
  // 14. Cutting by count would take 12 - 5 = 7 records and keep all six together. In the second
  // poll "g" leads to 15, and the end marker at 16 moves the next offset on to 16.
  EXPECT_EQ(items, (std::vector<std::pair<int64_t, size_t>>{{10, 4}, {14, 2}, {16, 1}}));
  EXPECT_EQ(d.values[0], (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(f.reader->Workers()[0]->GetOffsetInfo(), std::make_pair(int64_t{16}, true));
  EXPECT_TRUE(f.reader->IsAligned());
}

// An out-of-range answer after offsets 5 and 6: the worker delivers what it
// read, asks for the watermarks and fetches again from its own next offset,
// or, past deleted messages, from FALLBACK_OFFSET; without one, or above the
// high watermark, it fails. It never goes back below its next offset.
TEST(KafkaReaderFakeTest, OutOfRangeAnswersNeverMoveThePositionBack) {
  using M = FakeConsumer;
  struct Case {
    std::string fallback;
    int64_t low, high;
    int64_t restart;  // -1: none, the run fails with `err`
    std::string err;
    std::vector<std::pair<int64_t, size_t>> items;  // next offset, records
  };
  // The next offset is 7 in each case. Inside [0, 20] or at the edge of [7, 7] it is used again,
  // whatever the fallback. Below a low watermark of 10, "earliest" goes to 10 and "latest" to 20,
  // and an empty item reports the jump before "c" arrives. Without a fallback that gap is an
  // error. Above a high watermark of 6 the run fails even with "earliest", since offset 0 would be
  // a step back.
  const std::vector<Case> cases = {
      {"", 0, 20, 7, "", {{7, 2}, {8, 1}}},
      {"latest", 7, 7, 7, "", {{7, 2}, {8, 1}}},
      {"earliest", 10, 20, 10, "", {{7, 2}, {10, 0}, {11, 1}}},
      {"latest", 10, 20, 20, "", {{7, 2}, {20, 0}, {21, 1}}},
      {"", 10, 20, -1, "partition 0 offset: 7  out of range [10, 20]: offset gap detected", {{7, 2}}},
      {"earliest", 0, 6, -1, "partition 0: next offset 7 is above the high watermark 6 (low watermark 0)", {{7, 2}}},
  };
  for (const auto& c : cases) {
    const std::string name = "fallback '" + c.fallback + "' [" + std::to_string(c.low) + ", " +
                             std::to_string(c.high) + "]";
    FakeReader f(1, c.fallback);
    f.consumer->watermarks = {c.low, c.high};
    // The reset marker shares a poll with "a" and "b", which checks that records read before it
    // are delivered first, as the item {7, 2}.
    f.consumer->polls[0] = {{M::Msg(0, 5, "a"), M::Msg(0, 6, "b"), M::Msg(0, 7, "", rdkafka::kErrOffsetReset)}};
    // The fake does not seek, so the poll after the restart is scripted at the expected offset.
    // Its end marker finishes the run, because Run is called with quit-at-EOF.
    if (c.restart >= 0) {
      f.consumer->polls[0].push_back(
          {M::Msg(0, c.restart, "c"), M::Msg(0, c.restart + 1, "", rdkafka::kErrPartitionEOF)});
    }
    f.Run(true, {{0, 5}});
    Drained d = Drain(f.flow);
    f.reader->Wait();
    std::vector<std::pair<int64_t, size_t>> items;
    for (const auto& it : d.items) items.emplace_back(it->Offset, it->Data.size());
    EXPECT_EQ(items, c.items) << name;
    EXPECT_EQ(f.reader->Err().message(), c.err) << name;
    if (c.restart >= 0) {
      EXPECT_EQ(f.consumer->restarts, (std::vector<std::pair<int32_t, int64_t>>{{0, c.restart}})) << name;
    } else {
      EXPECT_TRUE(f.consumer->restarts.empty()) << name;
    }
  }
}

TEST(KafkaReaderFakeTest, QuitAtEndOfPartition) {
  using M = FakeConsumer;
  struct Case {
    std::string name;
    std::deque<std::vector<rdkafka::Message>> polls;
    std::vector<std::string> want;
    // Polls still queued after the run show that the worker stopped at the right point and did not
    // read on.
    size_t left;  // polls never made
  };
  // An end marker that closes a poll ends the run, so "late" stays queued. When "b" follows the
  // marker within the same poll the end no longer holds, and the run goes on to the next marker.
  // In the last case the marker comes in a poll of its own, after two polls with data.
  const std::vector<Case> cases = {
      {"eof ends", {{M::Msg(0, 0, "a"), M::Msg(0, 1, "", rdkafka::kErrPartitionEOF)}, {M::Msg(0, 1, "late")}},
       {"a"}, 1},
      {"data after eof clears it",
       {{M::Msg(0, 0, "a"), M::Msg(0, 1, "", rdkafka::kErrPartitionEOF), M::Msg(0, 1, "b")},
        {M::Msg(0, 2, "", rdkafka::kErrPartitionEOF)},
        {M::Msg(0, 2, "never")}},
       {"a", "b"}, 1},
      {"eof alone then data in a later poll",
       {{M::Msg(0, 0, "a")}, {M::Msg(0, 1, "c")}, {M::Msg(0, 2, "", rdkafka::kErrPartitionEOF)}},
       {"a", "c"}, 0},
  };
  for (const auto& c : cases) {
    FakeReader f(1);
    f.consumer->polls[0] = c.polls;
    f.Run(true, {{0, 0}});
    Drained d = Drain(f.flow);
    f.reader->Wait();
    EXPECT_EQ(d.values[0], c.want) << c.name;
    EXPECT_EQ(f.consumer->polls[0].size(), c.left) << c.name;
  }
}

TEST(KafkaReaderFakeTest, PollErrorEndsTheRunWithTheFirstError) {
  FakeReader f(2);
  using M = FakeConsumer;
  // Partition 0 has no script and would idle for ever without quit-at-EOF, so the run can end only
  // through partition 1's error. -195 in the expected message is the code of this transport error.
  f.consumer->polls[1] = {{M::Msg(1, 0, "", RD_KAFKA_RESP_ERR__TRANSPORT)}};
  f.Run(false, {{0, 0}, {1, 0}});
  Drained d = Drain(f.flow);
  ASSERT_TRUE(f.reader->Done().WaitFor(std::chrono::seconds(30)));
  f.reader->Wait();
  EXPECT_EQ(f.reader->Err().message(), "kafka read worker 1 got error: " + rdkafka::GetErrorStringFromCode(-195));
  f.reader->Close(true);  // after the end: does nothing
}

// The mock cluster creates every topic a client asks for.
TEST(KafkaReaderFakeTest, TopicMissingOrWithoutPartitions) {
  // A topic missing from the metadata and one listed with no partitions must give the same error,
  // both in its text and in what Is() matches.
  for (bool present : {false, true}) {
    FakeReader f(0);
    if (!present) f.md->md.topics.clear();
    qv::Status st = f.reader->Init(false);
    EXPECT_EQ(st.message(), "getPartitionsMetadata: reader: job topic:t kafka topic not exists") << present;
    EXPECT_TRUE(st.Is(ErrKafkaTopicNotExists));
  }
}

TEST(KafkaReaderFakeTest, OffsetsForTimes) {
  FakeReader f(3);
  f.md->timeOffsets = {{0, 11}, {1, 22}, {2, 33}};
  ASSERT_TRUE(f.reader->Init(false).ok());
  auto r = f.reader->OffsetsForTimes(1700000000000);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[2].offset, 33);
  // The time to look up travels in the offset field of each requested partition; the answer
  // carries the found offset in the same field.
  for (const auto& tp : f.md->askedForTimes) EXPECT_EQ(tp.offset, 1700000000000);

  // The metadata is changed after Init and the next call reports it, so the look-up does not rely
  // on what Init saw. An error on one of the 3 partitions fails the whole call.
  f.md->md.topics[0].partitions[1].err = RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE;
  f.md->md.topics[0].partitions[1].errText = "Leader not available";
  auto bad = f.reader->OffsetsForTimes(1);
  EXPECT_EQ(bad.status().message(), "OffsetsForTimes: Leader not available");
}

}  // namespace
}  // namespace qvss::kafkaload
