// LoadEngine: what a job that loads into database tables drives per batch.
//
// The job builds the engine, calls Init once (and Check unless it skips the
// explain step) while it prepares, then per batch ResetExecs, Begin,
// Execute, GetRejected and Commit or Rollback. ExternalTableEngine
// (server/engine/ext) is the implementation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvss/common/jobconfig/shared/types.h"
#include "qvss/server/format/container.h"

namespace qvss::engine {

// Rows affected per quoted target table name.
using ExecuteResult = std::map<std::string, int64_t>;

class LoadEngine {
 public:
  virtual ~LoadEngine() = default;
  virtual qv::Status Begin() = 0;
  virtual qv::Status Check() = 0;
  virtual qv::Status Clean() = 0;
  virtual qv::Status Commit() = 0;
  // Loads the current batch into `out` (cleared first). A LogicalErrorRedirected
  // (see below) means some target's batch was saved to its backup table and
  // the rest went on: a warning, not a failure.
  virtual qv::Status Execute(ExecuteResult* out) = 0;
  virtual qv::Result<std::string> GetEngineUniqueID() = 0;
  virtual std::string GetErrorLogSQL(const std::string& start, const std::string& end) = 0;
  virtual qv::Result<int64_t> GetRejected(const std::string& start, const std::string& end) = 0;
  virtual qv::Status Init(shared::ConfigCommonContainer& config, const format::Container& format) = 0;
  virtual qv::Status ResetExecs(const std::vector<std::string>& tables) = 0;
  virtual qv::Status Rollback() = 0;
};

// The code of a LogicalErrorRedirected.
inline constexpr int kLogicalErrorRedirected = 0x51560002;

// A target's failure that was absorbed by saving the batch: its text is the
// failure's text, and the failure stays its cause.
inline qv::Status LogicalErrorRedirected(const qv::Status& err) {
  return qv::WrapWithMessage(err, err.message()).WithCode(kLogicalErrorRedirected);
}
inline bool IsLogicalErrorRedirected(const qv::Status& s) { return !s.ok() && s.code() == kLogicalErrorRedirected; }

}  // namespace qvss::engine
