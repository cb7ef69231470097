// The client layer and the consumers against the mock cluster.
#include <gtest/gtest.h>

#include <chrono>

#include "qvss/server/loader/kafkaload/consumer.h"
#include "qvss/server/loader/kafkaload/test/kafka_test_util.h"

namespace qvss::kafkaload {
namespace {

using testing::Lines;
using testing::Mock;
using testing::Topic;

TEST(MessageContainerTest, SizeOnlyGoesDown) {
  rdkafka::MessageContainer c(200);
  EXPECT_EQ(c.size(), 200u);
  EXPECT_EQ(c.count(), -1);
  ASSERT_TRUE(c.ResetContainerSize(30).ok());
  qv::Status s = c.ResetContainerSize(200);
  EXPECT_EQ(s.message(), "reset container size failed! batchSize 200");
  EXPECT_EQ(c.size(), 30u);
  c.Putback();  // holds nothing: releases nothing
  EXPECT_EQ(c.count(), -1);
}

TEST(KafkaConsumerBuilderTest, CompletesProperties) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> in;
    std::string consistency;
    bool group;
    std::map<std::string, std::string> want;  // entries that must hold
  };
  const std::vector<Case> cases = {
      {"group strong", {{"group.id", "g"}}, "strong", true, {{"enable.auto.commit", "true"}}},
      {"group none", {{"group.id", "g"}, {"enable.auto.commit", "false"}}, "", true, {{"enable.auto.commit", "true"}}},
      {"group at-least", {{"group.id", "g"}}, "at-least", true, {{"enable.auto.commit", "false"}}},
      {"group at-most", {{"group.id", "g"}}, "at-most", true, {{"enable.auto.commit", "false"}}},
      {"simple", {{"enable.auto.commit", "true"}}, "strong", false, {{"enable.auto.commit", "false"}}},
      {"kinit empty", {{"sasl.kerberos.kinit.cmd", ""}}, "", false, {{"sasl.kerberos.kinit.cmd", "true"}}},
      {"kinit kept", {{"sasl.kerberos.kinit.cmd", "kinit -k"}}, "", false, {{"sasl.kerberos.kinit.cmd", "kinit -k"}}},
      {"kbytes default", {}, "", false, {{"queued.max.messages.kbytes", "10240"}}},
      {"kbytes kept", {{"queued.max.messages.kbytes", "99"}}, "", false, {{"queued.max.messages.kbytes", "99"}}},
      {"always set",
       {{"bootstrap.servers", "x:1"}, {"enable.partition.eof", "false"}},
       "",
       false,
       {{"bootstrap.servers", "b1:9092"}, {"enable.partition.eof", "true"}, {"enable.control.message", "true"}}},
  };
  for (const auto& c : cases) {
    auto props = c.in;
    auto b = KafkaConsumerBuilder::NewKafkaConsumerBuilder("b1:9092", &props, c.consistency);
    EXPECT_EQ(b->UseHighLevelConsumer(), c.group) << c.name;
    for (const auto& [k, v] : c.want) EXPECT_EQ(props[k], v) << c.name << ": " << k;
  }
  auto b = KafkaConsumerBuilder::NewKafkaConsumerBuilder("b1:9092", nullptr, "");
  EXPECT_EQ(b->Properties().at("queued.max.messages.kbytes"), "10240");
}

TEST(KafkaConsumerBuilderTest, TopicPropertiesAndServiceOnlyKeys) {
  // enable.control.message stays in the map but never reaches the library;
  // "{topic}." keys are topic-level for the group consumers and reach the
  // simple consumer unchanged, where the library refuses them.
  std::map<std::string, std::string> props = {{"{topic}.auto.offset.reset", "earliest"}};
  auto b = KafkaConsumerBuilder::NewKafkaConsumerBuilder(Mock().bootstrap(), &props, "");
  auto md = b->NewMetadataConsumer();
  ASSERT_TRUE(md.ok()) << md.status().message();
  auto simple = b->NewBatchConsumer("t");
  ASSERT_FALSE(simple.ok());
  EXPECT_EQ(simple.status().message().rfind("rd_kafka_conf_set failed: ", 0), 0u) << simple.status().message();

  std::map<std::string, std::string> bad = {{"{topic}.no.such.thing", "1"}};
  auto b2 = KafkaConsumerBuilder::NewKafkaConsumerBuilder(Mock().bootstrap(), &bad, "");
  auto md2 = b2->NewMetadataConsumer();
  ASSERT_FALSE(md2.ok());
  EXPECT_NE(md2.status().message().find("no.such.thing"), std::string::npos) << md2.status().message();
}

// Polls until a poll returns messages (the first polls may come before the
// fetch has answered).
std::vector<rdkafka::Message> PollSome(kafkaConsumer& c, int32_t p, int batch) {
  for (int i = 0; i < 50; i++) {
    std::vector<rdkafka::Message> out;
    for (auto& m : c.PollBatch(p, 500, batch)) {
      if (m.Err == 0) out.push_back(std::move(m));
    }
    if (!out.empty()) return out;
  }
  return {};
}

