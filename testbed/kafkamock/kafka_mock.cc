// qvkafkamock: owns a mock Kafka cluster of the client library (brokers on
// 127.0.0.1) for the tests, and the plain clients that feed and inspect it.
//
//   qvkafkamock serve --dir D [--brokers N] [--topic NAME:PARTITIONS]...
//   qvkafkamock ctl --dir D topic NAME PARTITIONS | fail API COUNT ERROR | stop
//   qvkafkamock produce --bootstrap B --topic T [--partition N] [--key-sep S]
//                       [--transactional 1 [--abort-every K]]
//   qvkafkamock marker --bootstrap B --topic T --partition N --type commit|abort [--count K]
//   qvkafkamock describe --bootstrap B --topic T
//   qvkafkamock committed --bootstrap B --group G --topic T
//
// The cluster lives only inside the process that created it, so `serve`
// stays in the foreground until `ctl stop`, SIGTERM or SIGINT. It writes
// D/kafka-mock.pid, listens for control lines on the Unix socket
// D/kafka-mock.sock, and writes the bootstrap list to D/bootstrap once every
// topic exists. Partition p of a topic is led by broker p mod N + 1.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Prints to standard error and exits with 1. Callers rely on it not returning, so nothing after a
// failed check runs and open handles are left to the process exit.
[[noreturn]] void Die(const std::string& m) {
  std::fprintf(stderr, "qvkafkamock: %s\n", m.c_str());
  std::exit(1);
}

// Parsed command line: `opts` keeps each value given for an option, in order, and `rest` keeps the
// words that belong to no option.
struct Args {
  std::map<std::string, std::vector<std::string>> opts;
  std::vector<std::string> rest;
  // When an option is repeated the last value wins. `serve` reads `opts` directly for --topic,
  // because there each value counts.
  std::string Get(const std::string& k, const std::string& def = "") const {
    auto it = opts.find(k);
    return it == opts.end() || it->second.empty() ? def : it->second.back();
  }
  std::string Need(const std::string& k) const {
    std::string v = Get(k);
    // An option given with an empty value is treated like a missing one.
    if (v.empty()) Die("--" + k + " is required");
    return v;
  }
};

// Options are "--name value" pairs and there are no bare flags. For `ctl --dir D topic t 3` the
// result is opts["dir"] = {"D"} and rest = {"topic", "t", "3"}.
Args Parse(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; i++) {
    std::string s = argv[i];
    // The word after an option is taken as its value whatever it looks like, so "-1" works as a
    // value. A "--name" in last place has no value and ends up in `rest`.
    if (s.rfind("--", 0) == 0 && i + 1 < argc) {
      a.opts[s.substr(2)].push_back(argv[++i]);
    } else {
      a.rest.push_back(s);
    }
  }
  return a;
}

long ParseNumber(const std::string& s, const char* what) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a stale value would reject
  // a good number.
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  // The whole text must be a decimal number: "12x", "" and a value beyond the range of long all
  // end the program.
  if (s.empty() || *end || errno) Die(std::string("bad ") + what + ": " + s);
  return v;
}

// API keys by the names the protocol gives them.
int ApiKey(const std::string& name) {
  static const std::map<std::string, int> keys = {
      {"Produce", 0},      {"Fetch", 1},          {"ListOffsets", 2},      {"Metadata", 3},
      {"OffsetCommit", 8}, {"OffsetFetch", 9},    {"FindCoordinator", 10}, {"JoinGroup", 11},
      {"Heartbeat", 12},   {"LeaveGroup", 13},    {"SyncGroup", 14},       {"ApiVersions", 18},
      {"InitProducerId", 22}};
  auto it = keys.find(name);
  // A name not in the table may still be a number, which reaches APIs the table lacks. Anything
  // else gives -1, and Handle refuses every negative key.
  if (it != keys.end()) return it->second;
  char* end = nullptr;
  long v = std::strtol(name.c_str(), &end, 10);
  if (name.empty() || *end) return -1;
  return static_cast<int>(v);
}

