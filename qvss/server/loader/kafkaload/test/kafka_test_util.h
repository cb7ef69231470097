// Shared pieces of the Kafka job tests: a mock cluster per test program, a
// record encoder that frames the value as it is, job files, and fakes for
// what the mock cluster cannot show.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv/sprintf.h"
#include "qvss/server/format/container.h"
#include "qvss/server/loader/kafkaload/consumer.h"
#include "qvss/server/loader/kafkaload/reader.h"
#include "qvtestbed/kafka_mock.h"

namespace qvss::kafkaload::testing {

// One mock cluster of 3 brokers for the whole test program.
inline qvtestbed::KafkaMock& Mock() {
  // The lambda runs once, on the first call. The static holds a pointer that is never deleted, so
  // the object still exists when the exit handler below uses it.
  static qvtestbed::KafkaMock* mock = [] {
    std::string dir = std::string(QV_RUN_DIR) + "/kafka-mock/t" + std::to_string(getpid());
    auto m = qvtestbed::KafkaMock::Start(dir, 3);
    // A failed start is recorded as a failure of the test that made the first call. The static
    // then keeps the default-built mock, so later calls get that one back and do not try to start
    // again.
    if (!m.ok()) {
      ADD_FAILURE() << m.status().message();
      return new qvtestbed::KafkaMock();
    }
    auto* p = new qvtestbed::KafkaMock(*m);
    // Runs at normal program exit, when the static is already set, so Mock() returns the object
    // built here. The error_code form of remove_all reports a failed clean-up through `ec` instead
    // of throwing.
    std::atexit([] {
      (void)Mock().Stop();
      std::error_code ec;
      std::filesystem::remove_all(Mock().dir(), ec);
    });
    return p;
  }();
  return *mock;
}

// A fresh topic name.
inline std::string Topic(const std::string& prefix) {
  // The counter separates topics within one program and the process id separates programs: the
  // third call, with prefix "dry" in process 42, gives "dry_42_3".
  static int n = 0;
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

// Half-open range: Lines(0, 3) gives m0, m1, m2, and the result is empty when `from` is not below
// `to`.
inline std::vector<std::string> Lines(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; i++) out.push_back("m" + std::to_string(i));
  return out;
}

// Frames the value unchanged.
class EchoContainer : public format::Container {
 public:
  qv::Result<format::FDataPtr> FormatData(const format::FPool* pool, format::Bytes key, format::Bytes value,
                                          format::Bytes meta, std::string_view info) const override {
    // Key and meta are dropped, so a test can compare a record's View() directly with the value
    // that was produced.
    format::FDataPtr d = pool->Get();
    d->Write(value);
    d->SetInfo(std::string(info));
    return d;
  }
  std::vector<shared::Column> GetColumns() const override { return {}; }
  std::string GetFormat() const override { return "csv"; }
  std::string GetFormatFunction() const override { return ""; }
  std::vector<std::string> GetFormatOption() const override { return {}; }
};

// A metadata consumer with fixed answers.
class FakeMetadataConsumer : public kafkaMetadataConsumer {
 public:
  Metadata md;
  // Partition to {low, high}. A partition without an entry reads as {0, 0}, because the look-up
  // goes through operator[].
  std::map<int32_t, std::pair<int64_t, int64_t>> watermarks;
  std::map<int32_t, int64_t> timeOffsets;  // offsets for times
  std::vector<TopicPartition> askedForTimes;

