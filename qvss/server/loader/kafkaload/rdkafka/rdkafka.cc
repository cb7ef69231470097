/*
 * Reads single Kafka partitions in batches through librdkafka's legacy consumer calls and copies
 * the library's messages into service records. NewLegacyBatchConsumer builds configuration, client
 * and topic handle; after ConsumeStart, PollBatch fills the caller's container through
 * consume_messages, and the caller releases the handles with Putback before it polls into that
 * container again. The end of a partition is recognised from the client's cached high watermark as
 * well as from the library's own event. Fetch errors are gathered from the library's log lines in
 * FetchErrors, under its mutex, and read through LastFetchError.
 */
#include "qvss/server/loader/kafkaload/rdkafka/rdkafka.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qv/sprintf.h"

namespace qvss::rdkafka {

// The trailing () sets the handles to null. With n 0 there is no array, and consume_messages
// returns before touching it.
void init_container(message_container* c, uint64_t n) {
  c->count = n;
  c->msgs = n ? new rd_kafka_message_t*[n]() : nullptr;
}

// The array is not reallocated, so n must not exceed its allocated length;
// MessageContainer::ResetContainerSize checks that.
void reset_container_size(message_container* c, uint64_t n) { c->count = n; }

// Frees the array only, not the messages in it, so they must be destroyed first. With msgs null a
// second call deletes nothing and a later Putback skips its loop.
void free_container_messages(message_container* c) {
  delete[] c->msgs;
  c->msgs = nullptr;
}

namespace {

// The high watermark of the client's last fetch when `last` is the message
// just below it, else 0.
int64_t high_watermark_reached(rd_kafka_t* rk, rd_kafka_topic_t* rkt, int32_t partition,
                               const rd_kafka_message_t* last) {
  if (!rk || (last->err != RD_KAFKA_RESP_ERR_NO_ERROR && last->err != kErrControlRecord)) return 0;
  int64_t low = 0, high = 0;
  // Reads the watermarks cached in the client, without a request to the broker.
  if (rd_kafka_get_watermark_offsets(rk, rd_kafka_topic_name(rkt), partition, &low, &high) !=
      RD_KAFKA_RESP_ERR_NO_ERROR)
    return 0;
  // With high 100, a last offset of 99 returns 100 and one of 98 returns 0. A high of 0 or below,
  // as before the first fetch, does not count as an end.
  return high > 0 && last->offset + 1 >= high ? high : 0;
}

}  // namespace

// Takes what is queued without waiting, then blocks for one message, and repeats until the batch
// is full, the partition's end or an error comes, or the time is up. The caller owns the handles
// in the first n slots and must destroy them.
int64_t consume_messages(rd_kafka_topic_t* rkt, int32_t partition, int timeout_ms, message_container* c,
                         rd_kafka_t* rk, int64_t* end_high) {
  int64_t high = 0;
  if (end_high) *end_high = 0;
  const uint64_t size = c->count;
  if (size == 0) return 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  uint64_t n = 0;
  // At the partition's end nothing more is there to wait for.
  auto done = [&] {
    if (n == 0) return false;
    const rd_kafka_message_t* last = c->msgs[n - 1];
    // The library's own end event leaves high at 0, so PollBatch does not add a second end record
    // to it.
    if (last->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) high = high_watermark_reached(rk, rkt, partition, last);
    if (end_high) *end_high = high;
    // An error ends the poll too: after some (an out-of-range answer) the
    // library fetches nothing more until it is told where to go on.
    const bool failed = last->err != RD_KAFKA_RESP_ERR_NO_ERROR && last->err != kErrControlRecord;
    return n == size || high > 0 || last->err == RD_KAFKA_RESP_ERR__PARTITION_EOF || failed;
  };
  while (true) {
    // What the library holds already, without waiting.
    ssize_t got = rd_kafka_consume_batch(rkt, partition, 0, c->msgs + n, size - n);
    // Messages already read are returned despite the failure, so that the caller can use and
    // release them; -1 means that nothing was read.
    if (got < 0) return n > 0 ? static_cast<int64_t>(n) : -1;
    n += static_cast<uint64_t>(got);
    if (done()) return static_cast<int64_t>(n);
    // The deadline is fixed at the start, so the time-out covers the whole poll: after 700 of 1000
    // ms, the next wait is at most 300 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return static_cast<int64_t>(n);
    // Then wait for the next message only, up to the time-out.
    rd_kafka_message_t* m = rd_kafka_consume(rkt, partition, static_cast<int>(left));
    if (!m) {
      // A plain time-out is no failure: it returns the messages so far, possibly 0.
      if (n == 0 && rd_kafka_last_error() != RD_KAFKA_RESP_ERR__TIMED_OUT) return -1;
      return static_cast<int64_t>(n);
    }
    // The slot exists: done() was false, so n is still below size.
    c->msgs[n++] = m;
    if (done()) return static_cast<int64_t>(n);
  }
}

void destroy_messages(rd_kafka_message_t** msgs, int64_t n) {
  for (int64_t i = 0; i < n; i++) rd_kafka_message_destroy(msgs[i]);
}

MessageContainer::MessageContainer(int batch_size) { init_container(&container, batch_size > 0 ? batch_size : 0); }

MessageContainer::~MessageContainer() {
  Putback();
  Destroy();
}

// A count_ of -1 (nothing read, a failed read or an earlier Putback) runs no iteration, so
// repeated calls release each message once.
void MessageContainer::Putback() {
  if (container.msgs) destroy_messages(container.msgs, count_);
  count_ = -1;
}

// Compares with the current size, not the allocated length: once lowered from 100 to 40, a size of
// 60 is refused.
qv::Status MessageContainer::ResetContainerSize(int n) {
  if (n < 0 || static_cast<uint64_t>(n) > container.count) {
    return qv::Errorf("reset container size failed! batchSize %d", n);
  }
  reset_container_size(&container, n);
  return qv::Status::OK();
}

void MessageContainer::Destroy() { free_container_messages(&container); }

std::string GetErrorStringFromCode(int code) { return rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(code)); }

