/*
 * Speaks the RabbitMQ stream protocol as a consumer: it parses broker addresses, opens
 * authenticated connections over TCP or TLS, subscribes to streams, and stores or queries offsets.
 * An Environment keeps one connection, the locator, for metadata and offsets, and opens another
 * for each subscription. On a connection, callers write frames under a lock while one reader task
 * takes in what the broker sends, completes waiting requests by correlation id and runs the
 * consumers' handlers. A handler that blocks therefore stops the reading of its connection. When a
 * connection ends, its waiting requests fail and its remaining consumers are finished with the
 * reason.
 */
#include "qvss/server/loader/rabbitmq/stream/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "qv/sprintf.h"
#include "qvss/server/loader/rabbitmq/stream/wire.h"

namespace qvss::rabbitmq::stream {

// Kept apart from other failures so that a caller can tell a reference without a stored offset
// from a query that went wrong.
const qv::Status ErrOffsetNotFound = qv::NewError("no offset stored for this reference");

namespace {

// Decodes %XX pairs and copies malformed ones as they stand: "a%2Fb" becomes "a/b", while "100%"
// and "%zz" stay unchanged. Both digits are checked before std::stoi sees them, as it would throw
// on text that is no number.
std::string pctDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Bounds the wait in Request; the handshake and CloseGracefully do not use it.
constexpr int64_t kRequestTimeoutMs = 30000;

}  // namespace

// Reads the chunk limit in bytes from the environment. Unset, empty, zero, trailing text such as
// "16MB" and values above UINT32_MAX all fall back to the default. A negative number falls back
// too, since strtoull wraps "-1" to a value far above the limit.
uint32_t MaxChunkBytesSetting() {
  const char* v = std::getenv("QVSS_RABBITMQ_STREAM_MAX_CHUNK");
  if (v && *v) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (!*end && n > 0 && n <= UINT32_MAX) return static_cast<uint32_t>(n);
  }
  return kDefaultMaxChunkBytes;
}

std::string Address::Masked() const {
  std::string auth = user.empty() ? "" : "******@";
  return qv::Sprintf("%s://%s%s:%d/%s", tls ? "rabbitmq-stream+tls" : "rabbitmq-stream", auth, host, port,
                     vhost == "/" ? "" : vhost);
}

qv::Result<Address> ParseAddress(const std::string& uri) {
  Address a;
  std::string_view s = uri;
  if (s.rfind("rabbitmq-stream://", 0) == 0) {
    s.remove_prefix(18);
  } else if (s.rfind("rabbitmq-stream+tls://", 0) == 0) {
    s.remove_prefix(22);
    a.tls = true;
  } else {
    return qv::NewError("stream broker address must begin with rabbitmq-stream:// or rabbitmq-stream+tls://");
  }
  size_t slash = s.find('/');
  std::string_view auth = s.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string v = pctDecode(s.substr(slash + 1));
    // A bare trailing slash means the default vhost, just as "%2F" does after decoding.
    a.vhost = v.empty() ? "/" : v;
  }
  // The last '@' divides credentials from host, so an unescaped '@' in the password still parses.
  // The credentials are split at their first ':', so a password may hold further colons.
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view cred = auth.substr(0, at);
    size_t colon = cred.find(':');
    // Decoding comes after the split, so an escaped ':' or '@' cannot be mistaken for a separator.
    a.user = pctDecode(cred.substr(0, colon));
    if (colon != std::string_view::npos) a.password = pctDecode(cred.substr(colon + 1));
    auth.remove_prefix(at + 1);
  }
  size_t colon = auth.rfind(':');
  // The default port depends on the scheme and holds unless the address names one.
  a.port = a.tls ? 5551 : 5552;
  if (colon != std::string_view::npos) {
    std::string p(auth.substr(colon + 1));
    char* end = nullptr;
    long v = strtol(p.c_str(), &end, 10);
    if (p.empty() || *end != '\0' || v <= 0 || v > 65535)
      return qv::NewError("stream broker address has an invalid port");
    a.port = static_cast<int>(v);
    auth = auth.substr(0, colon);
  }
  a.host = std::string(auth);
  if (a.host.empty()) return qv::NewError("stream broker address has no host");
  return a;
}

std::string OffsetSpec::String() const {
  switch (type) {
    case kFirst: return "first";
    case kLast: return "last";
    case kNext: return "next";
    case kOffset: return qv::Sprintf("offset %d", value);
    case kTimestamp: return qv::Sprintf("timestamp %d", value);
  }
  return "unknown";
}

// One authenticated, open connection with its reader and heartbeat tasks.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static qv::Result<std::shared_ptr<Connection>> Open(const Address& a, const Options& o);
  ~Connection() { Shutdown(); }

  // Host and port without credentials, for use in error texts.
  std::string Where() const { return addr_.host + ":" + std::to_string(addr_.port); }
  // Sends a request built with `body` after key, version and correlation id
  // and waits for its response (the body after correlation id).
  qv::Result<std::string> Request(uint16_t key, const std::function<void(Writer&)>& body);
  qv::Status Send(const std::string& frame);
  // Sends Close and waits briefly for the answer.
  void CloseGracefully();
  // Ends the socket and joins the tasks (never from the reader task).
  void Shutdown();

  qv::Result<uint8_t> AddConsumer(std::shared_ptr<Consumer> c);
  void RemoveConsumer(uint8_t id);

 private:
  Connection() = default;
  qv::Status handshake(const Options& o);
  qv::Status writeAll(const std::string& b);
  // Blocking read of one whole frame (handshake only).
  qv::Result<std::pair<Frame, std::vector<uint8_t>>> readFrame();
  ssize_t rawRead(void* b, size_t n);
  void readLoop(std::stop_token st);
  void heartbeatLoop(std::stop_token st);
  void dispatch(const Frame& f);
  void failAll(const qv::Status& why);
  // Why requests fail once the connection ended. REQUIRES: mu_ held.
  qv::Status ended() const {
    return why_.ok() ? qv::NewError(qv::Sprintf("connection to stream broker %s is closed", Where())) : why_;
  }

  Address addr_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Holds until the Tune exchange in the handshake replaces it, as does heartbeat_ below.
  uint32_t frameMax_ = 1048576;
  uint32_t maxChunk_ = kDefaultMaxChunkBytes;
  uint32_t heartbeat_ = 60;
  // Bytes received but not yet parsed. It needs no lock: the handshake uses it before the tasks
  // start, and afterwards only the reader task does.
  std::vector<uint8_t> inbuf_;
  // Keeps frames whole on the wire, since callers, the reader task (credits, close answers) and
  // the heartbeat task all write.
  std::mutex writeMu_;
  std::atomic<int64_t> lastWrite_{0};
  // Once set, new requests, new consumers and heartbeats are refused or left out.
  std::atomic<bool> closing_{false};
  // Numbering starts at 1; Consumer::Close uses 0 for an unsubscribe whose answer nobody awaits.
  std::atomic<uint32_t> nextCorr_{1};
  std::mutex mu_;  // guards pending_, consumers_ and why_
  qv::Status why_;  // why the connection ended: the broker's Close or the loss
  std::map<uint32_t, std::promise<std::string>> pending_;
  // Keyed by the subscription id on the wire. An entry and its consumer's conn_ hold each other
  // alive, so the entry must be taken out (RemoveConsumer, a metadata update or failAll) before
  // either can be freed.
  std::map<uint8_t, std::shared_ptr<Consumer>> consumers_;
  std::jthread reader_, beater_;
  std::mutex shutMu_;
  bool shut_ = false;
};

namespace {
// A steady clock, so that a change of the system time cannot upset the heartbeat; only differences
// between two values mean something.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// Takes the oldest error from OpenSSL's queue for this thread; with an empty queue the text after
// the colon is empty.
std::string sslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return qv::Sprintf("%s: %s", what, buf);
}
}  // namespace

// Resolves, connects, does the TLS and protocol handshakes on the calling thread and only then
// starts the tasks. From the moment fd_ is set the Connection owns the socket, so an early return
// releases socket and TLS objects through the destructor and Shutdown.
qv::Result<std::shared_ptr<Connection>> Connection::Open(const Address& a, const Options& o) {
  std::shared_ptr<Connection> c(new Connection());
  c->addr_ = a;
  c->maxChunk_ = o.maxChunkBytes;
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  int rc = getaddrinfo(a.host.c_str(), std::to_string(a.port).c_str(), &hints, &res);
  if (rc != 0) return qv::NewError(qv::Sprintf("resolve %s: %s", a.host, gai_strerror(rc)));
  std::string lastErr = "no address";
  // Tries the resolved addresses in order and keeps the first that connects. If none does, the
  // error text is that of the last failed connect.
  for (addrinfo* p = res; p; p = p->ai_next) {
    int fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, p->ai_addr, p->ai_addrlen) == 0) {
      c->fd_ = fd;
      break;
    }
    lastErr = strerror(errno);
    close(fd);
  }
  freeaddrinfo(res);
  if (c->fd_ < 0) return qv::NewError(qv::Sprintf("connect to %s:%d: %s", a.host, a.port, lastErr));
  setsockopt(c->fd_, SOL_SOCKET, SO_RCVBUF, &o.readBuffer, sizeof o.readBuffer);
  setsockopt(c->fd_, SOL_SOCKET, SO_SNDBUF, &o.writeBuffer, sizeof o.writeBuffer);
  int nd = o.noDelay ? 1 : 0;
  setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &nd, sizeof nd);
  if (a.tls) {
    if (!o.tls) return qv::NewError("a TLS stream broker needs TLS settings");
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    if (!c->ctx_) return qv::NewError(sslError("TLS context"));
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
    // Only the configured CA file is trusted here; the system's roots are not loaded. The client
    // certificate and key below are needed for each TLS connection, also when a user and password
    // log in.
    if (SSL_CTX_load_verify_locations(c->ctx_, o.tls->caFile.c_str(), nullptr) != 1)
      return qv::NewError(sslError("TLS trusted roots"));
    if (SSL_CTX_use_certificate_chain_file(c->ctx_, o.tls->certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(c->ctx_, o.tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return qv::NewError(sslError("TLS client certificate"));
    c->ssl_ = SSL_new(c->ctx_);
    SSL_set_fd(c->ssl_, c->fd_);
    // The configured server name replaces the address host both in SNI and in the certificate
    // check, for a broker reached by an IP address or an alias. VERIFY_PEER alone checks the chain
    // but not the name; set1_host adds that.
    const std::string& name = o.tls->serverName.empty() ? a.host : o.tls->serverName;
    SSL_set_tlsext_host_name(c->ssl_, name.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl_);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0)) return qv::NewError("TLS server name");
    if (SSL_connect(c->ssl_) != 1) {
      // A rejected certificate has a reason of its own, which says more than the general handshake
      // error, so it is looked at first.
      long v = SSL_get_verify_result(c->ssl_);
      if (v != X509_V_OK)
        return qv::NewError(qv::Sprintf("TLS handshake with %s: %s", c->Where(), X509_verify_cert_error_string(v)));
      return qv::NewError(sslError(("TLS handshake with " + c->Where()).c_str()));
    }
  }
  // Must finish before the reader task starts, because it reads the socket and inbuf_ itself.
  // Bytes that arrived behind the last handshake answer stay in inbuf_, where readLoop looks
  // before it reads again.
  QV_RETURN_IF_ERROR(c->handshake(o));
  // The tasks hold a plain pointer: a shared_ptr here would keep the connection alive for as long
  // as its own task runs. Shutdown joins them before the object goes away.
  c->reader_ = std::jthread([c = c.get()](std::stop_token st) { c->readLoop(st); });
  c->beater_ = std::jthread([c = c.get()](std::stop_token st) { c->heartbeatLoop(st); });
  return c;
}

