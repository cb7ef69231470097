/*
 * Serves the metrics and debug pages over plain HTTP from one process-wide table of paths.
 * HandlePath fills the table; ServeHttp opens an endpoint whose single I/O thread accepts
 * connections, reads requests and writes answers, while a small pool runs the page handlers
 * through dispatch. Each result is posted back to the I/O thread, so the state of a connection
 * needs no lock, but whatever a handler shares with others does. RunPrometheusServer and
 * StartDebugServer register their pages first and listen afterwards, so a page is there from the
 * first request on.
 */
#include "qvss/server/controller/endpoints.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include <algorithm>
#include <list>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gperftools/profiler.h>
#if QVSS_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "qv/sprintf.h"
#include "qvss/common/config.h"
#include "qvss/log.h"
#include "qvss/shutdown.h"

namespace controller {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

std::shared_mutex gTableMu;  // gTable
std::map<std::string, HttpHandler>& table() {
  // Allocated once and never destroyed, because the endpoint threads are detached and may still
  // look up a path while the process exits. Callers hold gTableMu, shared for lookups and
  // exclusive for changes.
  static auto* t = new std::map<std::string, HttpHandler>();
  return *t;
}

std::atomic<bool> gBlockProfiling{false}, gMutexProfiling{false};

HttpReply dispatch(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  std::shared_lock<std::shared_mutex> lk(gTableMu);
  auto& t = table();
  // The handler runs with the shared lock still held, since the iterator points into the table. A
  // handler must therefore never call HandlePath, which would wait for the lock its own thread
  // holds.
  if (auto it = t.find(path); it != t.end()) return it->second(target);
  // The longest registered directory above the path.
  for (std::string p = path; !p.empty();) {
    // The search starts one character before the end so that a trailing slash is skipped and each
    // round climbs one level. For /debug/pprof/heap the last slash is at index 12, which gives
    // /debug/pprof/; from there the next round would give /debug/ and then /, where the loop ends.
    size_t slash = p.find_last_of('/', p.size() >= 2 ? p.size() - 2 : 0);
    if (slash == std::string::npos) break;
    p = p.substr(0, slash + 1);
    if (auto it = t.find(p); it != t.end()) return it->second(target);
    if (slash == 0) break;
  }
  return {404, "text/plain; charset=utf-8", "404 page not found\n"};
}

qv::Status splitAddress(const std::string& address, std::string* host, std::string* port) {
  // The last colon separates the port, so the colons inside a bracketed IPv6 host do no harm:
  // [::1]:9090 gives host ::1 and port 9090, and :9090 gives an empty host.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return qv::NewError("address " + address + ": missing port in address");
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  return qv::Status::OK();
}

// Counts of the metrics page's own requests.
struct ScrapeStats {
  std::atomic<int64_t> inFlight{0};
  std::mutex mu;  // codes
  std::map<int, int64_t> codes;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The shortest text that reads back as the same number.
std::string formatNumber(double v) {
  // 64 bytes hold the shortest form of any double. 0.1 prints as 0.1, where the std::to_string
  // fallback would print 0.100000.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

// The endpoints take no credentials: one that other hosts can reach is
// worth a line at start, as for the RPC port.
void warnIfReachable(const std::string& address, const char* what, const char* exposes) {
  std::string host, port;
  // An address that does not split is passed over in silence here; Listen splits it again and
  // returns the error.
  if (!splitAddress(address, &host, &port).ok() || common::IsLoopbackAddress(host)) return;
  qvss::Glogger().Warnf("the %s endpoint listens on %s without authentication: any host that reaches it can read %s",
                        what, host.empty() ? std::string("all interfaces") : host, exposes);
}

}  // namespace

void HandlePath(const std::string& path, HttpHandler h) {
  // Registering a path again replaces its handler. The exclusive lock waits until the handlers now
  // running have returned, so a call made during a CPU profile can block until the recording ends.
  std::unique_lock<std::shared_mutex> lk(gTableMu);
  table()[path] = std::move(h);
}

namespace {

// Limits of one endpoint. The connections are served by one I/O task; the
// handlers, some of which take a while (a CPU profile records for seconds),
// run on a small pool so that a slow page never holds up the others.
constexpr size_t kMaxConnections = 64;
constexpr auto kReadLimit = std::chrono::seconds(10);   // a whole request, or the wait for the next one
constexpr auto kWriteLimit = std::chrono::seconds(30);  // a whole answer
// In bytes. A request with a larger body makes the read fail, and the connection is closed without
// an answer.
constexpr uint64_t kBodyLimit = 65536;
constexpr size_t kHandlerThreads = 4;

class httpEndpoint;

// One connection: read a request (within kReadLimit), answer it from the
// pool (within kWriteLimit), and again while the client keeps it alive.
// All but the handler call run on the endpoint's I/O task.
class httpConn : public std::enable_shared_from_this<httpConn> {
 public:
  httpConn(tcp::socket sock, httpEndpoint& ep) : stream_(std::move(sock)), ep_(ep) {}
  void Read();
  void Close();
  bool Idle() const { return idle_; }

 private:
  void answer(const std::string& target, unsigned version, bool keep_alive);
  void write(HttpReply r, unsigned version, bool keep_alive);

  beast::tcp_stream stream_;
  // A plain reference is enough: the endpoint's running thread holds a shared pointer to it and
  // does not leave Run while an accept or a retry is pending.
  httpEndpoint& ep_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  bool idle_ = true;  // waiting for a request
  bool closed_ = false;
};

// One HTTP endpoint serving the process-wide table: at most kMaxConnections
// open at once; at the limit a new connection takes the place of the oldest
// one that waits for a request, so that idle connections cannot lock
// scrapers out, and is closed at once when every connection is busy.
class httpEndpoint : public std::enable_shared_from_this<httpEndpoint> {
 public:
  httpEndpoint() : acceptor_(io_), retry_(io_), pool_(kHandlerThreads) {}

  qv::Status Listen(const std::string& address) {
    std::string host, port;
    QV_RETURN_IF_ERROR(splitAddress(address, &host, &port));
    beast::error_code ec;
    tcp::resolver resolver(io_);
    auto eps = resolver.resolve(host.empty() ? "0.0.0.0" : host, port, ec);
    if (ec || eps.empty()) return qv::NewError("listen tcp " + address + ": " + (ec ? ec.message() : "no address"));
    const tcp::endpoint ep = *eps.begin();
    acceptor_.open(ep.protocol(), ec);
    // Lets a restarted server bind at once while connections of the previous process still linger
    // in TIME_WAIT. Each step runs only if the one before it succeeded, so the reported error is
    // the first one.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) return qv::NewError("listen tcp " + address + ": " + ec.message());
    return qv::Status::OK();
  }

  // Serves until the process ends.
  void Run() {
    // The accept must be queued before run, which returns as soon as it has no work left. From
    // then on every completion queues either the next accept or the retry timer.
    accept();
    io_.run();
  }

  boost::asio::thread_pool& Pool() { return pool_; }
  void Forget(httpConn* c) {
    conns_.remove_if([c](const std::shared_ptr<httpConn>& p) { return p.get() == c; });
  }

 private:
  void accept() {
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        // Out of descriptors and the like: the endpoint waits a moment and
        // goes on; the process never ends for it.
        self->retry_.expires_after(std::chrono::milliseconds(100));
        self->retry_.async_wait([self](beast::error_code) { self->accept(); });
        return;
      }
      self->admit(std::move(sock));
      self->accept();
    });
  }

  void admit(tcp::socket sock) {
    if (conns_.size() >= kMaxConnections) {
      // The list is in order of arrival, so the first idle entry is the oldest. With 64 open and
      // the third the first idle one, the 65th connection replaces the third; with all 64 busy the
      // newcomer is dropped.
      auto idle = std::find_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->Idle(); });
      if (idle == conns_.end()) {
        beast::error_code ignored;
        sock.close(ignored);
        return;
      }
      // The copy keeps the connection alive through its own Close, which calls Forget and so
      // removes the list's pointer and invalidates the iterator.
      std::shared_ptr<httpConn> victim = *idle;
      victim->Close();
    }
    auto c = std::make_shared<httpConn>(std::move(sock), *this);
    conns_.push_back(c);
    c->Read();
  }

  // Declared first because the acceptor and the timer are constructed from it, and members are
  // initialised in the order of their declaration.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  boost::asio::thread_pool pool_;
  std::list<std::shared_ptr<httpConn>> conns_;  // in the order of their arrival; I/O task only
};