std::string getLastErrorString() { return GetErrorStringFromCode(rd_kafka_last_error()); }

int64_t GetMsgTimestamp(const rd_kafka_message_t* m) {
  rd_kafka_timestamp_type_t type;
  int64_t ts = rd_kafka_message_timestamp(m, &type);
  return type == RD_KAFKA_TIMESTAMP_NOT_AVAILABLE ? -1 : ts;
}

bool IsServiceOnlyProperty(const std::string& key) { return key == "enable.control.message"; }

// On success the caller owns the configuration until rd_kafka_new takes it over.
qv::Result<rd_kafka_conf_t*> convertRdkafkaConfig(const std::map<std::string, std::string>& properties) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[kErrBufSize];
  for (const auto& [k, v] : properties) {
    if (IsServiceOnlyProperty(k)) continue;
    std::memset(err, 0, sizeof err);
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return qv::NewError(std::string("rd_kafka_conf_set failed: ") + err);
    }
  }
  return conf;
}

// Called with mu_ held, since s is client_ or an entry of parts_.
void FetchErrors::Add(Seen& s, std::string text) {
  s.count++;
  s.text = std::move(text);
  s.at = std::chrono::steady_clock::now();
}

// Adds the client-wide errors to the partition's own, so either kind raises the count: 2 and 3
// give 5. Text and time come from the later of the two, the partition's on a tie.
FetchErrors::Seen FetchErrors::Last(int32_t partition) const {
  std::lock_guard<std::mutex> lk(mu_);
  Seen out = client_;
  if (auto it = parts_.find(partition); it != parts_.end()) {
    out.count += it->second.count;
    if (it->second.count > 0 && (client_.count == 0 || it->second.at >= client_.at)) {
      out.text = it->second.text;
      out.at = it->second.at;
    }
  }
  return out;
}

