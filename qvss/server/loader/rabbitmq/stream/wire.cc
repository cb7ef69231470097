/*
 * Builds outgoing frames and takes incoming ones apart, down to the payload of a single message. A
 * delivery is cut from the receive buffer by NextFrame, and ParseChunk walks the chunk in it,
 * unpacking compressed sub-batches through Decompress and numbering each message from the chunk's
 * first offset. MessageBody then picks the data out of one message. Integers in frames, chunks and
 * AMQP values are big-endian. Frames, messages and bodies are handed out as views, so the bytes
 * behind them must outlive their use. The functions share no mutable state, and input that ends
 * early yields "need more", a failed read or an error status.
 */
#include "qvss/server/loader/rabbitmq/stream/wire.h"

#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <memory>

#include "qv/sprintf.h"

namespace qvss::rabbitmq::stream {

// A code without a case keeps its number in the text: 0x20 gives "response code 0x20".
std::string CodeText(uint16_t code) {
  switch (code) {
    case 0x01: return "ok";
    case 0x02: return "stream does not exist";
    case 0x03: return "subscription id already exists";
    case 0x04: return "subscription id does not exist";
    case 0x05: return "stream already exists";
    case 0x06: return "stream not available";
    case 0x07: return "sasl mechanism not supported";
    case 0x08: return "authentication failure";
    case 0x09: return "sasl error";
    case 0x0a: return "sasl challenge";
    case 0x0b: return "sasl authentication failure loopback";
    case 0x0c: return "virtual host access failure";
    case 0x0d: return "unknown frame";
    case 0x0e: return "frame too large";
    case 0x0f: return "internal error";
    case 0x10: return "access refused";
    case 0x11: return "precondition failed";
    case 0x12: return "publisher does not exist";
    case 0x13: return "no offset";
    default: return qv::Sprintf("response code 0x%02x", code);
  }
}

// Reserves the four bytes of the size field, which Finish fills in once the body's length is
// known.
Writer::Writer(uint16_t key, uint16_t version) {
  buf_.assign(4, '\0');
  U16(key);
  U16(version);
}
Writer& Writer::U8(uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}
// The wider writers split the value in half, high part first, down to U8: U32(0x01020304) appends
// 01 02 03 04.
Writer& Writer::U16(uint16_t v) { return U8(v >> 8).U8(v & 0xff); }
Writer& Writer::U32(uint32_t v) { return U16(v >> 16).U16(v & 0xffff); }
Writer& Writer::U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)).U32(static_cast<uint32_t>(v)); }
// The length goes out in 16 bits and 0xffff reads back as a null string in Reader::Str, so s must
// be shorter than 65535 bytes.
Writer& Writer::Str(std::string_view s) {
  U16(static_cast<uint16_t>(s.size()));
  buf_.append(s);
  return *this;
}
Writer& Writer::Bytes(std::string_view b) {
  U32(static_cast<uint32_t>(b.size()));
  buf_.append(b);
  return *this;
}
// The size field does not count itself: a frame of only key and version has 8 bytes in buf_ and
// gets the size 4, the smallest that NextFrame accepts. The buffer is moved out, so a Writer
// serves for one frame.
std::string Writer::Finish() {
  uint32_t n = static_cast<uint32_t>(buf_.size() - 4);
  for (int i = 0; i < 4; ++i) buf_[i] = static_cast<char>(n >> (24 - 8 * i));
  return std::move(buf_);
}

