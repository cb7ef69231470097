/*
 * Checks how the start-option readers in common:: turn a start request into an offset pair (type
 * and timestamp), a quit-at-EOF flag and a skip-explain flag. The readers take a pointer and are
 * called here on plain structs nested as request, extra option, Kafka part and reset. The test
 * goes from the outside in: a null request, an empty one, one without a Kafka part, then one reset
 * member at a time.
 */
#include <gtest/gtest.h>

#include <optional>

#include "qvss/common/job_offset_type.h"

namespace {

// Stand-ins with the generated accessors of the job API's messages.
struct KafkaReset {
  // Absent and false are different states: has_earliest() is true for a stored false.
  std::optional<bool> e, l;
  std::optional<std::string> t;
  bool has_earliest() const { return e.has_value(); }
  bool earliest() const { return e.value_or(false); }
  bool has_latest() const { return l.has_value(); }
  bool latest() const { return l.value_or(false); }
  bool has_timestamp() const { return t.has_value(); }
  const std::string& timestamp() const { return *t; }
};
struct Kafka {
  bool qeof = false;
  std::optional<KafkaReset> reset;
  bool quit_at_eof() const { return qeof; }
  bool has_kafka_reset() const { return reset.has_value(); }
  const KafkaReset& kafka_reset() const { return *reset; }
};
struct Extra {
  std::optional<Kafka> k;
  bool skip = false;
  bool has_kafka() const { return k.has_value(); }
  const Kafka& kafka() const { return *k; }
  bool skip_explain() const { return skip; }
};
struct StartJobRequest {
  std::optional<Extra> x;
  bool has_extra_option() const { return x.has_value(); }
  const Extra& extra_option() const { return *x; }
};

// Quit-at-EOF is set and skip-explain is clear in each request built here.
StartJobRequest WithReset(KafkaReset r) { return StartJobRequest{Extra{Kafka{true, r}, false}}; }

}  // namespace

TEST(StartOptions, FromRequest) {
  using P = std::pair<int32_t, std::string>;
  const StartJobRequest* none = nullptr;
  EXPECT_EQ(common::GetOffsetFromStartRequest(none), P(0, ""));
  EXPECT_FALSE(common::GetQeofFromStartRequest(none));
  StartJobRequest empty;
  EXPECT_EQ(common::GetExtraOption(&empty), nullptr);
  EXPECT_FALSE(common::GetSkipExplain(&empty));
  StartJobRequest skip{Extra{std::nullopt, true}};
  EXPECT_TRUE(common::GetSkipExplain(&skip));
  EXPECT_EQ(common::GetOffsetFromStartRequest(&skip), P(0, ""));

  auto earliest = WithReset({true, std::nullopt, std::nullopt});
  EXPECT_TRUE(common::GetQeofFromStartRequest(&earliest));
  EXPECT_EQ(common::GetOffsetFromStartRequest(&earliest), P(1, ""));
  // Present but false gives type 0, so the value counts as well as has_earliest().
  auto not_earliest = WithReset({false, std::nullopt, std::nullopt});
  EXPECT_EQ(common::GetOffsetFromStartRequest(&not_earliest), P(0, ""));
  auto latest = WithReset({std::nullopt, true, std::nullopt});
  EXPECT_EQ(common::GetOffsetFromStartRequest(&latest), P(2, ""));
  auto ts = WithReset({std::nullopt, std::nullopt, std::string("1700000000000")});
  EXPECT_EQ(common::GetOffsetFromStartRequest(&ts), P(3, "1700000000000"));
  auto empty_ts = WithReset({std::nullopt, std::nullopt, std::string()});
  EXPECT_EQ(common::GetOffsetFromStartRequest(&empty_ts), P(0, ""));
}
