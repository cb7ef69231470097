// qvfdist throughput: framed records pushed through one read session to
// concurrent HTTP readers on loopback, against the same bytes sent over as
// many plain TCP connections. With --tls 1 both sides run TLS with a server
// and a client certificate of one CA, as a segment reads qvfdists: qvfdist
// against a plain TLS server (OpenSSL on each connection, the same protocol
// version and cipher, which the run prints). The two run in interleaved
// rounds (the order swapped every round, so that a change in the machine's
// load hits both);
// each round prints both rates and their ratio, the end the median ratio with
// its range, and the peak resident memory of the process.
//
//   qvfdist_bench [--bytes N] [--rounds N] [--record N] [--per-item N] [--buffers N] [--producers N]
//                 [--readers N] [--tcp 0|1] [--qvfdist 0|1] [--tls 0|1]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qvss/bench/rounds.h"
#include "qvss/server/format/frame.h"
#include "qvss/utils/flow/channel_flow.h"
#include "qvss/utils/qvfdist/server.h"
#include "qvtestbed/testbed.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  uint64_t bytes = 4ull << 30;  // per round and side
  int rounds = 5;
  size_t record = 1024;    // framed size of one record, header included
  // The file reader's shape: one record buffer of 1 MiB per flow item, the
  // block it cuts at a line end (--per-item 64 --buffers 16 moves the same
  // bytes in pooled 64 KiB buffers).
  size_t perItem = 1024;   // records per record buffer
  size_t buffers = 1;      // record buffers per flow item
  int producers = 4;
  int readers = 8;
  bool tcp = true;         // --tcp 0 skips the baseline (for profiling)
  bool qvfdist = true;     // --qvfdist 0 skips qvfdist (for profiling the baseline)
  bool tls = false;
};

// TLS of a run: the certificates' directory and the two contexts of the
// baseline (its server, and every reader's client with its certificate).
struct Tls {
  std::string dir;
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
  std::mutex mu;  // guards the two texts below
  std::string qvfdistCipher, baselineCipher;  // "TLSv1.3 TLS_AES_256_GCM_SHA384"
};
Tls* tls = nullptr;  // null: plain TCP

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

SSL_CTX* NewContext(bool server) {
  SSL_CTX* c = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  const std::string cert = tls->dir + (server ? "/server.pem" : "/client.pem");
  const std::string key = tls->dir + (server ? "/server.key" : "/client.key");
  if (c == nullptr || SSL_CTX_use_certificate_chain_file(c, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(c, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(c, (tls->dir + "/ca.pem").c_str(), nullptr) != 1) {
    Fail("tls context");
  }
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
  return c;
}

// A connection of a reader or of the baseline's sender: a socket, with TLS
// when the run has it.
class Conn {
 public:
  // A reader's connection to `port`.
  explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("connect");
    if (tls) Secure(SSL_new(tls->client), false);
  }
  // The baseline's side of an accepted connection.
  Conn(int fd, bool) : fd_(fd) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tls) Secure(SSL_new(tls->server), true);
  }
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }

  // Up to `n` bytes; 0 at the end.
  size_t Read(char* p, size_t n) {
    if (ssl_ == nullptr) {
      ssize_t r;
      while ((r = ::read(fd_, p, n)) < 0 && errno == EINTR) {
      }
      if (r < 0) Fail(std::string("read failed: ") + std::strerror(errno));
      return static_cast<size_t>(r);
    }
    size_t got = 0;
    if (SSL_read_ex(ssl_, p, n, &got) == 1) return got;
    const int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) return 0;  // ended
    Fail("tls read failed");
  }
  void Write(const void* p, size_t n) {
    if (ssl_ == nullptr) {
      for (size_t at = 0; at < n;) {
        ssize_t r = ::send(fd_, static_cast<const char*>(p) + at, n - at, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) Fail(std::string("write failed: ") + std::strerror(errno));
        at += static_cast<size_t>(r);
      }
      return;
    }
    size_t done = 0;
    if (SSL_write_ex(ssl_, p, n, &done) != 1) Fail("tls write failed");
  }
  // The end of what this side sends.
  void End() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }
  std::string Negotiated() const { return ssl_ ? std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_) : ""; }

 private:
  void Secure(SSL* ssl, bool server) {
    ssl_ = ssl;
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || (server ? SSL_accept(ssl_) : SSL_connect(ssl_)) != 1) {
      Fail("tls handshake");
    }
  }
  int fd_;
  SSL* ssl_ = nullptr;
};

