// The RabbitMQ queue job against the consumer a user would write instead, in
// the same run over the same messages: a private RabbitMQ node
// (testbed/rabbitmq) and a private cluster. Each round publishes N CSV
// messages of 100 bytes (200,000 by default) into two durable classic queues,
// one per loader, and loads each queue to its end into an empty table of its
// own:
//   job   qvss_jobrun --quit-at-eof (MAX_ROW 10000, "at-least", the default
//         prefetch count), a process per round
//   peer  librabbitmq and libpq in this process: consume with a prefetch
//         count of two batches, COPY each 10,000 messages into the table,
//         commit, then acknowledge them with one multiple acknowledgement
// Both end their round after one second without a message (the job's
// eof.when.idle), so both times hold that second, and both load every
// message once.
// Prints each round, then "ratio : <peer time / job time>" with the range and
// median of the rounds' ratios: 1.0 or more when the job keeps up with the
// peer.
//
// With --prefetch N the job sets qos.prefetch.count to N instead of taking
// its default.
//
//   rabbitmq_bench [--messages N] [--rounds R] [--prefetch N] [--dir D]
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qvss/bench/bench_database.h"
#include "qvss/bench/bench_support.h"
#include "qvss/bench/rounds.h"
#include "qvss/utils/db/connection_impl.h"
#include "qvtestbed/testbed.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 10000;
constexpr int kIdleMs = 1000;

// The command's output; its exit status in `rc`.
std::string Shell(const std::string& cmd, int* rc) {
  std::string out;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *rc = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

struct Broker {
  std::string dir;
  std::map<std::string, std::string> env;  // QVRMQ_*
  std::string Script(const std::string& args) const {
    return std::string(QVRMQ_SCRIPT) + " " + args + " --dir '" + dir + "'";
  }
};

// Messages from..to: "<i>," padded to 100 bytes, as lines of `path`.
void WriteMessages(const std::string& path, long from, long to) {
  std::ofstream out(path, std::ios::trunc);
  for (long i = from; i < to; ++i) {
    std::string l = std::to_string(i) + ",";
    l.append(100 - l.size(), 'x');
    out << l << '\n';
  }
}

bool Exec(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "%s: %s", sql.c_str(), PQerrorMessage(pg));
  PQclear(r);
  return ok;
}

// The peer: the consumer that a user writes for this load. The seconds of
// its run, connections included, or -1 when it failed.
double Peer(const Broker& b, const std::string& queue, const std::string& conninfo, const std::string& table) {
  const auto t0 = Clock::now();
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* s = amqp_tcp_socket_new(c);
  if (amqp_socket_open(s, "127.0.0.1", std::stoi(b.env.at("QVRMQ_AMQP_PORT"))) != AMQP_STATUS_OK) return -1;
  if (amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, b.env.at("QVRMQ_USER").c_str(),
                 b.env.at("QVRMQ_PASSWORD").c_str())
          .reply_type != AMQP_RESPONSE_NORMAL)
    return -1;
  amqp_channel_open(c, 1);
  amqp_basic_qos(c, 1, 0, 2 * kBatch, 0);
  amqp_basic_consume(c, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) return -1;
  PGconn* pg = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(pg) == CONNECTION_OK;
  std::string rows;
  int n = 0;
  uint64_t lastTag = 0;
  auto flush = [&]() -> bool {
    if (n == 0) return true;
    if (!Exec(pg, "BEGIN")) return false;
    PGresult* r = PQexec(pg, ("COPY " + table + " FROM STDIN CSV").c_str());
    const bool copying = PQresultStatus(r) == PGRES_COPY_IN;
    PQclear(r);
    if (!copying || PQputCopyData(pg, rows.data(), static_cast<int>(rows.size())) != 1 ||
        PQputCopyEnd(pg, nullptr) != 1)
      return false;
    r = PQgetResult(pg);
    const bool copied = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    while ((r = PQgetResult(pg)) != nullptr) PQclear(r);
    if (!copied || !Exec(pg, "COMMIT")) return false;
    if (amqp_basic_ack(c, 1, lastTag, 1) != AMQP_STATUS_OK) return false;
    rows.clear();
    n = 0;
    return true;
  };
  auto last = Clock::now();
  while (ok) {
    amqp_maybe_release_buffers(c);
    amqp_envelope_t env;
    timeval tv{0, 100 * 1000};
    amqp_rpc_reply_t r = amqp_consume_message(c, &env, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) {
      if (Clock::now() - last >= std::chrono::milliseconds(kIdleMs)) break;
      continue;
    }
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      ok = false;
      break;
    }
    last = Clock::now();
    rows.append(static_cast<const char*>(env.message.body.bytes), env.message.body.len);
    rows.push_back('\n');
    lastTag = env.delivery_tag;
    amqp_destroy_envelope(&env);
    if (++n == kBatch) ok = flush();
  }
  ok = ok && flush();
  PQfinish(pg);
  amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
  return ok ? std::chrono::duration<double>(Clock::now() - t0).count() : -1;
}

