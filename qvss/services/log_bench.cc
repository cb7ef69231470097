// Cost of one log line: formatting alone, and formatting plus the write into
// a file, from one and from several threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "qvss/services/log.h"
#include "qvss/services/log_formatter.h"

namespace {

void BM_FormatCSVLine(benchmark::State& state) {
  qvss::LogFields f{{"jobId", "0123abcd"}};
  services::LogLine e{std::chrono::system_clock::now(), qvss::LogLevel::Info, &f,
                      "batch 42 committed, inserted 1000 rows, rejected 0"};
  std::string out;
  for (auto _ : state) {
    out.clear();
    services::FormatCSVLine(&out, e, true, false);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatCSVLine);

void BM_MainLoggerInfo(benchmark::State& state) {
  static std::shared_ptr<qvss::Logger> logger = [] {
    setenv("QVSS_DAEMON", "true", 1);  // no console echo
    std::string dir = std::filesystem::temp_directory_path() / ("qvss_log_bench_" + std::to_string(getpid()));
    services::LoggerOption o;
    o.ProgramName = "bench";
    o.Dir = dir;
    o.IncludeFields = true;
    o.Header = services::LogHeaderWithJobId;
    o.DisableRotate = true;
    return *services::NewLogger(o);
  }();
  for (auto _ : state) logger->Infof("batch %d committed, inserted %d rows", 42, 1000);
}
BENCHMARK(BM_MainLoggerInfo)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
