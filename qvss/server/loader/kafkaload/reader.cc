/*
 * Reads the partitions of one topic in parallel and turns their messages into framed items for a
 * flow. The expected order is Init, InitConsumers, filling Offsets, InitWorkers, SetFlow and
 * Start; later steps use the partition list, consumer indexes and workers that earlier ones build.
 * After Start, each worker polls its partition on its own thread, puts items into the flow and
 * reports over a status channel to one further thread, which counts finished workers, keeps the
 * first error and closes the flow. Workers share the stop and quit-at-EOF triggers and the aligned
 * flag of the reader, while each keeps its own next offset under its own lock. The dry run skips
 * the threads and flow of Start and polls through pollBatchOfAllPartitions instead.
 */
#include "qvss/server/loader/kafkaload/reader.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "qv/sprintf.h"

namespace qvss::kafkaload {

namespace {

// Bounds each metadata, watermark, committed-offset and time lookup, so a broker that does not
// answer holds the caller for one such wait per query.
constexpr int kMetadataTimeoutMs = 2000;

// Tries the resolved addresses one after another and succeeds on the first that connects. The
// timeout applies to each address separately, and when all fail the caller gets the error of the
// last one tried.
qv::Status DialOnce(const std::string& host, const std::string& port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return qv::NewError(gai_strerror(rc));
  qv::Status last = qv::NewError("no address");
  for (addrinfo* a = res; a; a = a->ai_next) {
    // The socket is non-blocking so that connect returns at once and poll can bound the wait; a
    // blocking connect would wait for as long as the system's own limit.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = qv::NewError(std::strerror(errno));
      continue;
    }
    int r = connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      r = poll(&p, 1, timeout_ms);
      if (r == 0) {
        close(fd);
        last = qv::NewError("i/o timeout");
        continue;
      }
      // A writable socket only means that the connection attempt has ended. SO_ERROR tells how,
      // and copying it into errno lets the common failure path below report the real cause.
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
      errno = err;
    }
    if (r == 0) {
      close(fd);
      freeaddrinfo(res);
      return qv::Status::OK();
    }
    // errno is read before close, which may overwrite it.
    last = qv::NewError(std::strerror(errno));
    close(fd);
  }
  freeaddrinfo(res);
  return last;
}

}  // namespace

std::chrono::milliseconds DefaultStallWarning() {
  const char* v = std::getenv("QVSS_KAFKA_STALL_WARNING");
  if (v && *v) {
    char* end = nullptr;
    long s = std::strtol(v, &end, 10);
    // The whole text must be a number: "90" gives 90 seconds, while "90s" leaves end at the "s"
    // and falls through to the default.
    if (!*end && s > 0) return std::chrono::seconds(s);
  }
  return std::chrono::seconds(60);
}

qv::Status DefaultBrokerDial(const std::string& address) {
  // The split is at the last colon, so "broker1:9092" gives host "broker1" and port "9092", and
  // earlier colons stay in the host.
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  qv::Status s = DialOnce(host, port, 10000);
  return qv::ErrWrapf(s, "connecting [%v] failed", address);
}

// ---- ReadWorker -----------------------------------------------------------

std::pair<int64_t, bool> ReadWorker::GetOffsetInfo() const {
  // Offset and flag are read under one lock, so a caller never pairs the end flag of one position
  // with the offset of another.
  std::lock_guard<std::mutex> lk(m_);
  return {nextInsertOffset_, eof_};
}

void ReadWorker::SetOffsetInfo(int64_t offset, bool eof) {
  std::lock_guard<std::mutex> lk(m_);
  nextInsertOffset_ = offset;
  eof_ = eof;
}

// Changes the flag alone, for a poll that found the partition's end without moving the offset.
void ReadWorker::SetEOF(bool eof) {
  std::lock_guard<std::mutex> lk(m_);
  eof_ = eof;
}

std::string ReadWorker::composeMetadata(const rdkafka::Message& m) const {
  // Without useMeta the metadata is an empty string. With it, a message at offset 42 of partition
  // 3 in topic "t" gives {"partition": 3, "offset": 42, "topic": "t", "timestamp": ...}.
  if (!kafkaReader_->opt_.useMeta) return {};
  return qv::Sprintf("{\"partition\": %v, \"offset\": %v, \"topic\": \"%s\", \"timestamp\": %v}", m.Partition,
                     m.Offset, m.Topic ? *m.Topic : std::string(), m.Ts);
}

