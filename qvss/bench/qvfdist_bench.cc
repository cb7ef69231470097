// qvfdist throughput: framed records pushed through one read session to
// concurrent HTTP readers on loopback, against the same bytes sent over as
// many plain TCP connections. The two run in interleaved rounds (the order
// swapped every round, so that a change in the machine's load hits both);
// each round prints both rates and their ratio, the end the median ratio with
// its range, and the peak resident memory of the process.
//
//   qvfdist_bench [--bytes N] [--rounds N] [--record N] [--per-item N] [--buffers N] [--producers N]
//                 [--readers N] [--tcp 0|1] [--qvfdist 0|1]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qvss/bench/rounds.h"
#include "qvss/server/format/frame.h"
#include "qvss/utils/flow/channel_flow.h"
#include "qvss/utils/qvfdist/server.h"

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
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
};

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
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-PROTO: 1\r\n\r\n";
  net::write(s, net::buffer(req));
  std::vector<char> buf(1 << 20);
  size_t have = 0, pos = 0;
  boost::system::error_code ec;
  auto more = [&] {
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
      pos = 0;
    }
    size_t n = s.read_some(net::buffer(buf.data() + have, buf.size() - have), ec);
    if (ec) {
      std::fprintf(stderr, "read failed: %s\n", ec.message().c_str());
      std::exit(1);
    }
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
  if (!server.Start(std::nullopt).ok()) std::exit(1);
  auto flow = std::make_shared<qvss::flow::ChannelFlow>();
  flow->Open();
  auto session = std::make_shared<qvss::qvfdist::ReadSession>("/bench/\"public\".\"ext\"");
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
    readers.emplace_back([&] { got += ReadAnswer(server.Port(), "/bench/%22public%22.%22ext%22"); });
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

Clock::duration RunTcp(const Options& o, uint64_t* received) {
  net::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const int port = acc.local_endpoint().port();
  const uint64_t itemBytes = o.record * o.perItem;
  const uint64_t items = o.bytes / itemBytes;
  std::atomic<uint64_t> got{0};
  auto start = Clock::now();
  std::vector<std::thread> receivers;
  for (int r = 0; r < o.readers; ++r) {
    receivers.emplace_back([&] {
      net::io_context c;
      tcp::socket s(c);
      s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
      std::vector<char> piece(1 << 20);
      boost::system::error_code ec;
      uint64_t total = 0;
      for (;;) {
        size_t n = s.read_some(net::buffer(piece), ec);
        if (ec) break;
        total += n;
      }
      got += total;
    });
  }
  std::vector<std::thread> senders;
  std::atomic<uint64_t> next{0};
  const std::vector<uint8_t> records = FramedRecords(o.perItem, o.record);
  for (int r = 0; r < o.readers; ++r) {
    tcp::socket s(ioc);
    acc.accept(s);
    senders.emplace_back([&, s = std::move(s)]() mutable {
      s.set_option(tcp::no_delay(true));
      for (uint64_t i; (i = next++) < items;) net::write(s, net::buffer(records));
      s.shutdown(tcp::socket::shutdown_send);
    });
  }
  for (auto& t : senders) t.join();
  for (auto& t : receivers) t.join();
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
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  qvss::InitGlobalLogger(nullptr);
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
      tcpTime = RunTcp(o, &tcpBytes);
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
    std::printf("round %d   : plain TCP %8.1f MiB/s, qvfdist %8.1f MiB/s, ratio %5.2f\n", r + 1, tcpRate, qvRate,
                o.tcp && o.qvfdist ? qvRate / tcpRate : 0.0);
  }
  std::printf("plain TCP : %10.1f MiB/s (median)\n", qvbench::SpreadOf(tcpRates).median);
  std::printf("qvfdist   : %10.1f MiB/s (median)\n", qvbench::SpreadOf(qvRates).median);
  if (!ratios.empty()) {
    const qvbench::Spread r = qvbench::SpreadOf(ratios);
    std::printf("ratio     : %10.2f (median of %zu rounds, range %.2f-%.2f)\n", r.median, ratios.size(), r.lo, r.hi);
  }
  // Peak RSS is the process's high-water mark: the qvfdist figure includes
  // what the baseline took before it.
  std::printf("peak RSS  : %ld KiB after TCP, %ld KiB after qvfdist\n", rssAfterTcp, rssAfterQv);
  if (!same) std::fprintf(stderr, "qvfdist and plain TCP moved different byte counts\n");
  return same ? 0 : 1;
}
