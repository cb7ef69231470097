/*
 * Produces random hex text from the kernel's source and compares secrets without stopping at the
 * first difference.
 */
#include "qv/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace qv {

Result<std::string> RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  for (size_t got = 0; got < bytes;) {
    // May deliver fewer bytes than asked for, so the loop continues from what it has got.
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NewError(std::string("read random bytes: ") + std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * bytes, '0');
  for (size_t i = 0; i < bytes; i++) {
    const auto b = static_cast<unsigned char>(raw[i]);
    // High half first: the byte 0xa7 becomes "a7".
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xf];
  }
  return out;
}

bool EqualInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR and tested only after the last byte, so the time does not
  // tell where the texts differ.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace qv
