// Start offsets of a Kafka job: for every target table and partition the
// offset at which loading resumes, and from these each partition's reader
// start offset (the smallest target start offset: the target furthest
// behind; targets further ahead sit out what they already hold).
//
// Inputs: each target's saved offsets (history tables or the group's
// committed offsets), the partitions' watermarks from the reader, the job's
// FALLBACK_OFFSET, and an optional forced start position (earliest, latest,
// or a point in time). A saved offset outside the retained range fails the
// preparation unless FALLBACK_OFFSET says where to start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvss/server/loader/kafkaload/history_store.h"
#include "qvss/server/loader/kafkaload/reader.h"
#include "qvss/services/job_logger.h"

namespace qvss::kafkaload {

// A forced start position: type 1 earliest, 2 latest, 3 time stamp (value:
// milliseconds since the epoch as decimal text).
struct jobOffsetOptions {
  int type = 0;
  std::string value;
};

inline constexpr int kOffsetEarliest = 1;
inline constexpr int kOffsetLatest = 2;
inline constexpr int kOffsetTimestamp = 3;

// A position for types 1 to 3; none for any other type.
qv::Result<std::optional<jobOffsetOptions>> newJobOffsetOptions(int type, std::string value);

using OffsetMap = std::map<int32_t, int64_t>;

// The start-offset decisions of one preparation. Reader and store belong to
// the job; either may be null (the operations then fail with their errors).
class StartOffsets : public services::JobLogger {
 public:
  StartOffsets(KafkaReader* reader, KafkaHistoryStore* store, std::optional<jobOffsetOptions> offset,
               std::string fallbackOffset)
      : reader_(reader), store_(store), offset_(std::move(offset)), fallback_(std::move(fallbackOffset)) {}

  // Resolves every target, hands the list to the store and sets the reader's
  // Offsets to the smallest target start offset per partition.
  qv::Status initKafkaReaderOffsets(const std::vector<tableOffsets>& targets);
  qv::Result<OffsetMap> setOffsetWithoutForce(const OffsetMap& saved, const OffsetMap& earliest,
                                              const OffsetMap& latest);
  qv::Result<OffsetMap> setOffsetByForce(const OffsetMap& earliest, const OffsetMap& latest);
  qv::Result<OffsetMap> offsetValue2TimestampOffset();
  qv::Result<OffsetMap> setOffsetWithPriority(std::vector<OffsetMap> maps);
  qv::Status readerIsNil() const;
  qv::Status offsetIsNil() const;

 private:
  KafkaReader* reader_;
  KafkaHistoryStore* store_;
  std::optional<jobOffsetOptions> offset_;
  std::string fallback_;
};

// "map[p:o p:o]" as log lines show offset maps.
std::string FormatOffsetMap(const OffsetMap& m);

}  // namespace qvss::kafkaload
