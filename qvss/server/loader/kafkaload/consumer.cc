/*
 * Wraps librdkafka handles for a load job and turns the library's error codes and C lists into qv
 * results and vectors. The builder first settles the property map and the mode; its factory
 * methods then create clients from that map. A partition consumer is started with StartConsume,
 * polled with PollBatch, and can be moved to another offset with RestartConsume before it is
 * closed. In group mode the partition list kept by the consumer is the whole assignment, while in
 * simple mode a locked map gives each partition its own container on one shared client.
 */
#include "qvss/server/loader/kafkaload/consumer.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "qv/sprintf.h"
#include "qvss/server/loader/common/plugin.h"

namespace qvss::kafkaload {

namespace {

constexpr std::string_view kTopicPrefix = "{topic}.";

std::string LibError(rd_kafka_resp_err_t err) { return rd_kafka_err2str(err); }

// The caller owns the returned list and must destroy it. Only topic, partition and offset are
// passed on; err is left out, as it is a result.
rd_kafka_topic_partition_list_t* ToList(const std::vector<TopicPartition>& parts) {
  rd_kafka_topic_partition_list_t* l = rd_kafka_topic_partition_list_new(static_cast<int>(parts.size()));
  for (const auto& p : parts) rd_kafka_topic_partition_list_add(l, p.topic.c_str(), p.partition)->offset = p.offset;
  return l;
}

// Copies everything, so the list can be destroyed right after. The err of each element is kept
// because a request can succeed as a whole and still fail for single partitions.
std::vector<TopicPartition> FromList(const rd_kafka_topic_partition_list_t* l) {
  std::vector<TopicPartition> out;
  for (int i = 0; i < l->cnt; i++) {
    const auto& e = l->elems[i];
    out.push_back({e.topic, e.partition, e.offset, e.err});
  }
  return out;
}

}  // namespace

GroupConsumer::~GroupConsumer() { (void)Close(); }

// Ownership of the two configurations decides the cleanup: until the default topic configuration
// is set, each failure must destroy both. After that tconf belongs to conf, and a successful
// rd_kafka_new takes over conf as well. An early return leaves rk_ null, which makes the Close in
// the destructor do nothing.
qv::Result<std::unique_ptr<GroupConsumer>> GroupConsumer::New(const std::map<std::string, std::string>& properties,
                                                              const std::string& topic) {
  std::unique_ptr<GroupConsumer> c(new GroupConsumer());
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_topic_conf_t* tconf = rd_kafka_topic_conf_new();
  char err[rdkafka::kErrBufSize];
  for (const auto& [k, v] : properties) {
    if (rdkafka::IsServiceOnlyProperty(k)) continue;
    std::memset(err, 0, sizeof err);
    rd_kafka_conf_res_t res;
    // For example "{topic}.auto.offset.reset" is set as "auto.offset.reset" on the topic
    // configuration. One rejected property fails the whole call.
    if (k.rfind(kTopicPrefix, 0) == 0) {
      res = rd_kafka_topic_conf_set(tconf, k.substr(kTopicPrefix.size()).c_str(), v.c_str(), err, sizeof err);
    } else {
      res = rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err);
    }
    if (res != RD_KAFKA_CONF_OK) {
      rd_kafka_topic_conf_destroy(tconf);
      rd_kafka_conf_destroy(conf);
      return qv::NewError(err);
    }
  }
  if (!topic.empty()) {
    // The default topic configuration below replaces what the global one
    // holds of topic properties: the reset policy goes there.
    c->errors_ = std::make_unique<rdkafka::FetchErrors>(topic);
    // The error recorder is handed to the configuration before the client exists, so it has to be
    // created first and stay at the same address while the client lives.
    qv::Status s = rdkafka::PrepareFetchingConfig(conf, tconf, properties, c->errors_.get());
    if (!s.ok()) {
      rd_kafka_topic_conf_destroy(tconf);
      rd_kafka_conf_destroy(conf);
      return s;
    }
  }
  rd_kafka_conf_set_default_topic_conf(conf, tconf);
  std::memset(err, 0, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    return qv::NewError(err);
  }
  // Redirects the main event queue to the consumer queue, so that rd_kafka_consumer_poll alone
  // serves both.
  rd_kafka_poll_set_consumer(rk);
  c->rk_ = rk;
  return c;
}

