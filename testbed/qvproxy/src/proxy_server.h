// ProxyServer: the frontend/backend protocol proxy in front of the
// coordinator. It terminates TLS (and reaches the coordinator with TLS of its
// own exactly when the client asked for it), passes the startup packet and
// the whole authentication exchange through unchanged, forwards
// CancelRequest packets to the coordinator (whose backend keys the client
// received unchanged), and rewrites the SQL text of simple Query and Parse
// messages (RewriteSql), logging each original text first.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>
#include <vector>

#include "qv/status.h"
#include "statement_log.h"

namespace qvproxy {

struct ProxyConfig {
  boost::asio::ip::tcp::endpoint listen;
  boost::asio::ip::tcp::endpoint upstream;
  std::string cert_file, key_file;  // PEM certificate chain and key
  bool require_tls = false;         // refuse clients that do not ask for TLS
  bool rewrite = true;              // false: statements are only logged
  // Remote mode (above 0): play a remote cluster with this many endpoints
  // of parallel retrieve cursors (remote_cluster.h).
  int remote_endpoints = 0;
  bool long_endpoint_names = false;  // test switch
  bool no_endpoint_rows = false;     // test switch: qv_endpoints lists nothing
  std::string endpoint_socket_dir;   // endpoints on Unix sockets in this directory
  int remote_segments = 2;           // primary segments in qv_segment_configuration
  std::string token_file;            // receives every endpoint token issued
};

class ProxyServer {
 public:
  // `log` outlives the server.
  ProxyServer(boost::asio::io_context& io, ProxyConfig config, StatementLog* log);
  ~ProxyServer();

  // Loads the certificate and binds the listening socket.
  qv::Status Listen();

  // The bound endpoint (after Listen).
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // The ports of the endpoint listeners in remote mode (after Listen).
  std::vector<int> endpoint_ports() const;

  // Starts accepting on the io_context; connections run until either side
  // closes or the io_context stops.
  void Start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvproxy
