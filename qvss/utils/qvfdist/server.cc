#include "qvss/utils/qvfdist/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "qv/sprintf.h"
#include "qvss/utils/qvfdist/exchange.h"
#include "qvss/utils/qvfdist/protocol.h"
#include "qvss/utils/qvfdist/request.h"

namespace qvss::qvfdist {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

const qv::Status ErrSessionAlreadyAttached = qv::NewError("session already attached");

namespace {

constexpr std::string_view kParseFailure = "Error when parsing request";

// Load data reaches the server in blocks of up to 1 MiB that one thread
// allocates and another frees. glibc's own policy gives such blocks back to
// the kernel and takes them again all the time (an madvise per trim, then a
// page fault per page when the memory is used again), a fifth of the CPU of
// a busy server. Blocks under 8 MiB come from the heap, and a heap keeps up
// to 64 MiB free at its top: the memory a run peaks at, not more.
void KeepLoadBlocksInTheHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
}
constexpr std::string_view kHeaderTooBig = "Too big request header";
// A writing segment posts whole rows: a body over the limit holds a row that
// is larger than the server takes. It is answered as any request that cannot
// be parsed (status 400), with the reason after the text.
constexpr std::string_view kBodyTooBig =
    "Error when parsing request: its body is over 4194304 bytes, and a row that writing segments post may be at "
    "most 4 MiB";
static_assert(kBodyLimit == 4194304, "kBodyTooBig names the limit");
constexpr std::string_view kNotFound = "404 Page not found";
constexpr std::string_view kForbidden = "403 Forbidden: the request does not carry the session's token";

// Percent-decodes a request path; false for a broken escape.
bool DecodePath(std::string_view in, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int h = hex(in[i + 1]), l = hex(in[i + 2]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return true;
}

// Resolves repeated slashes and dot segments; a trailing slash is kept.
std::string CleanPath(const std::string& p) {
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  while (!rest.empty()) {
    size_t at = rest.find('/');
    std::string_view seg = rest.substr(0, at);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  if (p.size() > 1 && p.back() == '/') out += '/';
  return out;
}


// A TLS connection run by OpenSSL over the socket. asio's TLS stream
// encrypts into a memory buffer of one record, copies it out and hands the
// kernel one record per call, and it cuts a record at every buffer it is
// given (a chunk's size line, each block header). Here a write fills whole
// records from the pieces, and the records go to the kernel a few hundred
// KiB at a time.
class TlsSocket {
 public:
  TlsSocket(tcp::socket s, SSL_CTX* ctx) : sock_(std::move(s)), ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr) return;
    out_.reserve(kOutBytes);
    BIO* bio = SocketBio();
    if (bio == nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return;
    }
    SSL_set_bio(ssl_, bio, bio);
  }
  ~TlsSocket() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  tcp::socket& next_layer() { return sock_; }

  boost::system::error_code Handshake() {
    boost::system::error_code ec;
    if (ssl_ == nullptr) return net::error::no_memory;
    Call([&] { return SSL_accept(ssl_); }, ec);
    return ec;
  }

  // The stream concepts beast reads and writes through.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      size_t n = 0;
      Call([&] { return SSL_read_ex(ssl_, b.data(), b.size(), &n); }, ec);
      return ec ? 0 : n;
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    return OrThrow([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    pieces_.clear();
    size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b = *it;
      pieces_.emplace_back(static_cast<const uint8_t*>(b.data()), b.size());
      total += b.size();
    }
    ec = Send(pieces_);
    return ec ? 0 : total;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    return OrThrow([&](boost::system::error_code& ec) { return write_some(buffers, ec); });
  }

  // Sends the pieces in order, in records as full as they allow: a piece
  // that fills whole records goes to OpenSSL as it is, and only the ends
  // of pieces that share a record are copied together.
  boost::system::error_code Send(const std::vector<std::span<const uint8_t>>& pieces) {
    boost::system::error_code ec;
    size_t staged = 0;
    auto flush = [&] {
      if (staged == 0) return true;
      size_t n = 0;
      Call([&] { return SSL_write_ex(ssl_, stage_, staged, &n); }, ec);
      staged = 0;
      return !ec;
    };
    for (auto piece : pieces) {
      while (!piece.empty()) {
        if (staged == 0 && piece.size() >= kRecord) {
          const size_t whole = piece.size() - piece.size() % kRecord;
          size_t n = 0;
          Call([&] { return SSL_write_ex(ssl_, piece.data(), whole, &n); }, ec);
          if (ec) return ec;
          piece = piece.subspan(whole);
          continue;
        }
        const size_t take = std::min(kRecord - staged, piece.size());
        std::memcpy(stage_ + staged, piece.data(), take);
        staged += take;
        piece = piece.subspan(take);
        if (staged == kRecord && !flush()) return ec;
      }
    }
    if (!flush()) return ec;
    // The records OpenSSL made go out now, not with the next chunk.
    if (!FlushOut()) ec = boost::system::error_code(errno, boost::system::system_category());
    return ec;
  }

 private:
  static constexpr size_t kRecord = 16384;  // the largest plaintext of a TLS record

  // The throwing forms of the stream calls, as asio's streams have them.
  template <class F>
  static size_t OrThrow(F&& f) {
    boost::system::error_code ec;
    const size_t n = f(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The BIO under OpenSSL. OpenSSL hands it one record at a time; records
  // gather in `out_` and go to the kernel together, up to kOutBytes a call
  // (a 1 MiB chunk in four sends, not 64), and whatever has gathered goes
  // before every read and at every flush. It sends with MSG_NOSIGNAL:
  // OpenSSL's own socket BIO writes with write(2), and a peer that went away
  // would raise SIGPIPE and end the server.
  static constexpr size_t kOutBytes = 256 << 10;

  BIO* SocketBio() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qvfdist socket");
      BIO_meth_set_write(m, [](BIO* b, const char* p, int n) -> int {
        BIO_clear_retry_flags(b);
        auto* self = static_cast<TlsSocket*>(BIO_get_data(b));
        if (self->out_.size() + static_cast<size_t>(n) > kOutBytes && !self->FlushOut()) return -1;
        self->out_.insert(self->out_.end(), p, p + n);
        return n;
      });
      BIO_meth_set_read(m, [](BIO* b, char* p, int n) -> int {
        BIO_clear_retry_flags(b);
        auto* self = static_cast<TlsSocket*>(BIO_get_data(b));
        if (!self->FlushOut()) return -1;
        const ssize_t r = ::recv(self->sock_.native_handle(), p, static_cast<size_t>(n), 0);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
        return static_cast<int>(r);
      });
      BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
        auto* self = static_cast<TlsSocket*>(BIO_get_data(b));
        if (cmd == BIO_CTRL_FLUSH) return self->FlushOut() ? 1 : 0;
        if (cmd == BIO_CTRL_WPENDING) return static_cast<long>(self->out_.size());
        return 0;
      });
      BIO_meth_set_create(m, [](BIO* b) -> int {
        BIO_set_init(b, 1);
        return 1;
      });
      return m;
    }();
    if (method == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio != nullptr) BIO_set_data(bio, this);
    return bio;
  }

  // Sends what has gathered, whole; false (errno set) when the socket fails.
  bool FlushOut() {
    const int fd = sock_.native_handle();
    size_t at = 0;
    while (at < out_.size()) {
      const ssize_t r = ::send(fd, out_.data() + at, out_.size() - at, MSG_NOSIGNAL);
      if (r > 0) {
        at += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      if (r == 0) errno = EPIPE;
      out_.clear();
      return false;
    }
    out_.clear();
    return true;
  }

  // Runs one OpenSSL call to its end: on a socket left non-blocking it waits
  // for the socket and calls again with the same arguments, as OpenSSL
  // requires. Its failure goes to `ec` in asio's terms (an end without
  // close_notify is stream_truncated, as asio reports it).
  template <class F>
  void Call(F&& f, boost::system::error_code& ec) {
    ec = {};
    for (;;) {
      ERR_clear_error();
      errno = 0;
      const int r = f();
      if (r > 0) return;
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        pollfd p{sock_.native_handle(), static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return;
      }
      if (e == SSL_ERROR_ZERO_RETURN) {
        ec = net::error::eof;
      } else if (e == SSL_ERROR_SYSCALL && errno != 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
      } else if (e == SSL_ERROR_SYSCALL ||
                 (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        ec = net::ssl::error::stream_truncated;
      } else {
        const unsigned long code = ERR_get_error();
        ec = boost::system::error_code(static_cast<int>(code ? code : e), net::error::get_ssl_category());
      }
      ERR_clear_error();
      return;
    }
  }

  tcp::socket sock_;
  SSL* ssl_;
  std::vector<char> out_;  // records not yet sent
  std::vector<std::span<const uint8_t>> pieces_;
  uint8_t stage_[kRecord];
};

template <class Stream>
tcp::socket& Lowest(Stream& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return s;
  } else {
    return s.next_layer();
  }
}

