// The frame layer of the RabbitMQ stream protocol: big-endian integers,
// strings (int16 length, -1 for none), byte strings (int32 length), the
// frame envelope (uint32 size, uint16 key, uint16 version), the chunks that
// a Deliver frame carries and the AMQP 1.0 sections of each message.
//
// Everything here reads bytes that come from the network: every reader
// checks lengths before it reads and reports a malformed input as an error,
// never reads past the end and never allocates more than the input holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"

namespace qvss::rabbitmq::stream {

// Command keys; a response has the key of its request with 0x8000 set.
enum Key : uint16_t {
  kSubscribe = 0x0007,
  kDeliver = 0x0008,
  kCredit = 0x0009,
  kStoreOffset = 0x000a,
  kQueryOffset = 0x000b,
  kUnsubscribe = 0x000c,
  kMetadata = 0x000f,
  kMetadataUpdate = 0x0010,
  kPeerProperties = 0x0011,
  kSaslHandshake = 0x0012,
  kSaslAuthenticate = 0x0013,
  kTune = 0x0014,
  kOpen = 0x0015,
  kClose = 0x0016,
  kHeartbeat = 0x0017,
};
inline constexpr uint16_t kResponse = 0x8000;

// Response codes.
inline constexpr uint16_t kCodeOK = 0x01;
inline constexpr uint16_t kCodeStreamDoesNotExist = 0x02;
inline constexpr uint16_t kCodeStreamNotAvailable = 0x06;
inline constexpr uint16_t kCodeNoOffset = 0x13;

// The text of a response code ("response code 0x%02x" for unknown ones).
std::string CodeText(uint16_t code);

// Builds one frame: the size is filled in by Finish.
class Writer {
 public:
  Writer(uint16_t key, uint16_t version = 1);
  Writer& U8(uint8_t v);
  Writer& U16(uint16_t v);
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& Str(std::string_view s);
  Writer& Bytes(std::string_view b);
  // The frame with its size prefix.
  std::string Finish();

 private:
  std::string buf_;
};

// Reads the fields of one frame body; after the first short read every
// further read fails and ok() is false.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool U8(uint8_t* v);
  bool U16(uint16_t* v);
  bool U32(uint32_t* v);
  bool U64(uint64_t* v);
  bool Str(std::string* s);
  bool Bytes(std::string* s);
  bool Skip(size_t n);
  // The rest of the frame.
  std::span<const uint8_t> Rest() const { return b_.subspan(pos_); }
  size_t Remaining() const { return b_.size() - pos_; }
  bool ok() const { return ok_; }

 private:
  bool need(size_t n);
  bool take(size_t n, bool null, std::string* s);
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// One frame as read from the connection (without its size prefix).
struct Frame {
  uint16_t key = 0;
  uint16_t version = 0;
  std::span<const uint8_t> body;  // after key and version
};

// The largest Deliver frame read by default. A chunk is the broker's unit of
// delivery: it holds whatever the broker wrote together (one message over the
// negotiated frame size, or many small ones) and is sent whole, whatever the
// frame size the client asked for. A connection holds one frame at a time.
inline constexpr uint32_t kDefaultMaxChunkBytes = 128u << 20;

// Splits the front of `buf` into a frame. Returns the number of bytes taken
// (0 when the frame is not complete yet); fails when the size is smaller
// than a key and version, when a Deliver frame exceeds `max_chunk` (the
// error names the subscription id and the chunk's first offset) and when any
// other frame exceeds `max_frame`.
qv::Result<size_t> NextFrame(std::span<const uint8_t> buf, uint32_t max_frame, Frame* frame,
                             uint32_t max_chunk = kDefaultMaxChunkBytes);

// A Deliver frame over the chunk limit: its subscription, the first offset
// of its chunk and its size.
struct OversizedChunk {
  uint8_t subscription = 0;
  uint64_t firstOffset = 0;
  uint32_t bytes = 0;
};
// The oversized chunk at the front of `buf`, when NextFrame refused one
// there.
std::optional<OversizedChunk> OversizedChunkAt(std::span<const uint8_t> buf, uint32_t max_chunk);

// The first data section of an AMQP 1.0 message; a message without one gives
// an empty body. A message that does not begin with a described section is
// not AMQP-encoded: its bytes are the body.
qv::Result<std::string_view> MessageBody(std::string_view message);

// The compressions of a sub-entry batch (bits 4-6 of its first byte).
enum class Compression : uint8_t { kNone = 0, kGzip = 1, kSnappy = 2, kLz4 = 3, kZstd = 4 };

// The largest decompressed sub-entry batch that is read.
inline constexpr uint32_t kMaxSubBatchBytes = 64u << 20;

// Decompresses one sub-entry batch whose header announced `uncompressed`
// bytes: gzip, snappy (framed, or one raw block), lz4 frames or zstd frames.
// Fails on damaged input and when the result is not `uncompressed` bytes.
qv::Result<std::string> Decompress(Compression c, std::span<const uint8_t> in, uint32_t uncompressed);

// Reads an osiris chunk (the body of a Deliver frame after the
// subscription id) and calls `on_message` with each message's offset and
// bytes in order: plain entries and sub-batches, compressed ones
// decompressed first.
qv::Status ParseChunk(std::span<const uint8_t> chunk,
                      const std::function<void(uint64_t offset, std::string_view message)>& on_message);

}  // namespace qvss::rabbitmq::stream
