/*
 * Spreads work over threads yet reports failure as a sequential pass would: the failure with the
 * lowest index wins. ParallelForEach covers a known range of indices, with the calling thread as
 * one of the workers; OrderedWorkQueue takes tasks as they come and holds the submitter back while
 * unfinished ones use up a byte budget.
 */
#include "qvpkg/src/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace qvpkg {

unsigned WorkerThreads() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  // The variable can only lower the count: on 16 hardware threads "4" gives 4, while "32", "0" and
  // "4x" leave 16.
  if (const char* v = getenv("QVPKG_MAX_THREADS")) {
    char* end = nullptr;
    unsigned long cap = strtoul(v, &end, 10);
    if (end != v && *end == '\0' && cap > 0 && cap < n) n = static_cast<unsigned>(cap);
  }
  return n;
}

qv::Status ParallelForEach(size_t n, unsigned threads, const std::function<qv::Status(size_t)>& fn) {
  if (threads <= 1 || n <= 1) {
    for (size_t i = 0; i < n; ++i) QV_RETURN_IF_ERROR(fn(i));
    return qv::Status::OK();
  }
  std::atomic<size_t> next{0};
  std::atomic<size_t> limit{n};  // no index at or above this is started
  std::mutex mu;                 // guards failure and failed_at
  qv::Status failure;
  size_t failed_at = n;
  // Indices are taken in runs: neighbours (often files of one directory)
  // stay on one thread, and the counter is touched once per run.
  size_t run = std::clamp<size_t>(n / (static_cast<size_t>(threads) * 8), 1, 32);
  auto work = [&] {
    for (;;) {
      size_t first = next.fetch_add(run);
      for (size_t i = first; i < first + run && i < n; ++i) {
        // Indices below the limit still run, since one of them may fail and take precedence. This
        // thread's later runs would lie higher still, so it can stop.
        if (i >= limit.load()) return;
        qv::Status s = fn(i);
        if (!s.ok()) {
          std::lock_guard<std::mutex> l(mu);
          if (i < failed_at) {
            failed_at = i;
            failure = std::move(s);
            limit.store(i);
          }
        }
      }
      if (first >= n) return;
    }
  };
  unsigned count = static_cast<unsigned>(std::min<size_t>(threads, n));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < count; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return failure;
}

OrderedWorkQueue::OrderedWorkQueue(unsigned threads, uint64_t byte_budget) : budget_(byte_budget) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

OrderedWorkQueue::~OrderedWorkQueue() {
  (void)Wait();
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

size_t OrderedWorkQueue::Submit(uint64_t bytes, std::function<qv::Status()> task) {
  std::unique_lock<std::mutex> l(mu_);
  // A task larger than the budget still runs once nothing else is held.
  space_cv_.wait(l, [&] { return held_ == 0 || held_ + bytes <= budget_; });
  size_t index = next_index_++;
  // Bytes count while a task is queued or running. With a budget of 100 and 60 held, a task of 40
  // enters at once and one of 50 waits.
  held_ += bytes;
  queue_.push_back(Task{index, bytes, std::move(task)});
  l.unlock();
  work_cv_.notify_one();
  return index;
}

bool OrderedWorkQueue::Failed() {
  std::lock_guard<std::mutex> l(mu_);
  return failed_;
}

qv::Status OrderedWorkQueue::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  space_cv_.wait(l, [&] { return head_ == queue_.size() && running_ == 0; });
  // Tasks already taken keep their slots until here. The failure is not reset, so tasks submitted
  // after it are skipped too.
  queue_.clear();
  head_ = 0;
  return failure_;
}

void OrderedWorkQueue::Work() {
  for (;;) {
    Task t;
    {
      std::unique_lock<std::mutex> l(mu_);
      work_cv_.wait(l, [&] { return stop_ || head_ < queue_.size(); });
      if (head_ == queue_.size()) return;
      t = std::move(queue_[head_++]);
      ++running_;
      // Tasks behind a failure are not run: the pass stops there, as a
      // sequential one would.
      if (failed_ && t.index > failed_index_) t.fn = nullptr;
    }
    qv::Status s = t.fn ? t.fn() : qv::Status::OK();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!s.ok() && (!failed_ || t.index < failed_index_)) {
        failed_ = true;
        failed_index_ = t.index;
        failure_ = std::move(s);
      }
      held_ -= t.bytes;
      --running_;
    }
    // Submit waits on this variable for room and Wait for idleness, so all sleepers are woken.
    space_cv_.notify_all();
  }
}

}  // namespace qvpkg