void ReadWorker::run(const qv::Context& ctx, flow::PutFlow* out, flow::Chan<readWorkerStatus>* status,
                     const format::Container* encoder) {
  Debugf("kafka reader %s worker %v started", kafkaReader_->opt_.id, id_);
  qv::Status err;
  // run is the body of a std::thread, where an escaping exception would end the process. Turning
  // it into a status also makes sure that the finished report below is sent, which waitReaderDone
  // counts on.
  try {
    err = runLoop(ctx, out, status, encoder);
  } catch (const std::exception& e) {
    err = qv::Errorf("unknown panic in run: %v", std::string(e.what()));
  } catch (...) {
    err = qv::NewError("unknown panic in run: unknown");
  }
  // The partition is stopped before the report goes out, so a worker counted as finished no longer
  // consumes. The report uses the background context because ctx may already be cancelled, and a
  // lost report would keep waitReaderDone waiting.
  consumer_->StopConsume(partitionID_);
  readWorkerStatus st{id_, err, true, false};
  (void)status->Send(qv::Context::Background(), st);
  Debugf("kafka reader %s worker %v stopped", kafkaReader_->opt_.id, id_);
}

int64_t ReadWorker::nextTargetStart(int64_t offset) const {
  // upper_bound finds the first start strictly above the offset: with starts {100, 200}, offset 99
  // gives 100 and offset 100 gives 200, since a message at a start already belongs to that target.
  // The vector must be in ascending order.
  auto it = std::upper_bound(sortedOffsets_.begin(), sortedOffsets_.end(), offset);
  return it == sortedOffsets_.end() ? INT64_MAX : *it;
}