// May be called again: the null handle makes later calls return OK. The handle is destroyed even
// when leaving the group failed, and that failure is reported just once.
qv::Status GroupConsumer::Close() {
  if (!rk_) return qv::Status::OK();
  rd_kafka_resp_err_t e = rd_kafka_consumer_close(rk_);
  rd_kafka_destroy(rk_);
  rk_ = nullptr;
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return qv::NewError(LibError(e));
  return qv::Status::OK();
}

// A null topic without all_topics asks just for the topics this client already knows. Errors of
// single topics and partitions do not fail the call; they are returned in the err fields.
qv::Result<Metadata> GroupConsumer::GetMetadata(const std::string* topic, bool all_topics, int timeout_ms) {
  rd_kafka_topic_t* rkt = nullptr;
  if (topic) rkt = rd_kafka_topic_new(rk_, topic->c_str(), nullptr);
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t e = rd_kafka_metadata(rk_, all_topics ? 1 : 0, rkt, &md, timeout_ms);
  if (rkt) rd_kafka_topic_destroy(rkt);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return qv::NewError(LibError(e));
  Metadata out;
  for (int i = 0; i < md->broker_cnt; i++) {
    out.brokers.push_back({md->brokers[i].id, md->brokers[i].host ? md->brokers[i].host : "", md->brokers[i].port});
  }
  for (int i = 0; i < md->topic_cnt; i++) {
    const auto& t = md->topics[i];
    TopicMetadata tm{t.topic, t.err, {}};
    for (int j = 0; j < t.partition_cnt; j++) {
      const auto& p = t.partitions[j];
      PartitionMetadata pm{p.id, p.err, p.err ? LibError(p.err) : std::string(), p.leader, {}, {}};
      pm.replicas.assign(p.replicas, p.replicas + p.replica_cnt);
      pm.isrs.assign(p.isrs, p.isrs + p.isr_cnt);
      tm.partitions.push_back(std::move(pm));
    }
    out.topics.push_back(std::move(tm));
  }
  // The library allocated md, so it is released here, after the loops have copied all strings and
  // arrays out of it.
  rd_kafka_metadata_destroy(md);
  return out;
}

// The library writes its answer into the same list: each time stamp is replaced by the offset of
// the first message at or after it, or by the end offset (-1) if there is none. Callers should
// look at err of each entry too.
qv::Result<std::vector<TopicPartition>> GroupConsumer::OffsetsForTimes(const std::vector<TopicPartition>& partitions,
                                                                       int timeout_ms) {
  rd_kafka_topic_partition_list_t* l = ToList(partitions);
  rd_kafka_resp_err_t e = rd_kafka_offsets_for_times(rk_, l, timeout_ms);
  std::vector<TopicPartition> out = FromList(l);
  rd_kafka_topic_partition_list_destroy(l);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return qv::NewError(LibError(e));
  return out;
}

qv::Status GroupConsumer::QueryWatermarkOffsets(const std::string& topic, int32_t partition, int timeout_ms,
                                                int64_t* low, int64_t* high) {
  rd_kafka_resp_err_t e = rd_kafka_query_watermark_offsets(rk_, topic.c_str(), partition, low, high, timeout_ms);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return qv::NewError(LibError(e));
  return qv::Status::OK();
}

