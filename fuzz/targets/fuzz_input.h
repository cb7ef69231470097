// Helpers the fuzz targets share: the input as text, split into parts, or as
// a file for readers that only take a path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qvfuzz {

inline std::string Text(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// The text before the first NUL byte and the rest (empty when there is none).
inline std::pair<std::string, std::string> SplitAtNul(const std::string& s) {
  size_t at = s.find('\0');
  if (at == std::string::npos) return {s, std::string()};
  return {s.substr(0, at), s.substr(at + 1)};
}

// The input in an anonymous in-memory file, for readers that take a path.
class MemFile {
 public:
  explicit MemFile(std::string_view bytes) : fd_(memfd_create("fuzz", 0)) {
    for (size_t done = 0; fd_ >= 0 && done < bytes.size();) {
      ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ~MemFile() {
    if (fd_ >= 0) close(fd_);
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace qvfuzz
