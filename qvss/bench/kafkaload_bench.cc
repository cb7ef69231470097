// The Kafka job against the pipeline a user would write instead, in the same
// run: a mock Kafka cluster of 3 brokers with a topic of 6 partitions and N
// 100-byte CSV messages (2 million by default), and a private cluster. Each
// loader runs as a child process into an empty table of its own:
//   job    kafkaload_run --quit-at-eof (MAX_ROW 100000)
//   kcat   kcat -C -e -f '%s\n' ... | psql -c "\copy t from stdin (format csv)"
//          (Debian's kcat and psql)
// and the ceiling: the job's batch statement, INSERT INTO t(k,v) (SELECT k,v
// FROM <the job's external table definition>), with the database reading the
// round's messages from a file itself (a file:// location of the same bytes),
// which is what the database's insert path allows any loader of these
// messages, without Kafka or the transfer; and that ceiling as a process per
// round, psql -c of the same statement over a connection of its own (each
// loader here runs as a process per round: this is what any of them could
// reach, its start, connection and end included).
// The mock cluster keeps only the last few MB of a partition, so the
// messages come in rounds of 200000, each in a topic of its own: each round
// is produced, then each loader loads it to the end, and the times add up.
// Prints the rates, "ratio : <job rate / kcat pipeline rate>",
// "ceiling_ratio : <job rate / ceiling rate>" and "process_ceiling_ratio :
// <job rate / the ceiling's rate as a process>", each with the range of the
// rounds' ratios, and the peak resident size of one job run that loads
// N ("rss_job :") and 4 N messages ("rss_4x :") fed round by round while it
// runs; the two should stay within 10%, as the job holds one batch's items at
// a time, never the batch. From the cluster's statement log it also prints
// how much of the job's time its batches took (BEGIN to COMMIT), beside the
// ceiling, and the rest per round (each run's start, preparation and end).
//
//   kafkaload_bench [--messages N] [--dir D]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qvss/bench/bench_database.h"
#include "qvss/bench/bench_support.h"
#include "qvss/bench/rounds.h"
#include "qvss/utils/db/connection_impl.h"
#include "qvtestbed/kafka_mock.h"
#include "qvtestbed/testbed.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPartitions = 6;
// Messages produced at a time: the mock cluster keeps only the last few MB
// of each partition, so each round is loaded before the next is produced.
constexpr long kRound = 200000;

struct Child {
  int status = -1;
  double seconds = 0;
  long maxRssKiB = 0;
};

// Runs `argv` to its end, its output to `out`.
Child Run(const std::vector<std::string>& argv, const std::string& out) {
  Child c;
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::FILE* f = std::fopen(out.c_str(), "w");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  struct rusage ru {};
  if (pid < 0 || wait4(pid, &st, 0, &ru) < 0) return c;
  c.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  c.maxRssKiB = ru.ru_maxrss;
  return c;
}

// The messages the topic holds (the producer may have sent some twice).
long Held(const qvtestbed::KafkaMock& mock, const std::string& topic) {
  auto d = mock.Describe(topic);
  long n = 0;
  if (d.ok())
    for (const auto& p : *d) n += static_cast<long>(p.high);
  return n;
}

// Messages from..to: "<i>," padded to 100 bytes; with `copy`, each also as a
// line of that file (the ceiling's input).
qv::Status Produce(const qvtestbed::KafkaMock& mock, const std::string& topic, long from, long to,
                   const std::string& copy = "") {
  constexpr long kChunk = 50000;
  std::ofstream file;
  if (!copy.empty()) file.open(copy, std::ios::binary | std::ios::trunc);
  for (long b = from; b < to; b += kChunk) {
    std::vector<std::string> lines;
    for (long i = b; i < std::min(to, b + kChunk); i++) {
      std::string l = std::to_string(i) + ",";
      l.append(100 - l.size(), 'x');
      if (file.is_open()) file << l << '\n';
      lines.push_back(std::move(l));
    }
    auto n = mock.Produce(topic, lines);
    if (!n.ok()) return n.status();
  }
  if (file.is_open() && !file.flush()) return qv::Errorf("write %s failed", copy);
  return qv::Status();
}