void httpConn::Read() {
  idle_ = true;
  // A parser takes in one message only, so each request gets a fresh one. buf_ is kept, as it may
  // already hold the first bytes of the next request.
  parser_.emplace();
  parser_->body_limit(kBodyLimit);
  stream_.expires_after(kReadLimit);
  http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    // closed_ can be set although the read succeeded: admit may evict the connection after its
    // read finished but before this callback ran.
    if (ec || self->closed_) return self->Close();
    self->idle_ = false;
    // The read limit ends with the request. No limit covers the handler, since a CPU profile may
    // run for minutes; write sets a new one for the answer.
    self->stream_.expires_never();
    const auto& req = self->parser_->get();
    self->answer(std::string(req.target()), req.version(), req.keep_alive());
  });
}

void httpConn::answer(const std::string& target, unsigned version, bool keep_alive) {
  // The target is copied into the task and self keeps the connection alive until the answer is
  // posted back. The pool thread only passes the result on; closed_, res_ and the stream's
  // operations are left to the I/O thread.
  boost::asio::post(ep_.Pool(), [self = shared_from_this(), target, version, keep_alive] {
    HttpReply r = dispatch(target);
    boost::asio::post(self->stream_.get_executor(), [self, r = std::move(r), version, keep_alive]() mutable {
      self->write(std::move(r), version, keep_alive);
    });
  });
}

void httpConn::write(HttpReply r, unsigned version, bool keep_alive) {
  if (closed_) return;
  // The response is a member because async_write refers to it until its callback runs. Building it
  // anew drops the headers of the previous answer, and prepare_payload has to follow the body, as
  // it derives the content length from it.
  res_ = http::response<http::string_body>{static_cast<http::status>(r.status), version};
  res_.set(http::field::content_type, r.contentType);
  res_.keep_alive(keep_alive);
  res_.body() = std::move(r.body);
  res_.prepare_payload();
  stream_.expires_after(kWriteLimit);
  http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec || self->closed_ || !self->res_.keep_alive()) return self->Close();
    self->Read();
  });
}

void httpConn::Close() {
  if (closed_) return;
  // Set before the socket closes: a pending read or write then completes with an error and calls
  // Close again, which must do nothing. Forget comes last and may drop the list's pointer; the
  // object survives because each caller holds its own.
  closed_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  ep_.Forget(this);
}

}  // namespace

void ServeHttp(const std::string& address, std::function<void(const qv::Status&)> on_end) {
  auto ep = std::make_shared<httpEndpoint>();
  // Listening happens on the caller's thread, so on_end runs before ServeHttp returns, and only
  // when listening failed. After success the detached thread alone owns the endpoint.
  qv::Status st = ep->Listen(address);
  if (!st.ok()) return on_end(st);
  std::thread([ep] { ep->Run(); }).detach();
}

std::string ProcessMetricsText() {
  std::string out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // /proc/self/stat: the fields after the command name in parentheses.
  std::string stat = readFile("/proc/self/stat");
  // The command name may itself contain spaces and parentheses, so the last closing one marks its
  // end. From "42 (a b) S 1" the list starts with S, which is field 3, followed by 1.
  size_t close = stat.rfind(')');
  std::vector<std::string> f;
  if (close != std::string::npos) {
    std::istringstream in(stat.substr(close + 2));
    for (std::string w; in >> w;) f.push_back(w);
  }
  auto field = [&](size_t statIndex) {  // 1-based index of proc(5), from field 3 on
    // Field 3 is element 0, so field 14 is element 11. An index past the end, as when the file
    // could not be read, gives 0 instead of failing.
    size_t i = statIndex - 3;
    return i < f.size() ? std::strtod(f[i].c_str(), nullptr) : 0.0;
  };
  double btime = 0;
  {
    std::istringstream in(readFile("/proc/stat"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("btime ", 0) == 0) btime = std::strtod(line.c_str() + 6, nullptr);
    }
  }
  int64_t fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') fds++;
    }
    closedir(d);
    fds--;  // the directory itself
  }
  rlimit nofile{}, as{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  getrlimit(RLIMIT_AS, &as);
  auto line = [&](const char* name, const char* type, const char* help, double v) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
           formatNumber(v) + "\n";
  };
  // Fields 14 and 15 are user and system time in clock ticks: at 100 ticks a second, 250 and 50
  // make 3 seconds. Field 24 below counts pages, hence the factor, while field 23 is in bytes
  // already.
  line("qvss_process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
       (field(14) + field(15)) / tick);
  line("qvss_process_max_fds", "gauge", "Maximum number of open file descriptors.",
       nofile.rlim_cur == RLIM_INFINITY ? 1.8446744073709552e19 : static_cast<double>(nofile.rlim_cur));
  line("qvss_process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(fds));
  line("qvss_process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", field(24) * page);
  // Field 22 counts ticks since boot, so the boot time from /proc/stat is added to get a Unix
  // time.
  line("qvss_process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
       btime + field(22) / tick);
  line("qvss_process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", field(23));
  line("qvss_process_virtual_memory_max_bytes", "gauge", "Maximum amount of virtual memory available in bytes.",
       as.rlim_cur == RLIM_INFINITY ? 1.8446744073709552e19 : static_cast<double>(as.rlim_cur));
  return out;
}

