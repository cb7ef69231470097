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

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gperftools/profiler.h>
#if QVSS_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "qv/sprintf.h"
#include "qvss/log.h"
#include "qvss/shutdown.h"

namespace controller {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

std::shared_mutex gTableMu;  // gTable
std::map<std::string, HttpHandler>& table() {
  static auto* t = new std::map<std::string, HttpHandler>();
  return *t;
}

std::atomic<bool> gBlockProfiling{false}, gMutexProfiling{false};

HttpReply dispatch(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  std::shared_lock<std::shared_mutex> lk(gTableMu);
  auto& t = table();
  if (auto it = t.find(path); it != t.end()) return it->second(target);
  // The longest registered directory above the path.
  for (std::string p = path; !p.empty();) {
    size_t slash = p.find_last_of('/', p.size() >= 2 ? p.size() - 2 : 0);
    if (slash == std::string::npos) break;
    p = p.substr(0, slash + 1);
    if (auto it = t.find(p); it != t.end()) return it->second(target);
    if (slash == 0) break;
  }
  return {404, "text/plain; charset=utf-8", "404 page not found\n"};
}

void serveConnection(tcp::socket sock) {
  beast::error_code ec;
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    if (ec) break;
    HttpReply r = dispatch(std::string(req.target()));
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    res.set(http::field::content_type, r.contentType);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(r.body);
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

qv::Status splitAddress(const std::string& address, std::string* host, std::string* port) {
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
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

}  // namespace

void HandlePath(const std::string& path, HttpHandler h) {
  std::unique_lock<std::shared_mutex> lk(gTableMu);
  table()[path] = std::move(h);
}

void ServeHttp(const std::string& address, std::function<void(const qv::Status&)> on_end) {
  std::thread([address, on_end] {
    std::string host, port;
    qv::Status st = splitAddress(address, &host, &port);
    if (!st.ok()) return on_end(st);
    try {
      boost::asio::io_context io;
      tcp::resolver resolver(io);
      auto eps = resolver.resolve(host.empty() ? "0.0.0.0" : host, port);
      tcp::acceptor acc(io);
      const tcp::endpoint ep = *eps.begin();
      acc.open(ep.protocol());
      acc.set_option(tcp::acceptor::reuse_address(true));
      acc.bind(ep);
      acc.listen();
      for (;;) {
        tcp::socket sock(io);
        acc.accept(sock);
        std::thread(serveConnection, std::move(sock)).detach();
      }
    } catch (const std::exception& e) {
      on_end(qv::NewError(std::string("listen tcp ") + address + ": " + e.what()));
    }
  }).detach();
}

std::string ProcessMetricsText() {
  std::string out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // /proc/self/stat: the fields after the command name in parentheses.
  std::string stat = readFile("/proc/self/stat");
  size_t close = stat.rfind(')');
  std::vector<std::string> f;
  if (close != std::string::npos) {
    std::istringstream in(stat.substr(close + 2));
    for (std::string w; in >> w;) f.push_back(w);
  }
  auto field = [&](size_t statIndex) {  // 1-based index of proc(5), from field 3 on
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
  line("qvss_process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
       (field(14) + field(15)) / tick);
  line("qvss_process_max_fds", "gauge", "Maximum number of open file descriptors.",
       nofile.rlim_cur == RLIM_INFINITY ? 1.8446744073709552e19 : static_cast<double>(nofile.rlim_cur));
  line("qvss_process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(fds));
  line("qvss_process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", field(24) * page);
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
      stats->codes[200]++;
      for (const auto& [code, n] : stats->codes) {
        r.body += "qvss_metrics_scrapes_total{code=\"" + std::to_string(code) + "\"} " + std::to_string(n) + "\n";
      }
    }
    stats->inFlight--;
    return r;
  });
  ServeHttp(options.Address, [](const qv::Status& s) { qvss::Glogger().Errorf("prometheus server listen failed: %v", s); });
  qvss::Glogger().Infof("qvss serves on %v for Prometheus", "http://" + options.Address + "/metrics");
  return qv::Status::OK();
}

void EnableBlockProfiling() { gBlockProfiling = true; }
void EnableMutexProfiling() { gMutexProfiling = true; }

namespace {

std::string queryValue(const std::string& target, const std::string& key) {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::istringstream in(target.substr(q + 1));
  for (std::string kv; std::getline(in, kv, '&');) {
    size_t eq = kv.find('=');
    if (kv.substr(0, eq) == key) return eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  return "";
}

std::mutex gCpuMu;  // one CPU profile at a time

HttpReply cpuProfile(const std::string& target) {
  int seconds = std::atoi(queryValue(target, "seconds").c_str());
  if (seconds <= 0) seconds = 30;
  if (seconds > 300) seconds = 300;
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
  return {200, "text/plain; charset=utf-8", "heap profiles are not available in this build\n"};
#endif
}

HttpReply placeholder(const std::string& what) {
  return {200, "text/plain; charset=utf-8", what + " profiles are not recorded by this server\n"};
}

void registerDebugPaths() {
  static std::once_flag once;
  std::call_once(once, [] {
    HandlePath("/debug/pprof/", [](const std::string& target) {
      std::string path = target.substr(0, target.find('?'));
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
  ServeHttp(address, [](const qv::Status& s) { qvss::Glogger().Fatalf("%v", s); });
}

}  // namespace controller