// An error code by number or by its name (with or without the leading "_").
bool ErrorCode(const std::string& s, rd_kafka_resp_err_t* out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // Numbers are tried first, so negative codes work too. Only text that is not entirely a number
  // is looked up by name.
  if (!s.empty() && !*end) {
    *out = static_cast<rd_kafka_resp_err_t>(v);
    return true;
  }
  const rd_kafka_err_desc* descs;
  size_t n;
  rd_kafka_get_err_descs(&descs, &n);
  for (size_t i = 0; i < n; i++) {
    // Entries without a name are skipped. The second comparison lets "TRANSPORT" find
    // "_TRANSPORT", the form the library uses for its local errors.
    if (descs[i].name && (s == descs[i].name || "_" + s == descs[i].name)) {
      *out = descs[i].code;
      return true;
    }
  }
  return false;
}

// Raised by the delivery callback that Client installs. The library runs that callback inside poll
// and flush calls on the caller's thread, so a plain int is enough.
int g_failures = 0;  // messages the producer could not deliver

std::string SocketPath(const std::string& dir) { return dir + "/kafka-mock.sock"; }

// Holds the mock cluster for the life of `serve`. Run does everything in order: create the
// cluster, announce it, answer control lines one at a time, then remove the files and the cluster.
class Owner {
 public:
  Owner(std::string dir, int brokers) : dir_(std::move(dir)), brokers_(brokers) {}

