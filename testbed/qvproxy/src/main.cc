// qvproxy: the dialect proxy of a testbed cluster (see proxy_server.h).
//
//   qvproxy --listen 127.0.0.1:PORT --upstream 127.0.0.1:PORT --cert C --key K
//           --statement-log FILE --pid-file FILE [--require-tls]
//           [--plain | --remote-endpoints K [--long-endpoint-names] [--no-endpoint-rows]
//                     [--endpoint-socket-dir D] [--remote-segments N] [--token-file F]]
//
// Writes its pid file (pid, then the port) once it listens and removes it
// when it ends (SIGTERM or SIGINT).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "proxy_server.h"
#include "qv/result.h"
#include "qv/sprintf.h"
#include "statement_log.h"

namespace {

// Splits at the last colon, so an IPv6 address keeps its own colons: "::1:5432" gives address ::1
// and port 5432. make_address takes numeric addresses only, so a host name such as
// "localhost:5432" comes back as an error.
qv::Result<boost::asio::ip::tcp::endpoint> ParseEndpoint(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return qv::Errorf("expected host:port, got %q", text);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(text.substr(0, colon), ec);
  if (ec) return qv::Errorf("bad address in %q: %s", text, ec.message());
  int port = 0;
  try {
    port = std::stoi(text.substr(colon + 1));
  } catch (const std::exception&) {
    port = -1;
  }
  // Port 0 passes on purpose: with --listen it lets the kernel choose a free port.
  if (port < 0 || port > 65535) return qv::Errorf("bad port in %q", text);
  return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

// The pid file holds the pid and, on its second line, the port listened on
// (useful with --listen host:0).
qv::Status WritePidFile(const std::string& path, int port) {
  // The temporary file sits beside the final one, so the rename stays within one file system and
  // replaces the name in one step. A script waiting for the pid file never reads a half-written
  // one.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << getpid() << "\n" << port << "\n";
    if (!out) return qv::Errorf("cannot write %s", tmp);
  }
  // The inner block has ended, so the stream is closed and its buffer written out before the file
  // gets its final name.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return qv::Errorf("cannot write %s", path);
  return qv::Status::OK();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qvproxy: dialect proxy in front of a testbed coordinator"};
  std::string listen, upstream, cert, key, statement_log, pid_file;
  bool require_tls = false, plain = false, long_names = false, no_rows = false;
  int remote_endpoints = 0;
  app.add_option("--listen", listen, "host:port to listen on")->required();
  app.add_option("--upstream", upstream, "host:port of the coordinator")->required();
  app.add_option("--cert", cert, "PEM certificate (chain) of the proxy")->required();
  app.add_option("--key", key, "PEM private key of the proxy")->required();
  app.add_option("--statement-log", statement_log, "file that receives every original statement");
  app.add_option("--pid-file", pid_file, "file that receives the pid once listening");
  app.add_flag("--require-tls", require_tls, "refuse clients that do not ask for TLS");
  app.add_flag("--plain", plain, "only log statements, rewrite none");
  // The range check applies only to a value that was given. Without the option the variable stays
  // 0, which means that remote mode is off.
  app.add_option("--remote-endpoints", remote_endpoints,
                 "play a remote cluster whose parallel retrieve cursors have this many endpoints")
      ->check(CLI::Range(1, 64));
  app.add_flag("--long-endpoint-names", long_names, "test switch: endpoint names of 100 characters");
  app.add_flag("--no-endpoint-rows", no_rows, "test switch: qv_endpoints lists nothing");
  std::string socket_dir;
  app.add_option("--endpoint-socket-dir", socket_dir, "endpoints listen on Unix sockets in this directory");
  int remote_segments = 2;
  app.add_option("--remote-segments", remote_segments, "primary segments the remote cluster reports")
      ->check(CLI::Range(1, 64));
  std::string token_file;
  app.add_option("--token-file", token_file, "file that receives every endpoint token issued (mode 0600)");
  // Returns from main on a parse error and for --help, with the exit code CLI11 chooses.
  CLI11_PARSE(app, argc, argv);

  qvproxy::ProxyConfig config;
  auto l = ParseEndpoint(listen);
  auto u = ParseEndpoint(upstream);
  // Exit status 2 means an unusable address, 1 a failure while setting up. If both addresses are
  // bad, only the one of --listen is reported.
  if (!l.ok() || !u.ok()) {
    std::cerr << "qvproxy: " << (!l.ok() ? l.status() : u.status()).message() << "\n";
    return 2;
  }
  config.listen = *l;
  config.upstream = *u;
  config.cert_file = cert;
  config.key_file = key;
  config.require_tls = require_tls;
  // Remote mode has its own rewriting path, so --remote-endpoints 4 turns this one off even
  // without --plain.
  config.rewrite = !plain && remote_endpoints == 0;
  config.remote_endpoints = remote_endpoints;
  config.long_endpoint_names = long_names;
  config.no_endpoint_rows = no_rows;
  config.endpoint_socket_dir = socket_dir;
  config.remote_segments = remote_segments;
  config.token_file = token_file;

  qvproxy::StatementLog log;
  if (!statement_log.empty()) {
    if (auto st = log.Open(statement_log); !st.ok()) {
      std::cerr << "qvproxy: " << st.message() << "\n";
      return 1;
    }
  }
  boost::asio::io_context io;
  // The server keeps a reference to io and a pointer to log. Both are declared before it and
  // therefore outlive it.
  qvproxy::ProxyServer server(io, config, &log);
  if (auto st = server.Listen(); !st.ok()) {
    std::cerr << "qvproxy: " << st.message() << "\n";
    return 1;
  }
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  // Stopping makes run() return without waiting for open sessions, so control reaches the removal
  // of the pid file.
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  // Writing to a connection the peer has closed must come back as an error that ends one session,
  // not as a signal that ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  // This only queues the accept loops; they begin to work inside io.run(). A client that connects
  // before that waits in the listen backlog, so the pid file may announce the port already.
  server.Start();
  if (!pid_file.empty()) {
    if (auto st = WritePidFile(pid_file, server.local_endpoint().port()); !st.ok()) {
      std::cerr << "qvproxy: " << st.message() << "\n";
      return 1;
    }
  }
  std::cerr << "qvproxy: listening on " << listen << ", forwarding to " << upstream << "\n";
  io.run();
  if (!pid_file.empty()) std::remove(pid_file.c_str());
  return 0;
}
