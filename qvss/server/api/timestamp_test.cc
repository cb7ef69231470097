/*
 * Checks the conversions on times just after and just before 1970 and on a recent one, then the
 * clamping of Timestamps the clock cannot hold.
 */
#include "qvss/server/api/timestamp.h"

#include <gtest/gtest.h>

namespace api {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(Timestamp, ToAndFrom) {
  struct Case {
    system_clock::time_point t;
    int64_t seconds;
    int32_t nanos;
    int64_t millis;
  };
  const Case cases[] = {
      {system_clock::time_point(1500ns), 0, 1500, 0},
      {system_clock::time_point(-1ns), -1, 999999999, -1},  // nanos stay positive
      {system_clock::time_point(1766361600s + 250ms), 1766361600, 250000000, 1766361600250},
  };
  for (const auto& c : cases) {
    auto ts = ToTimestamp(c.t);
    ASSERT_TRUE(ts.ok());
    EXPECT_EQ(ts->seconds(), c.seconds);
    EXPECT_EQ(ts->nanos(), c.nanos);
    EXPECT_EQ(FromTimestamp(*ts), c.t);
    // The case before 1970 computes -1 * 1000 + 999 = -1, so it rounds down without a correction.
    EXPECT_EQ(TimestampMillis(*ts), c.millis);
  }
}

TEST(Timestamp, BeyondTheClockClamps) {
  google::protobuf::Timestamp year9999;
  year9999.set_seconds(253402300799);
  // A 64-bit count of nanoseconds ends in the year 2262, far short of this value.
  EXPECT_EQ(FromTimestamp(year9999), system_clock::time_point::max());
  year9999.set_seconds(-62135596800);
  EXPECT_EQ(FromTimestamp(year9999), system_clock::time_point::min());
}

}  // namespace
}  // namespace api