  void Run(const std::vector<std::string>& topics) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // The mock cluster needs a client handle to live in. This producer sends nothing itself; on
    // success the handle takes ownership of `conf`.
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (!rk_) Die(std::string("rd_kafka_new: ") + err);
    mc_ = rd_kafka_mock_cluster_new(rk_, brokers_);
    if (!mc_) Die("cannot create the mock cluster");
    for (const auto& t : topics) {
      // The last colon separates name and count. "t1:4" gives topic "t1" with 4 partitions, and a
      // missing count after the colon is refused by ParseNumber.
      auto colon = t.rfind(':');
      if (colon == std::string::npos) Die("--topic wants NAME:PARTITIONS: " + t);
      std::string e = CreateTopic(t.substr(0, colon), static_cast<int>(ParseNumber(t.substr(colon + 1), "partitions")));
      if (!e.empty()) Die(e);
    }
    Listen();
    WriteFile(dir_ + "/kafka-mock.pid", std::to_string(getpid()) + "\n");
    // Written last, after the socket listens and the pid file exists, so whoever waits for this
    // file can use `ctl` at once.
    WriteFile(dir_ + "/bootstrap", std::string(rd_kafka_mock_cluster_bootstraps(mc_)) + "\n");
    Serve();
    unlink(SocketPath(dir_).c_str());
    unlink((dir_ + "/kafka-mock.pid").c_str());
    unlink((dir_ + "/bootstrap").c_str());
    // The cluster was built on rk_, so it has to go before the handle does.
    rd_kafka_mock_cluster_destroy(mc_);
    rd_kafka_destroy(rk_);
  }

 private:
  // Writes a temporary file beside the target and renames it over the target, so a reader polling
  // for the path does not see a half-written file.
  static void WriteFile(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << text;
      if (!f) Die("cannot write " + tmp);
    }
    // The stream went out of scope above and is closed by now, so the rename publishes the
    // finished file.
    if (rename(tmp.c_str(), path.c_str()) != 0) Die("cannot write " + path);
  }

  // Returns an empty string on success and the reason otherwise. It does not end the program
  // itself, because a bad `ctl topic` line must leave the running cluster up; Run turns the same
  // text into an exit.
  std::string CreateTopic(const std::string& name, int partitions) {
    if (name.empty() || partitions <= 0) return "topic wants a name and a positive partition count";
    if (rd_kafka_mock_topic_create(mc_, name.c_str(), partitions, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return "cannot create topic " + name;
    }
    for (int p = 0; p < partitions; p++) {
      // Sets the leader explicitly so tests can predict it. Mock broker ids start at 1: with 3
      // brokers, partitions 0, 1, 2, 3 go to brokers 1, 2, 3, 1.
      rd_kafka_mock_partition_set_leader(mc_, name.c_str(), p, p % brokers_ + 1);
    }
    return "";
  }

  void Listen() {
    std::string path = SocketPath(dir_);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The test is >= because the path's terminating zero must fit in sun_path as well; this is
    // what makes the strcpy below fit.
    if (path.size() >= sizeof a.sun_path) Die("directory path too long for a socket: " + dir_);
    std::strcpy(a.sun_path, path.c_str());
    // bind fails when the path already exists, so a socket file left by an earlier run is removed
    // first.
    unlink(path.c_str());
    lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd_, 8) != 0) {
      Die("cannot listen on " + path + ": " + std::strerror(errno));
    }
    chmod(path.c_str(), 0600);
  }

  void Serve() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked signals stay pending and become readable on the signalfd. With their default action
    // they would end the process before Run removes its files.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    while (true) {
      pollfd p[2] = {{lfd_, POLLIN, 0}, {sfd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A signal is looked at before a waiting client, and returning lets Run do its clean-up.
      if (p[1].revents) return;
      if (!p[0].revents) continue;
      int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A client that has gone again before the accept is no reason to stop serving.
      if (c < 0) continue;
      std::string line;
      char buf[512];
      ssize_t n;
      while (line.find('\n') == std::string::npos && (n = read(c, buf, sizeof buf)) > 0) line.append(buf, n);
      // Only the first line counts. If the client closed its side without a newline, find gives
      // npos and the whole text is used.
      line = line.substr(0, line.find('\n'));
      bool stop = false;
      std::string reply = Handle(line, &stop);
      (void)!write(c, reply.data(), reply.size());
      close(c);
      // The reply has been sent before the loop ends, so `ctl stop` may return shortly before Run
      // has removed the files and the cluster.
      if (stop) return;
    }
  }

  // Runs one control line and returns the reply. Each reply starts with "ok" or "error:" and ends
  // in a newline; Ctl derives its exit status from that prefix. Bad input is answered, not fatal.
  std::string Handle(const std::string& line, bool* stop) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "stop") {
      *stop = true;
      return "ok\n";
    }
    if (cmd == "topic") {
      std::string name, parts;
      in >> name >> parts;
      char* end = nullptr;
      long n = std::strtol(parts.c_str(), &end, 10);
      if (parts.empty() || *end) return "error: bad partition count\n";
      std::string e = CreateTopic(name, static_cast<int>(n));
      return e.empty() ? "ok\n" : "error: " + e + "\n";
    }
    if (cmd == "fail") {
      std::string api, count, code;
      in >> api >> count >> code;
      int key = ApiKey(api);
      char* end = nullptr;
      long cnt = std::strtol(count.c_str(), &end, 10);
      rd_kafka_resp_err_t e;
      if (key < 0) return "error: unknown api " + api + "\n";
      if (count.empty() || *end || cnt < 0) return "error: bad count\n";
      // Tested before the error is parsed, so "fail Produce 0" is valid without one.
      if (cnt == 0) {  // drops the failures still pending for the API
        rd_kafka_mock_clear_request_errors(mc_, static_cast<int16_t>(key));
        return "ok\n";
      }
      if (!ErrorCode(code, &e)) return "error: unknown error " + code + "\n";
      // One entry is used up per request: "fail Fetch 3 X" queues three copies of X, and the
      // fourth Fetch succeeds again.
      std::vector<rd_kafka_resp_err_t> errs(cnt, e);
      rd_kafka_mock_push_request_errors_array(mc_, static_cast<int16_t>(key), errs.size(), errs.data());
      return "ok\n";
    }
    return "error: unknown command\n";
  }

  std::string dir_;
  int brokers_;
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
  int lfd_ = -1;
};

