/*
 * Builds the fixed error values of the Kafka load code once, at program start, so that callers can
 * test for a named object instead of matching its text.
 */
#include "qvss/server/loader/kafkaload/errors.h"

namespace qvss::kafkaload {

// These constants have external linkage only because the included header declares them extern;
// without that they would be private to this file and other users would fail to link.
const qv::Status errorJobReaderIsNil = qv::NewError("kj.Reader is nil");
const qv::Status errorJobOffsetIsNil = qv::NewError("kj.offset is nil");
const qv::Status errOffsetsEmpty = qv::NewError("offsets are empty");
const qv::Status errEarliestLatestNotMatch = qv::NewError("kafka earliest and latest offset do not match");
const qv::Status ErrOffsetGapDetected = qv::NewError("offset gap detected");
const qv::Status errJobProgressIsNil = qv::NewError("job progress is nil");
const qv::Status errSQLResultEmpty = qv::NewError("sql result is empty");
const qv::Status errOffsetsDisordered = qv::NewError("the partition offsets are disordered!");
const qv::Status ErrFailToGetKafkaMetaData = qv::NewError("fail to get kafka meta data");
const qv::Status ErrKafkaTopicNotExists = qv::NewError("kafka topic not exists");
const qv::Status ErrQueryWatermarkOffsets = qv::NewError("fail to query water mark offsets from kafka");

}  // namespace qvss::kafkaload
