/*
 * Converts between the system clock's time points and protobuf Timestamps, and reduces a Timestamp
 * to milliseconds. All three conversions have to mind times before 1970, because integer division
 * rounds toward zero while the wire form counts nanoseconds upward from the second below.
 */
#include "qvss/server/api/timestamp.h"

#include <google/protobuf/util/time_util.h>

#include "qv/sprintf.h"

namespace api {

using google::protobuf::Timestamp;
using google::protobuf::util::TimeUtil;

qv::Result<Timestamp> ToTimestamp(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seconds = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  // For -1 ns the division gives 0 seconds and -1 nanos; borrowing one second turns that into -1
  // and 999999999.
  if (nanos < 0) {  // nanoseconds are never negative on the wire
    nanos += 1000000000;
    seconds -= 1;
  }
  if (seconds < TimeUtil::kTimestampMinSeconds || seconds > TimeUtil::kTimestampMaxSeconds) {
    return qv::WrapWithMessage(ErrTimestampRange, qv::Sprintf("timestamp out of range: seconds %d", seconds));
  }
  Timestamp ts;
  ts.set_seconds(seconds);
  ts.set_nanos(static_cast<int32_t>(nanos));
  return ts;
}

std::chrono::system_clock::time_point FromTimestamp(const Timestamp& ts) {
  using Clock = std::chrono::system_clock;
  // The clock spans fewer years than a Timestamp: clamp instead of overflowing.
  constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  // The limit lies one second inside the clock's span, so adding up to 999999999 nanos to an
  // accepted value cannot overflow.
  if (ts.seconds() > kLimit) return Clock::time_point::max();
  if (ts.seconds() < -kLimit) return Clock::time_point::min();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.seconds()) +
                                                                       std::chrono::nanoseconds(ts.nanos())));
}

int64_t TimestampMillis(const Timestamp& ts) {
  // Seconds of years 1 to 9999 times 1000 stay far inside 64 bits.
  const int64_t ms = ts.seconds() * 1000 + ts.nanos() / 1000000;
  // Only negative nanos need the correction: 0 seconds and -1500000 nanos divide to -1 ms and
  // round down to -2.
  return ts.nanos() < 0 && ts.nanos() % 1000000 != 0 ? ms - 1 : ms;
}

}  // namespace api