// Failure sticks: after one read past the end ok_ stays false and later checks fail too, even for
// fewer bytes. A caller can therefore chain reads and test once. pos_ never passes the end, which
// keeps the subtraction from wrapping.
bool Reader::need(size_t n) {
  if (!ok_ || b_.size() - pos_ < n) ok_ = false;
  return ok_;
}
bool Reader::U8(uint8_t* v) {
  if (!need(1)) return false;
  *v = b_[pos_++];
  return true;
}
bool Reader::U16(uint16_t* v) {
  if (!need(2)) return false;
  *v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
  pos_ += 2;
  return true;
}
bool Reader::U32(uint32_t* v) {
  if (!need(4)) return false;
  *v = 0;
  for (int i = 0; i < 4; ++i) *v = *v << 8 | b_[pos_ + i];
  pos_ += 4;
  return true;
}
// Both halves are read before the output is touched, so a failure in either leaves *v as it was.
bool Reader::U64(uint64_t* v) {
  uint32_t hi = 0, lo = 0;
  if (!U32(&hi) || !U32(&lo)) return false;
  *v = static_cast<uint64_t>(hi) << 32 | lo;
  return true;
}
// The null case must come before the bounds check, because the length then is a marker (0xffff or
// 0xffffffff) and no bytes follow it.
bool Reader::take(size_t n, bool null, std::string* s) {
  if (null) {  // a null string or byte string reads as empty
    s->clear();
    return true;
  }
  if (!need(n)) return false;
  s->assign(reinterpret_cast<const char*>(b_.data() + pos_), n);
  pos_ += n;
  return true;
}
bool Reader::Str(std::string* s) {
  uint16_t n = 0;
  return U16(&n) && take(n, n == 0xffff, s);
}
bool Reader::Bytes(std::string* s) {
  uint32_t n = 0;
  return U32(&n) && take(n, n == 0xffffffffu, s);
}
bool Reader::Skip(size_t n) {
  if (!need(n)) return false;
  pos_ += n;
  return true;
}

namespace {

// Does no bounds check: the caller must know that at + 4 bytes are there. The top byte is widened
// to unsigned before the shift so that a value of 0x80 or more does not land in an int's sign bit.
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// Frame size, key, version, subscription id, then the chunk header up to its
// first offset (magic, type, entries, records, timestamp, epoch).
constexpr size_t kChunkFirstOffsetAt = 4 + 4 + 1 + 1 + 1 + 2 + 4 + 8 + 8;

}  // namespace

// Works on a partly received frame: the first offset sits at bytes 33 to 40, so 41 bytes are
// enough to tell which chunk is too large, however long it is. The result is empty when fewer
// bytes are there, for another kind of frame, for a size within the limit, or when the limit is 0,
// which means none.
std::optional<OversizedChunk> OversizedChunkAt(std::span<const uint8_t> buf, uint32_t max_chunk) {
  if (buf.size() < kChunkFirstOffsetAt + 8) return std::nullopt;
  const uint32_t size = be32(buf, 0);
  const uint16_t key = static_cast<uint16_t>(buf[4] << 8 | buf[5]);
  if (key != kDeliver || max_chunk == 0 || size <= max_chunk) return std::nullopt;
  OversizedChunk o;
  o.subscription = buf[8];
  o.firstOffset = static_cast<uint64_t>(be32(buf, kChunkFirstOffsetAt)) << 32 | be32(buf, kChunkFirstOffsetAt + 4);
  o.bytes = size;
  return o;
}

// Returns the bytes the frame takes up in buf including its size field, or 0 when more input is
// needed. The limits are checked from the first bytes, so an oversized frame is refused before its
// body is buffered. Deliveries are held to max_chunk and other frames to max_frame; 0 turns either
// limit off.
qv::Result<size_t> NextFrame(std::span<const uint8_t> buf, uint32_t max_frame, Frame* frame, uint32_t max_chunk) {
  if (buf.size() < 4) return size_t{0};
  const uint32_t size = be32(buf, 0);
  if (size < 4) return qv::NewError(qv::Sprintf("stream frame of %d bytes is too short", size));
  if (buf.size() < 6) return size_t{0};
  const uint16_t key = static_cast<uint16_t>(buf[4] << 8 | buf[5]);
  if (key == kDeliver) {
    if (max_chunk != 0 && size > max_chunk) {
      // Named by its first offset, so that the log says which chunk of the
      // stream cannot be read.
      if (buf.size() < kChunkFirstOffsetAt + 8) return size_t{0};
      // The conditions just passed are the ones OversizedChunkAt tests, so the optional holds a
      // value here.
      auto o = OversizedChunkAt(buf, max_chunk);
      return qv::NewError(qv::Sprintf("stream chunk at offset %d of %d bytes exceeds the chunk limit of %d bytes",
                                      o->firstOffset, o->bytes, max_chunk));
    }
  } else if (max_frame != 0 && size > max_frame) {
    return qv::NewError(qv::Sprintf("stream frame of %d bytes exceeds the frame limit %d", size, max_frame));
  }
  // With size at least 4, passing this check means that 8 bytes or more are present, which covers
  // the version read below.
  if (buf.size() - 4 < size) return size_t{0};
  frame->key = key;
  frame->version = static_cast<uint16_t>(buf[6] << 8 | buf[7]);
  // The size counts key and version, hence the 4 taken off: size 10 gives a body of 6 bytes and a
  // return value of 14. The body points into buf and is valid only while those bytes stay in
  // place.
  frame->body = buf.subspan(8, size - 4);
  return static_cast<size_t>(size) + 4;
}