std::shared_ptr<KafkaConsumerBuilder> KafkaConsumerBuilder::NewKafkaConsumerBuilder(
    const std::string& brokers, std::map<std::string, std::string>* properties, const std::string& consistency) {
  auto b = std::make_shared<KafkaConsumerBuilder>();
  // The builder keeps a pointer, not a copy, so the caller's map must outlive it and shows all
  // changes made below.
  if (properties) b->properties_ = properties;
  auto& p = *b->properties_;
  // An empty kinit command becomes "true", a shell command that does nothing and succeeds.
  if (auto it = p.find("sasl.kerberos.kinit.cmd"); it != p.end() && it->second.empty()) it->second = "true";
  if (!p.count("queued.max.messages.kbytes")) p["queued.max.messages.kbytes"] = "10240";
  if (p.count("group.id")) {
    b->useHighLevelConsumer_ = true;
    // With at-least or at-most, the group's position moves by explicit OffsetCommit calls; with
    // any other consistency the library commits by itself. A value the user set is overwritten in
    // both modes.
    p["enable.auto.commit"] = (common::ConsistencyIs(consistency, "at-least") || common::ConsistencyIs(consistency, "at-most")) ? "false" : "true";
  } else {
    p["enable.auto.commit"] = "false";
  }
  p["bootstrap.servers"] = brokers;
  // highLevelConsumer::PollBatch relies on the end-of-partition event to return before its
  // timeout.
  p["enable.partition.eof"] = "true";
  p["enable.control.message"] = "true";
  return b;
}

qv::Result<std::unique_ptr<GroupConsumer>> KafkaConsumerBuilder::NewMetadataConsumer() const {
  // These are defaults that the job's own values replace: a job with session.timeout.ms 6000 keeps
  // 6000. They go into a copy, so the group.id does not leak into the job's map in simple mode.
  std::map<std::string, std::string> p = {{"group.id", "10003"}, {"session.timeout.ms", "2000"}};
  for (const auto& [k, v] : *properties_) p[k] = v;
  return GroupConsumer::New(p);
}

qv::Result<std::unique_ptr<GroupConsumer>> KafkaConsumerBuilder::NewHighLevelConsumer(const std::string& topic) const {
  // Messages are taken one by one from the consumer queue, so with automatic
  // commits only what a poll handed on counts as consumed.
  return GroupConsumer::New(*properties_, topic);
}

qv::Result<std::unique_ptr<rdkafka::LegacyConsumer>> KafkaConsumerBuilder::NewBatchConsumer(
    const std::string& topic) const {
  return rdkafka::LegacyConsumer::NewLegacyBatchConsumer(*properties_, topic);
}

qv::Result<std::shared_ptr<highLevelConsumer>> newHighLevelConsumer(const std::string& topic,
                                                                    const KafkaConsumerBuilder& builder) {
  QV_ASSIGN_OR_RETURN(auto c, builder.NewHighLevelConsumer(topic));
  return std::make_shared<highLevelConsumer>(topic, std::move(c));
}

qv::Status highLevelConsumer::StartConsume(int32_t partition, const std::vector<int64_t>& offsets, int batch_size) {
  // rd_kafka_assign replaces the whole assignment, hence the list of all partitions started so
  // far. Of the offsets just the first is used; an empty vector means the start of the partition.
  partitions_.push_back({*topic_, partition, offsets.empty() ? RD_KAFKA_OFFSET_BEGINNING : offsets[0], 0});
  rd_kafka_topic_partition_list_t* l = ToList(partitions_);
  rd_kafka_resp_err_t e = rd_kafka_assign(consumer_->handle(), l);
  rd_kafka_topic_partition_list_destroy(l);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return qv::NewError(LibError(e));
  return qv::Status::OK();
}