qv::Status ReadWorker::runLoop(const qv::Context& ctx, flow::PutFlow* out, flow::Chan<readWorkerStatus>* status,
                               const format::Container* encoder) {
  KafkaReader& r = *kafkaReader_;
  format::FPool pool;
  auto [nextOffset, eof] = GetOffsetInfo();
  // Sets the baseline of the stall watch, so that time and fetch errors from before this loop do
  // not count against it.
  madeProgress(nextOffset);
  while (true) {
    // Checked once per poll, so a stop takes effect after the current batch, or after at most one
    // poll timeout on an idle partition.
    if (r.stop_.Get() || (r.quitAtEOF_.Get() && eof)) return qv::Status::OK();
    std::vector<rdkafka::Message> msgs = consumer_->PollBatch(partitionID_, pollTimeout_, batchSize_);
    if (msgs.empty()) {
      watchStall(nextOffset);
      continue;
    }
    // Any non-empty batch counts as progress, even one with only an end marker or a control
    // record.
    madeProgress(nextOffset);
    // One item per run of messages on one side of every target start
    // offset. Offsets have gaps (transaction markers, aborted messages), so
    // the sides are told apart by offset, never by message counts.
    size_t i = 0;
    while (i < msgs.size()) {
      auto item = std::make_unique<KafkaFlowData>();
      bool advanced = false;  // a control record or a skipped gap moved nextOffset on
      // With starts {100, 200} and messages 98, 99, 100, 101, the first item has limit 100 and
      // takes 98 and 99; the next begins at 100 with limit 200. No item then mixes records that a
      // target starting at 100 must skip with records it needs.
      const int64_t limit = nextTargetStart(msgs[i].Offset);
      // The first message of an item is never pushed back to a later one, because the breaks that
      // leave i in place require !first. This is what guarantees that the outer loop moves on.
      for (bool first = true; i < msgs.size(); i++, first = false) {
        auto& m = msgs[i];
        if (m.Err == rdkafka::kErrPartitionEOF) {
          // The end's offset is the next one to fetch: whatever lies below it
          // and was not delivered is not for readers (markers, aborted data).
          if (!first && m.Offset > limit) break;
          eof = true;
          if (m.Offset > nextOffset) {
            nextOffset = m.Offset;
            advanced = true;
          }
          continue;
        }
        if (m.Err == rdkafka::kErrOffsetReset) {
          // What came before goes first, in an item of its own.
          if (!first) break;
          // nextOffset is the worker's own position, while m.Offset is the one the broker refused;
          // the first decides where to go on and the second serves the log.
          QV_ASSIGN_OR_RETURN(int64_t from, refetchAfterOutOfRange(ctx, nextOffset, m.Offset));
          if (from != nextOffset) {
            nextOffset = from;
            advanced = true;
          }
          // The partition is fetched anew, so an end seen earlier no longer holds and must not
          // trigger quit-at-EOF.
          eof = false;
          // The library has stopped the partition: nothing else came.
          i = msgs.size();
          break;
        }
        if (!first && m.Offset >= limit) break;
        if (m.Err == rdkafka::kErrControlRecord) {
          Debugf("Job %v control message partition %v, offset %v", r.opt_.id, m.Partition, m.Offset);
          // Control records carry no data but take up an offset. Stepping over them, with advanced
          // set, lets an item without records carry the new position downstream.
          nextOffset = m.Offset + 1;
          advanced = true;
          continue;
        }
        if (m.Err != 0) {
          return qv::Errorf("kafka read worker %d got error: %s", id_, rdkafka::GetErrorStringFromCode(m.Err));
        }
        // A gap is normal on compacted or transactional topics, so it is logged and reading goes
        // on from the offset received.
        if (m.Offset != nextOffset) {
          Debugf("Job %v message offset gap detected: topic %v, partition %v, expected %v, got %v", r.opt_.id,
                 r.opt_.topic, m.Partition, nextOffset, m.Offset);
        }
        // Moved before the transformer runs, so a message it rejects is passed over as well and
        // the next one does not look like a gap.
        nextOffset = m.Offset + 1;
        if (r.opt_.transformer) {
          plugin::DefaultTransformerContextImpl tc;
          tc.SetLogger(GetLogger());
          tc.SetInput(m.Value);
          tc.SetProperties(r.opt_.transformerProperties);
          r.opt_.transformer->GetTransformFunc()(tc);
          // Accept replaces the value only; key, offset and timestamp stay those of the message.
          // An error fails the worker, and any other status drops the message.
          if (tc.GetTransformStatus() == plugin::TransformStatusAccept) {
            m.Value = tc.GetOutput();
          } else if (tc.GetTransformStatus() == plugin::TransformStatusError) {
            return tc.GetError().ok() ? qv::NewError("transformer failed") : tc.GetError();
          } else {
            Debugf("kafka transformer reject a message from topic:%s, job name:%s", r.opt_.topic, r.opt_.id);
            continue;
          }
        }
        std::string meta = composeMetadata(m);
        auto rec = encoder->FormatData(&pool, format::AsBytes(m.Key), format::AsBytes(m.Value),
                                       format::AsBytes(meta), meta);
        if (!rec.ok()) return rec.status();
        item->Data.push_back(std::move(*rec));
        // A record after an end marker means the end has moved, so quit-at-EOF waits for the next
        // marker.
        eof = false;
      }
      // Nothing to hand on: typically an end marker at the offset already reached, where only the
      // flag needs recording.
      if (item->Data.empty() && !advanced) {
        if (eof) SetEOF(true);
        continue;
      }
      // The item carries the offset after its last message, not that of the message itself:
      // records 98 and 99 give 100.
      item->Offset = nextOffset;
      item->PartitionID = id_;
      item->Topic = r.opt_.topic;
      // This is the reader's flag, true once all workers have passed their largest start, and not
      // this worker's own aligned_. An item can therefore still say false after its own partition
      // has caught up.
      item->Aligned = r.aligned_.load();
      size_t n = item->Data.size();
      flow::FlowDataPtr fd = std::move(item);
      (void)out->Put(ctx, fd);
      // Returning here leaves the stored offset where it was, so GetOffsetInfo does not count
      // records that never entered the flow.
      if (fd) {  // not taken: the flow is closed or the context ended
        Debugf("worker %d fail to put %d messages", id_, static_cast<int64_t>(n));
        return qv::Status::OK();
      }
      if (!aligned_.load()) {
        Debugf("next offset of %d: %d", id_, nextOffset);
        if (!sortedOffsets_.empty() && nextOffset >= sortedOffsets_.back()) {
          // Stored before the report is sent: waitReaderDone answers a report by reading this flag
          // of every worker, so the last report to arrive finds them all set. With starts {100,
          // 200} this happens once nextOffset reaches 200.
          aligned_.store(true);
          readWorkerStatus st{id_, qv::Status::OK(), false, true};
          (void)status->Send(qv::Context::Background(), st);
        }
      }
      // Published only after the flow has taken the item, so the stored offset never runs ahead of
      // what was handed over.
      SetOffsetInfo(nextOffset, eof);
    }
  }
}

