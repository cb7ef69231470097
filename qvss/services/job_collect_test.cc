/*
 * Drives the collector through Inc, Dec and scrapes, checking the exact metrics text, the
 * arithmetic and the thread count under concurrent callers. No sleeps are needed, as a scrape
 * queues its reads behind the changes already made.
 */
#include "qvss/services/job_collect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace {

class Quiet : public qvss::Logger {
 public:
  void Write(qvss::LogLevel, const qvss::LogFields&, std::string_view) override {}
  bool Enabled(qvss::LogLevel) const override { return true; }
  void CloseLogger() override {}
};

qv::Context bg = qv::Context::Background();

}  // namespace

TEST(JobCollector, CountsAndScrape) {
  EXPECT_EQ(services::NewJobCollector({}).status().message(), " job collector logger is nil");
  auto c = services::NewJobCollector({std::make_shared<Quiet>()});
  ASSERT_TRUE(c.ok());
  services::MetricsRegistry reg;
  reg.Register(*c);
  EXPECT_EQ(reg.Expose(),
            "# HELP qvss_jobs_total Current total number of jobs in qvss\n# TYPE qvss_jobs_total gauge\nqvss_jobs_total 0\n"
            "# HELP qvss_jobs_running Current number of running jobs in qvss\n# TYPE qvss_jobs_running gauge\nqvss_jobs_running 0\n");

  auto total = qvss::NewJobCollectRequest(qvss::kJobsTotal);
  auto running = qvss::NewJobCollectRequest(qvss::kJobsRunning);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*c)->Inc(bg, total).ok());
  ASSERT_TRUE((*c)->Dec(bg, total).ok());
  ASSERT_TRUE((*c)->Dec(bg, running).ok());  // may fall below zero
  // Refused before anything is queued, so the figures below stay as the four valid calls left
  // them.
  qv::Status bad = (*c)->Inc(bg, qvss::NewJobCollectRequest("jobs_failed"));
  EXPECT_TRUE(bad.Is(qvss::ErrorUnknownJobCollectType));
  EXPECT_EQ(bad.message(), "unknown job collect type");

  std::vector<std::pair<std::string, double>> got;
  (*c)->Collect([&](const services::GaugeMetric& m) { got.emplace_back(m.desc.name, m.value); });
  // Total is 3 - 1 = 2 and running 0 - 1 = -1; total arrives first although running is read first.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"qvss_jobs_total", 2}, {"qvss_jobs_running", -1}}));
}

namespace {
// Linux lists one entry per thread of the process in this directory.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
}  // namespace

TEST(JobCollector, ManyCallersOneWorker) {
  auto c = *services::NewJobCollector({std::make_shared<Quiet>()});
  // Taken after the collector is made, so its worker is in both counts.
  int before = ThreadCount();
  auto total = qvss::NewJobCollectRequest(qvss::kJobsTotal);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ASSERT_TRUE(c->Inc(bg, total).ok());
    });
  }
  // Once joined, the callers have queued all 8 * 10000 = 80000 changes, so Collect must see the
  // full sum.
  for (auto& t : ts) t.join();
  int after_calls = ThreadCount();
  // No count here can be -1, so a missing total gauge fails the check.
  double v = -1;
  c->Collect([&](const services::GaugeMetric& m) {
    if (m.desc.name == "qvss_jobs_total") v = m.value;
  });
  EXPECT_EQ(v, 80000);
  // The changes started no task of their own.
  EXPECT_EQ(after_calls, before);
}

TEST(PseudoJobCollector, CountsNothing) {
  services::PseudoJobCollector p;
  // A name that JobCollector would refuse is accepted here.
  EXPECT_TRUE(p.Inc(bg, qvss::NewJobCollectRequest("anything")).ok());
  EXPECT_TRUE(p.Dec(bg, qvss::NewJobCollectRequest(qvss::kJobsTotal)).ok());
}