// Client side of Serve: sends the words as one line, waits for the reply and returns the exit
// status. Handle splits at white space, so a word containing a space arrives as two.
int Ctl(const std::string& dir, const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = SocketPath(dir);
  if (path.size() >= sizeof a.sun_path) Die("directory path too long for a socket: " + dir);
  std::strcpy(a.sun_path, path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Die("no mock cluster in " + dir + ": " + std::strerror(errno));
  }
  // Serve reads until it sees a newline. Without it both sides would wait for each other.
  line += "\n";
  (void)!write(fd, line.data(), line.size());
  std::string reply;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, n);
  close(fd);
  if (reply.rfind("ok", 0) == 0) return 0;
  // Replies bring their own newline, so the format has none.
  std::fprintf(stderr, "qvkafkamock: %s", reply.empty() ? "no answer\n" : reply.c_str());
  return 1;
}

// Makes a producer or consumer from property names and values. `bootstrap` replaces any
// "bootstrap.servers" in `more`. A property the library refuses ends the program. The caller
// destroys the handle.
rd_kafka_t* Client(rd_kafka_type_t type, const std::string& bootstrap, const std::map<std::string, std::string>& more) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  std::map<std::string, std::string> props = more;
  props["bootstrap.servers"] = bootstrap;
  for (const auto& [k, v] : props) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) Die(err);
  }
  if (type == RD_KAFKA_PRODUCER) {
    // Must be set before rd_kafka_new, which takes over the configuration. The lambda captures
    // nothing so that it converts to a C function pointer; failures are therefore counted in a
    // global.
    rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void*) {
      if (m->err) {
        std::fprintf(stderr, "qvkafkamock: delivery failed: %s\n", rd_kafka_err2str(m->err));
        g_failures++;
      }
    });
  }
  rd_kafka_t* rk = rd_kafka_new(type, conf, err, sizeof err);
  if (!rk) Die(err);
  return rk;
}

// Asks the brokers about one topic, waiting up to 10 seconds. It returns only when the topic
// exists without error, so callers may use topics[0] directly. They must free the result with
// rd_kafka_metadata_destroy.
const rd_kafka_metadata_t* TopicMetadata(rd_kafka_t* rk, const std::string& topic) {
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t e = rd_kafka_metadata(rk, 0, rkt, &md, 10000);
  rd_kafka_topic_destroy(rkt);
  if (e) Die(std::string("metadata: ") + rd_kafka_err2str(e));
  // The request as a whole can succeed while the topic carries its own error, so both are checked.
  if (md->topic_cnt != 1 || md->topics[0].err) {
    Die("topic " + topic + ": " + (md->topic_cnt ? rd_kafka_err2str(md->topics[0].err) : "missing"));
  }
  return md;
}

// Takes ownership of `e`; null means success. The text is copied first because it belongs to the
// error object that is destroyed next.
void TxnCheck(rd_kafka_error_t* e, const char* what) {
  if (!e) return;
  std::string text = rd_kafka_error_string(e);
  rd_kafka_error_destroy(e);
  Die(std::string(what) + ": " + text);
}

