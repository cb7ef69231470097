// KafkaProgress: a Kafka job's progress log (one CSV line per target table
// and batch) and its live subscribers.
//
// Each line goes to the job's progress logger; a record of the same batch
// goes through a buffer of 50 to a broadcast task that offers it to every
// subscriber without waiting. A subscriber 50 records behind is dropped (its
// channel closed); the others lose nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv/context.h"
#include "qv/result.h"
#include "qvss/log.h"
#include "qvss/server/loader/kafkaload/history_store.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/flow/chan.h"

namespace qvss::kafkaload {

struct ProgressRecord {
  std::string StartTime, EndTime;
  int64_t BeginOffset = 0, EndOffset = 0;
  int32_t PartitionID = 0;
  int64_t MsgSize = 0, MsgCount = 0;
};

struct BatchProgress {
  int64_t InsertedRows = 0;
  int64_t RejectedRows = 0;
  std::vector<ProgressRecord> Partitions;
};

using BatchProgressPtr = std::shared_ptr<const BatchProgress>;
using ProgressChan = flow::Chan<BatchProgressPtr>;

struct progressMessage {
  int64_t batchID = 0;
  std::string startTime, endTime;
  int64_t totalReadCount = 0, insertedRows = 0, rejectedRows = 0;
};

inline constexpr size_t kProgressBuffer = 50;

// "yyyymmdd HH:MM:SS.fffff" of a database time stamp; "" when it does not parse.
std::string ProgressTime(const std::string& dbTime);
// Seconds since the epoch of a database time stamp (zone applied); false when
// it does not parse.
bool ParseDBTime(const std::string& dbTime, double* seconds);
// "progress_<name>_<first 8 of id>" ("jobname" and "jobID" for empty values).
std::string composeProgressName(const std::string& name, const std::string& id);

class KafkaProgress : public services::JobLogger {
 public:
  KafkaProgress(const KafkaHistoryStore* hs, std::shared_ptr<Logger> plogger);
  ~KafkaProgress() override;

  // Writes the line and hands the record to the broadcast; never fails.
  qv::Status RecordProgressForBatch(progressMessage m);
  // A channel of every record broadcast from now on; closed when `ctx` ends,
  // the subscriber falls behind or the progress ends (at once when it has).
  std::shared_ptr<ProgressChan> Subscribe(const qv::Context& ctx);
  void EndProgress();
  bool Running() const;
  // The end-of-run lines of the job log: brokers, topic and each partition's
  // last offset taken.
  void Report(const std::string& brokers, const std::string& topic);

 private:
  struct listener {
    std::shared_ptr<ProgressChan> ch;
  };
  void broadcast();

  const KafkaHistoryStore* hs_;
  std::shared_ptr<Logger> plogger_;
  ProgressChan in_{kProgressBuffer};
  mutable std::mutex l_;  // guards listeners_, regs_ and running_
  std::set<std::shared_ptr<listener>> listeners_;
  std::vector<qv::CancelRegistration> regs_;
  bool running_ = true;
  std::thread task_;
};

}  // namespace qvss::kafkaload