// Gives both transports the result of read(2): positive for bytes, 0 for an orderly end, negative
// for an error. Callers treat 0 and negative alike, as the end of the connection.
ssize_t Connection::rawRead(void* b, size_t n) {
  if (ssl_) {
    int r = SSL_read(ssl_, b, static_cast<int>(n));
    return r > 0 ? r : (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  for (;;) {
    ssize_t r = ::read(fd_, b, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Writes the whole frame or fails; a short write goes on from where it stopped, still under the
// lock, so no other frame can land in the middle.
qv::Status Connection::writeAll(const std::string& b) {
  std::lock_guard<std::mutex> lk(writeMu_);
  size_t off = 0;
  while (off < b.size()) {
    ssize_t w;
    if (ssl_) {
      int r = SSL_write(ssl_, b.data() + off, static_cast<int>(b.size() - off));
      w = r > 0 ? r : -1;
    } else {
      // MSG_NOSIGNAL turns a write to a closed socket into an error; otherwise SIGPIPE would by
      // default end the process.
      w = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
    }
    if (w <= 0) return qv::NewError(qv::Sprintf("write to stream broker %s failed", Where()));
    off += static_cast<size_t>(w);
  }
  lastWrite_ = nowMs();
  return qv::Status();
}

qv::Status Connection::Send(const std::string& frame) { return writeAll(frame); }

qv::Result<std::pair<Frame, std::vector<uint8_t>>> Connection::readFrame() {
  for (;;) {
    Frame f;
    QV_ASSIGN_OR_RETURN(size_t n, NextFrame(inbuf_, frameMax_, &f));
    if (n > 0) {
      // Copied before the erase, so that the returned body does not depend on inbuf_, which the
      // erase and the next read change.
      std::vector<uint8_t> body(f.body.begin(), f.body.end());
      inbuf_.erase(inbuf_.begin(), inbuf_.begin() + static_cast<ptrdiff_t>(n));
      f.body = body;
      return std::make_pair(f, std::move(body));
    }
    uint8_t buf[65536];
    ssize_t r = rawRead(buf, sizeof buf);
    if (r <= 0) return qv::NewError(qv::Sprintf("connection to stream broker %s closed", Where()));
    inbuf_.insert(inbuf_.end(), buf, buf + r);
  }
}

// Runs the fixed order of the protocol: peer properties, the offered SASL mechanisms,
// authentication, Tune, Open. The broker sends Tune unasked after authentication, so it is awaited
// by its own loop and not through `call`.
qv::Status Connection::handshake(const Options& o) {
  auto call = [&](uint16_t key, const std::function<void(Writer&)>& body) -> qv::Result<std::vector<uint8_t>> {
    Writer w(key);
    uint32_t corr = nextCorr_++;
    w.U32(corr);
    body(w);
    QV_RETURN_IF_ERROR(writeAll(w.Finish()));
    for (;;) {
      QV_ASSIGN_OR_RETURN(auto fr, readFrame());
      // The key alone identifies the answer, which suffices because the handshake has one request
      // under way at a time; the correlation id is just read past. Other frames are dropped.
      if (fr.first.key == (key | kResponse)) {
        Reader r(fr.second);
        uint32_t c = 0;
        uint16_t code = 0;
        if (!r.U32(&c) || !r.U16(&code)) return qv::NewError("stream handshake: truncated response");
        if (code != kCodeOK)
          return qv::NewError(qv::Sprintf("stream handshake with %s failed: %s", Where(), CodeText(code)));
        return std::vector<uint8_t>(r.Rest().begin(), r.Rest().end());
      }
      // Anything else before Open is answered only if it is a heartbeat.
    }
  };
  QV_RETURN_IF_ERROR(call(kPeerProperties, [](Writer& w) {
                       w.U32(2).Str("product").Str("qvss").Str("connection_name").Str("qvss stream reader");
                     }).status());
  QV_ASSIGN_OR_RETURN(auto mechs, call(kSaslHandshake, [](Writer&) {}));
  // With TLS and no user in the address, the client certificate is the identity (EXTERNAL); in
  // other cases user and password are sent (PLAIN).
  const bool external = addr_.tls && addr_.user.empty();
  const std::string mech = external ? "EXTERNAL" : "PLAIN";
  {
    Reader r(mechs);
    uint32_t n = 0;
    bool found = false;
    if (r.U32(&n))
      for (uint32_t i = 0; i < n && i < 64; ++i) {
        std::string m;
        if (!r.Str(&m)) break;
        if (m == mech) found = true;
      }
    if (!found) return qv::NewError(qv::Sprintf("stream broker %s does not offer SASL %s", Where(), mech));
  }
  // PLAIN wants a zero byte before the user and another before the password: user "u" and password
  // "p" make the four bytes 0, 'u', 0, 'p'. The zeros are built by count, because "\0" as a C
  // string literal would add nothing.
  std::string opaque = external ? "" : std::string(1, '\0') + addr_.user + std::string(1, '\0') + addr_.password;
  QV_RETURN_IF_ERROR(call(kSaslAuthenticate, [&](Writer& w) { w.Str(mech).Bytes(opaque); }).status());
  // The broker proposes its limits; the smaller of each pair holds.
  for (;;) {
    QV_ASSIGN_OR_RETURN(auto fr, readFrame());
    if (fr.first.key != kTune) continue;
    Reader r(fr.second);
    uint32_t fm = 0, hb = 0;
    if (!r.U32(&fm) || !r.U32(&hb)) return qv::NewError("stream handshake: truncated tune");
    // Zero means no limit from that side: pick(0, 60) is 60, pick(60, 30) is 30, and two zeros
    // stay 0.
    auto pick = [](uint32_t a, uint32_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); };
    frameMax_ = pick(fm, o.frameMax);
    heartbeat_ = pick(hb, o.heartbeatSeconds);
    QV_RETURN_IF_ERROR(writeAll(Writer(kTune).U32(frameMax_).U32(heartbeat_).Finish()));
    break;
  }
  QV_RETURN_IF_ERROR(call(kOpen, [&](Writer& w) { w.Str(addr_.vhost); }).status());
  return qv::Status();
}

// Sends one request and blocks until the reader task delivers the answer, the connection ends or
// the time runs out. It must not be called on this connection from a handler or close callback:
// those run on the reader task, which would wait for itself. The result still begins with the
// response code, if that response has one.
qv::Result<std::string> Connection::Request(uint16_t key, const std::function<void(Writer&)>& body) {
  uint32_t corr = nextCorr_++;
  std::future<std::string> fut;
  {
    // Checked and registered under the lock that failAll takes: a request either finds closing_
    // set or is in the map that failAll empties, so it cannot be left waiting. Registration comes
    // before the write, since the answer may arrive before writeAll returns and dispatch drops
    // unknown ids.
    std::lock_guard<std::mutex> lk(mu_);
    if (shut_ || closing_) return ended();
    fut = pending_[corr].get_future();
  }
  Writer w(key);
  w.U32(corr);
  body(w);
  qv::Status st = writeAll(w.Finish());
  if (st.ok() && fut.wait_for(std::chrono::milliseconds(kRequestTimeoutMs)) != std::future_status::ready)
    st = qv::NewError(qv::Sprintf("stream broker %s did not answer in time", Where()));
  if (!st.ok()) {
    std::lock_guard<std::mutex> lk(mu_);
    // An answer that comes after the timeout finds no entry and is dropped.
    pending_.erase(corr);
    return st;
  }
  std::string r = fut.get();
  // failAll completes requests with an empty string. An answer with an empty body is not mistaken
  // for it, as dispatch puts one byte in front.
  if (r.empty()) {
    std::lock_guard<std::mutex> lk(mu_);
    return ended();
  }
  return r.substr(1);  // the first byte marks a real answer
}

// Parses what is buffered before reading more, so several frames from one read are handled without
// touching the socket. It ends on a bad frame, a lost connection or a stop request, and then fails
// whatever still waits.
void Connection::readLoop(std::stop_token st) {
  qv::Status why;
  std::vector<uint8_t> buf(65536);
  while (!st.stop_requested()) {
    Frame f;
    auto n = NextFrame(inbuf_, frameMax_, &f, maxChunk_);
    if (!n.ok()) {
      why = n.status();
      // The frame is too large to take in, but its subscription id can still be read, so the error
      // can name the stream concerned.
      if (auto o = OversizedChunkAt(inbuf_, maxChunk_)) {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = consumers_.find(o->subscription);
        if (it != consumers_.end()) why = qv::ErrWrap(why, qv::Sprintf("stream %s", it->second->stream_));
      }
      break;
    }
    if (*n > 0) {
      // Dispatch comes before the erase, so that what the frame refers to in inbuf_ stays in place
      // while handlers run.
      dispatch(f);
      inbuf_.erase(inbuf_.begin(), inbuf_.begin() + static_cast<ptrdiff_t>(*n));
      // A large chunk leaves its room behind: give it back once read.
      if (inbuf_.capacity() > (size_t{4} << 20) && inbuf_.size() < (size_t{1} << 20)) inbuf_.shrink_to_fit();
      continue;
    }
    ssize_t r = rawRead(buf.data(), buf.size());
    if (r <= 0) {
      why = qv::NewError(qv::Sprintf("connection to stream broker %s lost", Where()));
      break;
    }
    inbuf_.insert(inbuf_.end(), buf.data(), buf.data() + r);
  }
  failAll(why);
}

// May run twice: at the broker's Close and again when the read loop ends. The second call finds
// empty maps and keeps the first reason, so the broker's own words are not replaced by "lost". An
// OK status, after a stop request, gets a general reason.
void Connection::failAll(const qv::Status& why) {
  std::map<uint32_t, std::promise<std::string>> pending;
  std::map<uint8_t, std::shared_ptr<Consumer>> consumers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    pending.swap(pending_);
    consumers.swap(consumers_);
    closing_ = true;
    if (why_.ok()) why_ = why.ok() ? qv::NewError(qv::Sprintf("connection to stream broker %s closed", Where())) : why;
  }
  // Done without mu_, because finish runs the subscriber's callback, which must be free to make
  // calls that take mu_.
  for (auto& [k, p] : pending) p.set_value("");
  for (auto& [k, c] : consumers) c->finish(why.ok() ? qv::NewError("connection closed") : why);
}

void Connection::dispatch(const Frame& f) {
  Reader r(f.body);
  if (f.key & kResponse) {
    uint32_t corr = 0;
    if (!r.U32(&corr)) return;
    // The lock is held through set_value, so a Request that times out at this moment cannot erase
    // the promise while it is being completed.
    std::lock_guard<std::mutex> lk(mu_);
    auto it = pending_.find(corr);
    if (it == pending_.end()) return;
    auto rest = r.Rest();
    it->second.set_value(std::string(1, 'x') + std::string(reinterpret_cast<const char*>(rest.data()), rest.size()));
    pending_.erase(it);
    return;
  }
  switch (f.key) {
    case kDeliver: {
      uint8_t sub = 0;
      if (!r.U8(&sub)) return;
      std::shared_ptr<Consumer> c;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = consumers_.find(sub);
        if (it != consumers_.end()) c = it->second;
      }
      // A closed consumer gets no new credit, so the broker's allowance for it runs down. For an
      // open one, the credit for the next chunk goes out before the handlers see this one, so the
      // next can already be on its way.
      if (!c || c->Closed()) return;
      (void)writeAll(Writer(kCredit).U8(sub).U16(1).Finish());
      qv::Status st = ParseChunk(r.Rest(), [&](uint64_t off, std::string_view m) {
        // A subscription by offset begins with the whole chunk that contains it. If offset 150 was
        // asked for and the chunk starts at 100, messages 100 to 149 are left out here. Closed is
        // asked for each message, so a handler that closes its consumer gets no more from this
        // chunk.
        if (c->Closed() || static_cast<int64_t>(off) < c->minOffset_) return;
        auto body = MessageBody(m);
        c->handler_(*c, static_cast<int64_t>(off), body.ok() ? *body : m);
      });
      // A chunk that cannot be parsed ends this one subscription; the connection reads on.
      if (!st.ok()) {
        RemoveConsumer(sub);
        c->finish(qv::ErrWrap(st, qv::Sprintf("stream %s delivery failed", c->stream_)));
      }
      return;
    }
    case kMetadataUpdate: {
      uint16_t code = 0;
      std::string stream;
      if (!r.U16(&code) || !r.Str(&stream)) return;
      // Collected under the lock and finished after it, for the same reason as in failAll. The
      // broker has already ended these subscriptions, so no unsubscribe is sent.
      std::vector<std::shared_ptr<Consumer>> hit;
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto it = consumers_.begin(); it != consumers_.end();) {
          if (it->second->stream_ == stream) {
            hit.push_back(it->second);
            it = consumers_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& c : hit)
        c->finish(qv::NewError(qv::Sprintf("the broker closed the subscription to stream %s: %s", stream,
                                           CodeText(code))));
      return;
    }
    case kClose: {
      uint32_t corr = 0;
      uint16_t code = 0;
      std::string reason;
      r.U32(&corr);
      r.U16(&code);
      r.Str(&reason);
      (void)writeAll(Writer(kClose | kResponse).U32(corr).U16(kCodeOK).Finish());
      // The read loop goes on until the socket ends; new requests are refused from here on with
      // the broker's reason.
      failAll(qv::NewError(qv::Sprintf("stream broker %s closed the connection: %s", Where(), reason)));
      return;
    }
    default:
      return;  // heartbeats and what a consumer does not use
  }
}

// Sends a heartbeat when nothing was written for half the agreed interval. At 60 s it wakes each
// 30 s: after a write at second 1 it skips second 30 (29 s idle) and sends at second 60, so the
// gap stays under the interval. An interval of 0 counts as 1 s, which keeps the loop from
// spinning.
void Connection::heartbeatLoop(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  const int64_t every = std::max<int64_t>(1, heartbeat_) * 1000 / 2;
  std::unique_lock<std::mutex> lk(m);
  while (!st.stop_requested()) {
    // The mutex guards nothing and serves the condition variable alone. Waiting with the stop
    // token lets Shutdown end the wait at once, not after the remaining half interval.
    cv.wait_for(lk, st, std::chrono::milliseconds(every), [] { return false; });
    if (st.stop_requested()) break;
    if (nowMs() - lastWrite_.load() >= every && !closing_) (void)writeAll(Writer(kHeartbeat).Finish());
  }
}

// Gives out the lowest free id; ids of removed consumers are used again. The id is one byte on the
// wire, hence at most 256 subscriptions. The counter is an int because a uint8_t would wrap from
// 255 to 0 and never end the loop.
qv::Result<uint8_t> Connection::AddConsumer(std::shared_ptr<Consumer> c) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closing_) return qv::NewError(qv::Sprintf("connection to stream broker %s is closed", Where()));
  for (int id = 0; id < 256; ++id) {
    if (!consumers_.count(static_cast<uint8_t>(id))) {
      consumers_[static_cast<uint8_t>(id)] = std::move(c);
      return static_cast<uint8_t>(id);
    }
  }
  return qv::NewError("too many subscriptions on one connection");
}