qv::Status RunPrometheusServer(const PromOptions& options) {
  auto wrap = [](const qv::Status& s) { return qv::ErrWrap(s, "RunPrometheusServer failed"); };
  if (options.Address.empty()) return wrap(qv::NewError("listen address is invalid"));
  auto registry = std::make_shared<services::MetricsRegistry>();
  if (options.Collector) registry->Register(options.Collector);
  const bool process = !options.disableProcessCollector;
  auto stats = std::make_shared<ScrapeStats>();
  // The handler shares ownership of the registry and the counters, because it stays in the table
  // long after this function has returned. Up to four scrapes can run at once, hence the atomic
  // and the mutex.
  HandlePath("/metrics", [registry, process, stats](const std::string&) {
    stats->inFlight++;
    HttpReply r;
    r.contentType = "text/plain; version=0.0.4; charset=utf-8";
    if (process) r.body += ProcessMetricsText();
    r.body += registry->Expose();
    {
      std::lock_guard<std::mutex> lk(stats->mu);
      r.body +=
          "# HELP qvss_metrics_scrapes_in_flight Current number of scrapes being served.\n"
          "# TYPE qvss_metrics_scrapes_in_flight gauge\n"
          "qvss_metrics_scrapes_in_flight " + std::to_string(stats->inFlight.load()) + "\n"
          "# HELP qvss_metrics_scrapes_total Total number of scrapes by HTTP status code.\n"
          "# TYPE qvss_metrics_scrapes_total counter\n";
      // Counted before the lines are written, so a scrape includes itself: the very first one
      // shows a total of 1 and at least 1 in flight.
      stats->codes[200]++;
      for (const auto& [code, n] : stats->codes) {
        r.body += "qvss_metrics_scrapes_total{code=\"" + std::to_string(code) + "\"} " + std::to_string(n) + "\n";
      }
    }
    stats->inFlight--;
    return r;
  });
  warnIfReachable(options.Address, "metrics", "the job counters and the process metrics");
  // A failure to listen is logged and the function still returns OK; the only error it returns is
  // for an empty address.
  ServeHttp(options.Address, [](const qv::Status& s) { qvss::Glogger().Errorf("prometheus server listen failed: %v", s); });
  qvss::Glogger().Infof("qvss serves on %v for Prometheus", "http://" + options.Address + "/metrics");
  return qv::Status::OK();
}

// These two only set flags that the /debug/pprof/ index shows as requested; the block and mutex
// pages answer 501 either way.
void EnableBlockProfiling() { gBlockProfiling = true; }
void EnableMutexProfiling() { gMutexProfiling = true; }