// The peer's address and port, for the logs.
std::string PeerText(tcp::socket& sock) {
  boost::system::error_code ec;
  tcp::endpoint ep = sock.remote_endpoint(ec);
  if (ec) return "an unknown peer";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// One request and its answer over a connection.
template <class Stream>
class BeastExchange : public RequestExchange {
 public:
  BeastExchange(Stream& stream, Request& req) : RequestExchange(req), stream_(stream) {
    fields_.set(std::string(kHeaderVersion), std::string(kVersionText));
  }

  void SetHeader(std::string_view name, std::string_view value) override {
    fields_.set(boost::beast::string_view(name.data(), name.size()), boost::beast::string_view(value.data(), value.size()));
  }

  qv::Status Reply(int status, std::string_view body) override {
    http::response<http::string_body> res{static_cast<http::status>(status), req_.version()};
    for (auto& f : fields_) res.set(f.name_string(), f.value());
    if (!body.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(body);
    res.keep_alive(req_.keep_alive());
    res.prepare_payload();
    boost::system::error_code ec;
    http::write(stream_, res, ec);
    return Check(ec);
  }

  qv::Status BeginStream() override {
    http::response<http::empty_body> res{http::status::ok, req_.version()};
    for (auto& f : fields_) res.set(f.name_string(), f.value());
    // HTTP/1.0 has no chunked encoding: the body then ends with the
    // connection.
    raw_ = req_.version() < 11;
    res.keep_alive(!raw_ && req_.keep_alive());
    if (raw_) {
      closeAfter_ = true;
    } else {
      res.chunked(true);
    }
    http::response_serializer<http::empty_body> sr{res};
    boost::system::error_code ec;
    http::write_header(stream_, sr, ec);
    return Check(ec);
  }

  qv::Status WriteChunk(const std::vector<std::span<const uint8_t>>& pieces) override {
    size_t total = 0;
    for (auto& p : pieces) total += p.size();
    if (total == 0) return qv::Status();
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return GatherWrite(pieces, total);
    } else {
      // The chunk's size line, pieces and line end fill records together.
      char head[24];
      const int headLen = raw_ ? 0 : std::snprintf(head, sizeof head, "%zx\r\n", total);
      static const uint8_t kCrlf[] = {'\r', '\n'};
      spans_.clear();
      if (headLen > 0) spans_.emplace_back(reinterpret_cast<const uint8_t*>(head), static_cast<size_t>(headLen));
      spans_.insert(spans_.end(), pieces.begin(), pieces.end());
      if (!raw_) spans_.emplace_back(kCrlf, 2);
      return Check(stream_.Send(spans_));
    }
  }

  qv::Status EndStream() override {
    if (raw_) return qv::Status();
    boost::system::error_code ec;
    net::write(stream_, http::make_chunk_last(), ec);
    return Check(ec);
  }

  void Abort() override { aborted_ = true; }

  bool Aborted() const { return aborted_; }
  bool KeepAlive() const { return !aborted_ && !closeAfter_ && req_.keep_alive(); }

 private:
  qv::Status Check(const boost::system::error_code& ec) {
    if (!ec) return qv::Status();
    aborted_ = true;
    return qv::NewError(ec.message());
  }

  // One chunk (its size line, the pieces, its line end) in as few system
  // calls as the socket takes: asio's write hands the kernel at most 64 KiB
  // per call.
  qv::Status GatherWrite(const std::vector<std::span<const uint8_t>>& pieces, size_t total) {
    char head[24];
    int headLen = raw_ ? 0 : std::snprintf(head, sizeof head, "%zx\r\n", total);
    static const char kCrlf[] = "\r\n";
    iov_.clear();
    if (headLen > 0) iov_.push_back({head, static_cast<size_t>(headLen)});
    for (auto& p : pieces) {
      if (!p.empty()) iov_.push_back({const_cast<uint8_t*>(p.data()), p.size()});
    }
    if (!raw_) iov_.push_back({const_cast<char*>(kCrlf), 2});
    const int fd = stream_.native_handle();
    size_t at = 0;  // first iovec not yet fully written
    while (at < iov_.size()) {
      msghdr m{};
      m.msg_iov = iov_.data() + at;
      m.msg_iovlen = std::min<size_t>(iov_.size() - at, IOV_MAX);
      ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // The socket was left non-blocking: wait until it takes more.
          pollfd p{fd, POLLOUT, 0};
          if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return Check(boost::system::error_code(errno, boost::system::system_category()));
      }
      for (size_t left = static_cast<size_t>(n); left > 0 && at < iov_.size();) {
        iovec& v = iov_[at];
        if (left < v.iov_len) {
          v.iov_base = static_cast<char*>(v.iov_base) + left;
          v.iov_len -= left;
          left = 0;
        } else {
          left -= v.iov_len;
          ++at;
        }
      }
      while (at < iov_.size() && iov_[at].iov_len == 0) ++at;
    }
    return qv::Status();
  }

  Stream& stream_;
  std::vector<iovec> iov_;
  http::fields fields_;
  std::vector<std::span<const uint8_t>> spans_;
  bool aborted_ = false;
  bool raw_ = false;         // streaming to an HTTP/1.0 client
  bool closeAfter_ = false;  // the answer ends with the connection
};

}  // namespace