void Connection::RemoveConsumer(uint8_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  consumers_.erase(id);
}

// Needs the reader task still running to receive the answer, so it belongs before Shutdown. Does
// nothing once the connection is closing, and gives up waiting after 2 s.
void Connection::CloseGracefully() {
  if (closing_) return;
  uint32_t corr = nextCorr_++;
  std::future<std::string> fut;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fut = pending_[corr].get_future();
  }
  if (writeAll(Writer(kClose).U32(corr).U16(kCodeOK).Str("OK").Finish()).ok())
    fut.wait_for(std::chrono::milliseconds(2000));
  closing_ = true;
}

// The order matters: closing_ stops new work, shutdown() wakes a reader blocked in a read, the
// joins wait until neither task uses the socket, and only then are the TLS objects and the
// descriptor released. Tasks that never started, after a failed Open, are skipped. A second call
// returns at once.
void Connection::Shutdown() {
  {
    std::lock_guard<std::mutex> lk(shutMu_);
    if (shut_) return;
    shut_ = true;
  }
  closing_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  if (beater_.joinable()) {
    beater_.request_stop();
    beater_.join();
  }
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Ends the subscription from the caller's side, without calling on_close or recording a reason.
// Whichever of Close and finish comes first sets closed_ and wins, so an unsubscribe is sent at
// most once and not after the broker ended the subscription. The connection is called without mu_
// held.
void Consumer::Close() {
  bool send = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!closed_) {
      closed_ = true;
      send = true;
    }
  }
  cv_.notify_all();
  if (send && conn_) {
    conn_->RemoveConsumer(id_);
    (void)conn_->Send(Writer(kUnsubscribe).U32(0).U8(id_).Finish());
  }
}

