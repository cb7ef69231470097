// Work spread over threads for the package manager's bulk file passes
// (digests, placeholders, file writes). Failures are reported as the
// sequential pass would report them: the one of the lowest index.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "qv/status.h"

namespace qvpkg {

// How many threads the bulk passes use: the machine's cores, at most the
// value of QVPKG_MAX_THREADS when that is a positive number.
unsigned WorkerThreads();

// Runs fn(i) for every i in [0, n) on up to `threads` threads, indices taken
// in increasing order. After a failure at index k no index above k is
// started; every index below k still runs. Returns the failure of the lowest
// index, or OK.
qv::Status ParallelForEach(size_t n, unsigned threads, const std::function<qv::Status(size_t)>& fn);

// Tasks submitted in order by one producer and run on a fixed set of
// workers. Each task is charged a number of bytes (the data it holds);
// Submit waits while the tasks not yet finished hold more than the budget,
// so memory stays bounded whatever the producer reads. Like
// ParallelForEach, the failure that counts is the one of the lowest
// submission index.
class OrderedWorkQueue {
 public:
  OrderedWorkQueue(unsigned threads, uint64_t byte_budget);
  ~OrderedWorkQueue();  // waits for every task
  OrderedWorkQueue(const OrderedWorkQueue&) = delete;
  OrderedWorkQueue& operator=(const OrderedWorkQueue&) = delete;

  // Queues a task; returns its submission index.
  size_t Submit(uint64_t bytes, std::function<qv::Status()> task);
  // True once some task has failed (the producer may stop early).
  bool Failed();
  // Waits for every submitted task; returns the lowest-index failure.
  qv::Status Wait();

 private:
  struct Task {
    size_t index;
    uint64_t bytes;
    std::function<qv::Status()> fn;
  };
  void Work();

  std::mutex mu_;  // guards everything below
  std::condition_variable work_cv_;   // a task queued, or stop
  std::condition_variable space_cv_;  // bytes released or a task done
  std::vector<Task> queue_;           // FIFO via head_
  size_t head_ = 0;
  size_t next_index_ = 0;
  size_t running_ = 0;
  uint64_t held_ = 0;
  uint64_t budget_;
  bool stop_ = false;
  bool failed_ = false;
  size_t failed_index_ = 0;
  qv::Status failure_;
  std::vector<std::thread> workers_;
};

}  // namespace qvpkg