std::string_view RequestExchange::Method() const {
  auto m = req_.method_string();
  return {m.data(), m.size()};
}

std::string_view RequestExchange::Header(std::string_view name) const {
  auto it = req_.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req_.end()) return {};
  return {it->value().data(), it->value().size()};
}

bool RequestExchange::HasHeader(std::string_view name) const {
  return req_.find(boost::beast::string_view(name.data(), name.size())) != req_.end();
}

std::optional<std::string> RouteKey(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string path;
  if (!DecodePath(target, path)) return std::nullopt;
  return CleanPath(path);
}

class ServerImpl::Impl : public std::enable_shared_from_this<ServerImpl::Impl> {
 public:
  explicit Impl(ServerImpl& owner) : owner_(owner) {}

  qv::Status Listen(const std::string& address, const std::optional<TlsConfig>& tls);
  void AcceptLoop();
  qv::Status Stop(std::chrono::milliseconds grace);

  template <class Stream>
  void Serve(Stream& stream, uint64_t id);
  void Route(Exchange& x, const std::string& path, const std::string& peer);

  ServerImpl& owner_;
  net::io_context ioc_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<ssl::context> ssl_;
  bool peersVerified_ = false;  // TLS with a CA: every client showed a certificate of it
  std::thread acceptThread_;
  // Ends when a stop breaks off the requests still in progress; every
  // session's serve context descends from it.
  qv::ContextWithCancel abort_ = qv::WithCancel(qv::Context::Background());
  Protocol0 protocol0_;
  Protocol1 protocol1_;
  std::atomic<bool> started_{false};