int Produce(const Args& a) {
  std::string topic = a.Need("topic");
  // The presence of the option decides; its value is not looked at.
  const bool txn = a.opts.count("transactional") > 0;
  const long abortEvery = a.Get("abort-every").empty() ? 0 : ParseNumber(a.Get("abort-every"), "abort-every");
  if (abortEvery < 0 || (abortEvery > 0 && !txn)) Die("--abort-every wants --transactional and a positive count");
  std::map<std::string, std::string> props = {{"linger.ms", "5"}, {"enable.idempotence", "true"}};
  // The process id keeps two runs on the same topic apart: a producer that starts with an id
  // already in use fences off the earlier one.
  if (txn) props["transactional.id"] = "qvkafkamock-" + topic + "-" + std::to_string(getpid());
  // A retried request must not store a message twice.
  rd_kafka_t* rk = Client(RD_KAFKA_PRODUCER, a.Need("bootstrap"), props);
  const rd_kafka_metadata_t* md = TopicMetadata(rk, topic);
  int partitions = md->topics[0].partition_cnt;
  rd_kafka_metadata_destroy(md);
  std::string fixed = a.Get("partition");
  // -1 means no fixed partition, in which case lines go round the partitions by their index.
  int only = fixed.empty() ? -1 : static_cast<int>(ParseNumber(fixed, "partition"));
  std::string sep = a.Get("key-sep");
  std::string line;
  long count = 0;
  // Transactions of `abortEvery` lines (all lines in one without it); after
  // each committed one an aborted transaction carries the same lines again.
  std::vector<std::string> pending;
  auto send = [&](const std::string& l, int p) {
    // key and value are locals that end with this call, which is why the message is produced with
    // the copy flag.
    std::string key, value = l;
    bool has_key = false;
    if (!sep.empty()) {
      // Splits at the first separator: with ":" the line "k:a:b" gives key "k" and value "a:b". A
      // line without it is sent whole with a null key, while ":x" gets an empty key, hence
      // has_key.
      auto at = l.find(sep);
      if (at != std::string::npos) {
        key = l.substr(0, at);
        value = l.substr(at + sep.size());
        has_key = true;
      }
    }
    rd_kafka_resp_err_t e;
    while ((e = rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(p),
                                  RD_KAFKA_V_VALUE(value.data(), value.size()),
                                  RD_KAFKA_V_KEY(has_key ? key.data() : nullptr, has_key ? key.size() : 0),
                                  RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                                  RD_KAFKA_V_END)) == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      // Polling serves delivery reports, which makes room in the full local queue; then the same
      // message is tried again.
      rd_kafka_poll(rk, 100);
    }
    if (e) Die(std::string("produce: ") + rd_kafka_err2str(e));
    rd_kafka_poll(rk, 0);
  };
  auto partitionOf = [&](long i) { return only >= 0 ? only : static_cast<int>(i % partitions); };
  auto endTransactions = [&] {
    // An empty `pending` also means that no transaction is open, since one is begun just before
    // the first line is stored.
    if (pending.empty()) return;
    TxnCheck(rd_kafka_commit_transaction(rk, 30000), "commit transaction");
    if (abortEvery > 0) {
      TxnCheck(rd_kafka_begin_transaction(rk), "begin transaction");
      for (size_t i = 0; i < pending.size(); i++) send(pending[i], partitionOf(count - pending.size() + i));
      // Delivered first: an abort purges what is still queued.
      if (rd_kafka_flush(rk, 30000) != RD_KAFKA_RESP_ERR_NO_ERROR) Die("flush timed out");
      // Messages purged by an abort would come back as failed deliveries and raise g_failures.
      TxnCheck(rd_kafka_abort_transaction(rk, 30000), "abort transaction");
    }
    pending.clear();
  };
  // Required once, before the first transaction begins.
  if (txn) TxnCheck(rd_kafka_init_transactions(rk, 30000), "init transactions");
  while (std::getline(std::cin, line)) {
    if (txn) {
      if (pending.empty()) TxnCheck(rd_kafka_begin_transaction(rk), "begin transaction");
      send(line, partitionOf(count));
      pending.push_back(line);
      count++;
      if (abortEvery > 0 && static_cast<long>(pending.size()) >= abortEvery) endTransactions();
      continue;
    }
    send(line, partitionOf(count));
    count++;
  }
  if (txn) endTransactions();
  if (rd_kafka_flush(rk, 30000) != RD_KAFKA_RESP_ERR_NO_ERROR) Die("flush timed out");
  rd_kafka_destroy(rk);
  // Checked after the flush, when the delivery reports are in. The printed number counts input
  // lines, not their aborted copies.
  if (g_failures) Die(std::to_string(g_failures) + " messages not delivered");
  std::printf("%ld\n", count);
  return 0;
}