void NoteCipher(std::string* where, const Conn& c) {
  if (!tls) return;
  std::lock_guard<std::mutex> lk(tls->mu);
  if (where->empty()) *where = c.Negotiated();
}

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double Rate(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

// Reads one streamed answer straight from the socket, decoding the chunked
// framing in place (as a segment's client does), and counts its body bytes.
uint64_t ReadAnswer(int port, const std::string& target) {
  Conn s(port);
  NoteCipher(tls ? &tls->qvfdistCipher : nullptr, s);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-PROTO: 1\r\n\r\n";
  s.Write(req.data(), req.size());
  std::vector<char> buf(1 << 20);
  size_t have = 0, pos = 0;
  auto more = [&] {
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
      pos = 0;
    }
    size_t n = s.Read(buf.data() + have, buf.size() - have);
    if (n == 0) Fail("the answer ended early");
    have += n;
  };
  auto line = [&]() -> std::string {
    for (;;) {
      for (size_t i = pos; i + 1 < have; ++i) {
        if (buf[i] == '\r' && buf[i + 1] == '\n') {
          std::string l(buf.data() + pos, i - pos);
          pos = i + 2;
          return l;
        }
      }
      more();
    }
  };
  while (!line().empty()) {
  }
  uint64_t total = 0;
  for (;;) {
    uint64_t n = std::strtoull(line().c_str(), nullptr, 16);
    if (n == 0) break;
    total += n;
    for (uint64_t left = n; left > 0;) {
      if (pos == have) {
        pos = have = 0;
        more();
      }
      uint64_t take = std::min<uint64_t>(left, have - pos);
      pos += take;
      left -= take;
    }
    line();  // the CR LF after the chunk
  }
  return total;
}

// `n` framed records of `record` bytes each, as a source reader frames them.
std::vector<uint8_t> FramedRecords(size_t n, size_t record) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> payload(record - qvss::format::kFrameHeaderSize, 'r');
  for (size_t i = 0; i < n; ++i) qvss::format::AppendFrame(out, qvss::format::kMagicBinary, payload);
  return out;
}

Clock::duration RunQvfdist(const Options& o, uint64_t* received) {
  qvss::qvfdist::ServerImpl server("127.0.0.1:0");
  std::optional<qvss::qvfdist::TlsConfig> config;
  if (tls) config = qvss::qvfdist::TlsConfig{tls->dir + "/server.pem", tls->dir + "/server.key", tls->dir + "/ca.pem", ""};
  if (!server.Start(config).ok()) std::exit(1);
  auto flow = std::make_shared<qvss::flow::ChannelFlow>();
  flow->Open();
  auto session = std::make_shared<qvss::qvfdist::ReadSession>("/bench/\"public\".\"ext\"");
  const std::string target = "/" + session->Token() + "/bench/%22public%22.%22ext%22";
  session->SetInput(flow);
  if (!server.SessionAttach(session).ok()) std::exit(1);

  const uint64_t bufferBytes = o.record * o.perItem;
  const uint64_t buffers = o.bytes / bufferBytes;
  const uint64_t items = (buffers + o.buffers - 1) / o.buffers;
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> got{0};
  auto start = Clock::now();
  std::vector<std::thread> readers;
  for (int r = 0; r < o.readers; ++r) {
    readers.emplace_back([&] { got += ReadAnswer(server.Port(), target); });
  }
  qvss::format::FPool pool;
  const std::vector<uint8_t> records = FramedRecords(o.perItem, o.record);
  std::vector<std::thread> producers;
  for (int p = 0; p < o.producers; ++p) {
    producers.emplace_back([&] {
      for (uint64_t i; (i = next++) < items;) {
        auto item = std::make_unique<qvss::flow::DefaultFlowData>();
        for (uint64_t b = i * o.buffers; b < std::min(buffers, (i + 1) * o.buffers); ++b) {
          qvss::format::FDataPtr d = pool.Get();
          d->Write(records);
          item->Data.push_back(std::move(d));
        }
        qvss::flow::FlowDataPtr f = std::move(item);
        if (flow->Put(qv::Context::Background(), f) <= 0) std::exit(1);
      }
    });
  }
  for (auto& t : producers) t.join();
  flow->Close();
  for (auto& t : readers) t.join();
  auto took = Clock::now() - start;
  server.SessionDetach(*session);
  (void)server.Stop();
  // Each answer carries 5 bytes of block header per item plus its end block.
  *received = got.load() - buffers * 5 - static_cast<uint64_t>(o.readers) * 5;
  return took;
}