namespace {

std::string queryValue(const std::string& target, const std::string& key) {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::istringstream in(target.substr(q + 1));
  for (std::string kv; std::getline(in, kv, '&');) {
    size_t eq = kv.find('=');
    // The first match wins and the value is returned as it stands, without percent-decoding.
    // seconds=5 gives 5; a key without an equals sign gives an empty text, like a missing key.
    if (kv.substr(0, eq) == key) return eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  return "";
}

std::mutex gCpuMu;  // one CPU profile at a time

HttpReply cpuProfile(const std::string& target) {
  int seconds = std::atoi(queryValue(target, "seconds").c_str());
  // A missing or non-numeric value reads as 0 and so becomes 30; 900 is cut to 300. The recording
  // occupies one of the pool's threads for all that time.
  if (seconds <= 0) seconds = 30;
  if (seconds > 300) seconds = 300;
  // The profiler is process-wide, so a second request is refused with 409. Waiting for the lock
  // instead would tie up another pool thread.
  std::unique_lock<std::mutex> lk(gCpuMu, std::try_to_lock);
  if (!lk.owns_lock()) return {409, "text/plain; charset=utf-8", "a CPU profile is being recorded already\n"};
  char path[] = "/tmp/qvss-cpu-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {500, "text/plain; charset=utf-8", "cannot create the profile file\n"};
  ::close(fd);
  if (!ProfilerStart(path)) {
    unlink(path);
    return {500, "text/plain; charset=utf-8", "the CPU profiler could not start\n"};
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping writes the remaining samples to the file, so it has to come before the file is read.
  ProfilerStop();
  HttpReply r{200, "application/octet-stream", readFile(path)};
  unlink(path);
  return r;
}

HttpReply heapProfile(const std::string&) {
#if QVSS_HAVE_TCMALLOC
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  if (!sample.empty()) return {200, "application/octet-stream", sample};
  char stats[16384];
  MallocExtension::instance()->GetStats(stats, sizeof stats);
  return {200, "text/plain; charset=utf-8",
          std::string("heap sampling is off (set TCMALLOC_SAMPLE_PARAMETER at start); allocator statistics:\n") + stats};
#else
  return {501, "text/plain; charset=utf-8", "heap profiles are not available in this build\n"};
#endif
}

// A page this server has no data for: 501, so that a profiler reports the
// profile as missing instead of failing to read the text as one.
HttpReply placeholder(const std::string& what) {
  return {501, "text/plain; charset=utf-8", what + " profiles are not recorded by this server\n"};
}

void registerDebugPaths() {
  static std::once_flag once;
  std::call_once(once, [] {
    HandlePath("/debug/pprof/", [](const std::string& target) {
      std::string path = target.substr(0, target.find('?'));
      // dispatch picks this handler only for paths that begin with /debug/pprof/, so the cut never
      // starts beyond the end of the path.
      std::string name = path.substr(std::string("/debug/pprof/").size());
      if (name.empty()) {
        std::string body = "/debug/pprof/\n\nprofiles:\n";
        for (const char* p : {"allocs", "block", "cmdline", "goroutine", "heap", "mutex", "profile", "symbol",
                              "threadcreate", "trace"}) {
          body += std::string("  ") + p + "\n";
        }
        body += std::string("\nblock profiling: ") + (gBlockProfiling ? "requested" : "off") +
                ", mutex profiling: " + (gMutexProfiling ? "requested" : "off") + "\n";
        return HttpReply{200, "text/plain; charset=utf-8", body};
      }
      if (name == "cmdline") {
        std::string c = readFile("/proc/self/cmdline");
        // The kernel separates the arguments with zero bytes; as line breaks they show one
        // argument per line.
        for (auto& ch : c) {
          if (ch == '\0') ch = '\n';
        }
        return HttpReply{200, "text/plain; charset=utf-8", c};
      }
      if (name == "profile") return cpuProfile(target);
      if (name == "heap" || name == "allocs") return heapProfile(target);
      if (name == "goroutine" || name == "threadcreate") {
        return HttpReply{200, "text/plain; charset=utf-8", qvss::DumpAllStacks(qvss::kStackDumpLimit)};
      }
      if (name == "block" || name == "mutex" || name == "trace" || name == "symbol") return placeholder(name);
      return HttpReply{404, "text/plain; charset=utf-8", "Unknown profile\n"};
    });
    HandlePath("/debug/requests", [](const std::string&) { return placeholder("request trace"); });
    HandlePath("/debug/events", [](const std::string&) { return placeholder("event trace"); });
  });
}

}  // namespace

void StartDebugServer(const std::string& address) {
  registerDebugPaths();
  warnIfReachable(address, "debug", "the thread stacks, CPU and heap profiles and the command line");
  // A failure to listen is logged as fatal here, whereas the metrics server logs an error and goes
  // on.
  ServeHttp(address, [](const qv::Status& s) { qvss::Glogger().Fatalf("%v", s); });
}

}  // namespace controller