// Picks the offset by comparing next with the current watermarks. With low 500 and high 900, next
// 700 is fetched again as it is, next 901 is an error, and next 300 means that 300 to 499 are
// gone, so the fallback gives 500 or 900.
qv::Result<int64_t> ReadWorker::refetchAfterOutOfRange(const qv::Context& ctx, int64_t next, int64_t refused) {
  KafkaReader& r = *kafkaReader_;
  const std::string& id = r.opt_.id;
  int64_t low = 0, high = 0;
  while (true) {
    // Returns without restarting the partition; since the offset is unchanged, the caller adds no
    // advance and leaves at its next stop check.
    if (r.stop_.Get()) return next;  // the run ends; the next one starts from the history
    qv::Status s = consumer_->QueryWatermarkOffsets(partitionID_, kMetadataTimeoutMs, &low, &high);
    if (s.ok()) break;
    Warnf("Job %v partition %v: the broker refused offset %v as out of range, and its watermarks cannot be read: %v",
          id, partitionID_, refused, s);
    if (!qv::SleepFor(ctx, std::chrono::seconds(1)).ok()) return ctx.Err();
  }
  int64_t from = next;
  // next equal to high is allowed: it is the offset the next written message will get. Beyond it,
  // the worker's position does not fit the partition's present log, and fetching on could miss
  // messages.
  if (next > high) {
    return qv::Errorf("partition %v: next offset %v is above the high watermark %v (low watermark %v)", partitionID_,
                      next, high, low);
  }
  if (next >= low) {
    Warnf("Job %v partition %v: the broker refused offset %v as out of range; offset %v is within [%v, %v], fetching "
          "again from it",
          id, partitionID_, refused, next, low, high);
  } else {
    Errorf("Job %v partition %v: messages at offsets %v to %v were deleted before they were loaded", id, partitionID_,
           next, low - 1);
    if (r.opt_.fallbackOffset == "earliest") {
      Infof("kafka offset gap detected,fallback to earliest offset of partition %v", partitionID_);
      from = low;
    } else if (r.opt_.fallbackOffset == "latest") {
      Infof("kafka offset gap detected,fallback to latest offset of partition %v", partitionID_);
      // Unlike "earliest", this also passes over the messages between low and high that still
      // exist.
      from = high;
    } else {
      return qv::ErrWrapf(ErrOffsetGapDetected, "partition %v offset: %v  out of range [%v, %v]", partitionID_, next,
                          low, high);
    }
  }
  // The library has stopped the partition, so it must be restarted even when the offset stays the
  // same.
  QV_RETURN_IF_ERROR(consumer_->RestartConsume(partitionID_, from));
  return from;
}

void ReadWorker::madeProgress(int64_t next) {
  const auto now = std::chrono::steady_clock::now();
  // Logged before lastProgress_ is overwritten below, since the length of the stall is measured
  // from its old value.
  if (stallWarned_) {
    Infof("Job %v partition %v makes progress again at offset %v after %v s", kafkaReader_->opt_.id, partitionID_,
          next, std::chrono::duration_cast<std::chrono::seconds>(now - lastProgress_).count());
    stallWarned_ = false;
  }
  lastProgress_ = now;
  errorsAtProgress_ = consumer_->LastFetchError(partitionID_).count;
  errorsSince_ = {};
}

// Called on empty polls. With a limit of 60 s, errors first seen at second 0 and still recurring
// lead to a warning at second 60, and stallWarned_ then keeps it to one warning until madeProgress
// clears it.
void ReadWorker::watchStall(int64_t next) {
  if (stallWarned_) return;
  const rdkafka::FetchErrors::Seen e = consumer_->LastFetchError(partitionID_);
  // No new fetch error since the baseline means the partition is merely quiet, which is not a
  // stall.
  if (e.count == errorsAtProgress_) return;
  const auto now = std::chrono::steady_clock::now();
  // Errors since the last progress, from when this worker first saw them.
  if (errorsSince_ == std::chrono::steady_clock::time_point{}) errorsSince_ = now;
  const auto limit = kafkaReader_->opt_.stallWarning;
  // They must go on: errors that stopped (one long ago on a quiet partition)
  // are no outage, and a later one starts the count again.
  if (now - e.at > limit / 2) {
    errorsAtProgress_ = e.count;
    errorsSince_ = {};
    return;
  }
  if (now - errorsSince_ < limit) return;
  Warnf("Job %v partition %v has made no progress for %v s at offset %v while the broker answers errors: %s",
        kafkaReader_->opt_.id, partitionID_, std::chrono::duration_cast<std::chrono::seconds>(now - lastProgress_).count(),
        next, e.text);
  stallWarned_ = true;
}