void FetchErrors::Note(int level, const char* fac, const char* line) {
  std::string_view l(line ? line : "");
  // Levels follow syslog, where 3 is an error and lower numbers are more severe. Such lines name
  // no partition here and go to client_.
  if (level <= 3) {
    std::lock_guard<std::mutex> lk(mu_);
    Add(client_, std::string(l));
    return;
  }
  if (!fac || std::strcmp(fac, "BACKOFF") != 0) return;
  // "<broker>: <topic> [<partition>]: Fetch backoff for <n>ms: <error>"
  const std::string head = topic_ + " [";
  auto at = l.find(head);
  // The topic must begin the line or follow a space, so that "orders" does not match inside
  // "my-orders [4]".
  if (at == std::string_view::npos || (at > 0 && l[at - 1] != ' ')) return;
  auto close = l.find("]: Fetch backoff for ", at);
  if (close == std::string_view::npos) return;
  auto colon = l.find("ms: ", close);
  if (colon == std::string_view::npos) return;
  const std::string_view digits = l.substr(at + head.size(), close - at - head.size());
  // Nine digits at most keep the number within int32_t.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) return;
  const auto partition = static_cast<int32_t>(std::strtol(std::string(digits).c_str(), nullptr, 10));
  std::lock_guard<std::mutex> lk(mu_);
  Add(parts_[partition], std::string(l.substr(colon + 4)));
}

namespace {

void LogLine(const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
  auto* errors = static_cast<FetchErrors*>(rd_kafka_opaque(rk));
  // Noted before the level filter, so that debug lines held back from the default logger still
  // reach the error counts.
  if (errors) errors->Note(level, fac, buf);
  if (level < 7 || !errors || errors->forwardDebug) rd_kafka_log_print(rk, level, fac, buf);
}

}  // namespace