namespace {

const qv::Status ErrBadMessage = qv::NewError("malformed AMQP 1.0 message");

// Skips one AMQP 1.0 value starting at `p`; the width follows from the
// constructor's high nibble. Described values nest at most `depth` deep.
bool skipValue(std::string_view m, size_t& p, int depth) {
  // Only described values recurse, so the depth limit bounds the stack that a run of 0x00 bytes
  // can use.
  if (p >= m.size() || depth > 32) return false;
  uint8_t c = static_cast<uint8_t>(m[p++]);
  // A described value is two values in a row, the descriptor and then the value itself.
  if (c == 0x00) return skipValue(m, p, depth + 1) && skipValue(m, p, depth + 1);
  // Compares with what is left instead of adding to p, so that a huge length cannot wrap around.
  auto skip = [&](uint64_t n) {
    if (m.size() - p < n) return false;
    p += n;
    return true;
  };
  auto len = [&](int width, uint64_t* n) {
    if (m.size() - p < static_cast<size_t>(width)) return false;
    *n = 0;
    for (int i = 0; i < width; ++i) *n = *n << 8 | static_cast<uint8_t>(m[p + i]);
    p += width;
    return true;
  };
  uint64_t n = 0;
  switch (c >> 4) {
    case 0x4: return true;
    case 0x5: return skip(1);
    case 0x6: return skip(2);
    case 0x7: return skip(4);
    case 0x8: return skip(8);
    case 0x9: return skip(16);
    // Strings, binaries, lists, maps and arrays carry their size in bytes, so compound values are
    // stepped over without a look at their elements: a1 03 61 62 63 reads the length 3 and skips
    // three bytes.
    case 0xa: case 0xc: case 0xe: return len(1, &n) && skip(n);
    case 0xb: case 0xd: case 0xf: return len(4, &n) && skip(n);
    default: return false;
  }
}

}  // namespace

// Returns a view into m. For 00 53 75 a0 03 61 62 63 the descriptor gives the code 0x75, a0
// announces a one-byte length, and the result is the three bytes "abc".
qv::Result<std::string_view> MessageBody(std::string_view m) {
  // Sections start with 0x00; a message that does not is taken to be a bare body and returned
  // whole.
  if (m.empty() || m[0] != 0x00) return m;
  size_t p = 0;
  while (p < m.size()) {
    if (m[p] != 0x00) return ErrBadMessage;
    ++p;
    // The section's descriptor: a small ulong or a ulong code (or a symbol,
    // which no data section uses).
    uint64_t code = ~uint64_t{0};
    // A second cursor steps over the descriptor while p stays on it for reading the code. A
    // descriptor of another form is still skipped, and code keeps a value that matches no section.
    size_t d = p;
    if (p < m.size() && static_cast<uint8_t>(m[p]) == 0x53 && p + 1 < m.size()) {
      code = static_cast<uint8_t>(m[p + 1]);
    } else if (p < m.size() && static_cast<uint8_t>(m[p]) == 0x80 && m.size() - p >= 9) {
      code = 0;
      for (int i = 1; i <= 8; ++i) code = code << 8 | static_cast<uint8_t>(m[p + i]);
    }
    if (!skipValue(m, d, 0)) return ErrBadMessage;
    p = d;
    if (code == 0x75) {  // data: a binary
      if (p >= m.size()) return ErrBadMessage;
      uint8_t c = static_cast<uint8_t>(m[p]);
      size_t width = c == 0xa0 ? 1 : c == 0xb0 ? 4 : 0;
      // p is below m.size() here, so the subtractions cannot wrap; a constructor other than the
      // two binary forms has width 0 and is refused.
      if (width == 0 || m.size() - p - 1 < width) return ErrBadMessage;
      uint64_t n = 0;
      for (size_t i = 1; i <= width; ++i) n = n << 8 | static_cast<uint8_t>(m[p + i]);
      if (m.size() - p - 1 - width < n) return ErrBadMessage;
      return m.substr(p + 1 + width, n);
    }
    // Headers, properties and other sections ahead of the data are stepped over. A message without
    // a data section ends the loop and gives an empty body.
    if (!skipValue(m, p, 0)) return ErrBadMessage;
  }
  return m.substr(m.size());  // empty, at the message's end
}

