// Points in time on the wire (google.protobuf.Timestamp: seconds and
// nanoseconds since 1970-01-01 UTC, years 1 to 9999).
#pragma once

#include <chrono>
#include <cstdint>

#include <google/protobuf/timestamp.pb.h>

#include "qv/result.h"
#include "qv/status.h"

namespace api {

// A time outside the years 1 to 9999 UTC, which a Timestamp cannot carry.
inline const qv::Status ErrTimestampRange = qv::NewError("timestamp out of range");

// The Timestamp of `t`; ErrTimestampRange (with the seconds in the text)
// outside the representable years.
qv::Result<google::protobuf::Timestamp> ToTimestamp(std::chrono::system_clock::time_point t);

// The time of a Timestamp, at the clock's precision; a Timestamp beyond the
// clock's span gives the clock's earliest or latest time.
std::chrono::system_clock::time_point FromTimestamp(const google::protobuf::Timestamp& ts);

// Whole milliseconds since the Unix epoch of a Timestamp, rounded down.
// REQUIRES: the seconds lie within the years 1 to 9999.
int64_t TimestampMillis(const google::protobuf::Timestamp& ts);

}  // namespace api
