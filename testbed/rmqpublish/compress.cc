// Sub-entry batch compression as the stream clients do it.
#include "testbed/rmqpublish/compress.h"

#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

namespace qvrmq {
namespace {

// The register starts as all ones, is shifted right bit by bit with the bit-reversed Castagnoli
// polynomial, and is inverted at the end, so empty input gives 0.
uint32_t Crc32c(const std::string& data) {
  uint32_t crc = 0xffffffff;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0x82f63b78 : crc >> 1;
  }
  return ~crc;
}

}  // namespace

std::string Compress(int codec, const std::string& data) {
  std::string out;
  switch (codec) {
    case 1: {
      z_stream z{};
      // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its
      // own.
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      // The bound has to be asked for after deflateInit2, and it leaves enough room for the single
      // Z_FINISH call below to write everything.
      out.resize(deflateBound(&z, data.size()) + 32);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      out.resize(out.size() - z.avail_out);
      deflateEnd(&z);
      return out;
    }
    case 2: {
      out = std::string("\xff\x06\x00\x00sNaPpY", 10);
      // The framing format allows at most 65536 uncompressed bytes in a chunk. Empty data leaves
      // only the stream identifier.
      for (size_t at = 0; at < data.size(); at += 65536) {
        std::string piece = data.substr(at, 65536), block;
        snappy::Compress(piece.data(), piece.size(), &block);
        uint32_t crc = Crc32c(piece);
        uint32_t masked = ((crc >> 15) | (crc << 17)) + 0xa282ead8;
        // The chunk length counts the 4 checksum bytes as well and goes out as 3 bytes, lowest
        // first: a 300-byte block gives 304, written 30 01 00 in hex.
        size_t n = block.size() + 4;
        out.push_back('\0');
        for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(masked >> (8 * i)));
        out += block;
      }
      return out;
    }
    case 3:
      out.resize(LZ4F_compressFrameBound(data.size(), nullptr));
      out.resize(LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), nullptr));
      return out;
    case 4:
      out.resize(ZSTD_compressBound(data.size()));
      out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
      return out;
    default: return data;
  }
}

}  // namespace qvrmq
