// A small metrics registry with the Prometheus text exposition, enough for
// the gauges of the metrics endpoint.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace services {

// A metric's name and help text (no labels).
struct MetricDesc {
  std::string name;
  std::string help;
};

// One sample of a gauge.
struct GaugeMetric {
  MetricDesc desc;
  double value = 0;
};

// A source of metrics, asked at every scrape.
class MetricsCollector {
 public:
  virtual ~MetricsCollector() = default;
  virtual void Describe(const std::function<void(const MetricDesc&)>& sink) = 0;
  virtual void Collect(const std::function<void(const GaugeMetric&)>& sink) = 0;
};

class MetricsRegistry {
 public:
  void Register(std::shared_ptr<MetricsCollector> c);
  // "# HELP name help\n# TYPE name gauge\nname value\n" for every metric.
  std::string Expose();

 private:
  std::mutex mu_;  // guards collectors_
  std::vector<std::shared_ptr<MetricsCollector>> collectors_;
};

}  // namespace services
