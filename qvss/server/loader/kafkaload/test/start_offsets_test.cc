// Start offsets from saved offsets, watermarks, FALLBACK_OFFSET and forced
// positions. Watermarks and time-stamp answers come from a fake metadata
// consumer: the mock cluster has no retention and answers every time-stamp
// look-up with -1.
#include <gtest/gtest.h>

#include "qvss/server/loader/kafkaload/start_offsets.h"
#include "qvss/server/loader/kafkaload/test/job_files.h"
#include "qvss/server/loader/kafkaload/test/kafka_test_util.h"

namespace qvss::kafkaload {
namespace {

using testing::FakeMetadataConsumer;

// The reader and the store are built but not joined: each test hands them to a StartOffsets and
// then reads the results back from both. md is a plain pointer that NewFakeReader fills in, and
// nothing here frees it.
struct Fixture {
  std::unique_ptr<KafkaReader> reader;
  FakeMetadataConsumer* md = nullptr;
  std::unique_ptr<KafkaHistoryStore> store;

  // Partitions 0..n-1 with the given (earliest, latest) watermarks.
  explicit Fixture(const std::map<int32_t, std::pair<int64_t, int64_t>>& watermarks, int targets = 1) {
    // The partition count is the number of map entries, so the keys must run from 0 without holes.
    // Keys 0 and 2 would give a count of two that does not match the ids.
    reader = testing::NewFakeReader(static_cast<int>(watermarks.size()), &md);
    md->watermarks = watermarks;
    EXPECT_TRUE(reader->Init(false).ok());
    testing::JobFile j;
    // Only the value 2 changes the job's outputs; any other count keeps what JobFile sets up by
    // itself. The names a and b must agree with the quoted targets that the table test builds.
    if (targets == 2) j.outputs = {{"s", "a"}, {"s", "b"}};
    store = KafkaHistoryStore::NewDetached(*j.Parse());
  }
};

// The size of saved also sets the number of targets, so {{}} means one target with nothing saved,
// not zero targets. An empty wantError means success is expected; when it is set, wantTargets and
// wantReader are not looked at.
struct Case {
  std::string name;
  std::map<int32_t, std::pair<int64_t, int64_t>> watermarks;
  std::vector<OffsetMap> saved;  // one per target
  std::string fallback;
  int forceType = 0;
  std::string forceValue;
  std::vector<OffsetMap> wantTargets;  // resolved, in the store's sorted order
  OffsetMap wantReader;
  std::string wantError;
};

// The range is inclusive: a saved 9 in [3, 9] stands, while 5 or 25 in [10, 20] is a gap. Targets
// are disordered when neither is behind on all partitions: 10 < 20 on partition 0 but 50 > 40 on
// partition 1. Otherwise the reader starts at the lower offset, such as 100 out of 100 and 250.
TEST(StartOffsetsTest, Table) {
  const std::vector<Case> cases = {
      {"new job", {{0, {3, 9}}, {1, {0, 4}}}, {{}}, "", 0, "", {{{0, 3}, {1, 0}}}, {{0, 3}, {1, 0}}, ""},
      {"saved equals latest", {{0, {3, 9}}}, {{{0, 9}}}, "", 0, "", {{{0, 9}}}, {{0, 9}}, ""},
      {"negative saved is none", {{0, {3, 9}}}, {{{0, -1}}}, "", 0, "", {{{0, 3}}}, {{0, 3}}, ""},
      {"gap without fallback", {{0, {10, 20}}}, {{{0, 5}}}, "", 0, "", {}, {},
       "setOffsetWithoutForce: history partition 0 offset: 5  out of range [10, 20]: offset gap detected"},
      {"gap above latest", {{0, {10, 20}}}, {{{0, 25}}}, "", 0, "", {}, {},
       "setOffsetWithoutForce: history partition 0 offset: 25  out of range [10, 20]: offset gap detected"},
      {"gap fallback earliest", {{0, {10, 20}}}, {{{0, 5}}}, "earliest", 0, "", {{{0, 10}}}, {{0, 10}}, ""},
      {"gap fallback latest", {{0, {10, 20}}}, {{{0, 5}}}, "latest", 0, "", {{{0, 20}}}, {{0, 20}}, ""},
      {"latest below earliest", {{0, {10, 5}}}, {{{0, 7}}}, "", 0, "", {}, {},
       "setOffsetWithoutForce: within range error, begin > end"},
      {"forced latest ignores saved", {{0, {10, 20}}, {1, {0, 8}}}, {{{0, 5}}, {{0, 12}}}, "", 2, "",
       {{{0, 20}, {1, 8}}, {{0, 20}, {1, 8}}}, {{0, 20}, {1, 8}}, ""},
      {"forced earliest", {{0, {10, 20}}}, {{{0, 15}}}, "", 1, "", {{{0, 10}}}, {{0, 10}}, ""},
      {"other offset types are no force", {{0, {10, 20}}}, {{{0, 15}}}, "", 7, "", {{{0, 15}}}, {{0, 15}}, ""},
      {"forced bad time stamp", {{0, {10, 20}}}, {{}}, "", 3, "12ab", {}, {},
       "setOffsetByForce: offsetValue2TimestampOffset: fail to convert input force reset val: 12ab to timestamp: "
       "parsing \"12ab\": invalid syntax"},
      {"forced time stamp", {{0, {10, 20}}, {1, {0, 9}}}, {{}}, "", 3, "1700000000000", {{{0, 14}, {1, 3}}},
       {{0, 14}, {1, 3}}, ""},
      {"disordered targets", {{0, {0, 100}}, {1, {0, 100}}}, {{{0, 10}, {1, 50}}, {{0, 20}, {1, 40}}}, "", 0, "", {},
       {}, "the partition offsets are disordered!"},
      {"two targets, reader at the one behind", {{0, {0, 300}}, {1, {0, 300}}, {2, {0, 300}}},
       {{{0, 7}, {1, 7}, {2, 100}}, {{0, 7}, {1, 7}, {2, 250}}}, "", 0, "",
       {{{0, 7}, {1, 7}, {2, 100}}, {{0, 7}, {1, 7}, {2, 250}}}, {{0, 7}, {1, 7}, {2, 100}}, ""},
  };
  for (const auto& c : cases) {
    Fixture f(c.watermarks, static_cast<int>(c.saved.size()));
    // Set for every case, though only the forced time stamp case expects these answers, 14 and 3,
    // as its offsets.
    f.md->timeOffsets = {{0, 14}, {1, 3}};
    // Building the options must succeed even for type 7 and for the value 12ab. The bad number is
    // reported only later, by initKafkaReaderOffsets.
    auto force = newJobOffsetOptions(c.forceType, c.forceValue);
    ASSERT_TRUE(force.ok());
    StartOffsets so(f.reader.get(), f.store.get(), *force, c.fallback);
    std::vector<tableOffsets> targets;
    for (size_t i = 0; i < c.saved.size(); i++) targets.push_back({c.saved[i], i == 0 ? "\"s\".\"a\"" : "\"s\".\"b\""});
    qv::Status s = so.initKafkaReaderOffsets(targets);
    if (!c.wantError.empty()) {
      EXPECT_EQ(s.message(), c.wantError) << c.name;
      continue;
    }
    // A failed assertion leaves the whole test, so later cases do not run; the EXPECT checks let
    // the loop go on.
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.message();
    std::vector<OffsetMap> got;
    // The resolved offsets are read from the store, which shows that initKafkaReaderOffsets wrote
    // them there and not just to the reader.
    for (const auto& t : f.store->TargetOffsets()) got.push_back(t.offsets);
    EXPECT_EQ(got, c.wantTargets) << c.name;
    EXPECT_EQ(f.reader->Offsets, c.wantReader) << c.name;
  }
}

// Checks errors with Is instead of by text, so callers can still tell them apart after context has
// been put in front of the message.
TEST(StartOffsetsTest, ErrorsKeepTheirIdentity) {
  Fixture f({{0, {10, 20}}});
  StartOffsets so(f.reader.get(), f.store.get(), std::nullopt, "");
  auto gap = so.setOffsetWithoutForce({{0, 5}}, {{0, 10}}, {{0, 20}});
  EXPECT_TRUE(gap.status().Is(ErrOffsetGapDetected));
  // Partition 0 has an earliest offset but no latest one.
  EXPECT_TRUE(so.setOffsetWithoutForce({{0, 15}}, {{0, 10}}, {}).status().Is(errEarliestLatestNotMatch));
  EXPECT_TRUE(so.setOffsetWithoutForce({}, {}, {}).status().Is(errOffsetsEmpty));
  // The options were std::nullopt above, so there is no forced position to apply.
  EXPECT_TRUE(so.setOffsetByForce({}, {}).status().Is(errorJobOffsetIsNil));
  EXPECT_TRUE(so.setOffsetWithPriority({}).status().Is(errOffsetsEmpty));
  // The missing reader is what gets reported here, although the saved offsets are empty too.
  StartOffsets noReader(nullptr, f.store.get(), std::nullopt, "");
  EXPECT_TRUE(noReader.setOffsetWithoutForce({}, {{0, 1}}, {{0, 2}}).status().Is(errorJobReaderIsNil));
  // Partition 0 takes the lower of 1 and 9; partition 1 is known to one target only and keeps its
  // 2.
  auto merged = so.setOffsetWithPriority({{{0, 1}}, {{0, 9}, {1, 2}}});
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, (OffsetMap{{0, 1}, {1, 2}}));
}

}  // namespace
}  // namespace qvss::kafkaload