// The job, as a process of its own; the seconds or -1.
double Job(const std::string& file, const std::string& out) {
  const auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::FILE* f = std::fopen(out.c_str(), "w");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    execl(QVSS_JOBRUN, QVSS_JOBRUN, "--quit-at-eof", file.c_str(), nullptr);
    _exit(127);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  long messages = 200000;
  int rounds = 3;
  long prefetch = 0;
  std::string dir = std::string(QV_RUN_DIR) + "/testbed/rabbitmq-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::strtol(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--prefetch") == 0) prefetch = std::strtol(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  setenv("QVRMQ_PUBLISH", QVRMQ_PUBLISH, 1);
  Broker b{dir + "/rabbitmq", {}};
  int rc = 0;
  std::string out = Shell(b.Script("start --fresh") + " 2>&1", &rc);
  if (rc != 0) {
    std::fprintf(stderr, "start rabbitmq: %s\n", out.c_str());
    return 1;
  }
  {
    std::istringstream vars(Shell(b.Script("env"), &rc));
    for (std::string l; std::getline(vars, l);) {
      auto eq = l.find('=');
      if (eq != std::string::npos) b.env[l.substr(0, eq)] = l.substr(eq + 1);
    }
  }
  qvtestbed::ClusterOptions opts;
  opts.dir = dir + "/cluster";
  qvbench::BenchDatabase db;
  if (!db.Open(opts)) {
    db.Close();
    (void)Shell(b.Script("stop"), &rc);
    return 1;
  }
  int result = 1;
  const std::string work = dir + "/work";
  std::filesystem::create_directories(work);
  {
    auto table = [&](const std::string& t) {
      (void)db.conn->Exec("DROP TABLE IF EXISTS " + t);
      (void)db.conn->Exec("CREATE TABLE " + t + " (k bigint, v text)");
    };
    auto count = [&](const std::string& t) {
      std::vector<std::string> n;
      return qvss::db::SelectInto(*db.conn, &n, "SELECT count(*) || '/' || count(DISTINCT k) FROM " + t).ok() &&
                     !n.empty()
                 ? n[0]
                 : std::string("?");
    };
    const std::string server = b.env["QVRMQ_USER"] + ":" + b.env["QVRMQ_PASSWORD"] + "@127.0.0.1:" +
                               b.env["QVRMQ_AMQP_PORT"];
    const std::string file = work + "/job.yaml";
    std::ofstream(file) << db.JobHead()
                        << "RABBITMQ:\n  INPUT:\n    SOURCE:\n      SERVER: " << server
                        << "\n      QUEUE: bench_job\n    DATA:\n      COLUMNS:\n        - NAME: k\n"
                           "          TYPE: bigint\n        - NAME: v\n          TYPE: text\n      FORMAT: csv\n"
                           "  OUTPUT:\n    TABLE: bench_job\n  COMMIT:\n    MAX_ROW: "
                        << kBatch << "\n    CONSISTENCY: at-least\n  PROPERTIES:\n    eof.when.idle: \""
                        << kIdleMs << "\"\n"
                        << (prefetch > 0 ? "    qos.prefetch.count: \"" + std::to_string(prefetch) + "\"\n" : "");
    table("bench_job");
    table("bench_peer");
    qv::Status st;
    double job = 0, peer = 0;
    std::vector<double> ratios;
    const std::string data = work + "/round.csv";
    for (int r = 0; st.ok() && r < rounds; ++r) {
      WriteMessages(data, r * messages, (r + 1) * messages);
      for (const char* q : {"bench_job", "bench_peer"}) {
        out = Shell(b.Script(std::string("publish --queue ") + q + " --confirm-every 1000 '" + data + "'") +
                        " 2>&1",
                    &rc);
        if (rc != 0) st = qv::Errorf("publish: %s", out);
      }
      if (!st.ok()) break;
      const double j = Job(file, work + "/job.out");
      const double p = Peer(b, "bench_peer", db.cluster.ConnString("postgres"), "bench_peer");
      if (j < 0 || p < 0) {
        st = qv::Errorf("a loader failed: job %s, peer %s; see %s", j < 0 ? "failed" : "ok",
                        p < 0 ? "failed" : "ok", work);
        break;
      }
      job += j;
      peer += p;
      ratios.push_back(p / j);
      std::printf("round %d: job %.3f s, peer %.3f s, ratio %.2f\n", r + 1, j, p, ratios.back());
      std::fflush(stdout);
    }
    std::remove(data.c_str());
    const std::string want = std::to_string(rounds * messages) + "/" + std::to_string(rounds * messages);
    if (st.ok() && (count("bench_job") != want || count("bench_peer") != want))
      st = qv::Errorf("rows (all/distinct): job %s, peer %s, of %s", count("bench_job"), count("bench_peer"), want);
    if (!st.ok()) {
      std::fprintf(stderr, "%s\n", st.message().c_str());
    } else {
      const double total = static_cast<double>(rounds * messages);
      std::printf("rabbitmq queue job: %.0f messages/s (%.3f s for %.0f)\n", total / job, job, total);
      std::printf("peer (COPY of %d, commit, acknowledge): %.0f messages/s (%.3f s)\n", kBatch, total / peer, peer);
      const qvbench::Spread s = qvbench::SpreadOf(ratios);
      std::printf("ratio : %.2f (rounds %.2f to %.2f, median %.2f)\n", peer / job, s.lo, s.hi, s.median);
      result = 0;
    }
  }
  db.Close();
  (void)Shell(b.Script("stop"), &rc);
  std::error_code ec;
  std::filesystem::remove_all(opts.dir, ec);
  if (result == 0) std::filesystem::remove_all(dir, ec);  // else the loaders' output stays in work/
  return result;
}
