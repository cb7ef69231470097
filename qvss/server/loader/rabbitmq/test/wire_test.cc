// The stream protocol's frame layer on hand-made inputs, and the helpers of
// the RabbitMQ jobs that need no broker.
#include <gtest/gtest.h>
#include <snappy.h>

#include "qv/sprintf.h"

#include "qvss/server/loader/rabbitmq/base.h"
#include "qvss/server/loader/rabbitmq/history_store.h"
#include "qvss/server/loader/rabbitmq/queue.h"
#include "qvss/server/loader/rabbitmq/stream/client.h"
#include "qvss/server/loader/rabbitmq/stream/wire.h"
#include "testbed/rmqpublish/compress.h"

namespace qvss::rabbitmq {
namespace {

using stream::ParseChunk;

std::string Be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// A chunk of `entries` (already encoded) starting at `first`.
std::string Chunk(uint64_t first, uint16_t entries, uint32_t records, const std::string& data) {
  return std::string(1, '\x50') + std::string(1, '\0') + Be(entries, 2) + Be(records, 4) + Be(0, 8) + Be(0, 8) +
         Be(first, 8) + Be(0, 4) + Be(data.size(), 4) + Be(0, 4) + Be(0, 4) + data;
}
std::string Plain(const std::string& m) { return Be(m.size(), 4) + m; }
// An AMQP 1.0 message: properties (a list0), then a data section.
std::string Amqp(const std::string& body) {
  return std::string("\x00\x53\x73\x45", 4) + std::string("\x00\x53\x75\xa0", 4) + std::string(1, char(body.size())) +
         body;
}

std::vector<std::pair<uint64_t, std::string>> Read(const std::string& chunk, qv::Status* st = nullptr) {
  std::vector<std::pair<uint64_t, std::string>> out;
  auto b = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
  qv::Status s = ParseChunk(b, [&](uint64_t o, std::string_view m) {
    auto body = stream::MessageBody(m);
    out.emplace_back(o, body.ok() ? std::string(*body) : "<bad>");
  });
  if (st) *st = s;
  return out;
}

TEST(StreamWire, ChunksWithPlainEntriesAndSubBatches) {
  std::string sub = Plain(Amqp("b")) + Plain(Amqp("c"));
  std::string subEntry = std::string(1, '\x80') + Be(2, 2) + Be(sub.size(), 4) + Be(sub.size(), 4) + sub;
  auto got = Read(Chunk(40, 3, 4, Plain(Amqp("a")) + subEntry + Plain("raw bytes")));
  std::vector<std::pair<uint64_t, std::string>> want = {{40, "a"}, {41, "b"}, {42, "c"}, {43, "raw bytes"}};
  EXPECT_EQ(got, want);
  // No data section: an empty value.
  EXPECT_EQ(Read(Chunk(7, 1, 1, Plain(std::string("\x00\x53\x73\x45", 4)))),
            (std::vector<std::pair<uint64_t, std::string>>{{7, ""}}));
}

// The sub-entry compressions of the stream protocol.
enum class Codec { kNone = 0, kGzip = 1, kSnappy = 2, kLz4 = 3, kZstd = 4 };

std::string Compress(Codec c, const std::string& data) { return qvrmq::Compress(static_cast<int>(c), data); }

std::string SubEntry(Codec c, uint16_t count, const std::string& records,
                     int64_t announced = -1, size_t cut = 0) {
  std::string packed = Compress(c, records);
  packed.resize(packed.size() - cut);
  return std::string(1, static_cast<char>(0x80 | (static_cast<int>(c) << 4))) + Be(count, 2) +
         Be(announced < 0 ? records.size() : static_cast<uint64_t>(announced), 4) + Be(packed.size(), 4) + packed;
}

TEST(StreamWire, CompressedSubBatchesAreDecodedAndDamagedOnesFail) {
  using C = Codec;
  std::string sub;
  for (int i = 0; i < 50; ++i) sub += Plain(Amqp("message " + std::to_string(i)));
  for (C c : {C::kGzip, C::kSnappy, C::kLz4, C::kZstd}) {
    SCOPED_TRACE(static_cast<int>(c));
    qv::Status st;
    auto got = Read(Chunk(100, 2, 51, SubEntry(c, 50, sub) + Plain(Amqp("after"))), &st);
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_EQ(got.size(), 51u);
    EXPECT_EQ(got[0], (std::pair<uint64_t, std::string>{100, "message 0"}));
    EXPECT_EQ(got[49], (std::pair<uint64_t, std::string>{149, "message 49"}));
    EXPECT_EQ(got[50], (std::pair<uint64_t, std::string>{150, "after"}));
    // A cut stream, a wrong announced size and a size above the limit fail.
    Read(Chunk(0, 1, 50, SubEntry(c, 50, sub, -1, 5)), &st);
    EXPECT_FALSE(st.ok());
    Read(Chunk(0, 1, 50, SubEntry(c, 50, sub, static_cast<int64_t>(sub.size()) + 1)), &st);
    EXPECT_FALSE(st.ok());
    Read(Chunk(0, 1, 50, SubEntry(c, 50, sub, int64_t{1} << 31)), &st);
    EXPECT_NE(st.message().find("above the limit"), std::string::npos) << st.message();
  }
  // A raw snappy block (no framing) is read too.
  std::string raw;
  snappy::Compress(sub.data(), sub.size(), &raw);
  qv::Status st;
  auto got = Read(Chunk(0, 1, 50,
                        std::string(1, '\xa0') + Be(50, 2) + Be(sub.size(), 4) + Be(raw.size(), 4) + raw),
                  &st);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(got.size(), 50u);
  // An unknown compression fails with its number.
  Read(Chunk(0, 1, 1, std::string(1, '\xf0') + Be(1, 2) + Be(3, 4) + Be(3, 4) + "abc"), &st);
  EXPECT_NE(st.message().find("compression 7"), std::string::npos) << st.message();
}

TEST(StreamWire, MalformedInputFailsWithoutReadingPastTheEnd) {
  struct Case {
    std::string chunk;
    std::string error;
  };
  std::string compressed = std::string(1, '\x90') + Be(1, 2) + Be(5, 4) + Be(5, 4) + "xxxxx";
  const Case cases[] = {
      {std::string("\x50\x00", 2), "stream chunk header is truncated"},
      {Chunk(0, 1, 1, Plain("abc")).replace(0, 1, "\x51"), "stream chunk has the unknown magic 0x51"},
      {Chunk(0, 2, 2, Plain("abc")), "stream chunk has fewer entries than announced"},
      {Chunk(0, 1, 1, Be(100, 4) + "abc"), "stream chunk entry is truncated"},
      {Chunk(0, 1, 1, compressed), "stream chunk sub-batch: gzip: damaged or truncated data"},
  };
  for (const auto& c : cases) {
    qv::Status st;
    Read(c.chunk, &st);
    EXPECT_EQ(st.message(), c.error);
  }
  std::string bad = std::string("\x00\x53\x75\xb0\x00\x00\x10\x00", 8) + "short";
  EXPECT_EQ(stream::MessageBody(bad).status().message(), "malformed AMQP 1.0 message");
  // A frame whose size exceeds the negotiated limit.
  std::string big = Be(2000000, 4) + "xxxx";
  stream::Frame f;
  auto n = stream::NextFrame(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(big.data()), big.size()),
                             1048576, &f);
  EXPECT_EQ(n.status().message(), "stream frame of 2000000 bytes exceeds the frame limit 1048576");
}

// A chunk is sent whole whatever frame size was negotiated: a Deliver frame
// is held to the chunk limit alone, every other frame to the frame size.
TEST(StreamWire, DeliverFramesAreBoundByTheChunkLimitNotTheFrameSize) {
  auto frame = [](uint16_t key, const std::string& body) { return Be(body.size() + 4, 4) + Be(key, 2) + Be(1, 2) + body; };
  auto span = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  const std::string body(3 << 20, 'x');  // one message of 3 MiB
  const std::string deliver = frame(stream::kDeliver, std::string(1, '\x02') + Chunk(117, 1, 1, Plain(Amqp("a")) + body));
  struct Case {
    uint32_t chunkLimit;
    std::string error;  // empty: read whole
  };
  const Case cases[] = {
      {stream::kDefaultMaxChunkBytes, ""},
      {4u << 20, ""},
      {0, ""},  // no limit
      {2u << 20, qv::Sprintf("stream chunk at offset 117 of %d bytes exceeds the chunk limit of 2097152 bytes",
                             deliver.size() - 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunkLimit);
    stream::Frame f;
    auto n = stream::NextFrame(span(deliver), 1048576, &f, c.chunkLimit);
    if (!c.error.empty()) {
      EXPECT_EQ(n.status().message(), c.error);
      auto o = stream::OversizedChunkAt(span(deliver), c.chunkLimit);
      ASSERT_TRUE(o.has_value());
      EXPECT_EQ(o->subscription, 2);
      EXPECT_EQ(o->firstOffset, 117u);
      continue;
    }
    ASSERT_TRUE(n.ok()) << n.status().message();
    EXPECT_EQ(*n, deliver.size());
    EXPECT_EQ(f.key, stream::kDeliver);
    EXPECT_FALSE(stream::OversizedChunkAt(span(deliver), c.chunkLimit).has_value());
    // Not complete yet: more bytes are awaited, however large the frame.
    EXPECT_EQ(*stream::NextFrame(span(deliver).subspan(0, deliver.size() - 1), 1048576, &f, c.chunkLimit), 0u);
  }
  // Any other frame of that size is over the frame limit.
  const std::string other = frame(stream::kMetadataUpdate, body);
  stream::Frame f;
  EXPECT_EQ(stream::NextFrame(span(other), 1048576, &f).status().message(),
            qv::Sprintf("stream frame of %d bytes exceeds the frame limit 1048576", other.size() - 4));
}

TEST(RabbitHelpers, AddressesLockIdsAndMasking) {
  EXPECT_EQ(parseUris("amqp://%s/%s", "u:p@h1:1, h2:2", "/"),
            (std::vector<std::string>{"amqp://u:p@h1:1/", "amqp://h2:2/"}));
  EXPECT_EQ(parseUris("rabbitmq-stream://%s/%s", "h1:1,h2:2", "prod"),
            (std::vector<std::string>{"rabbitmq-stream://h1:1/prod", "rabbitmq-stream://h2:2/prod"}));
  auto a = stream::ParseAddress("rabbitmq-stream://us%40r:p%3Aw@127.0.0.1:5552/");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->user, "us@r");
  EXPECT_EQ(a->password, "p:w");
  EXPECT_EQ(a->vhost, "/");
  EXPECT_EQ(a->Masked(), "rabbitmq-stream://******@127.0.0.1:5552/");
  EXPECT_EQ(MaskServerCredentials("SERVER: bob:s3cret@h1:5672, amqp://al:pw@h2/x"),
            "SERVER: bob:******@h1:5672, amqp://al:******@h2/x");
  struct Lock {
    const char* key;
    int64_t id;
  };
  for (const Lock& l : {Lock{"ffffffffffffffff0123", -1}, Lock{"0000000000000001ab", 1},
                        Lock{"8000000000000000", INT64_MIN}}) {
    auto id = LockID(l.key);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, l.id) << l.key;
  }
  EXPECT_EQ(LockID("zz00000000000000").status().message(),
            "fail to convert zz00000000000000: strconv.ParseUint: parsing \"zz00000000000000\": invalid syntax");
  // Message and correlation ids are JSON-escaped; the layout stays.
  EXPECT_EQ(QueueMeta("q1", "m\"7", "c\\2", 5),
            "{\"queue\": \"q1\", \"messageId\": \"m\\\"7\",\"correlationId\": \"c\\\\2\",\"timestamp\":5}");
}

}  // namespace
}  // namespace qvss::rabbitmq
