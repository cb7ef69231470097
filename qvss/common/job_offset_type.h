// Where a Kafka run starts, and the start options carried by a start request
// of the job API.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace common {

// JobInitOptions::OffsetType.
enum OffsetType : int32_t {
  OffsetNone = 0,       // none given: the stored offsets
  OffsetEarliest = 1,
  OffsetLatest = 2,
  OffsetTimestamp = 3,  // JobInitOptions::OffsetValue holds the time stamp
};

// The readers below take the job API's StartJobRequest message (any type
// with its generated accessors), so that this layer needs no schema code.

// The Kafka member of the request's extra option, or null.
template <typename StartRequest>
auto GetExtraOption(const StartRequest* req) -> decltype(&req->extra_option().kafka()) {
  if (req == nullptr || !req->has_extra_option() || !req->extra_option().has_kafka()) return nullptr;
  return &req->extra_option().kafka();
}

// The Kafka member's quit_at_eof, false without it.
template <typename StartRequest>
bool GetQeofFromStartRequest(const StartRequest* req) {
  auto* k = GetExtraOption(req);
  return k != nullptr && k->quit_at_eof();
}

// The extra option's skip_explain, false without it.
template <typename StartRequest>
bool GetSkipExplain(const StartRequest* req) {
  return req != nullptr && req->has_extra_option() && req->extra_option().skip_explain();
}

// From the Kafka member's kafka_reset: earliest true gives (1, ""), latest
// true (2, ""), a non-empty timestamp (3, timestamp); anything else (0, "").
template <typename StartRequest>
std::pair<int32_t, std::string> GetOffsetFromStartRequest(const StartRequest* req) {
  auto* k = GetExtraOption(req);
  if (k == nullptr || !k->has_kafka_reset()) return {OffsetNone, ""};
  const auto& r = k->kafka_reset();
  if (r.has_earliest() && r.earliest()) return {OffsetEarliest, ""};
  if (r.has_latest() && r.latest()) return {OffsetLatest, ""};
  if (r.has_timestamp() && !r.timestamp().empty()) return {OffsetTimestamp, std::string(r.timestamp())};
  return {OffsetNone, ""};
}

}  // namespace common