namespace {

qv::Status TooLarge(uint32_t uncompressed) {
  return qv::NewError(qv::Sprintf("decompressed size %d is above the limit of %d bytes", uncompressed,
                                  kMaxSubBatchBytes));
}

// `want` is the announced size and fixes the output buffer, so inflating cannot grow past it. Data
// that needs more room makes no progress, inflate then returns something other than Z_OK, and the
// loop ends in an error.
qv::Result<std::string> Gunzip(std::span<const uint8_t> in, uint32_t want) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return qv::NewError("gzip: cannot start inflating");
  std::string out(want, '\0');
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc;
  for (;;) {
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Concatenated gzip members follow each other.
      if (inflateReset(&z) != Z_OK) {
        rc = Z_DATA_ERROR;
        break;
      }
      continue;
    }
    if (rc != Z_OK) break;  // damaged, truncated, or more than announced
  }
  // Taken from avail_out because inflateReset clears zlib's own totals, while avail_out runs on
  // across members.
  const size_t got = out.size() - z.avail_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return qv::NewError("gzip: damaged or truncated data");
  out.resize(got);
  return out;
}

// Masked CRC-32C is not checked: the chunk's own CRC covers the data.
qv::Result<std::string> Unsnappy(std::span<const uint8_t> in) {
  const char* p = reinterpret_cast<const char*>(in.data());
  static const char kStream[] = "\xff\x06\x00\x00sNaPpY";
  // The ten bytes are the stream identifier that opens the snappy framing format; anything else is
  // decoded as a single raw block. No announced size is passed in, so both paths enforce
  // kMaxSubBatchBytes themselves, the raw one before it allocates.
  if (in.size() < 10 || std::memcmp(p, kStream, 10) != 0) {
    // One raw block.
    size_t n = 0;
    if (!snappy::GetUncompressedLength(p, in.size(), &n)) return qv::NewError("snappy: damaged block");
    if (n > kMaxSubBatchBytes) return TooLarge(static_cast<uint32_t>(n));
    std::string out;
    if (!snappy::Uncompress(p, in.size(), &out)) return qv::NewError("snappy: damaged block");
    return out;
  }
  std::string out;
  size_t at = 0;
  while (at < in.size()) {
    if (in.size() - at < 4) return qv::NewError("snappy: truncated frame");
    const uint8_t type = in[at];
    // Frame lengths are 24 bits, little-endian, unlike the rest of the protocol: 06 00 00 is 6.
    const size_t len = size_t{in[at + 1]} | size_t{in[at + 2]} << 8 | size_t{in[at + 3]} << 16;
    at += 4;
    if (len > in.size() - at) return qv::NewError("snappy: truncated frame");
    const char* body = p + at;
    if (type == 0x00 || type == 0x01) {
      // Data frames, compressed (0x00) or plain (0x01), begin with a four-byte checksum, which is
      // stepped over below.
      if (len < 4) return qv::NewError("snappy: frame without checksum");
      std::string block;
      if (type == 0x00) {
        size_t n = 0;
        // The framing format allows at most 65536 uncompressed bytes in a frame.
        if (!snappy::GetUncompressedLength(body + 4, len - 4, &n) || n > 65536)
          return qv::NewError("snappy: damaged frame");
        if (!snappy::Uncompress(body + 4, len - 4, &block)) return qv::NewError("snappy: damaged frame");
      } else {
        block.assign(body + 4, len - 4);
      }
      if (out.size() + block.size() > kMaxSubBatchBytes) return TooLarge(static_cast<uint32_t>(out.size() + block.size()));
      out += block;
    } else if (type == 0xff) {
      // The identifier at the start passes through here as well, and it may come again where
      // streams were concatenated.
      if (len != 6 || std::memcmp(body, "sNaPpY", 6) != 0) return qv::NewError("snappy: bad stream identifier");
    } else if (type < 0x80) {
      return qv::NewError(qv::Sprintf("snappy: unknown frame type 0x%02x", type));
    }  // 0x80-0xfe: padding and skippable frames
    at += len;
  }
  return out;
}

