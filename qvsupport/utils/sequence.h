// A never-ending sequence 0, 1, 2, ... that hands every number out exactly
// once, whatever the number of concurrent takers (tasklet sequence numbers).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace utils {

class UIntChannelIterator {
 public:
  uint64_t Next() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> next_{0};
};

inline std::shared_ptr<UIntChannelIterator> MakeUIntChannelIterator() {
  return std::make_shared<UIntChannelIterator>();
}

}  // namespace utils