// The consumers start at a partition's first target start offset and poll
// up to the batch size: offsets have gaps, so where a target starts is the
// reader's decision, by offset (reader tests).
TEST(ConsumerTest, ConsumersStartAtTheFirstTargetOffsetAndPollWholeBatches) {
  std::string topic = Topic("poll");
  ASSERT_TRUE(Mock().CreateTopic(topic, 1).ok());
  ASSERT_TRUE(Mock().Produce(topic, Lines(0, 400), 0).ok());
  std::map<std::string, std::string> group = {{"group.id", "gpoll"}};
  auto gb = KafkaConsumerBuilder::NewKafkaConsumerBuilder(Mock().bootstrap(), &group, "");
  auto sb = KafkaConsumerBuilder::NewKafkaConsumerBuilder(Mock().bootstrap(), nullptr, "");
  auto g = newHighLevelConsumer(topic, *gb);
  auto sh = newSharedConsumer(topic, *sb);
  ASSERT_TRUE(g.ok() && sh.ok());
  ASSERT_TRUE((*sh)->StartConsume(0, {100, 130, 300}, 1000).ok());
  EXPECT_EQ((*sh)->NextPollSize(0), 1000u);
  std::vector<std::pair<std::string, kafkaConsumer*>> consumers = {{"group", g->get()}, {"shared", sh->get()}};
  ASSERT_TRUE((*g)->StartConsume(0, {100, 150}, 200).ok());
  for (const auto& [name, c] : consumers) {
    std::vector<rdkafka::Message> got;
    while (got.empty() || got.back().Offset < 399) {
      auto more = PollSome(*c, 0, 1000);
      ASSERT_FALSE(more.empty()) << name;
      got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(got.size(), 300u) << name;
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].Offset, static_cast<int64_t>(100 + i)) << name;
    EXPECT_EQ(got.front().Value, "m100") << name;
    c->StopConsume(0);
  }
  EXPECT_EQ((*sh)->NextPollSize(0), 1000u);
  EXPECT_TRUE((*g)->Close().ok());
  EXPECT_TRUE((*sh)->Close().ok());
}

TEST(ConsumerTest, MessagesWithoutKeyAndEndOfPartition) {
  std::string topic = Topic("eof");
  ASSERT_TRUE(Mock().CreateTopic(topic, 1).ok());
  ASSERT_TRUE(Mock().Produce(topic, {"k1=v1", "nokey"}, 0, "=").ok());
  auto b = KafkaConsumerBuilder::NewKafkaConsumerBuilder(Mock().bootstrap(), nullptr, "");
  auto c = newSharedConsumer(topic, *b);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->StartConsume(0, {0}, 10).ok());
  std::vector<rdkafka::Message> all;
  bool eof = false;
  for (int i = 0; i < 50 && !eof; i++) {
    for (auto& m : (*c)->PollBatch(0, 300, 10)) {
      if (m.Err == rdkafka::kErrPartitionEOF) {
        eof = true;
        EXPECT_TRUE(m.Key.empty() && m.Value.empty());
        EXPECT_EQ(m.Offset, 2);
      } else {
        all.push_back(m);
      }
    }
  }
  ASSERT_TRUE(eof);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Key, "k1");
  EXPECT_EQ(all[0].Value, "v1");
  EXPECT_EQ(all[1].Key, "");
  EXPECT_EQ(all[1].Value, "nokey");
  EXPECT_GT(all[0].Ts, 0);
  ASSERT_TRUE(all[0].Topic);
  EXPECT_EQ(*all[0].Topic, topic);
}

// A poll that reaches the partition's end returns with what it has instead
// of waiting out its time-out for a full batch, and the simple consumer says
// the end with the last messages, without waiting for the next fetch's answer
// (held back by the broker up to the fetch wait): a job that quits at the end
// of the data ends when the data does.
TEST(ConsumerTest, APollEndsAtThePartitionsEnd) {
  std::string topic = Topic("pollend");
  ASSERT_TRUE(Mock().CreateTopic(topic, 1).ok());
  ASSERT_TRUE(Mock().Produce(topic, Lines(0, 3), 0).ok());
  std::map<std::string, std::string> group = {{"group.id", "gpollend"}};
  std::map<std::string, std::string> longWait = {{"fetch.wait.max.ms", "45000"}};
  auto gb = KafkaConsumerBuilder::NewKafkaConsumerBuilder(Mock().bootstrap(), &group, "");
  auto sb = KafkaConsumerBuilder::NewKafkaConsumerBuilder(Mock().bootstrap(), nullptr, "");
  auto wb = KafkaConsumerBuilder::NewKafkaConsumerBuilder(Mock().bootstrap(), &longWait, "");
  auto g = newHighLevelConsumer(topic, *gb);
  auto sh = newSharedConsumer(topic, *sb);
  auto w = newSharedConsumer(topic, *wb);
  ASSERT_TRUE(g.ok() && sh.ok() && w.ok());
  std::vector<std::pair<std::string, kafkaConsumer*>> consumers = {
      {"group", g->get()}, {"shared", sh->get()}, {"shared, long fetch wait", w->get()}};
  constexpr int kTimeoutMs = 60000;
  for (const auto& [name, c] : consumers) {
    ASSERT_TRUE(c->StartConsume(0, {0}, 100).ok()) << name;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<rdkafka::Message> got;
    while (got.empty() || got.back().Err != rdkafka::kErrPartitionEOF) {
      auto more = c->PollBatch(0, kTimeoutMs, 100);
      got.insert(got.end(), more.begin(), more.end());
      ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << name;
    }
    ASSERT_EQ(got.size(), 4u) << name;
    EXPECT_EQ(got[2].Value, "m2") << name;
    EXPECT_EQ(got[3].Offset, 3) << name;
    c->StopConsume(0);
  }
  EXPECT_TRUE((*g)->Close().ok());
  EXPECT_TRUE((*sh)->Close().ok());
  EXPECT_TRUE((*w)->Close().ok());
}

}  // namespace
}  // namespace qvss::kafkaload
