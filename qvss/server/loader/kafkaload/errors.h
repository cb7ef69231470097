// Error values of the Kafka load job, compared by identity.
#pragma once

#include "qv/status.h"

namespace qvss::kafkaload {

extern const qv::Status errorJobReaderIsNil;        // "kj.Reader is nil"
extern const qv::Status errorJobOffsetIsNil;        // "kj.offset is nil"
extern const qv::Status errOffsetsEmpty;            // "offsets are empty"
extern const qv::Status errEarliestLatestNotMatch;  // "kafka earliest and latest offset do not match"
extern const qv::Status ErrOffsetGapDetected;       // "offset gap detected"
extern const qv::Status errJobProgressIsNil;        // "job progress is nil"
extern const qv::Status errSQLResultEmpty;          // "sql result is empty"
extern const qv::Status errOffsetsDisordered;       // "the partition offsets are disordered!"
extern const qv::Status ErrFailToGetKafkaMetaData;  // "fail to get kafka meta data"
extern const qv::Status ErrKafkaTopicNotExists;     // "kafka topic not exists"
extern const qv::Status ErrQueryWatermarkOffsets;   // "fail to query water mark offsets from kafka"

}  // namespace qvss::kafkaload