// Ends the consumer from the connection's side. The callback runs at most once, on the thread that
// noticed the end, and without the lock, so it may call Closed or CloseReason.
void Consumer::finish(qv::Status why) {
  std::function<void(const qv::Status&)> cb;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    why_ = why;
    cb = onClose_;
  }
  cv_.notify_all();
  if (cb) cb(why);
}

// Returns true if the consumer is closed, by either side, within `ms` milliseconds; the wait also
// sees a close that came before the call.
bool Consumer::WaitClosed(int64_t ms) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return closed_; });
}

bool Consumer::Closed() {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

qv::Status Consumer::CloseReason() {
  std::lock_guard<std::mutex> lk(mu_);
  return why_;
}

// The first broker that completes connection and handshake becomes the locator. If none does, the
// error of the last one tried is returned.
qv::Result<std::shared_ptr<Environment>> Environment::Create(const Options& options) {
  if (options.brokers.empty()) return qv::NewError("no stream broker address");
  std::shared_ptr<Environment> e(new Environment());
  e->options_ = options;
  qv::Status last;
  for (const auto& b : options.brokers) {
    auto c = Connection::Open(b, options);
    if (c.ok()) {
      e->locator_ = *c;
      return e;
    }
    last = c.status();
  }
  return last;
}

Environment::~Environment() { Close(); }

// Connections are gathered under the lock but closed outside it, since closing waits for the
// broker and joins reader tasks. Each gets its chance for an orderly goodbye before the first
// socket is torn down.
void Environment::Close() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (locator_) all.push_back(locator_);
    for (auto& o : others_) all.push_back(o);
  }
  for (auto& c : all) c->CloseGracefully();
  for (auto& c : all) c->Shutdown();
}