// ---- Transaction markers -------------------------------------------------
// The mock stores a produced record batch as it was sent (it only sets the
// base offset), so a control batch written by a raw Produce request is what a
// reader then fetches: a commit or abort marker as a broker writes one at the
// end of a transaction.

uint32_t Crc32c(const std::string& data, size_t from) {
  static uint32_t table[256];
  static bool made = false;
  // The table is filled on the first call: entry i is the result of eight single-bit steps on i,
  // so the loop below can take a whole byte per step.
  if (!made) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      table[i] = c;
    }
    made = true;
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = from; i < data.size(); i++) crc = table[(crc ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Writes the low `bytes` bytes of `v`, highest first, as the protocol wants: 66 in 4 bytes is 00
// 00 00 42. Callers cast -1 to unsigned, which gives all FF at any width.
void PutInt(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutVarint(std::string& out, int64_t v) {
  // Zigzag puts the sign in the lowest bit so small negative numbers stay short: 0, -1, 1 become
  // 0, 1, 2.
  uint64_t z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  while (z >= 0x80) {
    // Seven bits per byte, lowest first, with the top bit set while more follow. 300 becomes 600
    // after zigzag and is written as D8 04.
    out.push_back(static_cast<char>((z & 0x7F) | 0x80));
    z >>= 7;
  }
  out.push_back(static_cast<char>(z));
}

void PutString(std::string& out, const std::string& s) {
  // The length takes two bytes before the text: "t1" is 00 02 74 31.
  PutInt(out, s.size(), 2);
  out += s;
}

// A record batch (magic 2) holding one control record of `type` (0 abort,
// 1 commit), transactional, of producer `pid`.
std::string ControlBatch(int type, int64_t pid) {
  // Built from the inside out, because each outer layer starts with the length or checksum of the
  // inner one: key and value, then record, then tail, then batch.
  std::string key, value, record, batch;
  PutInt(key, 0, 2);  // control record version
  PutInt(key, static_cast<uint64_t>(type), 2);
  PutInt(value, 0, 2);  // version
  PutInt(value, 0, 4);  // coordinator epoch
  record.push_back(0);  // attributes
  PutVarint(record, 0);  // timestamp delta
  PutVarint(record, 0);  // offset delta
  PutVarint(record, static_cast<int64_t>(key.size()));
  record += key;
  PutVarint(record, static_cast<int64_t>(value.size()));
  record += value;
  PutVarint(record, 0);  // headers
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string tail;  // from the attributes on: what the checksum covers
  PutInt(tail, 0x30, 2);  // attributes: transactional, control
  PutInt(tail, 0, 4);     // last offset delta
  // First and largest timestamp are the same, as the batch has one record with a delta of 0.
  PutInt(tail, static_cast<uint64_t>(now), 8);
  PutInt(tail, static_cast<uint64_t>(now), 8);
  PutInt(tail, static_cast<uint64_t>(pid), 8);
  PutInt(tail, 0, 2);                           // producer epoch
  PutInt(tail, static_cast<uint64_t>(-1), 4);  // base sequence
  PutInt(tail, 1, 4);                           // records
  PutVarint(tail, static_cast<int64_t>(record.size()));
  tail += record;
  PutInt(batch, 0, 8);  // base offset: the broker's to set
  // The length counts what follows this field: leader epoch 4, magic 1, checksum 4 and the tail.
  // Here the record has 16 bytes and the tail 40 + 1 + 16 = 57, so the field holds 66.
  PutInt(batch, 4 + 1 + 4 + tail.size(), 4);
  PutInt(batch, static_cast<uint64_t>(-1), 4);  // partition leader epoch
  batch.push_back(2);                           // magic
  PutInt(batch, Crc32c(tail, 0), 4);
  return batch + tail;
}

// Reads exactly `n` bytes, since a socket may deliver fewer per read. End of file before that
// counts as failure, like an error.
bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Sends one Produce request (version 3) of `batch` to the partition's
// leader; returns the offset the broker gave it.
int64_t ProduceRaw(const std::string& host, int port, const std::string& topic, int partition,
                   const std::string& batch) {
  std::string body;
  PutInt(body, 0, 2);  // api key: Produce
  PutInt(body, 3, 2);  // version
  PutInt(body, 1, 4);  // correlation id
  PutString(body, "qvkafkamock");
  PutInt(body, static_cast<uint64_t>(-1), 2);  // no transactional id
  // An answer must come back for the offset to be read; with acks 0 a broker sends none.
  PutInt(body, static_cast<uint64_t>(-1), 2);  // acks: all
  PutInt(body, 10000, 4);                        // time-out
  // One topic, and below it one partition; the answer is parsed on the same assumption.
  PutInt(body, 1, 4);
  PutString(body, topic);
  PutInt(body, 1, 4);
  PutInt(body, static_cast<uint64_t>(partition), 4);
  PutInt(body, batch.size(), 4);
  body += batch;
  std::string req;
  // The size in front does not count its own four bytes.
  PutInt(req, body.size(), 4);
  req += body;

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) Die("cannot resolve " + host);
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) != 0) Die("cannot connect to " + host + ": " + std::strerror(errno));
  freeaddrinfo(res);
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) Die("cannot send the request");
  char len[4];
  if (!ReadAll(fd, len, 4)) Die("no answer to the request");
  uint32_t n = ntohl(*reinterpret_cast<uint32_t*>(len));
  std::string resp(n, '\0');
  if (!ReadAll(fd, resp.data(), n)) Die("short answer to the request");
  close(fd);
  // correlation id, 1 topic (name), 1 partition: id, error code, base offset
  size_t at = 4 + 4;
  if (at + 2 > resp.size()) Die("bad answer");
  uint16_t tlen = static_cast<uint16_t>((static_cast<uint8_t>(resp[at]) << 8) | static_cast<uint8_t>(resp[at + 1]));
  // Skips the topic name, the partition count and the partition id. For topic "t1" the error code
  // is at 8 + 2 + 2 + 8 = 20 and the base offset at 22, so 30 bytes are needed.
  at += 2 + tlen + 4 + 4;
  if (at + 10 > resp.size()) Die("bad answer");
  auto get = [&](size_t p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v = (v << 8) | static_cast<uint8_t>(resp[p + i]);
    return v;
  };
  int16_t err = static_cast<int16_t>(get(at, 2));
  if (err != 0) Die(std::string("produce of the marker failed: ") + rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err)));
  return static_cast<int64_t>(get(at + 2, 8));
}

