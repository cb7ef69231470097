// The plug-in contract of the generic load jobs.
//
// ForeignSourceQorvaneTargetJob (source_job.h) moves what a source delivers
// into database tables batch by batch; QorvaneSourceForeignTargetJob
// (target_job.h) moves the rows of database tables or queries to a target.
// The generic job owns everything on the database side; what depends on the
// kind of source or target comes from a plug-in (ForeignSourceJob,
// ForeignTargetJob) and the readers, writers and stores it hands back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qv/result.h"
#include "qvss/common/jobconfig/shared/types.h"
#include "qvss/job.h"
#include "qvss/log.h"
#include "qvss/server/format/container.h"
#include "qvss/utils/db/connection.h"
#include "qvss/utils/db/dsn.h"
#include "qvss/utils/flow/flow.h"

namespace qvss::common {

// Stream (or partition) name to offset.
using OffsetMap = std::map<std::string, int64_t>;

// An item read from a stream source.
class StreamFlowData : public flow::DefaultFlowData {
 public:
  StreamFlowData(std::string stream, int64_t offset) : Stream(std::move(stream)), Offset(offset) {}
  const std::string& GetStream() const { return Stream; }
  int64_t GetOffset() const { return Offset; }
  std::string Stream;
  int64_t Offset = 0;
};

// An item read from a queue.
class QueueFlowData : public flow::DefaultFlowData {
 public:
  explicit QueueFlowData(uint64_t tag) : DeliveryTag(tag) {}
  uint64_t DeliveryTag = 0;
};

// One column of a row: its database type name and its value (none: NULL).
struct ColumnValue {
  std::string Type;
  std::optional<std::string> Value;
};

// One row of the target side. Column names are compared trimmed and
// lower-cased.
class Tuple {
 public:
  virtual ~Tuple() = default;
  // Sets one column, replacing an earlier column of the same name.
  virtual void AddColumn(const std::string& name, const std::string& type, std::optional<std::string> value) = 0;
  virtual std::optional<ColumnValue> GetColumn(const std::string& name) const = 0;
};
using TuplePtr = std::shared_ptr<Tuple>;

// An item for a target writer; it counts its tuples, not its buffers.
class TupleFlowData : public flow::DefaultFlowData {
 public:
  explicit TupleFlowData(std::vector<TuplePtr> tuples) : tuples_(std::move(tuples)) {}
  const std::vector<TuplePtr>& GetTuples() const { return tuples_; }
  int64_t RowCount() const override { return static_cast<int64_t>(tuples_.size()); }

 private:
  std::vector<TuplePtr> tuples_;
};

// The stored offsets of one history table.
struct TableOffsets {
  OffsetMap offsets;
  std::string table;
  // 0 for a stream the table does not hold.
  int64_t GetOffset(const std::string& stream) const {
    auto it = offsets.find(stream);
    return it == offsets.end() ? 0 : it->second;
  }
  const OffsetMap& GetOffsets() const { return offsets; }
};

// The target's encoding of one row.
class TupleFormatter {
 public:
  virtual ~TupleFormatter() = default;
  virtual qv::Result<std::string> FormatTuple(const Tuple& tuple) = 0;
};

class SourceReader {
 public:
  virtual ~SourceReader() = default;
  // Stops the reader; tolerates a reader that stopped or was closed before.
  virtual void Close() = 0;
  // Confirms to the source what the reader has handed downstream so far.
  virtual qv::Status Commit() = 0;
  // The error that ended the reader, or OK.
  virtual qv::Status Err() = 0;
  // The reader puts its items here and closes it at the end of its data.
  virtual void LinkDownstream(std::shared_ptr<flow::PutFlow> flow) = 0;
  // Starts the reader's tasks and returns at once.
  virtual qv::Status Start(const qv::Context& ctx) = 0;
};

// A reader whose source can end under it: a broker that closed the
// connection can no longer take the acknowledgement of what the reader
// handed over. The source-to-database job asks before the database commit
// of a batch whose source is confirmed after that commit, and rolls the
// batch back when the source is gone, so that its messages come again once
// and not twice.
class SourceCheck {
 public:
  virtual ~SourceCheck() = default;
  // OK while the source can still confirm what the reader handed over;
  // otherwise why it cannot.
  virtual qv::Status CheckSource() = 0;
};

class TargetWriter {
 public:
  virtual ~TargetWriter() = default;
  virtual qv::Status Close() = 0;
  virtual qv::Status Commit() = 0;
  virtual qv::Status Init() = 0;
  virtual void LinkUpstream(std::shared_ptr<flow::GetFlow> flow) = 0;
  virtual qv::Status Rollback() = 0;
  // Consumes one batch of the upstream.
  virtual qv::Status Write(const qv::Context& ctx) = 0;
  virtual qv::Status WriteTuple(const Tuple& tuple) = 0;
  virtual qv::Status WriteTuples(const std::vector<TuplePtr>& tuples) = 0;
};

class OffsetHistoryStore {
 public:
  virtual ~OffsetHistoryStore() = default;
  virtual qv::Status Lock() = 0;
  virtual qv::Result<std::vector<TableOffsets>> QueryOffset() = 0;
  // Called inside the batch's transaction, after the load statement ran.
  virtual qv::Status SaveOffset(const OffsetMap& begin, const OffsetMap& end, const std::string& start_time,
                                const std::string& end_time) = 0;
  virtual qv::Status Unlock() = 0;
};

// Told of every item right after a batch handed it to its consumer.
class BatchListener {
 public:
  virtual ~BatchListener() = default;
  virtual void AfterSentToDownstream(flow::FlowData& item) = 0;
};

class ConnectionFactory {
 public:
  virtual ~ConnectionFactory() = default;
  virtual qv::Result<std::shared_ptr<db::QVDBConnection>> NewConnection(const qv::Context& ctx,
                                                                        db::DataSourceName& dsn) = 0;
};

// Opens a load-job connection (db::OpenDBConn).
class DefaultConnectionFactory : public ConnectionFactory {
 public:
  qv::Result<std::shared_ptr<db::QVDBConnection>> NewConnection(const qv::Context& ctx,
                                                                db::DataSourceName& dsn) override;
};

// For sources whose offsets are not kept in the database.
class DummyOffsetHistoryStore : public OffsetHistoryStore {
 public:
  qv::Status Lock() override { return qv::Status(); }
  qv::Result<std::vector<TableOffsets>> QueryOffset() override { return std::vector<TableOffsets>{}; }
  qv::Status SaveOffset(const OffsetMap&, const OffsetMap&, const std::string&, const std::string&) override {
    return qv::Status();
  }
  qv::Status Unlock() override { return qv::Status(); }
};

// The first and the highest offset of each stream within one batch. Written
// only by the batch worker, read and reset by the run task between batches.
class OffsetRecorder : public BatchListener {
 public:
  void AfterSentToDownstream(flow::FlowData& item) override;
  std::pair<OffsetMap, OffsetMap> GetOffsets() const { return {beginOffsets_, endOffsets_}; }
  void Reset() {
    beginOffsets_ = {};
    endOffsets_ = {};
  }