qv::Result<std::string> Unlz4(std::span<const uint8_t> in, uint32_t want) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) return qv::NewError("lz4: no context");
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> ctx(raw, LZ4F_freeDecompressionContext);
  std::string out(want, '\0');
  // A hint of 0 from LZ4F_decompress means a frame is complete. Starting at 1 makes empty input
  // count as truncated.
  size_t inAt = 0, outAt = 0, hint = 1;
  while (inAt < in.size()) {
    size_t src = in.size() - inAt, dst = out.size() - outAt;
    uint8_t probe;
    // Once the output is full, decoding goes on into one spare byte. The frame's end mark and
    // checksum can still be consumed that way, while a byte that lands in the spare proves there
    // is more data than announced.
    void* dstp = dst ? static_cast<void*>(out.data() + outAt) : static_cast<void*>(&probe);
    if (!dst) dst = 1;
    // dst and src go in as the room and input available and come back as the bytes written and
    // read.
    hint = LZ4F_decompress(ctx.get(), dstp, &dst, in.data() + inAt, &src, nullptr);
    if (LZ4F_isError(hint)) return qv::NewError(std::string("lz4: ") + LZ4F_getErrorName(hint));
    if (dstp == &probe && dst > 0) return qv::NewError("lz4: more data than announced");
    if (dstp != &probe) outAt += dst;
    inAt += src;
    if (src == 0 && dst == 0) break;  // no progress
  }
  if (hint != 0) return qv::NewError("lz4: truncated frame");
  out.resize(outAt);
  return out;
}

qv::Result<std::string> Unzstd(std::span<const uint8_t> in, uint32_t want) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return qv::NewError("zstd: no context");
  std::string out(want, '\0');
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  // As with lz4, 0 means a frame was finished and flushed, so the start value makes empty input
  // fail as truncated.
  size_t rc = 1;
  while (src.pos < src.size) {
    const size_t before = src.pos + dst.pos;
    rc = ZSTD_decompressStream(ctx.get(), &dst, &src);
    if (ZSTD_isError(rc)) return qv::NewError(std::string("zstd: ") + ZSTD_getErrorName(rc));
    if (src.pos + dst.pos == before) break;  // output full
  }
  // Input left over means the loop stopped for want of output room, so this is tested before the
  // check for truncation.
  if (src.pos < src.size) return qv::NewError("zstd: more data than announced");
  if (rc != 0) return qv::NewError("zstd: truncated frame");
  out.resize(dst.pos);
  return out;
}

}  // namespace

// Succeeds for compressed data only when the result has exactly the announced size.
qv::Result<std::string> Decompress(Compression c, std::span<const uint8_t> in, uint32_t uncompressed) {
  // Has to come before the decoders, since three of them allocate the announced size up front.
  if (uncompressed > kMaxSubBatchBytes) return TooLarge(uncompressed);
  qv::Result<std::string> out = qv::NewError("");
  switch (c) {
    case Compression::kNone: return std::string(reinterpret_cast<const char*>(in.data()), in.size());
    case Compression::kGzip: out = Gunzip(in, uncompressed); break;
    case Compression::kSnappy: out = Unsnappy(in); break;
    case Compression::kLz4: out = Unlz4(in, uncompressed); break;
    case Compression::kZstd: out = Unzstd(in, uncompressed); break;
    default:
      return qv::NewError(qv::Sprintf("compression %d is not known", static_cast<int>(c)));
  }
  if (!out.ok()) return out.status();
  // The decoders trim their output to what they produced, so data shorter than announced shows up
  // here.
  if (out->size() != uncompressed)
    return qv::NewError(qv::Sprintf("decompressed to %d bytes, %d announced", out->size(), uncompressed));
  return out;
}