int Marker(const Args& a) {
  std::string topic = a.Need("topic");
  int partition = static_cast<int>(ParseNumber(a.Need("partition"), "partition"));
  std::string type = a.Need("type");
  if (type != "commit" && type != "abort") Die("--type wants commit or abort");
  long count = ParseNumber(a.Get("count", "1"), "count");
  // This client only finds the partition's leader; the markers themselves go out over a plain
  // socket.
  rd_kafka_t* rk = Client(RD_KAFKA_CONSUMER, a.Need("bootstrap"), {{"group.id", "qvkafkamock-marker"}});
  const rd_kafka_metadata_t* md = TopicMetadata(rk, topic);
  std::string host;
  int port = 0;
  for (int i = 0; i < md->topics[0].partition_cnt; i++) {
    const auto& p = md->topics[0].partitions[i];
    if (p.id != partition) continue;
    for (int b = 0; b < md->broker_cnt; b++) {
      if (md->brokers[b].id == p.leader) {
        // Copied into a string, because the metadata is freed before the address is used.
        host = md->brokers[b].host;
        port = md->brokers[b].port;
      }
    }
  }
  rd_kafka_metadata_destroy(md);
  rd_kafka_destroy(rk);
  // Reached when the partition does not exist as well as when its leader is not among the brokers
  // listed.
  if (host.empty()) Die("no leader for partition " + std::to_string(partition) + " of " + topic);
  for (long i = 0; i < count; i++) {
    // The comparison yields 1 for commit and 0 for abort, the type ControlBatch expects. Each
    // marker gets its own producer id, 1000, 1001 and so on, and its offset is printed on its own
    // line.
    std::printf("%lld\n", static_cast<long long>(ProduceRaw(host, port, topic, partition, ControlBatch(type == "commit", 1000 + i))));
  }
  return 0;
}

