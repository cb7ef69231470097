// A file load job against COPY FROM STDIN of the same generated CSV file
// (1 GiB by default, and a 256 MiB one), each into an empty table of a
// private cluster, in the same run. Prints the times, "ratio : <copy time /
// job time>" at both sizes (the ratio should not fall with the size), the
// ceiling (the database reading the file itself into the same INSERT ...
// SELECT: "ceiling_ratio : <ceiling time / job time>"), pgloader's time on
// the smaller file against the job's ("pgloader_ratio : <pgloader time / job
// time>") and the process's peak resident size after loading 256 MiB and 1
// GiB through the job ("rss_256MiB :" and "rss_1GiB :", kB); the two should
// stay close, as the job holds one block per input whatever the file's size.
//
//   fileload_bench [--mib N] [--dir D] [--stats 1 (the statements of each load)]
//                  [--pgloader 0 (skips the peer)]
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "qvss/bench/bench_support.h"
#include "qvss/bench/file_job_bed.h"

namespace {


}  // namespace

int main(int argc, char** argv) {
  size_t mib = 1024;
  bool stats = false, withPgloader = true;
  std::string dir = std::string(QV_RUN_DIR) + "/testbed/fileload-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--stats") == 0) stats = std::atoi(argv[i + 1]) != 0;
    else if (std::strcmp(argv[i], "--pgloader") == 0) withPgloader = std::atoi(argv[i + 1]) != 0;
  }
  qvtestbed::ClusterOptions opts;
  opts.dir = dir;
  if (stats) opts.preload.push_back("pg_stat_statements");
  qvbench::FileJobBed bed;
  if (!bed.Open(opts)) return 1;
  int rc = 1;
  {
    const qvtestbed::ClusterInfo* cluster = &bed.cluster;
    auto* conn = &bed.conn;
    auto server = bed.server;
    auto cfg = bed.cfg;

    auto load = [&](const std::string& file, const std::string& table) -> double {
      (void)(*conn)->Exec("DROP TABLE IF EXISTS " + table);
      (void)(*conn)->Exec("CREATE TABLE " + table + "(k bigint, name text, n int, note text)");
      double seconds = 0;
      if (!qvbench::RunFileJob(*cluster, cfg, server, file, table, &seconds)) return -1;
      return seconds;
    };

    const std::string small = cluster->run_dir + "/fileload_256.csv", big = cluster->run_dir + "/fileload_big.csv";
    qvbench::GenerateCsv(small, -1, std::min<size_t>(mib, 256) << 20);
    qvbench::GenerateCsv(big, -1, mib << 20);
    double t256 = load(small, "bench_job");
    long rss256 = qvbench::PeakRssKiB();
    double job = load(big, "bench_job");
    long rssBig = qvbench::PeakRssKiB();
    if (stats) qvbench::PrintStatementStats(cluster->ConnString("postgres"), "file job, both sizes");

    // Only one loaded table at a time: the disk holds the files and one copy.
    auto fresh = [&](const std::string& table) {
      (void)(*conn)->Exec("DROP TABLE IF EXISTS bench_job, bench_copy, bench_ceiling, bench_pgloader");
      (void)(*conn)->Exec("CHECKPOINT");
      (void)(*conn)->Exec("CREATE TABLE " + table + "(k bigint, name text, n int, note text)");
    };
    fresh("bench_copy");
    const double copy256 = qvbench::CopyCsvFile(cluster->ConnString("postgres"), "bench_copy", small);
    fresh("bench_copy");
    const double copy = qvbench::CopyCsvFile(cluster->ConnString("postgres"), "bench_copy", big);
    fresh("bench_ceiling");
    const double ceiling = qvbench::CeilingInsertSelect(cluster->ConnString("postgres"), "bench_ceiling",
                                                        "k bigint, name text, n int, note text", big);
    if (stats) qvbench::PrintStatementStats(cluster->ConnString("postgres"), "COPY and ceiling");
    fresh("bench_pgloader");
    const double pgloader = !withPgloader ? -1 : qvbench::PgloaderCsv(
        "postgresql://" + cluster->user + ":" + cluster->password + "@" + cluster->host + ":" +
            std::to_string(cluster->port) + "/postgres",
        "bench_pgloader", "k,name,n,note", small);
    const bool copied = copy >= 0 && copy256 >= 0;
    if (t256 > 0 && job > 0 && copied) {
      const size_t smallMib = std::min<size_t>(mib, 256);
      std::printf("file job:        %.3f s for %zu MiB, %.3f s for %zu MiB\n", job, mib, t256, smallMib);
      std::printf("COPY FROM STDIN: %.3f s for %zu MiB, %.3f s for %zu MiB\n", copy, mib, copy256, smallMib);
      std::printf("ceiling (INSERT ... SELECT from the file by the database): %.3f s for %zu MiB\n", ceiling, mib);
      if (pgloader >= 0) std::printf("pgloader:        %.3f s for %zu MiB\n", pgloader, smallMib);
      std::printf("ratio : %.2f\n", copy / job);
      std::printf("ratio_256MiB : %.2f\n", copy256 / t256);
      std::printf("ceiling_ratio : %.2f (ceiling / COPY %.2f)\n", ceiling / job, copy / ceiling);
      if (pgloader >= 0) std::printf("pgloader_ratio : %.2f\n", pgloader / t256);
      std::printf("rss_256MiB : %ld\n", rss256);
      std::printf("rss_1GiB : %ld\n", rssBig);
      rc = 0;
    }
    fresh("bench_done");
    std::remove(small.c_str());
    std::remove(big.c_str());
  }
  bed.Close();
  return rc;
}