// Unlike runLoop, this neither runs the transformer nor changes the worker's stored offset, and an
// offset reset fails it like any other error. An item with no records is a normal result.
qv::Result<std::unique_ptr<KafkaFlowData>> ReadWorker::consumeOnce(const format::Container& encoder) {
  format::FPool pool;
  auto item = std::make_unique<KafkaFlowData>();
  item->PartitionID = partitionID_;
  for (const auto& m : consumer_->PollBatch(partitionID_, pollTimeout_, batchSize_)) {
    if (m.Err == rdkafka::kErrControlRecord || m.Err == rdkafka::kErrPartitionEOF) continue;
    if (m.Err != 0) {
      return qv::Errorf("kafka read worker %d got error: %s", id_, rdkafka::GetErrorStringFromCode(m.Err));
    }
    std::string meta = composeMetadata(m);
    QV_ASSIGN_OR_RETURN(auto rec, encoder.FormatData(&pool, format::AsBytes(m.Key), format::AsBytes(m.Value),
                                                     format::AsBytes(meta), meta));
    item->Data.push_back(std::move(rec));
  }
  return item;
}

// ---- KafkaReader ----------------------------------------------------------

KafkaReader::KafkaReader(KafkaReaderOptions options)
    : opt_(std::move(options)), topic_(std::make_shared<const std::string>(opt_.topic)) {}

// The order matters: tasks are told to stop and joined first, because they use the consumers until
// they end.
KafkaReader::~KafkaReader() {
  Close(true);
  Wait();
  closeConsumers();
  (void)CloseMetadataConsumer();
}

qv::Status KafkaReader::Init(bool quitAtEOF) {
  // The triggers are reset before quitAtEOF is applied, otherwise the reset would undo it.
  // initialised_ is set before the brokers are asked, as Close does nothing without it.
  quitAtEOF_.Reset();
  stop_.Reset();
  closed_.Reset();
  done_.Reset();
  if (quitAtEOF) quitAtEOF_.Set();
  finishedWorkers_ = 0;
  initialised_ = true;
  return initSimple();
}

qv::Status KafkaReader::initSimple() {
  // A consumer already present, such as one given through SetMetadataConsumer, is kept.
  if (!metadataConsumer_) {
    QV_ASSIGN_OR_RETURN(metadataConsumer_, opt_.builder->NewMetadataConsumer());
  }
  QV_ASSIGN_OR_RETURN(partitions_, getPartitionsMetadata(brokerDial));
  for (const auto& p : partitions_) {
    int64_t low = 0, high = 0;
    qv::Status s = metadataConsumer_->QueryWatermarkOffsets(opt_.topic, p.id, kMetadataTimeoutMs, &low, &high);
    if (!s.ok()) return qv::ErrWrap(s, ErrQueryWatermarkOffsets.message());
    earliest_[p.id] = low;
    latest_[p.id] = high;
  }
  // Entry k belongs to partitions_[k], so both must keep the same order. With leaders 1, 2, 1, 2,
  // 1 the simple mode gives 0, 0, 1, 1, 2, and InitConsumers then creates three consumers.
  consumerIndex_.clear();
  if (opt_.builder && opt_.builder->UseHighLevelConsumer()) {
    for (size_t k = 0; k < partitions_.size(); k++) consumerIndex_.push_back(static_cast<int32_t>(k));
  } else {
    std::map<int32_t, int32_t> perLeader;
    for (const auto& p : partitions_) consumerIndex_.push_back(perLeader[p.leader]++);
  }
  return qv::Status::OK();
}