int Describe(const Args& a) {
  std::string topic = a.Need("topic");
  rd_kafka_t* rk = Client(RD_KAFKA_CONSUMER, a.Need("bootstrap"), {{"group.id", "qvkafkamock-describe"}});
  const rd_kafka_metadata_t* md = TopicMetadata(rk, topic);
  for (int i = 0; i < md->topics[0].partition_cnt; i++) {
    const auto& p = md->topics[0].partitions[i];
    int64_t low = 0, high = 0;
    rd_kafka_resp_err_t e = rd_kafka_query_watermark_offsets(rk, topic.c_str(), p.id, &low, &high, 10000);
    if (e) Die(std::string("watermarks: ") + rd_kafka_err2str(e));
    // One line per partition: id, leader, low and high offset. The high one is the offset the next
    // message will get, so "0 1 0 5" is partition 0 on broker 1 with offsets 0 to 4 taken.
    std::printf("%d %d %lld %lld\n", p.id, p.leader, static_cast<long long>(low), static_cast<long long>(high));
  }
  rd_kafka_metadata_destroy(md);
  rd_kafka_destroy(rk);
  return 0;
}

int Committed(const Args& a) {
  std::string topic = a.Need("topic");
  rd_kafka_t* rk = Client(RD_KAFKA_CONSUMER, a.Need("bootstrap"), {{"group.id", a.Need("group")}});
  const rd_kafka_metadata_t* md = TopicMetadata(rk, topic);
  rd_kafka_topic_partition_list_t* l = rd_kafka_topic_partition_list_new(md->topics[0].partition_cnt);
  for (int i = 0; i < md->topics[0].partition_cnt; i++) {
    // The list keeps its own copy of topic and partition, so the metadata can be freed before the
    // query.
    rd_kafka_topic_partition_list_add(l, topic.c_str(), md->topics[0].partitions[i].id);
  }
  rd_kafka_metadata_destroy(md);
  rd_kafka_resp_err_t e = rd_kafka_committed(rk, l, 10000);
  if (e) Die(std::string("committed: ") + rd_kafka_err2str(e));
  // Without a comparison function the library sorts by topic and partition, which gives the output
  // a fixed order.
  rd_kafka_topic_partition_list_sort(l, nullptr, nullptr);
  for (int i = 0; i < l->cnt; i++) {
    // A partition for which the group has committed nothing shows the library's invalid-offset
    // value, a negative number, instead of being left out.
    std::printf("%d %lld\n", l->elems[i].partition, static_cast<long long>(l->elems[i].offset));
  }
  rd_kafka_topic_partition_list_destroy(l);
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: qvkafkamock serve|ctl|produce|marker|describe|committed ...");
  std::string cmd = argv[1];
  Args a = Parse(argc, argv, 2);
  if (cmd == "serve") {
    int brokers = static_cast<int>(ParseNumber(a.Get("brokers", "3"), "broker count"));
    if (brokers <= 0) Die("--brokers must be positive");
    auto it = a.opts.find("topic");
    // Every --topic given is passed on; with none the cluster starts without topics, and `ctl
    // topic` can add them later.
    Owner(a.Need("dir"), brokers).Run(it == a.opts.end() ? std::vector<std::string>{} : it->second);
    return 0;
  }
  if (cmd == "ctl") return Ctl(a.Need("dir"), a.rest);
  if (cmd == "produce") return Produce(a);
  if (cmd == "describe") return Describe(a);
  if (cmd == "marker") return Marker(a);
  if (cmd == "committed") return Committed(a);
  Die("unknown command " + cmd);
}
