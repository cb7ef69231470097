// Avro bytes for the cases: datums of the record {k: int, v: string}, an
// object container holding them, and the registry's wire form.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace scenarios::avro {

inline const char* kSchema =
    R"({"type":"record","name":"kv","fields":[{"name":"k","type":"int"},{"name":"v","type":"string"}]})";

inline std::string Long(int64_t n) {
  uint64_t z = (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
  std::string out;
  while (z >= 0x80) {
    out += static_cast<char>((z & 0x7f) | 0x80);
    z >>= 7;
  }
  out += static_cast<char>(z);
  return out;
}
inline std::string String(const std::string& s) { return Long(static_cast<int64_t>(s.size())) + s; }

inline std::string Datum(int k, const std::string& v) { return Long(k) + String(v); }

// A double as Avro writes it: eight bytes, little endian.
inline std::string Double(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
  return out;
}

// An object container (codec null) of the rows, in one block.
inline std::string Container(const std::vector<std::pair<int, std::string>>& rows) {
  const std::string sync = "qvscenariosync16";
  std::string out = "Obj\x01";
  out += Long(2) + String("avro.schema") + String(kSchema) + String("avro.codec") + String("null") + Long(0);
  out += sync;
  std::string data;
  for (const auto& [k, v] : rows) data += Datum(k, v);
  out += Long(static_cast<int64_t>(rows.size())) + Long(static_cast<int64_t>(data.size())) + data + sync;
  return out;
}

// The registry's wire form: a zero byte, the schema id (4 bytes, big
// endian), the datum.
inline std::string Registry(int id, const std::string& datum) {
  std::string out(1, '\0');
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((id >> s) & 0xff);
  return out + datum;
}

}  // namespace scenarios::avro
