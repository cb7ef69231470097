// A schema registry stand-in for tests: HTTP (or HTTPS with a test CA) on a
// free loopback port, answering GET /schemas/ids/<id> from a table of
// schemas, counting every request it gets. One connection per request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvfmt_test {

// A CA and a server certificate for 127.0.0.1, made with the openssl tool.
struct TestCa {
  // An empty ca tells the caller that the certificates could not be made.
  std::string dir, ca, cert, key;
  static TestCa Make(const std::string& dir) {
    TestCa c{dir, dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    std::filesystem::create_directories(dir);
    const std::string q = "cd '" + dir + "' && ";
    const std::string cmd =
        q + "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qvtest-ca -keyout ca.key -out ca.pem" +
        " >/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key" +
        " -out server.csr >/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext &&" +
        " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2" +
        " -extfile san.ext -out server.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) c.ca.clear();
    return c;
  }
};

// A socket bound to a free loopback port (listening when backlog > 0).
inline int BindLoopback(int backlog, int* port) {
  // The zeroed address leaves port 0, which makes the kernel pick a free port; getsockname then
  // reads back the chosen one.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  if (backlog > 0) listen(fd, backlog);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port with nothing listening on it.
inline int ClosedPort() {
  int port = 0;
  // Bound but never listening, then closed, so that a connection to the port is refused at once.
  close(BindLoopback(0, &port));
  return port;
}

// One background thread serves the connections one after another. The socket, port and TLS context
// are set before it starts and need no lock; mu_ guards the schema table, the fixed answer and the
// recorded paths, which the test thread also touches.
class FakeRegistry {
 public:
  // With a CA, the registry speaks TLS with its server certificate.
  explicit FakeRegistry(const TestCa* tls = nullptr) {
    fd_ = BindLoopback(16, &port_);
    if (tls) {
      ssl_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ssl_, tls->cert.c_str());
      SSL_CTX_use_PrivateKey_file(ssl_, tls->key.c_str(), SSL_FILETYPE_PEM);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeRegistry() {
    // The flag comes first so that Run can end, and the join before the close, because Run still
    // polls fd_ and Serve may still use ssl_.
    stop_ = true;
    thread_.join();
    close(fd_);
    if (ssl_) SSL_CTX_free(ssl_);
  }

  int port() const { return port_; }
  std::string url() const { return std::string(ssl_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  void AddSchema(int id, const std::string& schema_json) {
    std::lock_guard<std::mutex> l(mu_);
    schemas_[id] = schema_json;
  }
  // Every request answers this status and body from now on (0: the table).
  void AnswerAll(int status, const std::string& body) {
    std::lock_guard<std::mutex> l(mu_);
    fixed_status_ = status;
    fixed_body_ = body;
  }
  int requests() const { return requests_; }
  std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> l(mu_);
    return paths_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ again when no client connects, which bounds
      // the destructor's wait on an idle registry.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      close(c);
    }
  }
  void Serve(int c) {
    SSL* s = nullptr;
    // A client that sends nothing holds the only thread for about 5 seconds at most per read.
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (ssl_) {
      s = SSL_new(ssl_);
      SSL_set_fd(s, c);
      // A failed handshake returns before the counting below, so a client that rejects the
      // certificate does not show up in requests().
      if (SSL_accept(s) != 1) {
        SSL_free(s);
        return;
      }
    }
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      int n = s ? SSL_read(s, buf, sizeof(buf)) : static_cast<int>(read(c, buf, sizeof(buf)));
      if (n <= 0) break;
      req.append(buf, n);
    }
    std::string path;
    size_t sp = req.find(' ');
    // For "GET /schemas/ids/7 HTTP/1.1" sp is 3 and the next space is at 18, so 14 characters from
    // position 4 are taken: /schemas/ids/7.
    if (sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    int status = 404;
    std::string body = "{\"error_code\":40403,\"message\":\"Schema not found\"}";
    {
      // The block ends the lock before the answer is written, so a slow client does not hold up
      // the test thread.
      std::lock_guard<std::mutex> l(mu_);
      ++requests_;
      paths_.push_back(path);
      const std::string prefix = "/schemas/ids/";
      if (fixed_status_ != 0) {
        status = fixed_status_;
        body = fixed_body_;
      } else if (path.rfind(prefix, 0) == 0) {
        auto it = schemas_.find(std::atoi(path.c_str() + prefix.size()));
        if (it != schemas_.end()) {
          status = 200;
          body = it->second;
        }
      }
    }
    // Content-Length is taken from the final body, so AnswerAll can use any text.
    std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                       "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (s) {
      SSL_write(s, resp.data(), static_cast<int>(resp.size()));
      SSL_shutdown(s);
      SSL_free(s);
    } else {
      (void)!write(c, resp.data(), resp.size());
    }
  }

  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ssl_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::map<int, std::string> schemas_;
  std::vector<std::string> paths_;
  int fixed_status_ = 0;
  std::string fixed_body_;
  std::thread thread_;
};

// The registry's envelope of one schema: {"schema": "<definition>"}.
inline std::string Envelope(const std::string& definition) {
  std::string out = "{\"schema\":\"";
  // Only quotes and backslashes are escaped, so a definition must not contain raw newlines or
  // other control characters. "bytes" with its quotes becomes {"schema":"\"bytes\""}. There is no
  // "id" field, which is enough for lookups by id but not by subject.
  for (char ch : definition) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"}";
}

}  // namespace qvfmt_test
