// The job counters behind the metrics endpoint: how many jobs the server
// knows (qvss_jobs_total) and how many run (qvss_jobs_running).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "qv/result.h"
#include "qvss/job.h"
#include "qvss/log.h"
#include "qvss/services/metrics.h"

namespace services {

struct JobCollectorOptions {
  std::shared_ptr<qvss::Logger> Logger;
};

// One worker task owns both counts and applies the changes in arrival
// order; Inc and Dec hand it a change and return at once, so callers never
// block and no task is started per change.
class JobCollector : public qvss::JobCollectService, public MetricsCollector {
 public:
  ~JobCollector() override;

  // Unknown counter names give ErrorUnknownJobCollectType and change nothing.
  qv::Status Inc(const qv::Context& ctx, const qvss::JobCollectRequest& req) override;
  qv::Status Dec(const qv::Context& ctx, const qvss::JobCollectRequest& req) override;

  // The total description, then the running one.
  void Describe(const std::function<void(const MetricDesc&)>& sink) override;
  // Reads the running count, then the total; sends the total gauge, then the
  // running gauge. Sees every change handed over before the call.
  void Collect(const std::function<void(const GaugeMetric&)>& sink) override;

 private:
  friend qv::Result<std::shared_ptr<JobCollector>> NewJobCollector(const JobCollectorOptions& options);
  explicit JobCollector(std::shared_ptr<qvss::Logger> logger);

  enum Counter { kTotal = 0, kRunning = 1 };
  struct Request {
    Counter counter;
    int64_t add = 0;                    // an add request when no reply is wanted
    std::promise<int64_t>* reply = nullptr;  // a read request
  };
  qv::Status Change(const qvss::JobCollectRequest& req, int64_t delta);
  int64_t Read(Counter c);
  void Run(std::stop_token st);

  std::shared_ptr<qvss::Logger> logger_;
  MetricDesc total_desc_, running_desc_;

  std::mutex mu_;  // guards queue_
  std::condition_variable_any cv_;
  std::deque<Request> queue_;
  int64_t counts_[2] = {0, 0};  // touched by the worker only
  std::jthread worker_;
};

// " job collector logger is nil" without a logger.
qv::Result<std::shared_ptr<JobCollector>> NewJobCollector(const JobCollectorOptions& options);

// Counts nothing.
class PseudoJobCollector : public qvss::JobCollectService {
 public:
  qv::Status Inc(const qv::Context&, const qvss::JobCollectRequest&) override { return qv::Status(); }
  qv::Status Dec(const qv::Context&, const qvss::JobCollectRequest&) override { return qv::Status(); }
};

}  // namespace services