// One deadline covers the whole batch: with 1000 ms and batch_size 3, messages after 200 and 700
// ms are returned as a batch of two at about 1000 ms. A timeout of 0 returns nothing without
// polling. The partition argument is ignored, as the consumer reads what it was assigned.
std::vector<rdkafka::Message> highLevelConsumer::PollBatch(int32_t, int timeout_ms, int batch_size) {
  std::vector<rdkafka::Message> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer_->handle(), static_cast<int>(left.count()));
    if (!m) continue;
    rdkafka::Message msg;
    msg.Topic = topic_;
    msg.Partition = m->partition;
    msg.Offset = m->offset;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // The explicit lengths keep zero bytes in keys and values. A null payload, which Kafka uses
      // for deletions, leaves Value as it was constructed.
      if (m->payload) msg.Value.assign(static_cast<const char*>(m->payload), m->len);
      if (m->key) msg.Key.assign(static_cast<const char*>(m->key), m->key_len);
      msg.Ts = rdkafka::GetMsgTimestamp(m);
    } else if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      msg.Err = rdkafka::kErrPartitionEOF;
    } else if (m->err == RD_KAFKA_RESP_ERR__AUTO_OFFSET_RESET) {
      // The library stopped fetching: nothing follows until the reader
      // restarts the partition.
      msg.Err = rdkafka::kErrOffsetReset;
      // Destroyed here because the break skips the common destroy below.
      rd_kafka_message_destroy(m);
      out.push_back(std::move(msg));
      break;
    } else {
      // The text is copied first, since it may point into the message. Such errors are logged and
      // not returned; polling goes on until the deadline.
      std::string text = rd_kafka_message_errstr(m);
      rd_kafka_message_destroy(m);
      std::fprintf(stderr, "Error: %s\n", text.c_str());
      Debugf("error message: %v", text);
      continue;
    }
    rd_kafka_message_destroy(m);
    // Read before msg is moved away. The end marker is itself an entry of the result and counts
    // towards batch_size, so two messages and the marker make three entries.
    const bool end = msg.Err == rdkafka::kErrPartitionEOF;
    out.push_back(std::move(msg));
    // At the partition's end nothing more is there to wait for.
    if (end || static_cast<int>(out.size()) >= batch_size) break;
  }
  return out;
}

// Reassigns the whole list with the stored offsets. Polls do not advance these, so with a second
// partition in the list a restart would send that one back to its old start; this relies on one
// partition per consumer.
qv::Status highLevelConsumer::RestartConsume(int32_t partition, int64_t offset) {
  for (auto& p : partitions_) {
    if (p.partition == partition) p.offset = offset;
  }
  rd_kafka_topic_partition_list_t* l = ToList(partitions_);
  rd_kafka_resp_err_t e = rd_kafka_assign(consumer_->handle(), l);
  rd_kafka_topic_partition_list_destroy(l);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return qv::NewError(LibError(e));
  return qv::Status::OK();
}

void highLevelConsumer::StopConsume(int32_t) {
  // A null list drops the entire assignment, whatever partition was named. partitions_ is kept, so
  // RestartConsume can assign it again.
  if (rd_kafka_assign(consumer_->handle(), nullptr) != RD_KAFKA_RESP_ERR_NO_ERROR) Errorf("fail to stop consume");
}

qv::Status highLevelConsumer::OffsetCommit(const std::vector<TopicPartition>& offsets) {
  rd_kafka_topic_partition_list_t* l = ToList(offsets);
  // The last argument 0 makes the commit synchronous: the call returns after the broker's answer,
  // and its result is the real outcome.
  rd_kafka_resp_err_t e = rd_kafka_commit(consumer_->handle(), l, 0);
  rd_kafka_topic_partition_list_destroy(l);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return qv::NewError(LibError(e));
  return qv::Status::OK();
}

qv::Result<std::vector<TopicPartition>> highLevelConsumer::GetCommittedOffsets(
    const std::vector<TopicPartition>& partitions, int timeout_ms) {
  rd_kafka_topic_partition_list_t* l = ToList(partitions);
  // A partition for which the group has no commit comes back with RD_KAFKA_OFFSET_INVALID and no
  // error, so callers must test the offset before they read from it.
  rd_kafka_resp_err_t e = rd_kafka_committed(consumer_->handle(), l, timeout_ms);
  std::vector<TopicPartition> out = FromList(l);
  rd_kafka_topic_partition_list_destroy(l);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return qv::NewError(LibError(e));
  return out;
}

qv::Status highLevelConsumer::Close() { return consumer_->Close(); }

qv::Result<std::shared_ptr<sharedConsumer>> newSharedConsumer(const std::string& topic,
                                                              const KafkaConsumerBuilder& builder) {
  QV_ASSIGN_OR_RETURN(auto c, builder.NewBatchConsumer(topic));
  return std::make_shared<sharedConsumer>(std::move(c));
}

