// The record frame that the database-side formatters read: an 8-byte header
// (magic, flags, payload length; all little-endian) followed by the payload.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace qvss::format {

// Record format magics (16-bit values; on the wire low byte first).
inline constexpr uint16_t kMagicAvro = 0x4156;            // Avro container file
inline constexpr uint16_t kMagicAvroSchemaFile = 0x4153;  // raw datum, schema file on the hosts
inline constexpr uint16_t kMagicConfluentAvro = 0x4341;   // datum in schema-registry framing
inline constexpr uint16_t kMagicBinary = 0x4249;
inline constexpr uint16_t kMagicJSON = 0x4A53;
inline constexpr uint16_t kMagicDelimited = 0x4445;
inline constexpr uint16_t kMagicCustom = 0x4355;
inline constexpr uint16_t kMagicContainer = 0x4B46;       // key/value/meta container
// One CSV record (no line end) inside a key/value container; a CSV source
// outside a container travels unframed.
inline constexpr uint16_t kMagicCSVPart = 0x4353;

// Protobuf rows travel in the row frame of qvss/server/api/row_frame.h.

inline constexpr size_t kFrameHeaderSize = 8;

// Container part flags.
inline constexpr uint16_t kFlagValue = 1;
inline constexpr uint16_t kFlagKey = 2;
inline constexpr uint16_t kFlagMeta = 4;

inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Makes room for `extra` more bytes, growing geometrically so that many
// frames appended to one buffer cost linear time.
inline void ReserveMore(std::vector<uint8_t>& out, size_t extra) {
  size_t need = out.size() + extra;
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
}

// Appends a frame header.
inline void AppendFrameHeader(std::vector<uint8_t>& out, uint16_t magic, uint16_t flags, uint32_t length) {
  uint8_t h[kFrameHeaderSize];
  PutLE16(h, magic);
  PutLE16(h + 2, flags);
  PutLE32(h + 4, length);
  out.insert(out.end(), h, h + kFrameHeaderSize);
}

// Appends one framed record.
inline void AppendFrame(std::vector<uint8_t>& out, uint16_t magic, std::span<const uint8_t> payload) {
  ReserveMore(out, kFrameHeaderSize + payload.size());
  AppendFrameHeader(out, magic, 0, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace qvss::format