// Returns the topic's partitions, or the configured ones in their configured order, after dialling
// their leaders. A single missing partition or failed dial fails the whole call.
qv::Result<std::vector<PartitionMetadata>> KafkaReader::getPartitionsMetadata(const BrokerDialFunc& dial) {
  auto wrap = [](const qv::Status& s) { return qv::ErrWrap(s, "getPartitionsMetadata"); };
  if (!metadataConsumer_) return wrap(qv::NewError("the metadata consumer is closed"));
  auto md = metadataConsumer_->GetMetadata(&opt_.topic, false, kMetadataTimeoutMs);
  if (!md.ok()) {
    return wrap(qv::WrapWithMessage(
        md.status(), qv::Sprintf("reader: %v %s: %s", opt_.id, ErrFailToGetKafkaMetaData.message(),
                                 md.status().message())));
  }
  auto notExists = [&] {
    return wrap(qv::WrapWithMessage(ErrKafkaTopicNotExists, qv::Sprintf("reader: %v topic:%s %s", opt_.id, opt_.topic,
                                                                         ErrKafkaTopicNotExists.message())));
  };
  const TopicMetadata* t = nullptr;
  for (const auto& tm : md->topics) {
    if (tm.topic == opt_.topic) t = &tm;
  }
  if (!t) return notExists();
  Debugf("reader: %v topic: %s has %d partitions", opt_.id, opt_.topic, static_cast<int64_t>(t->partitions.size()));
  std::vector<PartitionMetadata> out;
  if (opt_.partitions.empty()) {
    out = t->partitions;
  } else {
    for (int32_t want : opt_.partitions) {
      auto it = std::find_if(t->partitions.begin(), t->partitions.end(),
                             [&](const PartitionMetadata& p) { return p.id == want; });
      if (it == t->partitions.end()) return wrap(qv::Errorf("partition %d not found in metadata", want));
      out.push_back(*it);
    }
  }
  Debugf("reader: %v reads %d partitions of topic %s", opt_.id, static_cast<int64_t>(out.size()), opt_.topic);
  if (t->partitions.empty()) return notExists();
  // The dial is done per partition, so a broker leading several of them is dialled several times.
  // A leader listed without host or port is passed over.
  for (const auto& p : out) {
    for (const auto& b : md->brokers) {
      if (b.id != p.leader || b.host.empty() || b.port == 0) continue;
      qv::Status s = dial(qv::Sprintf("%s:%d", b.host, b.port));
      if (!s.ok()) return wrap(s);
    }
  }
  return out;
}

qv::Status KafkaReader::InitConsumers() {
  // Consumers set beforehand are used as they are.
  if (!consumers_.empty()) return qv::Status::OK();
  if (consumerIndex_.empty()) return qv::Status::OK();
  int n = *std::max_element(consumerIndex_.begin(), consumerIndex_.end()) + 1;
  for (int i = 0; i < n; i++) {
    std::shared_ptr<kafkaConsumer> c;
    if (opt_.builder->UseHighLevelConsumer()) {
      Debugf("use high level consumer");
      auto r = newHighLevelConsumer(opt_.topic, *opt_.builder);
      if (!r.ok()) return qv::ErrWrap(r.status(), "Failed to create kafka reader");
      (*r)->SetLogger(*this);
      c = *r;
    } else {
      Debugf("use shared consumer");
      auto r = newSharedConsumer(opt_.topic, *opt_.builder);
      if (!r.ok()) return qv::ErrWrap(r.status(), "Failed to create kafka reader");
      c = *r;
    }
    Debugf("new Consumer: %v, %v", opt_.id, c->String());
    consumers_.push_back(std::move(c));
  }
  return qv::Status::OK();
}

qv::Status KafkaReader::InitWorkers(const std::map<int32_t, std::vector<int64_t>>& partitionOffsets) {
  if (opt_.batchSize <= 0) return qv::NewError("initWorkers batchSize must > 0");
  if (opt_.pollTimeout <= 0) return qv::NewError("initWorkers pollTimeout must > 0");
  // Offsets decides which workers exist, so a partition missing from it is not read. It must be
  // filled before this call.
  for (const auto& [partition, start] : Offsets) {
    auto w = std::make_unique<ReadWorker>();
    w->SetLogger(*this);
    w->kafkaReader_ = this;
    w->id_ = partition;
    w->partitionID_ = partition;
    if (auto it = partitionOffsets.find(partition); it != partitionOffsets.end()) w->sortedOffsets_ = it->second;
    if (w->sortedOffsets_.empty()) w->sortedOffsets_ = {start};
    // With a single start offset there is nothing to catch up with, so the worker counts as
    // aligned from the beginning.
    w->aligned_ = w->sortedOffsets_.size() <= 1;
    w->SetOffsetInfo(start, false);
    w->batchSize_ = opt_.batchSize;
    w->pollTimeout_ = opt_.pollTimeout;
    // Finds the partition's place in partitions_, which is also its place in consumerIndex_. An
    // unknown partition ends at the list's size and is refused by the check below.
    size_t pos = 0;
    while (pos < partitions_.size() && partitions_[pos].id != partition) pos++;
    if (pos >= consumerIndex_.size() || consumerIndex_[pos] >= static_cast<int32_t>(consumers_.size())) {
      return qv::Errorf("StartConsume failed: no consumer for partition %d", partition);
    }
    w->consumer_ = consumers_[consumerIndex_[pos]];
    qv::Status s = w->consumer_->StartConsume(partition, w->sortedOffsets_, opt_.batchSize);
    if (!s.ok()) return qv::ErrWrap(s, "StartConsume failed");
    workers_.push_back(std::move(w));
  }
  // Set here so that the first items already carry the right Aligned value when no partition has
  // to catch up.
  if (IsAligned()) {
    Infof("All workers are aligned after initialization");
    aligned_ = true;
  }
  statusChan_ = std::make_unique<flow::Chan<readWorkerStatus>>();
  return qv::Status::OK();
}