 private:
  OffsetMap beginOffsets_, endOffsets_;
};

// The plug-in of the source-to-database job, called in the order that
// source_job.h describes.
class ForeignSourceJob {
 public:
  virtual ~ForeignSourceJob() = default;
  virtual qv::Result<int> EstimateLoad() = 0;
  virtual shared::ConfigCommit GetBatchCommitOptions() = 0;
  virtual shared::ConfigCommonContainer& GetConfigCommonContainer() = 0;
  virtual std::string GetConfigKey() = 0;
  // Compared without regard to case: "at-most" or "at-least" make the job
  // commit the reader before or after the database commit.
  virtual std::string GetConsistency() = 0;
  virtual shared::QorvaneConnection GetDatabaseConnectionConfig() = 0;
  virtual std::string GetExternalTablePrefix() = 0;
  virtual shared::ConfigTask GetPrepareTeardownTaskOptions() = 0;
  virtual qv::Result<std::shared_ptr<const format::Container>> InitFormatContainer() = 0;
  // The job keeps what comes back, also with an error (so that it unlocks).
  virtual std::pair<std::shared_ptr<OffsetHistoryStore>, qv::Status> InitOffsetHistoryStore(
      std::shared_ptr<db::QVDBConnection> conn) = 0;
  virtual std::pair<std::shared_ptr<SourceReader>, qv::Status> InitSourceReader(
      const JobInitOptions& options, std::shared_ptr<OffsetHistoryStore> store) = 0;
  virtual void SetJobLogger(std::shared_ptr<Logger> logger) = 0;
};

// The plug-in of the database-to-target job.
class ForeignTargetJob {
 public:
  virtual ~ForeignTargetJob() = default;
  virtual shared::ConfigCommit GetBatchCommitOptions() = 0;
  virtual shared::ConfigCommonContainer& GetConfigCommonContainer() = 0;
  virtual std::string GetConfigKey() = 0;
  virtual shared::QorvaneConnection GetDatabaseConnectionConfig() = 0;
  virtual std::string GetExternalTablePrefix() = 0;
  // The writer comes back initialised.
  virtual qv::Result<std::shared_ptr<TargetWriter>> InitTargetWriter() = 0;
  virtual void SetJobLogger(std::shared_ptr<Logger> logger) = 0;
};

// True when `mode` is `want` in any letter case.
bool ConsistencyIs(const std::string& mode, const std::string& want);

// The counter rule of the load jobs: -1 (nothing counted) is replaced by the
// first count, later counts are added.
void AddCount(int64_t& counter, int64_t n);

}  // namespace qvss::common