  struct Conn {
    int fd;
    bool idle;
  };
  std::mutex connMu_;  // guards conns_ and closing_; changes signalled on connCv_
  std::condition_variable connCv_;
  std::map<uint64_t, Conn> conns_;
  uint64_t nextConn_ = 1;
  bool closing_ = false;

  // Marks a connection idle (between requests) or active; false once the
  // server is closing and the connection should end.
  bool MarkIdle(uint64_t id, bool idle) {
    std::lock_guard<std::mutex> lk(connMu_);
    conns_[id].idle = idle;
    return !closing_;
  }
  void Unregister(uint64_t id) {
    std::lock_guard<std::mutex> lk(connMu_);
    conns_.erase(id);
    connCv_.notify_all();
  }
};

qv::Status ServerImpl::Impl::Listen(const std::string& address, const std::optional<TlsConfig>& tls) {
  auto fail = [](const std::string& why) { return qv::ErrWrap(qv::NewError(why), "listen fail"); };
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address " + address);
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";

  if (tls) {
    try {
      ssl_.emplace(ssl::context::tls_server);
      ssl_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
      ssl_->use_certificate_chain_file(tls->CertFile);
      ssl_->use_private_key_file(tls->KeyFile, ssl::context::pem);
      int min = TLS1_2_VERSION;
      if (tls->MinTLSVersion == "1.0") min = TLS1_VERSION;
      if (tls->MinTLSVersion == "1.1") min = TLS1_1_VERSION;
      if (tls->MinTLSVersion == "1.3") min = TLS1_3_VERSION;
      SSL_CTX_set_min_proto_version(ssl_->native_handle(), min);
      if (!tls->CAFile.empty()) {
        // The segments authenticate with certificates of the configured CA.
        ssl_->load_verify_file(tls->CAFile);
        ssl_->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        peersVerified_ = true;
      }
    } catch (const boost::system::system_error& e) {
      ssl_.reset();
      return fail(std::string("tls configuration: ") + e.what());
    }
  }

  boost::system::error_code ec;
  tcp::resolver resolver(ioc_);
  auto eps = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || eps.empty()) return fail(ec ? ec.message() : "no address for " + address);
  tcp::endpoint ep = eps.begin()->endpoint();
  acceptor_.emplace(ioc_);
  acceptor_->open(ep.protocol(), ec);
  if (!ec) acceptor_->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_->bind(ep, ec);
  if (!ec) acceptor_->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.reset();
    return fail(ec.message());
  }
  return qv::Status();
}

