/*
 * Keeps two job counts on one worker thread and reports them as gauges. Inc and Dec go through
 * Change, which queues a signed delta; Collect goes through Read, which queues a request with a
 * promise and waits for the answer. Both kinds share one first-in, first-out queue, so the counts
 * themselves need no lock.
 */
#include "qvss/services/job_collect.h"

namespace services {

qv::Result<std::shared_ptr<JobCollector>> NewJobCollector(const JobCollectorOptions& options) {
  if (!options.Logger) return qv::NewError(" job collector logger is nil");
  return std::shared_ptr<JobCollector>(new JobCollector(options.Logger));
}

// worker_ is declared last, so the thread starts only once the mutex, queue and counts exist.
JobCollector::JobCollector(std::shared_ptr<qvss::Logger> logger)
    : logger_(std::move(logger)),
      total_desc_{std::string("qvss_") + qvss::kJobsTotal, "Current total number of jobs in qvss"},
      running_desc_{std::string("qvss_") + qvss::kJobsRunning, "Current number of running jobs in qvss"},
      worker_([this](std::stop_token st) { Run(st); }) {}

JobCollector::~JobCollector() {
  worker_.request_stop();
  worker_.join();
}

void JobCollector::Run(std::stop_token st) {
  for (;;) {
    Request r;
    {
      std::unique_lock<std::mutex> lk(mu_);
      // After a stop request the wait still checks the predicate: requests left in the queue are
      // worked off first, and the thread ends when it is empty.
      if (!cv_.wait(lk, st, [&] { return !queue_.empty(); })) return;
      r = queue_.front();
      queue_.pop_front();
    }
    if (r.reply) {
      r.reply->set_value(counts_[r.counter]);
    } else {
      counts_[r.counter] += r.add;
    }
  }
}

qv::Status JobCollector::Change(const qvss::JobCollectRequest& req, int64_t delta) {
  Counter c;
  if (req.GetJobCollectType() == qvss::kJobsTotal) {
    c = kTotal;
  } else if (req.GetJobCollectType() == qvss::kJobsRunning) {
    c = kRunning;
  } else {
    return qvss::ErrorUnknownJobCollectType;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(Request{c, delta, nullptr});
  }
  cv_.notify_one();
  return qv::Status();
}

qv::Status JobCollector::Inc(const qv::Context&, const qvss::JobCollectRequest& req) { return Change(req, 1); }
qv::Status JobCollector::Dec(const qv::Context&, const qvss::JobCollectRequest& req) { return Change(req, -1); }

int64_t JobCollector::Read(Counter c) {
  // The queue holds only a pointer to this local promise, so Read must not return before the
  // worker has answered.
  std::promise<int64_t> reply;
  auto f = reply.get_future();
  {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(Request{c, 0, &reply});
  }
  cv_.notify_one();
  return f.get();
}

void JobCollector::Describe(const std::function<void(const MetricDesc&)>& sink) {
  sink(total_desc_);
  sink(running_desc_);
}

void JobCollector::Collect(const std::function<void(const GaugeMetric&)>& sink) {
  // With running read first, a job added to total before running is never seen in running alone.
  int64_t running = Read(kRunning);
  int64_t total = Read(kTotal);
  sink(GaugeMetric{total_desc_, static_cast<double>(total)});
  sink(GaugeMetric{running_desc_, static_cast<double>(running)});
}

}  // namespace services