// Must run after the job's properties are set in conf, so that these values win. On failure conf
// still belongs to the caller.
qv::Status PrepareFetchingConfig(rd_kafka_conf_t* conf, rd_kafka_topic_conf_t* tconf,
                                 const std::map<std::string, std::string>& properties, FetchErrors* errors) {
  char err[kErrBufSize];
  auto set = [&](const char* k, const std::string& v) -> qv::Status {
    std::memset(err, 0, sizeof err);
    if (rd_kafka_conf_set(conf, k, v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      return qv::NewError(std::string("rd_kafka_conf_set failed: ") + err);
    }
    return qv::Status::OK();
  };
  // The reader alone decides where a partition goes on after an
  // out-of-range answer: a reset of the library would skip or repeat data.
  if (tconf) {
    std::memset(err, 0, sizeof err);
    if (rd_kafka_topic_conf_set(tconf, "auto.offset.reset", "error", err, sizeof err) != RD_KAFKA_CONF_OK) {
      return qv::NewError(std::string("rd_kafka_topic_conf_set failed: ") + err);
    }
  } else {
    QV_RETURN_IF_ERROR(set("auto.offset.reset", "error"));
  }
  auto d = properties.find("debug");
  errors->forwardDebug = d != properties.end() && !d->second.empty();
  // A job's own "broker" becomes "broker,fetch"; without a value only "fetch" is set, which
  // FetchErrors::Note needs for its backoff lines.
  QV_RETURN_IF_ERROR(set("debug", errors->forwardDebug ? d->second + ",fetch" : "fetch"));
  rd_kafka_conf_set_opaque(conf, errors);
  rd_kafka_conf_set_log_cb(conf, LogLine);
  return qv::Status::OK();
}

qv::Result<std::unique_ptr<LegacyConsumer>> LegacyConsumer::NewLegacyBatchConsumer(
    const std::map<std::string, std::string>& properties, const std::string& topic) {
  QV_ASSIGN_OR_RETURN(rd_kafka_conf_t * conf, convertRdkafkaConfig(properties));
  std::unique_ptr<LegacyConsumer> c(new LegacyConsumer());
  // Created before the client, because the configuration carries a raw pointer to it that the log
  // callback uses.
  c->errors_ = std::make_unique<FetchErrors>(topic);
  if (qv::Status s = PrepareFetchingConfig(conf, nullptr, properties, c->errors_.get()); !s.ok()) {
    rd_kafka_conf_destroy(conf);
    return s;
  }
  char err[kErrBufSize];
  std::memset(err, 0, sizeof err);
  c->rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (!c->rk_) {
    // rd_kafka_new takes ownership of the configuration only when it succeeds, so it is destroyed
    // here.
    rd_kafka_conf_destroy(conf);
    return qv::NewError(std::string("rd_kafka_new failed: ") + err);
  }
  c->rkt_ = rd_kafka_topic_new(c->rk_, topic.c_str(), nullptr);
  // c already owns the client, so the error return destroys it through the destructor and Close.
  if (!c->rkt_) {
    std::memset(err, 0, sizeof err);
    std::snprintf(err, sizeof err, "%s", getLastErrorString().c_str());
    return qv::NewError(std::string("rd_kafka_topic_new failed: ") + err);
  }
  c->topic_ = std::make_shared<const std::string>(topic);
  return c;
}

LegacyConsumer::~LegacyConsumer() { (void)Close(); }

// Must succeed for a partition before PollBatch reads it; offset goes to the library unchanged.
qv::Status LegacyConsumer::ConsumeStart(int32_t partition, int64_t offset) {
  if (rd_kafka_consume_start(rkt_, partition, offset) != 0) {
    return qv::NewError("rd_kafka_consume_start failed: " + getLastErrorString());
  }
  return qv::Status::OK();
}

void LegacyConsumer::ConsumeStop(int32_t partition) {
  if (rkt_) (void)rd_kafka_consume_stop(rkt_, partition);
}

namespace {

Message buildMessage(const rd_kafka_message_t* m, const std::shared_ptr<const std::string>& topic) {
  Message out;
  out.Topic = topic;
  out.Err = m->err;
  out.Partition = m->partition;
  out.Offset = m->offset;
  out.Ts = GetMsgTimestamp(m);
  // With an error code the library may put its error text in the payload, which must not pass for
  // data. Copying by length keeps zero bytes, and the copies outlive Putback.
  if (m->err == 0) {
    if (m->payload) out.Value.assign(static_cast<const char*>(m->payload), m->len);
    if (m->key) out.Key.assign(static_cast<const char*>(m->key), m->key_len);
  }
  return out;
}

}  // namespace

std::vector<Message> LegacyConsumer::PollBatch(int32_t partition, int timeout_ms, MessageContainer& c) {
  std::vector<Message> out;
  if (!rkt_ || c.container.count == 0) return out;
  // Serves the client's pending callbacks without waiting.
  rd_kafka_poll(rk_, 0);
  int64_t high = 0;
  int64_t n = consume_messages(rkt_, partition, timeout_ms, &c.container, rk_, &high);
  // Stored before the early return, so that Putback knows how many handles to release even after
  // an empty or failed read.
  c.count_ = n;
  if (n <= 0) return out;
  out.reserve(n + 1);
  for (int64_t i = 0; i < n; i++) out.push_back(buildMessage(c.container.msgs[i], topic_));
  // A poll that delivered everything up to the high watermark of the last
  // fetch has reached the partition's end: it says so now, as the library
  // would only with the next fetch's answer, which a broker holds back for up
  // to its fetch wait when there is nothing new.
  if (high > 0) {
    Message end;
    end.Topic = topic_;
    end.Err = kErrPartitionEOF;
    end.Partition = partition;
    // The end record carries the offset after the last message: messages 97 to 99 with high 100
    // are followed by an end at 100.
    end.Offset = high;
    out.push_back(std::move(end));
  }
  return out;
}

qv::Status LegacyConsumer::QueryWatermarkOffsets(int32_t partition, int timeout_ms, int64_t* low, int64_t* high) {
  if (!rk_) return qv::NewError("the consumer is closed");
  rd_kafka_resp_err_t e = rd_kafka_query_watermark_offsets(rk_, topic_->c_str(), partition, low, high, timeout_ms);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return qv::NewError(rd_kafka_err2str(e));
  return qv::Status::OK();
}

// The topic handle goes before the client it belongs to. Containers must have put their messages
// back by then, as the library expects them released before the client is destroyed. The null
// handles let the destructor call this again after an explicit Close.
qv::Status LegacyConsumer::Close() {
  if (rkt_) {
    rd_kafka_topic_destroy(rkt_);
    rkt_ = nullptr;
  }
  if (rk_) {
    rd_kafka_destroy(rk_);
    rk_ = nullptr;
  }
  return qv::Status::OK();
}

}  // namespace qvss::rdkafka