namespace {

qv::Result<int64_t> queryOffsetOn(Connection& conn, const std::string& reference, const std::string& stream);

}  // namespace

qv::Result<int64_t> Environment::QueryOffset(const std::string& reference, const std::string& stream) {
  return queryOffsetOn(*locator_, reference, stream);
}

// Asks over a connection opened for this call, so it works even when the locator is lost. The next
// broker is tried only when opening fails; once one is open, its answer is returned, be it an
// offset or an error.
qv::Result<int64_t> Environment::QueryOffsetAnew(const std::string& reference, const std::string& stream) {
  qv::Status last = qv::NewError("no stream broker address");
  for (const auto& b : options_.brokers) {
    auto c = Connection::Open(b, options_);
    if (!c.ok()) {
      last = c.status();
      continue;
    }
    auto r = queryOffsetOn(**c, reference, stream);
    (*c)->CloseGracefully();
    (*c)->Shutdown();
    return r;
  }
  return last;
}

namespace {

qv::Result<int64_t> queryOffsetOn(Connection& conn, const std::string& reference, const std::string& stream) {
  QV_ASSIGN_OR_RETURN(std::string r, conn.Request(kQueryOffset, [&](Writer& w) { w.Str(reference).Str(stream); }));
  Reader rd(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
  uint16_t code = 0;
  uint64_t off = 0;
  if (!rd.U16(&code)) return qv::NewError("stream query offset: truncated response");
  if (code == kCodeNoOffset) return ErrOffsetNotFound;
  if (code != kCodeOK) return qv::NewError(qv::Sprintf("stream query offset for %s: %s", stream, CodeText(code)));
  if (!rd.U64(&off)) return qv::NewError("stream query offset: truncated response");
  return static_cast<int64_t>(off);
}

}  // namespace

// OK means that the frame was written, not that the broker stored the offset: no answer is
// awaited.
qv::Status Environment::StoreOffset(const std::string& reference, const std::string& stream, int64_t offset) {
  return locator_->Send(
      Writer(kStoreOffset).Str(reference).Str(stream).U64(static_cast<uint64_t>(offset)).Finish());
}

// Asks the locator who leads the stream and opens a new connection to that broker. The metadata
// lists brokers by reference number, and the stream's entry names its leader by such a number. The
// connection is kept in others_ so that Environment::Close ends it.
qv::Result<std::shared_ptr<Connection>> Environment::leaderFor(const std::string& stream) {
  QV_ASSIGN_OR_RETURN(std::string r, locator_->Request(kMetadata, [&](Writer& w) { w.U32(1).Str(stream); }));
  Reader rd(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
  // No response code of its own: the brokers, then one entry per stream.
  std::map<uint16_t, std::pair<std::string, uint32_t>> brokers;
  uint32_t n = 0;
  if (!rd.U32(&n)) return qv::NewError("stream metadata: truncated response");
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t ref = 0;
    std::string host;
    uint32_t port = 0;
    if (!rd.U16(&ref) || !rd.Str(&host) || !rd.U32(&port)) return qv::NewError("stream metadata: truncated response");
    brokers[ref] = {host, port};
  }
  uint32_t m = 0;
  std::string name;
  uint16_t code = 0, leader = 0;
  if (!rd.U32(&m) || m < 1 || !rd.Str(&name) || !rd.U16(&code) || !rd.U16(&leader))
    return qv::NewError("stream metadata: truncated response");
  if (code != kCodeOK) return qv::NewError(qv::Sprintf("stream %s: %s", stream, CodeText(code)));
  auto it = brokers.find(leader);
  if (it == brokers.end()) return qv::NewError(qv::Sprintf("stream %s has no leader", stream));
  const auto& [host, port] = it->second;
  // Deliveries get a connection of their own: a handler that waits holds up
  // the reading of its connection, and the broker then stops reading ours
  // while it waits to send; offsets are stored and queried on the locator.
  std::lock_guard<std::mutex> lk(mu_);
  // User, password, vhost and the TLS choice come from the first configured broker; the metadata
  // supplies host and port alone.
  Address a = options_.brokers.front();
  a.host = host;
  a.port = static_cast<int>(port);
  // A configured broker on the leader's host is reached as configured (its
  // port may be the TLS listener while the advertised one is plain).
  for (const auto& b : options_.brokers)
    if (b.host == host) a = b;
  QV_ASSIGN_OR_RETURN(auto c, Connection::Open(a, options_));
  others_.push_back(c);
  return c;
}

// The handler and on_close run on the reader task and may be called before Subscribe returns.
// `credit` is the number of chunks the broker may send ahead; dispatch gives one back for each
// chunk that arrives.
qv::Result<std::shared_ptr<Consumer>> Environment::Subscribe(const std::string& stream, const std::string& name,
                                                             OffsetSpec spec, uint16_t credit,
                                                             Consumer::Handler handler,
                                                             std::function<void(const qv::Status&)> on_close) {
  QV_ASSIGN_OR_RETURN(auto conn, leaderFor(stream));
  auto c = std::make_shared<Consumer>();
  c->conn_ = conn;
  c->stream_ = stream;
  c->name_ = name;
  c->handler_ = std::move(handler);
  c->onClose_ = std::move(on_close);
  if (spec.type == OffsetSpec::kOffset) c->minOffset_ = spec.value;
  // Registered before the request is sent, with the handler and minOffset_ already set: the first
  // chunk can follow right behind the broker's answer, and dispatch drops deliveries for an
  // unknown id.
  QV_ASSIGN_OR_RETURN(uint8_t id, conn->AddConsumer(c));
  c->id_ = id;
  auto r = conn->Request(kSubscribe, [&](Writer& w) {
    w.U8(id).Str(stream).U16(spec.type);
    // Only these two kinds carry a value on the wire; first, last and next are complete with their
    // type.
    if (spec.type == OffsetSpec::kOffset || spec.type == OffsetSpec::kTimestamp)
      w.U64(static_cast<uint64_t>(spec.value));
    w.U16(credit);
    w.U32(1).Str("name").Str(name);
  });
  // Takes the consumer out of the connection again, which frees the id and undoes the mutual hold
  // between the two.
  auto fail = [&](qv::Status st) {
    conn->RemoveConsumer(id);
    return st;
  };
  if (!r.ok()) return fail(r.status());
  Reader rd(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r->data()), r->size()));
  uint16_t code = 0;
  if (!rd.U16(&code)) return fail(qv::NewError("stream subscribe: truncated response"));
  if (code != kCodeOK)
    return fail(qv::NewError(qv::Sprintf("subscribe to stream %s failed: %s", stream, CodeText(code))));
  return c;
}

}  // namespace qvss::rabbitmq::stream