// The baseline: each connection sends the same record buffers straight from
// the socket (or through OpenSSL on it), as many connections as readers.
Clock::duration RunBaseline(const Options& o, uint64_t* received) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 128) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Fail("listen");
  }
  const int port = ntohs(a.sin_port);
  const uint64_t itemBytes = o.record * o.perItem;
  const uint64_t items = o.bytes / itemBytes;
  std::atomic<uint64_t> got{0};
  auto start = Clock::now();
  std::vector<std::thread> receivers;
  for (int r = 0; r < o.readers; ++r) {
    receivers.emplace_back([&] {
      Conn s(port);
      std::vector<char> piece(1 << 20);
      uint64_t total = 0;
      for (size_t n; (n = s.Read(piece.data(), piece.size())) > 0;) total += n;
      got += total;
    });
  }
  std::vector<std::thread> senders;
  std::atomic<uint64_t> next{0};
  const std::vector<uint8_t> records = FramedRecords(o.perItem, o.record);
  for (int r = 0; r < o.readers; ++r) {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) Fail("accept");
    senders.emplace_back([&, fd] {
      Conn s(fd, true);
      NoteCipher(tls ? &tls->baselineCipher : nullptr, s);
      for (uint64_t i; (i = next++) < items;) s.Write(records.data(), records.size());
      s.End();
    });
  }
  for (auto& t : senders) t.join();
  for (auto& t : receivers) t.join();
  ::close(lfd);
  *received = got.load();
  return Clock::now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    uint64_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--bytes") o.bytes = v;
    else if (k == "--rounds") o.rounds = std::max(1, static_cast<int>(v));
    else if (k == "--record") o.record = v;
    else if (k == "--per-item") o.perItem = v;
    else if (k == "--buffers") o.buffers = v;
    else if (k == "--producers") o.producers = static_cast<int>(v);
    else if (k == "--readers") o.readers = static_cast<int>(v);
    else if (k == "--tcp") o.tcp = v != 0;
    else if (k == "--qvfdist") o.qvfdist = v != 0;
    else if (k == "--tls") o.tls = v != 0;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  qvss::InitGlobalLogger(nullptr);
  Tls tlsRun;
  if (o.tls) {
    tls = &tlsRun;
    tlsRun.dir = (std::filesystem::temp_directory_path() / ("qvfdist-bench-tls-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(tlsRun.dir);
    qv::Status made = qvtestbed::MakeCertificates(tlsRun.dir);
    if (!made.ok()) Fail(made.message());
    tlsRun.server = NewContext(true);
    tlsRun.client = NewContext(false);
  }
  const char* base = o.tls ? "plain TLS" : "plain TCP";
  std::printf("records: %zu bytes framed, %zu per buffer, %zu buffers per flow item; %llu bytes per round; %d rounds; "
              "%d producers, %d readers\n",
              o.record, o.perItem, o.buffers, static_cast<unsigned long long>(o.bytes), o.rounds, o.producers,
              o.readers);
  std::vector<double> tcpRates, qvRates, ratios;
  long rssAfterTcp = 0, rssAfterQv = 0;
  bool same = true;
  for (int r = 0; r < o.rounds; ++r) {
    uint64_t tcpBytes = 0, qvBytes = 0;
    Clock::duration tcpTime{1}, qvTime{1};
    auto tcp = [&] {
      if (!o.tcp) return;
      tcpTime = RunBaseline(o, &tcpBytes);
      rssAfterTcp = std::max(rssAfterTcp, PeakRssKiB());
    };
    auto qv = [&] {
      if (!o.qvfdist) return;
      qvTime = RunQvfdist(o, &qvBytes);
      rssAfterQv = std::max(rssAfterQv, PeakRssKiB());
    };
    if (r % 2 == 0) {
      tcp();
      qv();
    } else {
      qv();
      tcp();
    }
    double tcpRate = Rate(tcpBytes, tcpTime), qvRate = Rate(qvBytes, qvTime);
    tcpRates.push_back(tcpRate);
    qvRates.push_back(qvRate);
    if (o.tcp && o.qvfdist) {
      ratios.push_back(qvRate / tcpRate);
      same = same && qvBytes == tcpBytes;
    }
    std::printf("round %d   : %s %8.1f MiB/s, qvfdist %8.1f MiB/s, ratio %5.2f\n", r + 1, base, tcpRate, qvRate,
                o.tcp && o.qvfdist ? qvRate / tcpRate : 0.0);
  }
  std::printf("%-9s : %10.1f MiB/s (median)\n", base, qvbench::SpreadOf(tcpRates).median);
  std::printf("qvfdist   : %10.1f MiB/s (median)\n", qvbench::SpreadOf(qvRates).median);
  if (!ratios.empty()) {
    const qvbench::Spread r = qvbench::SpreadOf(ratios);
    std::printf("ratio     : %10.2f (median of %zu rounds, range %.2f-%.2f)\n", r.median, ratios.size(), r.lo, r.hi);
  }
  // Peak RSS is the process's high-water mark: the qvfdist figure includes
  // what the baseline took before it.
  std::printf("peak RSS  : %ld KiB after the baseline, %ld KiB after qvfdist\n", rssAfterTcp, rssAfterQv);
  if (!same) std::fprintf(stderr, "qvfdist and %s moved different byte counts\n", base);
  if (o.tls) {
    std::printf("tls       : qvfdist %s, %s %s\n", tlsRun.qvfdistCipher.c_str(), base, tlsRun.baselineCipher.c_str());
    if (o.tcp && o.qvfdist && tlsRun.qvfdistCipher != tlsRun.baselineCipher) {
      std::fprintf(stderr, "the two sides negotiated different protocols or ciphers\n");
      same = false;
    }
    std::filesystem::remove_all(tlsRun.dir);
  }
  return same ? 0 : 1;
}
