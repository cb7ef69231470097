// Busy threads beside a test, so that its timing-bound cases also run on a
// machine with no idle core: each spins until the object goes.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace qvtestbed {

class CpuLoad {
 public:
  // `threads` busy loops at scheduling priority `nice` (0: the test's own).
  explicit CpuLoad(int threads, int nice = 0) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, nice] {
        if (nice != 0) setpriority(PRIO_PROCESS, 0, nice);
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace qvtestbed
