// The plain HTTP endpoints of the server: the metrics page that Prometheus
// scrapers read and the optional profiling (debug) endpoint. Both serve one
// process-wide table of paths, so the debug port also serves /metrics once
// the metrics endpoint has been started. Adding a path is safe while
// requests are being served.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qv/status.h"
#include "qvss/services/metrics.h"

namespace controller {

struct HttpReply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};
// `target` is the request target (path and query).
using HttpHandler = std::function<HttpReply(const std::string& target)>;

// Adds or replaces the handler of a path in the process-wide table. A path
// ending in "/" also serves every path below it without a handler of its own.
void HandlePath(const std::string& path, HttpHandler h);

// Serves the table on `address` (host:port) in a task of its own until the
// process ends: at most 64 connections at once (a new one takes the place of
// the oldest idle one), each request read within 10 s and answered within
// 30 s, the pages made on a pool of 4 tasks. Calls `on_end` with the reason
// when it cannot listen.
void ServeHttp(const std::string& address, std::function<void(const qv::Status&)> on_end);

struct PromOptions {
  std::string Address;  // host:port of monitor.prometheus.listening
  std::shared_ptr<services::MetricsCollector> Collector;
  bool disableProcessCollector = false;
};

// Starts the metrics endpoint: /metrics with the job counters, the process
// metrics (qvss_process_*) and its own scrape counts. Errors read
// "RunPrometheusServer failed: <cause>" ("listen address is invalid" for an
// empty address); a listen failure is only logged ("prometheus server
// listen failed: %v") and the server goes on without metrics.
qv::Status RunPrometheusServer(const PromOptions& options);

// The process metrics of this process in the text exposition format.
std::string ProcessMetricsText();

// Starts the debug endpoint: /debug/pprof/ (index, cmdline, profile, heap,
// goroutine stacks; 501 for the profiles this server does not record),
// /debug/requests, /debug/events (501 as well). A port it cannot listen on
// (a busy one included) is fatal (status 1); once listening it serves until
// the process ends. Both endpoints warn at start when they listen on an
// address other hosts can reach: they take no credentials.
void StartDebugServer(const std::string& address);

// Recorded for the profile index; this server has no block or mutex
// profiles of its own.
void EnableBlockProfiling();
void EnableMutexProfiling();

}  // namespace controller
