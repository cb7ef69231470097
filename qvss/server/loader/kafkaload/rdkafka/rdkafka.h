// The load service's thin layer over the Kafka client library's simple
// (legacy) consumer: one library client and one topic handle that read single
// partitions in batches, without a consumer group.
//
// A partition is read into a MessageContainer: an array of library message
// handles allocated once, whose size (the number of messages the next read
// asks for) can only be lowered. PollBatch copies what it read into Message
// records so that the library's handles can be released at once (Putback).
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qv/status.h"

namespace qvss::rdkafka {

// Message codes the reader tells apart (field Err).
inline constexpr int kErrPartitionEOF = RD_KAFKA_RESP_ERR__PARTITION_EOF;  // -191
inline constexpr int kErrControlRecord = -1000;  // a transaction control record
// The broker answered that the fetch offset is out of range. The partition
// consumers never let the library move to another offset on their own
// ("auto.offset.reset" is "error"): the library stops fetching the partition
// and hands this code, with the refused offset, to the reader, which decides
// where to go on.
inline constexpr int kErrOffsetReset = RD_KAFKA_RESP_ERR__AUTO_OFFSET_RESET;  // -140

// One consumed message, owned by the service.
struct Message {
  std::string Key;    // empty without key or with an error code
  std::string Value;  // same rule
  int32_t Partition = 0;
  int64_t Offset = 0;
  std::shared_ptr<const std::string> Topic;
  int64_t Ts = -1;  // milliseconds since the epoch, -1 when the message has none
  int Err = 0;
};

// The array the batch read fills. Plain data for the helper functions.
struct message_container {
  rd_kafka_message_t** msgs = nullptr;
  uint64_t count = 0;  // how many messages the next read asks for
};

void init_container(message_container* c, uint64_t n);
void reset_container_size(message_container* c, uint64_t n);
void free_container_messages(message_container* c);
// Reads up to c->count messages, waiting up to the time-out for a full batch
// but no longer once the partition's end has been reached: its end event, or,
// with the client `rk`, the last message below the high watermark that the
// client's last fetch saw. Returns the number read, or -1; `*end_high` is that
// high watermark when the poll ended below it, else 0.
int64_t consume_messages(rd_kafka_topic_t* rkt, int32_t partition, int timeout_ms, message_container* c,
                         rd_kafka_t* rk = nullptr, int64_t* end_high = nullptr);
void destroy_messages(rd_kafka_message_t** msgs, int64_t n);

class MessageContainer {
 public:
  explicit MessageContainer(int batch_size);
  ~MessageContainer();
  MessageContainer(const MessageContainer&) = delete;
  MessageContainer& operator=(const MessageContainer&) = delete;

  // Releases the held library messages; count() becomes -1.
  void Putback();
  // Lowers the size; a size above the current one is refused with
  // "reset container size failed! batchSize %d" and the size stays.
  qv::Status ResetContainerSize(int n);
  // Frees the handle array (after Putback).
  void Destroy();

  uint64_t size() const { return container.count; }
  int64_t count() const { return count_; }

  message_container container;

 private:
  friend class LegacyConsumer;
  int64_t count_ = -1;  // handles placed by the last read, -1 when none
};

// The library's texts for a code and for the calling thread's last error.
std::string GetErrorStringFromCode(int code);
std::string getLastErrorString();
int64_t GetMsgTimestamp(const rd_kafka_message_t* m);

// Properties the library build does not know and that must never reach it;
// they stay in the job's completed property map.
bool IsServiceOnlyProperty(const std::string& key);

// A new library configuration with every property set unchanged (service-only
// ones left out). The first refused property destroys it and fails with
// "rd_kafka_conf_set failed: <library text>".
qv::Result<rd_kafka_conf_t*> convertRdkafkaConfig(const std::map<std::string, std::string>& properties);

// The errors a partition consumer's client met while fetching. The library
// retries most failed fetches on its own without telling the application, so
// its log lines are read instead: a fetch of a partition backed off after an
// error answer ("<topic> [<partition>]: Fetch backoff for <n>ms: <error>"),
// and the client's own error lines (a broker that cannot be reached), which
// count for every partition.
class FetchErrors {
 public:
  struct Seen {
    uint64_t count = 0;  // errors seen so far
    std::string text;    // the last one
    std::chrono::steady_clock::time_point at;
  };
  explicit FetchErrors(std::string topic) : topic_(std::move(topic)) {}
  Seen Last(int32_t partition) const;
  // One log line of the library.
  void Note(int level, const char* fac, const char* line);
  // Debug lines go on to the default logger (the properties ask for them).
  bool forwardDebug = false;

 private:
  static void Add(Seen& s, std::string text);
  const std::string topic_;
  mutable std::mutex mu_;  // guards parts_ and client_
  std::map<int32_t, Seen> parts_;
  Seen client_;
};

// Prepares a partition consumer's configuration: "auto.offset.reset" becomes
// "error" whatever the properties say (in `tconf`, the default topic
// configuration the client gets, when there is one, else in `conf`), and the
// library's log lines pass through `errors` (which must outlive the client)
// to the default logger; fetch debugging is turned on for them, and debug
// lines reach the default logger only when the properties ask for "debug"
// themselves.
qv::Status PrepareFetchingConfig(rd_kafka_conf_t* conf, rd_kafka_topic_conf_t* tconf,
                                 const std::map<std::string, std::string>& properties, FetchErrors* errors);

// One library client created as a consumer and one topic handle.
// REQUIRES: ConsumeStart/PollBatch/ConsumeStop of different partitions may run
// on different threads at once; Close runs after all of them.
class LegacyConsumer {
 public:
  static qv::Result<std::unique_ptr<LegacyConsumer>> NewLegacyBatchConsumer(
      const std::map<std::string, std::string>& properties, const std::string& topic);
  ~LegacyConsumer();

  qv::Status ConsumeStart(int32_t partition, int64_t offset);
  void ConsumeStop(int32_t partition);
  // Reads up to the container's size; the handles stay in the container until
  // its Putback.
  std::vector<Message> PollBatch(int32_t partition, int timeout_ms, MessageContainer& c);
  // The partition's low and high watermarks, asked of its leader.
  qv::Status QueryWatermarkOffsets(int32_t partition, int timeout_ms, int64_t* low, int64_t* high);
  FetchErrors::Seen LastFetchError(int32_t partition) const { return errors_->Last(partition); }
  qv::Status Close();

 private:
  LegacyConsumer() = default;
  std::unique_ptr<FetchErrors> errors_;  // outlives rk_
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_topic_t* rkt_ = nullptr;
  std::shared_ptr<const std::string> topic_;
};

// The error text buffer size of library calls that explain a failure.
inline constexpr size_t kErrBufSize = 256;

}  // namespace qvss::rdkafka