void ServerImpl::Impl::AcceptLoop() {
  boost::system::error_code ec;
  for (;;) {
    tcp::socket sock(ioc_);
    acceptor_->accept(sock, ec);
    {
      std::lock_guard<std::mutex> lk(connMu_);
      if (closing_) break;
    }
    if (ec) {
      // Out of descriptors and the like: try again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    uint64_t id;
    {
      std::lock_guard<std::mutex> lk(connMu_);
      id = nextConn_++;
      conns_[id] = Conn{sock.native_handle(), true};
    }
    // The task keeps the server's state (the io_context of its socket) alive
    // until its socket is gone, after it has unregistered.
    try {
      std::thread([this, self = shared_from_this(), id, s = std::move(sock)]() mutable {
        if (ssl_) {
          TlsSocket stream(std::move(s), ssl_->native_handle());
          if (!stream.Handshake()) Serve(stream, id);
          boost::system::error_code ignored;
          stream.next_layer().close(ignored);
        } else {
          Serve(s, id);
          boost::system::error_code ignored;
          s.close(ignored);
        }
        Unregister(id);
      }).detach();
    } catch (const std::system_error& e) {
      // No task can be started (out of threads or memory): the connection
      // is closed with the task that could not start; the server goes on.
      Unregister(id);
      Glogger().Warnf("qvfdist cannot serve a new connection: %s", e.what());
    }
  }
  Glogger().Debugf("qvfdist http serve fails with error: %v+", qv::NewError(ec ? ec.message() : "server closed"));
}

template <class Stream>
void ServerImpl::Impl::Serve(Stream& stream, uint64_t id) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    if (!MarkIdle(id, true)) return;
    http::request_parser<http::vector_body<uint8_t>> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    MarkIdle(id, false);
    auto simple = [&](http::status st, std::string_view body) {
      http::response<http::string_body> res{st, 11};
      res.set(std::string(kHeaderVersion), std::string(kVersionText));
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::connection, "close");
      res.body() = std::string(body);
      res.prepare_payload();
      boost::system::error_code wec;
      http::write(stream, res, wec);
      // Close gracefully: stop sending, then drain what the client is still
      // sending for a while, so that the answer is not lost to a reset.
      tcp::socket& sock = Lowest(stream);
      sock.shutdown(tcp::socket::shutdown_send, wec);
      timeval tv{1, 0};
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char sink[16384];
      for (size_t drained = 0; drained < 2 * kBodyLimit;) {
        ssize_t n = ::recv(sock.native_handle(), sink, sizeof sink, 0);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
      }
    };
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::ssl::error::stream_truncated) {
      return;
    }
    if (ec == http::error::header_limit) {
      simple(http::status::request_header_fields_too_large, kHeaderTooBig);
      return;
    }
    if (ec == http::error::body_limit) {  // its Content-Length says so
      simple(http::status::bad_request, kBodyTooBig);
      return;
    }
    if (ec) {
      if (buffer.size() > 0 || ec != net::error::operation_aborted) simple(http::status::bad_request, kParseFailure);
      return;
    }
    auto expect = parser.get()[http::field::expect];
    if (boost::beast::iequals(expect, "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      http::write(stream, cont, ec);
      if (ec) return;
    }
    http::read(stream, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      simple(http::status::bad_request, kBodyTooBig);
      return;
    }
    if (ec) {
      simple(http::status::bad_request, kParseFailure);
      return;
    }
    Request req = parser.release();
    std::optional<std::string> key = RouteKey({req.target().data(), req.target().size()});
    if (!key) {
      simple(http::status::bad_request, kParseFailure);
      return;
    }
    BeastExchange<Stream> x(stream, req);
    Route(x, *key, PeerText(Lowest(stream)));
    if (!x.KeepAlive()) {
      boost::system::error_code ignored;
      Lowest(stream).shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
  }
}