// Seconds of the job's batches in the cluster's statement log (one JSON
// object a line, written by the proxy): per session, from each BEGIN to the
// COMMIT of a transaction that ran INSERT INTO `table`, summed. What is left
// of the job's time is its own per run: the process, the preparation, the
// consumers' start and end. -1 when the log cannot be read.
double BatchSeconds(const std::string& log, const std::string& table) {
  std::ifstream in(log);
  if (!in) return -1;
  struct Open {
    double begin = -1;
    bool loads = false;
  };
  std::map<long, Open> sessions;
  double total = 0;
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("sql") || !j.contains("time") || !j.contains("session")) continue;
    const std::string sql = j["sql"].is_string() ? j["sql"].get<std::string>() : "";
    const std::string time = j["time"].is_string() ? j["time"].get<std::string>() : "";
    // 2026-12-28T11:57:26.667Z: the seconds of the day are enough for a run.
    if (time.size() < 23) continue;
    const double t = std::stoi(time.substr(11, 2)) * 3600 + std::stoi(time.substr(14, 2)) * 60 +
                     std::stod(time.substr(17, time.size() - 18));
    Open& o = sessions[j["session"].is_number() ? j["session"].get<long>() : -1];
    if (sql == "BEGIN") {
      o = Open{t, false};
    } else if (sql.rfind("INSERT INTO " + table, 0) == 0) {
      o.loads = true;
    } else if (sql == "COMMIT") {
      if (o.loads && o.begin >= 0) total += t - o.begin;
      o = Open{};
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  long messages = 2000000;
  std::string dir = std::string(QV_RUN_DIR) + "/testbed/kafkaload-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::strtol(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  auto mock = qvtestbed::KafkaMock::Start(dir + "/kafka", 3);
  if (!mock.ok()) {
    std::fprintf(stderr, "start kafka-mock: %s\n", mock.status().message().c_str());
    return 1;
  }
  qvtestbed::ClusterOptions opts;
  opts.dir = dir + "/cluster";
  qvbench::BenchDatabase db;
  if (!db.Open(opts)) {
    db.Close();
    (void)mock->Stop();
    return 1;
  }
  int rc = 1;
  const std::string work = dir + "/work";
  std::filesystem::create_directories(work);
  {
    const std::string topic = "bench";
    qv::Status st;
    auto table = [&](const std::string& t) {
      (void)db.conn->Exec("DROP TABLE IF EXISTS " + t);
      (void)db.conn->Exec("CREATE TABLE " + t + " (k bigint, v text)");
    };
    auto count = [&](const std::string& t) {
      std::vector<long> n;
      return qvss::db::SelectInto(*db.conn, &n, "SELECT count(*) FROM " + t).ok() && !n.empty() ? n[0] : -1L;
    };
    // `interval`: MINIMAL_INTERVAL too, so that a run fed while it runs ends
    // its last batch without waiting for more messages.
    auto jobYaml = [&](const std::string& topicName, const std::string& t, bool interval = false) {
      const std::string file = work + "/" + t + ".yaml";
      std::ofstream(file) << db.JobHead()
                          << "KAFKA:\n  INPUT:\n    SOURCE:\n      BROKERS: \"" << mock->bootstrap()
                          << "\"\n      TOPIC: " << topicName
                          << "\n    VALUE:\n      COLUMNS:\n        - NAME: k\n          TYPE: bigint\n"
                             "        - NAME: v\n          TYPE: text\n      FORMAT: csv\n"
                             "  OUTPUT:\n    TABLE: " << t
                          << "\n  METADATA:\n    SCHEMA: public\n  COMMIT:\n    MAX_ROW: 100000\n"
                          << (interval ? "    MINIMAL_INTERVAL: 1000\n" : "");
      return file;
    };
    // One job run over `total` messages of a topic of its own, fed round
    // by round while it runs; the child's peak resident size.
    auto streamed = [&](const std::string& t, long total) -> qv::Result<long> {
      QV_RETURN_IF_ERROR(mock->CreateTopic(t, kPartitions));
      table(t);
      const std::string file = jobYaml(t, t, true);
      pid_t pid = fork();
      if (pid == 0) {
        std::FILE* f = std::fopen((work + "/" + t + ".out").c_str(), "w");
        if (f) {
          dup2(fileno(f), 1);
          dup2(fileno(f), 2);
        }
        execl(KAFKALOAD_RUN, KAFKALOAD_RUN, "--job", file.c_str(), "--log-dir", work.c_str(), nullptr);
        _exit(127);
      }
      qv::Status fed;
      for (long done = 0; fed.ok() && done < total; done += kRound) {
        const long to = std::min(total, done + kRound);
        fed = Produce(*mock, t, done, to);
        // The mock keeps a few MB per partition: the next round waits until
        // the job has loaded this one.
        const long want = Held(*mock, t);
        while (fed.ok() && count(t) < want) {
          int ws = 0;
          if (waitpid(pid, &ws, WNOHANG) == pid) fed = qv::Errorf("the job ended early; see %s", work);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      kill(pid, SIGTERM);
      int ws = 0;
      struct rusage ru {};
      wait4(pid, &ws, 0, &ru);
      QV_RETURN_IF_ERROR(fed);
      return static_cast<long>(ru.ru_maxrss);
    };
    const std::string jobBin = KAFKALOAD_RUN;
    // Rates: round after round, each round in a topic of its own.
    Child j, kc;
    double ceiling = 0, processCeiling = 0;
    std::vector<double> ratios, ceilingRatios, processRatios;
    table("bench_job");
    table("bench_kcat");
    table("bench_ceiling");
    table("bench_ceiling_process");
    const std::string roundFile = work + "/round.csv";
    long held = 0;
    for (long done = 0, round = 0; st.ok() && done < messages; done += kRound, ++round) {
      const std::string topicR = topic + std::to_string(round);
      st = mock->CreateTopic(topicR, kPartitions);
      if (st.ok()) st = Produce(*mock, topicR, done, std::min(messages, done + kRound), roundFile);
      if (!st.ok()) break;
      held += Held(*mock, topicR);
      Child a = Run({jobBin, "--job", jobYaml(topicR, "bench_job"), "--log-dir", work, "--quit-at-eof"},
                    work + "/job.out");
      Child c = Run({"/bin/bash", "-c",
                     "set -o pipefail; kcat -C -q -e -b '" + mock->bootstrap() + "' -t " + topicR +
                         " -f '%s\\n' | psql -X -q -v ON_ERROR_STOP=1 \"$1\" -c '\\copy bench_kcat from stdin "
                         "(format csv)'",
                     "kcat", db.cluster.ConnString("postgres")},
                    work + "/kcat.out");
      // The job's statement over the same bytes, read by the database.
      double proc = -1;
      const double ceil =
          qvbench::CeilingInsertSelect(db.cluster.ConnString("postgres"), "bench_ceiling", "k bigint, v text",
                                       roundFile, "'CSV'", "bench_ceiling_process", &proc);
      if (a.status != 0 || c.status != 0 || ceil < 0 || proc < 0) {
        st = qv::Errorf("a loader failed: job %d, kcat %d, ceiling %s; see %s", a.status, c.status,
                        ceil < 0 || proc < 0 ? "failed" : "ok", work);
        break;
      }
      j.seconds += a.seconds;
      kc.seconds += c.seconds;
      ceiling += ceil;
      processCeiling += proc;
      ratios.push_back(c.seconds / a.seconds);
      ceilingRatios.push_back(ceil / a.seconds);
      processRatios.push_back(proc / a.seconds);
      std::printf("round %ld: job %.3f s, kcat | psql %.3f s, ceiling %.3f s (as a process %.3f s), ratio %.2f, "
                  "ceiling_ratio %.2f, process_ceiling_ratio %.2f\n",
                  round + 1, a.seconds, c.seconds, ceil, proc, ratios.back(), ceilingRatios.back(),
                  processRatios.back());
      std::fflush(stdout);
    }
    std::remove(roundFile.c_str());
    // The file holds each message once; the topic may hold some twice.
    if (st.ok() && (count("bench_job") != held || count("bench_kcat") != held || count("bench_ceiling") > held ||
                    count("bench_ceiling_process") != count("bench_ceiling")))
      st = qv::Errorf("rows: job %d, kcat %d, ceiling %d (as a process %d) of %d", count("bench_job"),
                      count("bench_kcat"), count("bench_ceiling"), count("bench_ceiling_process"), held);
    const double batches = BatchSeconds(opts.dir + "/statements.log", "\"public\".\"bench_job\"");
    // Memory: one run of the job over N and over 4 N messages.
    long rss1 = 0, rss4 = 0;
    for (int k : {1, 4}) {
      if (!st.ok()) break;
      auto r = streamed("stream" + std::to_string(k), k * messages);
      if (!r.ok()) st = r.status();
      else (k == 1 ? rss1 : rss4) = *r;
    }
    if (!st.ok()) {
      std::fprintf(stderr, "%s\n", st.message().c_str());
    } else {
      std::printf("kafka job:    %.0f messages/s (%.3f s for %ld)\n", held / j.seconds, j.seconds, held);
      std::printf("kcat | psql:  %.0f messages/s (%.3f s)\n", held / kc.seconds, kc.seconds);
      std::printf("ceiling (the job's INSERT ... SELECT, the database reading the messages from a file): "
                  "%.0f messages/s (%.3f s)\n",
                  held / ceiling, ceiling);
      std::printf("the ceiling as a process per round (psql -c of the same INSERT, its own connection): %.3f s, "
                  "ceiling / that %.2f\n",
                  processCeiling, ceiling / processCeiling);
      const qvbench::Spread r = qvbench::SpreadOf(ratios), cr = qvbench::SpreadOf(ceilingRatios),
                            pr = qvbench::SpreadOf(processRatios);
      std::printf("ratio : %.2f (rounds %.2f to %.2f, median %.2f)\n", kc.seconds / j.seconds, r.lo, r.hi,
                  r.median);
      std::printf("ceiling_ratio : %.2f (rounds %.2f to %.2f, median %.2f)\n", ceiling / j.seconds, cr.lo, cr.hi,
                  cr.median);
      std::printf("process_ceiling_ratio : %.2f (rounds %.2f to %.2f, median %.2f)\n", processCeiling / j.seconds,
                  pr.lo, pr.hi, pr.median);
      if (batches > 0)
        std::printf("the job's batches (BEGIN to COMMIT): %.3f s, ceiling / batches %.2f; the rest of the job's "
                    "time, %.3f s per round, is each run's start, preparation and end\n",
                    batches, ceiling / batches, (j.seconds - batches) / static_cast<double>(ratios.size()));
      std::printf("rss_job : %ld\n", rss1);
      std::printf("rss_4x : %ld (%+.1f%%)\n", rss4, 100.0 * (rss4 - rss1) / rss1);
      rc = 0;
    }
  }
  db.Close();
  (void)mock->Stop();
  std::error_code ec;
  std::filesystem::remove_all(opts.dir, ec);
  std::filesystem::remove_all(dir + "/kafka", ec);
  if (rc == 0) std::filesystem::remove_all(dir, ec);  // else the loaders' output stays in work/
  return rc;
}