sharedConsumer::~sharedConsumer() { (void)Close(); }

// The entry is registered before fetching starts, so that PollBatch can find the partition at
// once. A second start of the same partition replaces its container.
qv::Status sharedConsumer::StartConsume(int32_t partition, const std::vector<int64_t>& offsets, int batch_size) {
  auto part = std::make_shared<Part>();
  part->container = std::make_unique<rdkafka::MessageContainer>(batch_size);
  {
    std::lock_guard<std::mutex> lk(mu_);
    partitions_[partition] = part;
  }
  return consumer_->ConsumeStart(partition, offsets.empty() ? RD_KAFKA_OFFSET_BEGINNING : offsets[0]);
}

// The lock covers the lookup alone: the poll may block for timeout_ms, and holding mu_ would stall
// the workers of the other partitions. batch_size is not used here, since the container created in
// StartConsume sets the size. An unknown partition or a closed consumer gives an empty result,
// just like a poll without messages.
std::vector<rdkafka::Message> sharedConsumer::PollBatch(int32_t partition, int timeout_ms, int batch_size) {
  std::shared_ptr<Part> part;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = partitions_.find(partition);
    if (it == partitions_.end() || !consumer_) return {};
    part = it->second;
  }
  std::vector<rdkafka::Message> msgs = consumer_->PollBatch(partition, timeout_ms, *part->container);
  part->container->Putback();
  return msgs;
}

// The map entry stays, so Partitions() still lists the partition and RestartConsume goes on with
// the same container.
void sharedConsumer::StopConsume(int32_t partition) {
  if (consumer_) consumer_->ConsumeStop(partition);
}

qv::Status sharedConsumer::RestartConsume(int32_t partition, int64_t offset) {
  if (!consumer_) return qv::NewError("the consumer is closed");
  // The running fetch has to be stopped first, as the library does not allow a second start of a
  // partition that is still being consumed.
  consumer_->ConsumeStop(partition);
  return consumer_->ConsumeStart(partition, offset);
}

qv::Status sharedConsumer::QueryWatermarkOffsets(int32_t partition, int timeout_ms, int64_t* low, int64_t* high) {
  if (!consumer_) return qv::NewError("the consumer is closed");
  return consumer_->QueryWatermarkOffsets(partition, timeout_ms, low, high);
}

rdkafka::FetchErrors::Seen sharedConsumer::LastFetchError(int32_t partition) const {
  return consumer_ ? consumer_->LastFetchError(partition) : rdkafka::FetchErrors::Seen{};
}

qv::Result<std::vector<TopicPartition>> sharedConsumer::GetCommittedOffsets(const std::vector<TopicPartition>&, int) {
  // Empty rather than one entry per partition, so callers must not index the result by their
  // request.
  return std::vector<TopicPartition>{};
}

// The destructor calls this again after an explicit Close; the reset pointer then makes it return
// OK. Afterwards the methods that test consumer_ report an error or an empty result.
qv::Status sharedConsumer::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  partitions_.clear();
  if (!consumer_) return qv::Status::OK();
  qv::Status s = consumer_->Close();
  consumer_.reset();
  return s;
}

std::vector<int32_t> sharedConsumer::Partitions() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<int32_t> out;
  for (const auto& [p, _] : partitions_) out.push_back(p);
  return out;
}

uint64_t sharedConsumer::NextPollSize(int32_t partition) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = partitions_.find(partition);
  return it == partitions_.end() ? 0 : it->second->container->size();
}

// Partitions() takes mu_ itself, so the lock must not be held here: std::mutex is not recursive.
// Partitions 3 and 0 give "sharedConsumer(0 3)", in the map's ascending order; the test for '('
// leaves out the blank before the first number.
std::string sharedConsumer::String() const {
  std::string s = "sharedConsumer(";
  for (int32_t p : Partitions()) s += (s.back() == '(' ? "" : " ") + std::to_string(p);
  return s + ")";
}

}  // namespace qvss::kafkaload
