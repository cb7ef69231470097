// The record frame of the protobuf row format.
//
// Each serialized `Row` travels to the database in a frame of its own: the
// 32-bit marker 0x12345678, the 32-bit length of the serialized row (both
// little-endian), then the row's bytes, without padding. One frame holds
// exactly one row; the database-side formatter refuses a record whose first
// four bytes are not the marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qv/result.h"
#include "qv/status.h"
#include "qvss/server/api/proto/data.pb.h"

namespace api {

inline constexpr uint32_t kRowFrameMarker = 0x12345678;
inline constexpr size_t kRowFrameHeaderSize = 8;

inline const qv::Status ErrRowFrameTooLarge = qv::NewError("row is too large for a row frame");
inline const qv::Status ErrRowFrameShort = qv::NewError("row frame is truncated");
inline const qv::Status ErrRowFrameMarker = qv::NewError("row frame marker mismatch");
inline const qv::Status ErrRowFrameRow = qv::NewError("row frame does not hold a valid Row");

// Writes the frame header for a row of `row_size` bytes into the
// kRowFrameHeaderSize bytes at `out`, for callers with buffers of their own.
void EncodeRowFrameHeader(uint32_t row_size, uint8_t* out);

// Appends one frame holding the serialized row `row` to `out`.
// ErrRowFrameTooLarge when the row's length does not fit in 32 bits.
qv::Status AppendRowFrame(std::string_view row, std::string* out);

// Serializes `row` and appends its frame to `out`.
qv::Status AppendRowFrame(const Row& row, std::string* out);

// One frame read from the front of a buffer.
struct RowFrameView {
  std::string_view row;  // the serialized row, pointing into the buffer
  size_t frame_size;     // header plus row: where the next frame begins
};

// Reads the frame at the front of `data` without parsing the row.
// ErrRowFrameShort when `data` ends inside the frame, ErrRowFrameMarker when
// it does not begin with the marker.
qv::Result<RowFrameView> ReadRowFrame(std::string_view data);

// Reads the frame at the front of `data` and parses its row
// (ErrRowFrameRow when the bytes are not a Row).
qv::Result<Row> DecodeRowFrame(std::string_view data);

}  // namespace api