void ServerImpl::Impl::Route(Exchange& x, const std::string& path, const std::string& peer) {
  // The token comes as the request's Basic credentials with a path that is
  // the key itself, or as the path's first element: "/" + token + key.
  std::shared_ptr<Session> s;
  bool admitted = false;
  {
    std::shared_lock<std::shared_mutex> lk(owner_.mu_);
    auto it = owner_.sessions_.find(path);
    if (it != owner_.sessions_.end()) {
      s = it->second;
      admitted = s->AdmitsCredentials(x.Header(kHeaderAuthorization));
    } else if (size_t slash = path.find('/', 1); slash != std::string::npos) {
      it = owner_.sessions_.find(path.substr(slash));
      if (it != owner_.sessions_.end()) {
        s = it->second;
        admitted = s->Admits(std::string_view(path).substr(1, slash - 1));
      }
    }
  }
  if (s == nullptr) {
    (void)x.Reply(404, kNotFound);
    return;
  }
  if (!admitted) {
    // Logged with the key only: the token a caller sent may be one of
    // another session.
    s->Warnf("qvfdist refused a request for %s from %s: missing or wrong session token", s->Key(), peer);
    (void)x.Reply(403, kForbidden);
    return;
  }
  std::string_view proto = x.Header(kHeaderProto);
  bool has_proto = x.HasHeader(kHeaderProto);
  auto illegal = [&] { (void)x.Reply(400, qv::Sprintf("header %s value is illegal", std::string(kHeaderProto))); };
  if (has_proto && proto == "0") {
    if (s->Kind() != SessionKind::kWrite) return illegal();
    protocol0_.handle(static_cast<WriteSession&>(*s), x);
  } else if ((has_proto && proto == "1") || x.HasHeader(kHeaderS3Param)) {
    if (s->Kind() != SessionKind::kRead) return illegal();
    auto& rs = static_cast<ReadSession&>(*s);
    // The session decides, not the request's headers: the s3 parameters
    // hold credentials, and over TLS they go only to clients whose
    // certificates were verified.
    if (rs.HoldsParameters() && ssl_ && !peersVerified_) {
      (void)x.Reply(403, "s3 parameters are served only to clients with verified certificates");
      return;
    }
    protocol1_.handle(rs, x, abort_.ctx);
  } else {
    illegal();
  }
}

