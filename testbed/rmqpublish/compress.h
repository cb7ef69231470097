// Sub-entry batch compression as the RabbitMQ stream clients do it.
#pragma once

#include <string>

namespace qvrmq {

// `data` compressed with `codec`: 1 gzip, 2 snappy (framing format, masked
// CRC-32C), 3 lz4 (frame format), 4 zstd; any other value leaves it as it is.
std::string Compress(int codec, const std::string& data);

}  // namespace qvrmq
