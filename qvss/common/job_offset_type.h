// Where a Kafka run starts, as carried by JobInitOptions::OffsetType.
#pragma once

#include <cstdint>

namespace common {

enum OffsetType : int32_t {
  OffsetNone = 0,       // none given: the job's own setting
  OffsetEarliest = 1,
  OffsetLatest = 2,
  OffsetTimestamp = 3,  // JobInitOptions::OffsetValue holds the time stamp
};

}  // namespace common