void KafkaReader::Start(const qv::Context& ctx) {
  // Must exist before the worker threads start, as they read it, and Close cancels through it.
  runCtx_ = qv::WithCancel(ctx);
  for (auto& w : workers_) {
    // The threads hold plain pointers into workers_, so the workers must outlive them; Wait has to
    // come before their destruction.
    ReadWorker* wp = w.get();
    tasks_.emplace_back([this, wp] { wp->run(runCtx_->ctx, outFlow_, statusChan_.get(), opt_.format.get()); });
  }
  tasks_.emplace_back([this] { waitReaderDone(); });
}

void KafkaReader::waitReaderDone() {
  int n = static_cast<int>(workers_.size());
  // Each worker sends one finished report, so the loop ends after as many as there are workers.
  // With no workers the flow is closed at once.
  while (finishedWorkers_.load() < n) {
    std::optional<readWorkerStatus> st;
    if (statusChan_->Recv(qv::Context::Background(), st) != flow::ChanResult::kOk) break;
    if (st->aligned) {
      // exchange makes the message appear once, even if several reports find all workers aligned.
      if (IsAligned() && !aligned_.exchange(true)) Infof("All workers are aligned");
    }
    if (st->finished) {
      finishedWorkers_++;
      if (!st->err.ok()) {
        Errorf("Worker %s.%d failed due to %+v", opt_.id, st->id, st->err);
        {
          std::lock_guard<std::mutex> lk(errMu_);
          // Later failures are logged but do not replace the first.
          if (firstErr_.ok()) firstErr_ = st->err;
        }
        // Stops the other workers without cancelling the context, so they leave at their next stop
        // check and an item being put is not abandoned.
        Close(false);
      }
    }
  }
  Debugf("All workers of kafka reader %s are finished", opt_.id);
  // Closed only after the last worker has reported, so no worker of this reader is still putting
  // items; done_ follows, so whoever waits on it finds the flow closed.
  if (outFlow_) outFlow_->Close();
  done_.Set();
  closed_.Set();
}

qv::Status KafkaReader::Commit(const std::map<int32_t, int64_t>& nextOffsets) {
  if (workers_.empty()) return qv::Status::OK();
  std::vector<TopicPartition> list;
  for (const auto& w : workers_) {
    auto it = nextOffsets.find(w->partitionID_);
    if (it != nextOffsets.end() && it->second > 0) list.push_back({opt_.topic, w->partitionID_, it->second, 0});
  }
  // One consumer commits for all partitions, whichever consumer reads them. The offsets are those
  // to read next: after message 41 the value is 42.
  return workers_.front()->consumer_->OffsetCommit(list);
}

qv::Result<std::map<int32_t, int64_t>> KafkaReader::GetCommittedOffsets() {
  std::map<int32_t, int64_t> out;
  // Without consumers nobody can be asked, and the result is empty, just as when nothing was
  // committed.
  if (consumers_.empty()) return out;
  std::vector<TopicPartition> list;
  for (const auto& p : partitions_) list.push_back({opt_.topic, p.id, RD_KAFKA_OFFSET_INVALID, 0});
  QV_ASSIGN_OR_RETURN(auto got, consumers_.front()->GetCommittedOffsets(list, kMetadataTimeoutMs));
  for (const auto& tp : got) {
    if (tp.offset == RD_KAFKA_OFFSET_INVALID) {
      Infof("get invalid committed offset, will start from beginning");
      continue;
    }
    out[tp.partition] = tp.offset;
  }
  return out;
}

qv::Result<std::vector<TopicPartition>> KafkaReader::OffsetsForTimes(int64_t timestamp) {
  auto wrap = [](const qv::Status& s) { return qv::ErrWrap(s, "OffsetsForTimes"); };
  // Asks for the partitions afresh, broker dials included. It fails when the metadata consumer is
  // closed, so the pointer used further down is not null.
  auto parts = getPartitionsMetadata(brokerDial);
  if (!parts.ok()) return wrap(parts.status());
  std::vector<TopicPartition> list;
  for (const auto& p : *parts) {
    if (p.err != 0) return wrap(qv::NewError(p.errText.empty() ? rd_kafka_err2name(static_cast<rd_kafka_resp_err_t>(p.err)) : p.errText));
    // The timestamp travels in the offset field, as librdkafka's time lookup expects; the answer
    // holds offsets in the same field.
    list.push_back({opt_.topic, p.id, timestamp, 0});
  }
  Debugf("metadataConsumer OffsetsForTimes");
  auto r = metadataConsumer_->OffsetsForTimes(list, kMetadataTimeoutMs);
  if (!r.ok()) return wrap(r.status());
  return r;
}

