/*
 * Keeps a list of collectors and, on request, lets each write its gauges as text.
 */
#include "qvss/services/metrics.h"

#include <cmath>
#include <cstdio>

namespace services {

void MetricsRegistry::Register(std::shared_ptr<MetricsCollector> c) {
  std::lock_guard<std::mutex> lk(mu_);
  collectors_.push_back(std::move(c));
}

namespace {
// A raw line feed would end the HELP line early, so it is written as backslash and n.
std::string EscapeHelp(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

std::string Value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}
}  // namespace

std::string MetricsRegistry::Expose() {
  std::vector<std::shared_ptr<MetricsCollector>> cs;
  {
    // Collectors run on a copy, outside the lock, so a slow one does not block Register and one
    // may even call it.
    std::lock_guard<std::mutex> lk(mu_);
    cs = collectors_;
  }
  std::string out;
  for (auto& c : cs) {
    c->Collect([&](const GaugeMetric& m) {
      out += "# HELP " + m.desc.name + " " + EscapeHelp(m.desc.help) + "\n";
      out += "# TYPE " + m.desc.name + " gauge\n";
      out += m.desc.name + " " + Value(m.value) + "\n";
    });
  }
  return out;
}

}  // namespace services
