// RabbitMQHistoryStore: the offset store of "strong" stream jobs. Every
// batch writes, in the batch's own transaction, one row per stream into a
// history table next to each target table ("qvrabbitmq_<table>_<job key>"
// in the METADATA schema); a new run resumes at the endOffset of the latest
// row. While a job is prepared it holds a session-level advisory lock per
// target (the first 16 hex digits of the target's job key, as a signed
// 64-bit number), so that two jobs with the same source and target cannot
// load at once.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "qvss/common/jobconfig/rabbitmqconfig/rabbitmq_config.h"
#include "qvss/server/loader/common/plugin.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/db/connection.h"

namespace qvss::rabbitmq {

// The lock id of a job key: its first 16 hex digits as the signed 64-bit
// number with the same bits.
qv::Result<int64_t> LockID(const std::string& key);

class RabbitMQHistoryStore : public common::OffsetHistoryStore, public services::JobLogger {
 public:
  RabbitMQHistoryStore(std::shared_ptr<rabbitmqconfig::ForeignSourceJobConfig> config,
                       std::shared_ptr<db::QVDBConnection> conn)
      : config_(std::move(config)), conn_(std::move(conn)) {}

  // Creates the history tables that do not exist yet.
  qv::Status Initialize();
  qv::Status Lock() override;
  qv::Status Unlock() override;
  // One entry per history table, checked for alignment.
  qv::Result<std::vector<common::TableOffsets>> QueryOffset() override;
  qv::Status SaveOffset(const common::OffsetMap& begin, const common::OffsetMap& end, const std::string& start_time,
                        const std::string& end_time) override;

 private:
  qv::Status createHistoryTable();
  qv::Status assertOffsetsAligned(const std::vector<common::TableOffsets>& list);

  std::shared_ptr<rabbitmqconfig::ForeignSourceJobConfig> config_;
  std::shared_ptr<db::QVDBConnection> conn_;
  std::map<std::string, std::string> targetHistoryTables_;  // quoted target -> quoted history table
};

}  // namespace qvss::rabbitmq