// Calls on_message in offset order while parsing, so messages ahead of a damaged entry have
// already been handed over when an error is returned. The view is valid only during the call: it
// points into the chunk or into a buffer that is freed after its sub-batch.
qv::Status ParseChunk(std::span<const uint8_t> chunk,
                      const std::function<void(uint64_t offset, std::string_view message)>& on_message) {
  Reader r(chunk);
  uint8_t magic = 0, type = 0;
  uint16_t entries = 0;
  uint32_t records = 0, crc = 0, dataLength = 0, trailerLength = 0, reserved = 0;
  uint64_t ts = 0, epoch = 0, first = 0;
  if (!r.U8(&magic) || !r.U8(&type) || !r.U16(&entries) || !r.U32(&records) || !r.U64(&ts) || !r.U64(&epoch) ||
      !r.U64(&first) || !r.U32(&crc) || !r.U32(&dataLength) || !r.U32(&trailerLength) || !r.U32(&reserved))
    return qv::NewError("stream chunk header is truncated");
  if (magic != 0x50) return qv::NewError(qv::Sprintf("stream chunk has the unknown magic 0x%02x", magic));
  if (dataLength > r.Remaining()) return qv::NewError("stream chunk data is truncated");
  // Limits entry parsing to the data section, so that a bad length cannot run into the trailer
  // behind it.
  Reader d(r.Rest().subspan(0, dataLength));
  uint64_t offset = first;
  // Reads one length-prefixed message, for plain entries and sub-batch records alike. Both advance
  // the same offset: with first = 100, a plain entry followed by a sub-batch of 3 gets 100, then
  // 101 to 103, and the next entry starts at 104.
  auto message = [&](Reader& in) -> bool {
    uint32_t n = 0;
    if (!in.U32(&n) || n > in.Remaining()) return false;
    auto rest = in.Rest();
    on_message(offset++, std::string_view(reinterpret_cast<const char*>(rest.data()), n));
    return in.Skip(n);
  };
  for (uint16_t e = 0; e < entries; ++e) {
    auto rest = d.Rest();
    if (rest.empty()) return qv::NewError("stream chunk has fewer entries than announced");
    // The top bit of an entry's first byte tells the two kinds apart. When clear, that byte is
    // already part of the message's 32-bit length and must not be consumed here.
    if ((rest[0] & 0x80) == 0) {
      if (!message(d)) return qv::NewError("stream chunk entry is truncated");
      continue;
    }
    uint8_t kind = 0;
    uint16_t count = 0;
    uint32_t uncompressed = 0, length = 0;
    if (!d.U8(&kind) || !d.U16(&count) || !d.U32(&uncompressed) || !d.U32(&length) || length > d.Remaining())
      return qv::NewError("stream chunk sub-batch is truncated");
    // Bits 4 to 6 hold the compression: 0xb0 & 0x70 is 0x30, which gives 3. A value without a
    // decoder is turned down by Decompress.
    const auto compression = static_cast<Compression>((kind & 0x70) >> 4);
    std::span<const uint8_t> records = d.Rest().subspan(0, length);
    // Declared outside the branch because `records` points into it until the sub-batch has been
    // read.
    std::string plain;
    if (compression != Compression::kNone) {
      auto out = Decompress(compression, records, uncompressed);
      if (!out.ok()) return qv::ErrWrap(out.status(), "stream chunk sub-batch");
      plain = std::move(*out);
      records = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    }
    Reader sub(records);
    for (uint16_t i = 0; i < count; ++i)
      if (!message(sub)) return qv::NewError("stream chunk sub-batch record is truncated");
    // The records were read through a Reader of their own, so d still stands at the start of the
    // payload and has to be moved past it by its stored, possibly compressed, length.
    d.Skip(length);
  }
  return qv::Status();
}

}  // namespace qvss::rabbitmq::stream
