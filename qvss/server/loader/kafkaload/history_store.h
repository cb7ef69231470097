// KafkaHistoryStore: a Kafka job's offset history tables, advisory locks and
// per-partition batch counters.
//
// One history table per target table, in the job's METADATA schema. At
// preparation the store carries tables of older namings forward (in one
// transaction), creates missing tables, takes the job's advisory locks and
// loads each target's last end offset per partition. During a run it keeps,
// per partition, the next offset and the size and count of the records of
// the current batch, and inside each batch's transaction it writes one row
// per partition into every history table.
//
// REQUIRES: used from the job's tasks only; ProcessMetadata of a batch is
// over before that batch's SaveHistory and the next Reset (no lock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qv/result.h"
#include "qvss/common/jobconfig/kafkaconfig/kafka_config.h"
#include "qvss/server/loader/kafkaload/flow_data.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/db/connection.h"

namespace qvss::kafkaload {

// One target's offsets: partition to (next) offset.
struct tableOffsets {
  std::map<int32_t, int64_t> offsets;
  std::string table;  // quoted "schema"."table" of the target
};

// The version text written into every history row.
const std::string& HistoryTableVersion();

// The statements the store sends, written once.
inline constexpr std::string_view kLoadHistorySQL =
    "SELECT partitionId AS Partition, endOffset AS Offset\n\tFROM (\n\t\tSELECT *, RANK() OVER(PARTITION BY "
    "partitionId ORDER BY endTime DESC) AS rank FROM  %s\n\t) AS temp\n\tWHERE temp.rank = 1\n\t";

// The advisory lock value of a job key: its first 16 hexadecimal digits.
qv::Result<uint64_t> LockValue(const std::string& key);

class KafkaHistoryStore : public services::JobLogger {
 public:
  // Migrates older tables, then creates the missing ones; the first error as is.
  static qv::Result<std::unique_ptr<KafkaHistoryStore>> NewKafkaMetaStore(
      std::shared_ptr<kafkaconfig::ForeignSourceJobConfig> config, std::shared_ptr<db::QVDBConnection> conn);

  // A store that neither migrates nor creates tables, for the offset
  // computations of dry runs and tests; without a connection its database
  // operations fail.
  static std::unique_ptr<KafkaHistoryStore> NewDetached(std::shared_ptr<kafkaconfig::ForeignSourceJobConfig> config,
                                                        std::shared_ptr<db::QVDBConnection> conn = nullptr);

  // Advisory locks over the job keys, on the job's connection (so held until
  // unlocked or the connection closes). A job of the whole topic locks each
  // key's value exclusively; a job of named partitions locks the value shared
  // plus (first 32 bits of the value, partition) exclusively per partition,
  // so disjoint partition lists run side by side while overlapping lists and
  // whole-topic jobs exclude each other. Refusal: "fail to get advisory lock %x".
  qv::Status LockHistory();
  // The same over the given job keys.
  qv::Status LockHistory(const std::vector<std::string>& keys);
  qv::Status UnlockHistory();

  qv::Result<std::vector<tableOffsets>> LoadHistory(const qv::Context& ctx);
  // Sorts the targets, builds the per-partition sorted offsets;
  // errOffsetsDisordered when the targets stand in no consistent order.
  qv::Status SetPartitionOffsets(std::vector<tableOffsets> offsets);
  const std::map<int32_t, std::vector<int64_t>>& GetPartitionOffsets() const { return partOffsets_; }
  const std::vector<tableOffsets>& TargetOffsets() const { return targetOffsets_; }
  void Init(const std::map<int32_t, int64_t>& startOffsets);
  void ProcessMetadata(const KafkaDataInfo& info);
  // The targets to which the item's messages are new, in target order.
  std::vector<std::string> GetTargetByOffsets(const KafkaDataInfo& info) const;
  qv::Result<std::map<int32_t, int64_t>> GetHistoryByTarget(const std::string& target) const;
  // Writes the batch's rows into every history table (inside the caller's
  // transaction). A target is never moved back: its row runs from
  // max(its start offset, first) to max(its start offset, next).
  qv::Status SaveHistory(const std::string& start, const std::string& end);
  void Reset();

  const std::map<std::string, std::string>& TargetHistoryTables() const { return targetHistoryTables_; }
  const std::map<int32_t, int64_t>& NextInsertOffset() const { return nextInsertOffset_; }
  const std::map<int32_t, int64_t>& FirstInsertOffset() const { return firstInsertOffset_; }
  const std::map<int32_t, int64_t>& PartitionMsgSize() const { return partitionMsgSize_; }
  const std::map<int32_t, int64_t>& PartitionMsgCount() const { return partitionMsgCount_; }

 private:
  KafkaHistoryStore() = default;
  qv::Status migrateExistMeta();
  qv::Status migrateExistMetaAtV131();
  qv::Status migrateExistMetaAtV132();
  qv::Status migrateGeneration(shared::HistoryTableProvider& oldP, shared::HistoryTableProvider& newP);
  qv::Status renameHistoryTable(const std::string& oldName, const std::string& newName);
  qv::Status mergeHistoryRecord(const std::string& oldName, const std::string& oldDeprecated,
                                const std::string& newName);
  qv::Status createHistoryTable();
  qv::Status lockStatement(const std::string& sql, uint64_t value, bool* got);

  std::shared_ptr<kafkaconfig::ForeignSourceJobConfig> config_;
  std::shared_ptr<db::QVDBConnection> conn_;
  std::map<std::string, std::string> targetHistoryTables_;
  std::vector<tableOffsets> targetOffsets_;
  std::map<int32_t, std::vector<int64_t>> partOffsets_;
  std::map<int32_t, int64_t> nextInsertOffset_, firstInsertOffset_, partitionMsgSize_, partitionMsgCount_;
  std::vector<std::pair<std::string, uint64_t>> unlockStatements_;  // what LockHistory took, in order
};

// The target-to-history-table map of createHistoryTable, without the database.
std::map<std::string, std::string> KafkaGetTargetHistoryTables(kafkaconfig::ForeignSourceJobConfig& config);

// Each target's last end offset per partition (the row with the latest end
// time; among equal times the one read last).
qv::Result<std::vector<tableOffsets>> KafkaLoadHistory(const qv::Context& ctx, db::QVDBConnection& conn,
                                                       const std::map<std::string, std::string>& targetHistoryTables);

void sortTargetOffsets(std::vector<tableOffsets>& list);
qv::Result<std::map<int32_t, std::vector<int64_t>>> transformPartitionOffsets(const std::vector<tableOffsets>& list);

}  // namespace qvss::kafkaload