  // `partitions` partitions led by broker p % 3 + 1 (brokers without address:
  // no dial).
  static std::unique_ptr<FakeMetadataConsumer> WithTopic(const std::string& topic, int partitions) {
    auto f = std::make_unique<FakeMetadataConsumer>();
    TopicMetadata t{topic, 0, {}};
    // Six partitions get the leaders 1, 2, 3, 1, 2, 3. With `partitions` 0 the topic is still
    // listed, but with an empty partition list.
    for (int p = 0; p < partitions; p++) t.partitions.push_back({p, 0, "", p % 3 + 1, {}, {}});
    f->md.topics.push_back(t);
    return f;
  }
  qv::Status Close() override { return qv::Status::OK(); }
  qv::Result<Metadata> GetMetadata(const std::string*, bool, int) override { return md; }
  qv::Result<std::vector<TopicPartition>> OffsetsForTimes(const std::vector<TopicPartition>& parts, int) override {
    // Keeps the request as it came, so a test can see which times were sent in the offset fields.
    // Each call replaces the previous one.
    askedForTimes = parts;
    std::vector<TopicPartition> out;
    // Works on a copy of each entry: the answer overwrites the offset, which held the time in the
    // request. Partitions without a scripted answer get -1.
    for (auto p : parts) {
      p.offset = timeOffsets.count(p.partition) ? timeOffsets[p.partition] : -1;
      out.push_back(p);
    }
    return out;
  }
  qv::Status QueryWatermarkOffsets(const std::string&, int32_t p, int, int64_t* low, int64_t* high) override {
    *low = watermarks[p].first;
    *high = watermarks[p].second;
    return qv::Status::OK();
  }
};

// A partition consumer that hands out scripted polls, then nothing.
class FakeConsumer : public kafkaConsumer {
 public:
  std::mutex mu;
  // For each partition, a queue of poll results; one inner vector is what a single PollBatch call
  // returns.
  std::map<int32_t, std::deque<std::vector<rdkafka::Message>>> polls;
  std::vector<TopicPartition> committed;
  std::vector<TopicPartition> committedAnswer;

  static rdkafka::Message Msg(int32_t p, int64_t off, std::string value, int err = 0) {
    rdkafka::Message m;
    m.Partition = p;
    m.Offset = off;
    m.Value = std::move(value);
    m.Err = err;
    return m;
  }
  qv::Status Close() override { return qv::Status::OK(); }
  qv::Result<std::vector<TopicPartition>> GetCommittedOffsets(const std::vector<TopicPartition>&, int) override {
    return committedAnswer;
  }
  qv::Status OffsetCommit(const std::vector<TopicPartition>& offsets) override {
    std::lock_guard<std::mutex> lk(mu);
    committed = offsets;
    return qv::Status::OK();
  }
  std::vector<rdkafka::Message> PollBatch(int32_t p, int timeout_ms, int) override {
    {
      // The lock ends with this block, before the sleep below, so an idle partition does not hold
      // up polls of the others that share this fake.
      std::lock_guard<std::mutex> lk(mu);
      auto& q = polls[p];
      if (!q.empty()) {
        auto out = std::move(q.front());
        q.pop_front();
        return out;
      }
    }
    // An exhausted script behaves like an idle partition: the call takes the whole timeout and
    // returns nothing, so a polling loop does not spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return {};
  }
  qv::Status StartConsume(int32_t, const std::vector<int64_t>&, int) override { return qv::Status::OK(); }
  void StopConsume(int32_t) override {}
  std::string String() const override { return "fake"; }
  // The watermarks every partition reports, and the restarts asked for.
  std::pair<int64_t, int64_t> watermarks{0, 0};
  std::vector<std::pair<int32_t, int64_t>> restarts;
  qv::Status RestartConsume(int32_t p, int64_t offset) override {
    std::lock_guard<std::mutex> lk(mu);
    // Only records the request. The script is not repositioned, so the next queued poll must
    // already begin at the offset the test expects the restart to use.
    restarts.emplace_back(p, offset);
    return qv::Status::OK();
  }
  qv::Status QueryWatermarkOffsets(int32_t, int, int64_t* low, int64_t* high) override {
    std::lock_guard<std::mutex> lk(mu);
    *low = watermarks.first;
    *high = watermarks.second;
    return qv::Status::OK();
  }
};

// A reader of topic "t" over a fake metadata consumer with `partitions`
// partitions; `md` receives the fake for further answers.
inline std::unique_ptr<KafkaReader> NewFakeReader(int partitions, FakeMetadataConsumer** md,
                                                 const std::string& fallbackOffset = "") {
  KafkaReaderOptions o;
  o.fallbackOffset = fallbackOffset;
  o.id = "job";
  o.topic = "t";
  o.batchSize = 10;
  o.pollTimeout = 20;
  o.builder = KafkaConsumerBuilder::NewKafkaConsumerBuilder("unused:1", nullptr, "");
  o.format = std::make_shared<EchoContainer>();
  auto r = std::make_unique<KafkaReader>(std::move(o));
  // The raw pointer is taken before the move because the reader owns the fake afterwards; `*md` is
  // for use only while the reader keeps it.
  auto fake = FakeMetadataConsumer::WithTopic("t", partitions);
  *md = fake.get();
  r->SetMetadataConsumer(std::move(fake));
  return r;
}

}  // namespace qvss::kafkaload::testing