void KafkaReader::Close(bool withAbort) {
  // Only the first call of a run has an effect, and none does before Init or after the run has
  // ended.
  if (!initialised_ || closed_.Get() || stop_.Get()) return;
  stop_.Set();
  // Cancelling releases a worker that waits in Put on a full flow, which the stop trigger alone
  // would not reach.
  if (withAbort && outFlow_ && runCtx_) runCtx_->Cancel();
}

// Also true when there are no workers, as both counts are then 0.
bool KafkaReader::IsDone() const { return finishedWorkers_.load() == static_cast<int>(workers_.size()); }

bool KafkaReader::IsAligned() const {
  return std::all_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->Aligned(); });
}

void KafkaReader::closeConsumers() {
  for (size_t i = 0; i < consumers_.size(); i++) {
    if (!consumers_[i]) continue;
    // A failed close is logged and the loop goes on, so one bad consumer does not keep the others
    // open.
    qv::Status s = consumers_[i]->Close();
    if (!s.ok()) {
      Errorf("Failed to close kafka reader %v", s);
    } else {
      Debugf("Close kafka reader %d", static_cast<int64_t>(i));
    }
  }
}

qv::Status KafkaReader::CloseMetadataConsumer() {
  if (!metadataConsumer_) return qv::Status::OK();
  qv::Status s = metadataConsumer_->Close();
  // Dropped even when the close failed, so a second call returns OK. Metadata lookups then fail
  // until initSimple creates a new consumer.
  metadataConsumer_.reset();
  return s;
}

void KafkaReader::CloseMetadataConsumerAside() {
  if (!metadataConsumer_) return;
  // The task owns the consumer from here on, and metadataConsumer_ is null at once. tasks_ has no
  // lock, so this must not run at the same time as Start or Wait.
  tasks_.emplace_back([c = std::move(metadataConsumer_)]() mutable { (void)c->Close(); });
}

void KafkaReader::Wait() {
  // Must not be called from one of these tasks, which would then join itself.
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
}

qv::Status KafkaReader::Err() const {
  std::lock_guard<std::mutex> lk(errMu_);
  return firstErr_;
}

qv::Result<std::vector<std::unique_ptr<KafkaFlowData>>> KafkaReader::pollBatchOfAllPartitions(
    const qv::Context& ctx, const format::Container& encoder) {
  while (true) {
    std::vector<qv::Result<std::unique_ptr<KafkaFlowData>>> results;
    results.reserve(workers_.size());
    // Each slot exists before the threads start and each thread writes only its own, so the
    // results need no lock.
    for (size_t i = 0; i < workers_.size(); i++) results.emplace_back(qv::NewError("not polled"));
    {
      // The jthreads join at the end of this block, so all results are complete before they are
      // read. Polling in parallel keeps a pass to about one poll timeout instead of one per
      // partition.
      std::vector<std::jthread> pass;
      for (size_t i = 0; i < workers_.size(); i++) {
        pass.emplace_back([&, i] { results[i] = workers_[i]->consumeOnce(encoder); });
      }
    }
    std::vector<std::unique_ptr<KafkaFlowData>> items;
    qv::Status failure;
    bool any = false;
    for (auto& r : results) {
      if (!r.ok()) {
        failure = r.status();
        continue;
      }
      any = any || !(*r)->Data.empty();
      items.push_back(std::move(*r));
    }
    // A failure outweighs records from other partitions in the same pass; with several, the last
    // in worker order is returned.
    if (!failure.ok()) return failure;
    if (any) return items;
    if (ctx.Done()) return ctx.Err();
    if (!qv::SleepFor(ctx, std::chrono::seconds(5)).ok()) return ctx.Err();
  }
}

void KafkaReader::closeAllWorkers() {
  // In simple mode several workers can share a consumer, and the set makes sure that each is
  // closed once.
  std::set<kafkaConsumer*> seen;
  for (auto& w : workers_) {
    if (w->consumer_ && seen.insert(w->consumer_.get()).second) (void)w->consumer_->Close();
  }
}

}  // namespace qvss::kafkaload
