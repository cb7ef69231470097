/*
 * Writes and reads row frames. Both AppendRowFrame forms share EncodeRowFrameHeader, and
 * DecodeRowFrame relies on ReadRowFrame for the bounds before it parses.
 */
#include "qvss/server/api/row_frame.h"

#include <limits>

namespace api {
namespace {

void PutLE32(uint32_t v, uint8_t* out) {
  // Lowest byte first, whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLE32(const char* in) {
  uint32_t v = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into the
  // higher bits.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

}  // namespace

void EncodeRowFrameHeader(uint32_t row_size, uint8_t* out) {
  PutLE32(kRowFrameMarker, out);
  PutLE32(row_size, out + 4);
}

qv::Status AppendRowFrame(std::string_view row, std::string* out) {
  if (row.size() > std::numeric_limits<uint32_t>::max()) return ErrRowFrameTooLarge;
  uint8_t header[kRowFrameHeaderSize];
  EncodeRowFrameHeader(static_cast<uint32_t>(row.size()), header);
  out->reserve(out->size() + sizeof(header) + row.size());
  out->append(reinterpret_cast<const char*>(header), sizeof(header));
  out->append(row);
  return qv::Status::OK();
}

qv::Status AppendRowFrame(const Row& row, std::string* out) {
  // Protocol buffers serialize at most 2 GiB - 1 bytes.
  const size_t size = row.ByteSizeLong();
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) return ErrRowFrameTooLarge;
  const size_t start = out->size();
  out->resize(start + kRowFrameHeaderSize + size);
  uint8_t* dst = reinterpret_cast<uint8_t*>(out->data() + start);
  EncodeRowFrameHeader(static_cast<uint32_t>(size), dst);
  // Uses the sizes cached by ByteSizeLong above, so the row must not change between the two calls.
  row.SerializeWithCachedSizesToArray(dst + kRowFrameHeaderSize);
  return qv::Status::OK();
}

qv::Result<RowFrameView> ReadRowFrame(std::string_view data) {
  if (data.size() < kRowFrameHeaderSize) return ErrRowFrameShort;
  if (GetLE32(data.data()) != kRowFrameMarker) return ErrRowFrameMarker;
  const uint64_t size = GetLE32(data.data() + 4);
  // The subtraction cannot wrap, because the header's presence was checked first. With 12 bytes
  // and a stated size of 5, 4 < 5 reports a short frame.
  if (data.size() - kRowFrameHeaderSize < size) return ErrRowFrameShort;
  return RowFrameView{data.substr(kRowFrameHeaderSize, size), kRowFrameHeaderSize + static_cast<size_t>(size)};
}

qv::Result<Row> DecodeRowFrame(std::string_view data) {
  QV_ASSIGN_OR_RETURN(RowFrameView frame, ReadRowFrame(data));
  Row row;
  // ParseFromArray takes an int length, so larger sizes are refused before the cast.
  if (frame.row.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return ErrRowFrameRow;
  if (!row.ParseFromArray(frame.row.data(), static_cast<int>(frame.row.size()))) return ErrRowFrameRow;
  return row;
}

}  // namespace api