qv::Status ServerImpl::Impl::Stop(std::chrono::milliseconds grace) {
  if (!started_.exchange(false)) return qv::Status();
  {
    std::lock_guard<std::mutex> lk(connMu_);
    closing_ = true;
    // Connections between requests end now; the others after their request.
    for (auto& [id, c] : conns_) {
      if (c.idle) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  boost::system::error_code ignored;
  acceptor_->close(ignored);

  std::unique_lock<std::mutex> lk(connMu_);
  if (connCv_.wait_for(lk, grace, [&] { return conns_.empty(); })) return qv::Status();
  size_t left = conns_.size();
  // Break off what is still running: waits on flows end through the abort
  // context, socket operations through the shutdown.
  lk.unlock();
  abort_.Cancel();
  lk.lock();
  for (auto& [id, c] : conns_) ::shutdown(c.fd, SHUT_RDWR);
  connCv_.wait(lk, [&] { return conns_.empty(); });
  return qv::NewError(qv::Sprintf("qvfdist shutdown: %d requests still in progress were broken off", left));
}

ServerImpl::ServerImpl(std::string listen_address)
    : ListenAddress(std::move(listen_address)), impl_(std::make_shared<Impl>(*this)) {}

ServerImpl::~ServerImpl() { (void)impl_->Stop(std::chrono::milliseconds(0)); }

std::shared_ptr<Session> ServerImpl::SessionAlreadyAttached(const std::string& key) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

qv::Status ServerImpl::SessionAttach(std::shared_ptr<Session> s) {
  Logger& log = *s;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    auto [it, inserted] = sessions_.emplace(s->Key(), s);
    if (!inserted) {
      std::string msg = qv::Sprintf("session already attached, key:%v", s->Key());
      log.Warn(msg);
      return qv::WrapWithMessage(ErrSessionAlreadyAttached, msg);
    }
    s->Attached(impl_->abort_.ctx);
  }
  log.Infof("session attached, key:%v", s->Key());
  return qv::Status();
}

void ServerImpl::SessionDetach(const std::string& key) {
  std::shared_ptr<Session> s;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    s = std::move(it->second);
    sessions_.erase(it);
  }
  s->Detached();
  s->Infof("session detached, key:%v", key);
}

void ServerImpl::SessionDetach(const Session& s) {
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    auto it = sessions_.find(s.Key());
    if (it == sessions_.end() || it->second.get() != &s) return;
  }
  // Between the check and the removal another detach may have run; the
  // key-based detach below then finds nothing or, rarely, a newer session.
  std::shared_ptr<Session> victim;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    auto it = sessions_.find(s.Key());
    if (it == sessions_.end() || it->second.get() != &s) return;
    victim = std::move(it->second);
    sessions_.erase(it);
  }
  victim->Detached();
  victim->Infof("session detached, key:%v", victim->Key());
}

qv::Status ServerImpl::Start(const std::optional<TlsConfig>& tls) {
  if (impl_->started_) return qv::NewError("qvfdist server already started");
  KeepLoadBlocksInTheHeap();
  QV_RETURN_IF_ERROR(impl_->Listen(ListenAddress, tls));
  impl_->started_ = true;
  Glogger().Infof("qvfdist listening on %s", ListenAddress);
  // The segments' protocol has no login of its own: without verified client
  // certificates the network is the only fence.
  if (!tls || tls->CAFile.empty()) {
    Glogger().Warnf("qvfdist serves without client certificates: any host that reaches %s can read and write load "
                    "sessions", ListenAddress);
  }
  impl_->acceptThread_ = std::thread([this] { impl_->AcceptLoop(); });
  return qv::Status();
}

qv::Status ServerImpl::Stop() {
  Glogger().Info("stop qvfdist server...");
  size_t n;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    n = sessions_.size();
  }
  if (n > 0) Glogger().Warnf("qvfdist server session size:%v, maybe there's a session leak", n);
  return impl_->Stop(stopGrace_);
}

int ServerImpl::Port() const {
  if (!impl_->acceptor_) return 0;
  boost::system::error_code ec;
  auto ep = impl_->acceptor_->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

namespace {
std::mutex instanceMu;  // guards instance
std::shared_ptr<Server> instance;
}  // namespace

std::shared_ptr<Server> Instance() {
  std::lock_guard<std::mutex> lk(instanceMu);
  return instance;
}

void SetInstance(std::shared_ptr<Server> s) {
  std::lock_guard<std::mutex> lk(instanceMu);
  instance = std::move(s);
}

}  // namespace qvss::qvfdist
