/*
 * Accepts PostgreSQL protocol connections, relays each to one coordinator, and logs and, depending
 * on the mode, rewrites the SQL of Query and Parse messages. A session runs one coroutine per
 * direction; they share both streams, and when either ends it closes both, which ends the other.
 * In remote mode they also share a queue that says how to treat the answer to each pending
 * request, and the rows of a parallel retrieve cursor go into a registry instead of to the client.
 * Separate endpoint connections log in with a token and drain those rows. Listen() must succeed
 * before Start(), and the shared state has no lock, so one thread must run the io_context.
 */
#include "proxy_server.h"

#include <utility>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <vector>

#include <openssl/crypto.h>

#include "qv/sprintf.h"
#include "remote_cluster.h"
#include "sql_rewriter.h"

namespace qvproxy {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

// Request codes of the untyped packets a client may open with.
constexpr uint32_t kSslRequest = 80877103;
// The upper 16 bits of the three request codes are 1234 (80877104 = 1234 * 65536 + 5680), so none
// of them can pass the test for major version 3.
constexpr uint32_t kGssEncRequest = 80877104;
constexpr uint32_t kCancelRequest = 80877102;
// The protocol version of a startup message is 3.x.
constexpr uint32_t kProtocolMajor3 = 3;
// Startup packets are small; the server refuses larger ones too.
constexpr uint32_t kMaxStartupPacket = 10000;
// The server's own limit for one message.
constexpr uint32_t kMaxMessage = 0x3fffffff;

// Reads a big-endian number: 00 00 01 02 gives 258. Each byte is widened first because shifting a
// promoted int by 24 could reach its sign bit.
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Appends in network byte order, the inverse of GetU32: 258 becomes 00 00 01 02.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// An ErrorResponse message of the given severity.
std::vector<uint8_t> ErrorMessage(const std::string& severity, const std::string& sqlstate,
                                  const std::string& message) {
  std::vector<uint8_t> body;
  // A field is its code byte, the text and a NUL, so code C with "28000" takes 7 bytes. One more
  // zero byte after the last field ends the list.
  auto field = [&body](char code, const std::string& value) {
    body.push_back(static_cast<uint8_t>(code));
    body.insert(body.end(), value.begin(), value.end());
    body.push_back(0);
  };
  field('S', severity);
  // Clients may find a translated severity in S but rely on V being untranslated; here the two are
  // the same.
  field('V', severity);
  field('C', sqlstate);
  field('M', message);
  body.push_back(0);
  std::vector<uint8_t> msg{'E'};
  // The length counts its own four bytes but not the type byte, hence body size plus 4.
  PutU32(msg, static_cast<uint32_t>(body.size() + 4));
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// For errors after which the connection ends. The callers close the stream themselves once the
// message is written.
std::vector<uint8_t> FatalError(const std::string& sqlstate, const std::string& message) {
  return ErrorMessage("FATAL", sqlstate, message);
}

// The parameters of a startup message: name\0value\0 ... \0 after the
// length and the protocol version. The packet ends with a NUL (checked).
std::vector<std::pair<std::string, std::string>> StartupParameters(const std::vector<uint8_t>& packet) {
  std::vector<std::pair<std::string, std::string>> out;
  // The string constructors below read up to a NUL. The final zero byte keeps them inside the
  // packet, so a packet without one yields no parameters at all.
  if (packet.empty() || packet.back() != 0) return out;
  // Skips the length and the version. With user\0bob\0\0 the name starts at 8, the value at 13,
  // and position 17 holds the zero that ends the loop.
  size_t pos = 8;
  while (pos < packet.size() && packet[pos] != 0) {
    std::string name(reinterpret_cast<const char*>(&packet[pos]));
    pos += name.size() + 1;
    // A name at the very end has no value and is dropped.
    if (pos >= packet.size()) break;
    std::string value(reinterpret_cast<const char*>(&packet[pos]));
    pos += value.size() + 1;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// A typed message with the given body.
std::vector<uint8_t> Message(char type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> msg{static_cast<uint8_t>(type)};
  PutU32(msg, static_cast<uint32_t>(body.size() + 4));
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

std::vector<uint8_t> StringMessage(char type, const std::string& text) {
  std::vector<uint8_t> body(text.begin(), text.end());
  body.push_back(0);
  return Message(type, body);
}

// A simple Query message.
std::vector<uint8_t> QueryMessage(const std::string& sql) { return StringMessage('Q', sql); }

// One side of a session: a socket, with TLS once negotiated.
template <class Socket>
class BasicPgStream {
 public:
  // The stream owns the socket from here on. It must stay where it is once TLS has started,
  // because the TLS layer refers to the socket member.
  explicit BasicPgStream(Socket socket) : socket_(std::move(socket)) {}

  bool tls() const { return tls_ != nullptr; }
  Socket& socket() { return socket_; }

  // Later reads and writes go through TLS because tls_ is set. It is set before the handshake, so
  // tls() is already true while that runs; a failed handshake throws and ends the session.
  awaitable<void> StartTls(ssl::context& ctx, ssl::stream_base::handshake_type role) {
    tls_ = std::make_unique<ssl::stream<Socket&>>(socket_, ctx);
    co_await tls_->async_handshake(role, use_awaitable);
  }

  // Fills the whole buffer or throws, also when the peer closes. Callers can therefore parse a
  // header right after it without checking a byte count.
  awaitable<void> Read(asio::mutable_buffer b) {
    if (tls_) co_await asio::async_read(*tls_, b, use_awaitable);
    else co_await asio::async_read(socket_, b, use_awaitable);
  }

  // Sends the whole buffer or throws. The bytes must stay alive until then; a temporary inside the
  // co_await expression does.
  awaitable<void> Write(asio::const_buffer b) {
    if (tls_) co_await asio::async_write(*tls_, b, use_awaitable);
    else co_await asio::async_write(socket_, b, use_awaitable);
  }

  // Returns as soon as any bytes are there, which suits relaying data without looking at message
  // boundaries.
  awaitable<size_t> ReadSome(asio::mutable_buffer b) {
    if (tls_) co_return co_await tls_->async_read_some(b, use_awaitable);
    co_return co_await socket_.async_read_some(b, use_awaitable);
  }

  // Errors are swallowed because both directions of a session call this, so the second call finds
  // the socket closed. Closing also cancels the operations the other coroutine is waiting in, and
  // that is how it learns of the end.
  void Close() {
    boost::system::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  // Declared before tls_, so the TLS layer that refers to it is destroyed first.
  Socket socket_;
  std::unique_ptr<ssl::stream<Socket&>> tls_;  // set once TLS is negotiated
};

using PgStream = BasicPgStream<tcp::socket>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The upstream socket takes its executor from client_, which must therefore be declared before
  // upstream_. A null registry selects the plain relay, any other value remote mode.
  Session(tcp::socket client, const ProxyConfig& config, ssl::context& tls, ssl::context& upstream_tls,
          StatementLog* log, uint64_t id, EndpointRegistry* registry)
      : registry_(registry),
        client_(std::move(client)),
        upstream_(tcp::socket(client_.socket().get_executor())),
        config_(config),
        tls_(tls),
        upstream_tls_(upstream_tls),
        log_(log),
        id_(id) {}

  // Runs the session from startup to the end of the client's direction. The coordinator is
  // contacted only after the startup message is in, since ConnectUpstream() has to know whether
  // the client chose TLS.
  awaitable<void> Run() {
    auto self = shared_from_this();
    try {
      std::optional<std::vector<uint8_t>> startup = co_await ReadStartup();
      if (!startup) {
        Close();
        co_return;
      }
      std::string failure = co_await ConnectUpstream();
      if (!failure.empty()) {
        // The client is waiting for an answer to its startup message, so the reason goes out as a
        // regular error before the close.
        auto msg = FatalError("08006", "qvproxy: cannot reach the coordinator: " + failure);
        co_await client_.Write(asio::buffer(msg));
        Close();
        co_return;
      }
      // The startup message goes on byte for byte. Authentication then happens between client and
      // coordinator through the normal relay, and password messages are neither logged nor
      // changed.
      co_await upstream_.Write(asio::buffer(*startup));
      if (registry_ != nullptr) {
        // The reverse direction runs as its own coroutine and holds its own reference to the
        // session, so the object lives until the slower of the two has finished.
        asio::co_spawn(upstream_.socket().get_executor(), [self]() { return self->RemoteServerToClient(); },
                       asio::detached);
        co_await RemoteClientToServer();
      } else {
        asio::co_spawn(upstream_.socket().get_executor(), [self]() { return self->ServerToClient(); },
                       asio::detached);
        co_await ClientToServer();
      }
    } catch (const std::exception&) {
      // A closed connection ends the session; nothing to report.
    }
    // Wakes the other direction, which may still be waiting for data from the coordinator.
    Close();
  }

 private:
  // Connects to the coordinator, encrypted exactly when the client's side is:
  // the coordinator then sees the session as the client made it, and SCRAM
  // channel binding holds because proxy and servers share one certificate.
  // Returns the reason of a failure, empty on success.
  awaitable<std::string> ConnectUpstream() {
    boost::system::error_code ec;
    co_await upstream_.socket().async_connect(config_.upstream, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return ec.message();
    // A failure here is ignored: without the option small messages may be delayed, but the session
    // works.
    upstream_.socket().set_option(tcp::no_delay(true), ec);
    if (!client_.tls()) co_return std::string();
    std::vector<uint8_t> request;
    // The TLS request has no type byte: just its length, 8, and the code.
    PutU32(request, 8);
    PutU32(request, kSslRequest);
    co_await upstream_.Write(asio::buffer(request));
    char answer = 0;
    co_await upstream_.Read(asio::buffer(&answer, 1));
    // Any answer but S is a failure. There is no fallback to an unencrypted connection when the
    // client's side is encrypted.
    if (answer != 'S') co_return std::string("the coordinator does not offer TLS");
    co_await upstream_.StartTls(upstream_tls_, ssl::stream_base::client);
    co_return std::string();
  }

  // Reads untyped packets until the startup message, answering TLS and
  // GSSAPI encryption requests and forwarding a cancel request. Returns the
  // startup message as received, or nothing when the session ends here.
  awaitable<std::optional<std::vector<uint8_t>>> ReadStartup() {
    for (;;) {
      uint8_t hdr[4];
      co_await client_.Read(asio::buffer(hdr));
      uint32_t len = GetU32(hdr);
      // A packet holds at least a length and a code, 8 bytes. The lower bound also keeps len - 4
      // from wrapping, and the upper one limits what an unauthenticated client can make the proxy
      // allocate.
      if (len < 8 || len > kMaxStartupPacket) co_return std::nullopt;
      std::vector<uint8_t> packet(hdr, hdr + 4);
      packet.resize(len);
      co_await client_.Read(asio::buffer(packet.data() + 4, len - 4));
      uint32_t code = GetU32(packet.data() + 4);
      if (code == kSslRequest) {
        // TLS inside TLS makes no sense, so a repeated request ends the session.
        if (client_.tls()) co_return std::nullopt;
        static const char yes = 'S';
        co_await client_.Write(asio::buffer(&yes, 1));
        co_await client_.StartTls(tls_, ssl::stream_base::server);
        continue;
      }
      if (code == kGssEncRequest) {
        static const char no = 'N';
        // After this refusal the client may go on unencrypted or ask for TLS instead, so the loop
        // reads another packet.
        co_await client_.Write(asio::buffer(&no, 1));
        continue;
      }
      if (code == kCancelRequest) {
        // A cancel request comes on a connection of its own and gets no answer. It is passed on
        // over a short-lived connection as received, because the key in it was issued by the
        // coordinator and relayed to the client.
        tcp::socket cancel(client_.socket().get_executor());
        co_await cancel.async_connect(config_.upstream, use_awaitable);
        co_await asio::async_write(cancel, asio::buffer(packet), use_awaitable);
        boost::system::error_code ec;
        cancel.shutdown(tcp::socket::shutdown_both, ec);
        co_return std::nullopt;
      }
      // The major version is the upper half: 196608 is 3 * 65536, version 3.0.
      if ((code >> 16) != kProtocolMajor3) co_return std::nullopt;
      // This can be decided only now, because until the startup message the client could still
      // have asked for TLS.
      if (config_.require_tls && !client_.tls()) {
        auto msg = FatalError("28000", "SSL connection is required");
        co_await client_.Write(asio::buffer(msg));
        co_return std::nullopt;
      }
      // User and database name the log lines.
      for (const auto& [name, value] : StartupParameters(packet)) {
        if (name == "user") user_ = value;
        else if (name == "database") database_ = value;
      }
      // The server also falls back to the user name when no database is given.
      if (database_.empty()) database_ = user_;
      co_return packet;
    }
  }

  // Typed messages from the client: Query and Parse are rewritten, the rest
  // passes through in chunks.
  awaitable<void> ClientToServer() {
    // Other messages, such as COPY data, pass through this buffer piece by piece, so a huge one
    // needs no more than 64 KB. Query and Parse are held whole because their text is needed.
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      uint8_t hdr[5];
      co_await client_.Read(asio::buffer(hdr));
      uint32_t len = GetU32(hdr + 1);
      // The length includes itself, so less than 4 is malformed and would make len - 4 wrap
      // around.
      if (len < 4 || len > kMaxMessage) co_return;
      if (hdr[0] == 'Q' || hdr[0] == 'P') {
        std::vector<uint8_t> body(len - 4);
        co_await client_.Read(asio::buffer(body));
        std::vector<uint8_t> msg = Rewrite(hdr[0], body);
        // An empty result stands for "unchanged"; the message is then put together again from the
        // header and body already read.
        if (msg.empty()) {
          msg.assign(hdr, hdr + 5);
          msg.insert(msg.end(), body.begin(), body.end());
        }
        co_await upstream_.Write(asio::buffer(msg));
        continue;
      }
      co_await upstream_.Write(asio::buffer(hdr));
      size_t left = len - 4;
      while (left > 0) {
        size_t n = std::min(left, buf.size());
        co_await client_.Read(asio::buffer(buf.data(), n));
        co_await upstream_.Write(asio::buffer(buf.data(), n));
        left -= n;
      }
      // The Terminate message has been forwarded by now, so the coordinator ends its side in an
      // orderly way.
      if (hdr[0] == 'X') co_return;  // Terminate
    }
  }

  // The rewritten message, or empty when the text stays as it is.
  std::vector<uint8_t> Rewrite(uint8_t type, const std::vector<uint8_t>& body) {
    // A Query body is the SQL and a NUL; a Parse body has a statement name before it and parameter
    // types after it. For s1\0SELECT 1\0 and a two-byte count, sql_begin is 3, sql_end is 11 and
    // the size is 14.
    size_t sql_begin = 0;
    if (type == 'P') {
      const void* nul = std::memchr(body.data(), 0, body.size());
      if (nul == nullptr) return {};
      sql_begin = static_cast<const uint8_t*>(nul) - body.data() + 1;
    }
    if (sql_begin >= body.size()) return {};
    const void* nul = std::memchr(body.data() + sql_begin, 0, body.size() - sql_begin);
    if (nul == nullptr) return {};
    size_t sql_end = static_cast<const uint8_t*>(nul) - body.data();
    std::string_view sql(reinterpret_cast<const char*>(body.data() + sql_begin), sql_end - sql_begin);
    // The log gets the client's own text, before any rewriting and also when rewriting is off,
    // with passwords redacted.
    if (log_ != nullptr) log_->Write(id_, user_, database_, type == 'Q' ? "query" : "parse", RedactPasswords(sql));
    if (!config_.rewrite) return {};
    std::string rewritten = RewriteSql(sql);
    if (rewritten == sql) return {};
    std::vector<uint8_t> msg{type};
    // The tail starts at the NUL of the old text and includes it. If 8 characters at offset 3 of a
    // 14-byte body become 10, the new body has 3 + 10 + 3 = 16 bytes and the length field says 20.
    size_t body_len = sql_begin + rewritten.size() + (body.size() - sql_end);
    PutU32(msg, static_cast<uint32_t>(body_len + 4));
    msg.insert(msg.end(), body.begin(), body.begin() + sql_begin);
    msg.insert(msg.end(), rewritten.begin(), rewritten.end());
    msg.insert(msg.end(), body.begin() + sql_end, body.end());
    return msg;
  }

  // Everything from the server passes to the client unchanged.
  awaitable<void> ServerToClient() {
    auto self = shared_from_this();
    std::vector<uint8_t> buf(64 * 1024);
    try {
      for (;;) {
        size_t n = co_await upstream_.ReadSome(asio::buffer(buf));
        co_await client_.Write(asio::buffer(buf.data(), n));
      }
    } catch (const std::exception&) {
    }
    Close();
  }

  void Close() {
    client_.Close();
    upstream_.Close();
  }

  // ---- remote mode ----------------------------------------------------

  // What the proxy does with the server's answer to one request (a simple
  // Query, a Sync or a FunctionCall), up to its ReadyForQuery.
  struct Unit {
    // kForward passes the whole answer on, kHoldReady passes all but the ReadyForQuery, and
    // kCapture keeps the answer from the client and collects its rows. A cursor declaration uses
    // the last two in a row.
    enum Kind { kForward, kHoldReady, kCapture } kind = kForward;
    std::string cursor;  // kCapture: the parallel retrieve cursor being read
  };

  // The SQL of a Query or Parse body and where it lies.
  static bool SqlOf(uint8_t type, const std::vector<uint8_t>& body, size_t* begin, size_t* end) {
    size_t b = 0;
    if (type == 'P') {
      const void* nul = std::memchr(body.data(), 0, body.size());
      if (nul == nullptr) return false;
      b = static_cast<const uint8_t*>(nul) - body.data() + 1;
    }
    if (b >= body.size()) return false;
    const void* nul = std::memchr(body.data() + b, 0, body.size() - b);
    if (nul == nullptr) return false;
    *begin = b;
    *end = static_cast<const uint8_t*>(nul) - body.data();
    return true;
  }

  // Puts new SQL in place of the bytes from begin up to end. The NUL and any parameter types after
  // the text are kept, and Message() computes the new length.
  static std::vector<uint8_t> Replace(uint8_t type, const std::vector<uint8_t>& body, size_t begin, size_t end,
                                      const std::string& sql) {
    std::vector<uint8_t> nb(body.begin(), body.begin() + begin);
    nb.insert(nb.end(), sql.begin(), sql.end());
    nb.insert(nb.end(), body.begin() + end, body.end());
    return Message(static_cast<char>(type), nb);
  }

  // Client messages in remote mode: parallel retrieve cursors are declared
  // as ordinary cursors and then read by the proxy; session ids and the
  // endpoint catalog are answered from the registry.
  awaitable<void> RemoteClientToServer() {
    auto session = static_cast<int64_t>(id_);
    for (;;) {
      uint8_t hdr[5];
      co_await client_.Read(asio::buffer(hdr));
      uint32_t len = GetU32(hdr + 1);
      if (len < 4 || len > kMaxMessage) co_return;
      // Each message is read whole in this mode, unlike in ClientToServer().
      std::vector<uint8_t> body(len - 4);
      co_await client_.Read(asio::buffer(body));
      std::vector<uint8_t> msg(hdr, hdr + 5);
      msg.insert(msg.end(), body.begin(), body.end());
      uint8_t type = hdr[0];
      size_t b = 0, e = 0;
      if ((type == 'Q' || type == 'P') && SqlOf(type, body, &b, &e)) {
        std::string sql(reinterpret_cast<const char*>(body.data() + b), e - b);
        if (log_ != nullptr) log_->Write(id_, user_, database_, type == 'Q' ? "query" : "parse", RedactPasswords(sql));
        if (auto cursor = ParseParallelRetrieve(sql)) {
          msg = Replace(type, body, b, e, cursor->declare);
          if (type == 'Q') {
            // Both units are queued before anything is sent, because the answer can arrive while
            // the write is still suspended. The client sent one statement and must see one
            // ReadyForQuery, though the coordinator sends two.
            units_.push_back(Unit{Unit::kHoldReady, ""});
            units_.push_back(Unit{Unit::kCapture, cursor->name});
            co_await upstream_.Write(asio::buffer(msg));
            // A separate Query gets its own ReadyForQuery, which marks the end of the rows.
            auto fetch = QueryMessage("FETCH ALL FROM " + cursor->name);
            co_await upstream_.Write(asio::buffer(fetch));
            continue;
          }
          // A Parse only prepares the declaration. The cursor exists once the statement has been
          // executed, so the fetch waits for the Sync that ends the batch.
          pending_cursor_ = cursor->name;  // read after the next Sync
        } else {
          if (auto closed = ParseClose(sql)) registry_->Drop(session, *closed);
          // The catalog SQL is built anew for each statement, so it reflects the cursors
          // registered at that moment.
          std::string rewritten = RewriteForRemote(sql, session, registry_->EndpointsSql(session),
                                                   registry_->SegmentConfigurationSql());
          if (rewritten != sql) msg = Replace(type, body, b, e, rewritten);
        }
      }
      // This Sync completes the batch that declared the cursor. Its ReadyForQuery is held back in
      // the same way as for a simple Query.
      if (type == 'S' && !pending_cursor_.empty()) {
        units_.push_back(Unit{Unit::kHoldReady, ""});
        units_.push_back(Unit{Unit::kCapture, pending_cursor_});
        co_await upstream_.Write(asio::buffer(msg));
        auto fetch = QueryMessage("FETCH ALL FROM " + pending_cursor_);
        // Cleared so that the next Sync does not fetch again.
        pending_cursor_.clear();
        co_await upstream_.Write(asio::buffer(fetch));
        continue;
      }
      // Query, Sync and FunctionCall are the requests answered by a ReadyForQuery, so only they
      // get a unit. One for a Parse or Bind would never be popped at the right time and would
      // shift the handling of later answers.
      if (type == 'Q' || type == 'S' || type == 'F') units_.push_back(Unit{Unit::kForward, ""});
      co_await upstream_.Write(asio::buffer(msg));
      if (type == 'X') co_return;
    }
  }

  // Server messages in remote mode, one at a time, handled by the unit of
  // the request they answer.
  awaitable<void> RemoteServerToClient() {
    auto self = shared_from_this();
    auto session = static_cast<int64_t>(id_);
    // These variables outlive a single unit: what the held declaration leaves here is used when
    // the capture after it ends.
    std::vector<uint8_t> held_ready;        // a kHoldReady unit's ReadyForQuery
    bool held_error = false;                // the held request failed
    std::vector<uint8_t> row_description;   // of the cursor being read
    std::vector<std::vector<uint8_t>> rows;
    std::vector<uint8_t> capture_error;
    try {
      for (;;) {
        uint8_t hdr[5];
        co_await upstream_.Read(asio::buffer(hdr));
        uint32_t len = GetU32(hdr + 1);
        // Leaves the loop rather than returning, so that the cleanup after it still runs.
        if (len < 4 || len > kMaxMessage) break;
        std::vector<uint8_t> msg(hdr, hdr + 5);
        // The length leaves out the type byte, so the whole message has len + 1 bytes.
        msg.resize(len + 1);
        co_await upstream_.Read(asio::buffer(msg.data() + 5, len - 4));
        char type = static_cast<char>(hdr[0]);
        // Asynchronous messages and those of no request pass through.
        if (units_.empty() || type == 'N' || type == 'A' || (type == 'S' && units_.front().kind != Unit::kCapture)) {
          // While no request is queued, as during login, messages take this way, including the
          // first ReadyForQuery.
          co_await client_.Write(asio::buffer(msg));
          continue;
        }
        // The other coroutine may append to the deque while this one waits in a write. push_back
        // leaves references to deque elements valid, and pop_front comes only after the last use
        // of unit.
        Unit& unit = units_.front();
        if (unit.kind == Unit::kForward) {
          co_await client_.Write(asio::buffer(msg));
          if (type == 'Z') {
            if (msg.size() > 5 && msg[5] == 'I') registry_->Drop(session, "");
            units_.pop_front();
          }
        } else if (unit.kind == Unit::kHoldReady) {
          if (type == 'Z') {
            // Passed on only after the rows are registered. Sent now, it would let the client look
            // for endpoints that do not exist yet.
            held_ready = msg;
            units_.pop_front();
          } else {
            // The client sees the error at once. The fetch is sent regardless, and the flag keeps
            // its outcome from being reported as a second error.
            if (type == 'E') held_error = true;
            co_await client_.Write(asio::buffer(msg));
          }
        } else {
          if (type == 'T') {
            // Messages are stored whole, header included, so that they can be replayed as they
            // are. The CommandComplete of the fetch is dropped, since the client never asked for
            // one.
            row_description = msg;
          } else if (type == 'D') {
            rows.push_back(std::move(msg));
          } else if (type == 'E') {
            capture_error = msg;
          } else if (type == 'Z') {
            if (capture_error.empty() && !held_error) {
              // Registering comes before the write: as soon as the client gets the ReadyForQuery
              // it may connect to the endpoints.
              registry_->Declare(session, user_, unit.cursor, std::move(row_description), std::move(rows));
              co_await client_.Write(asio::buffer(held_ready));
            } else {
              // A failed declaration was reported already; a failed read is now.
              if (!held_error) co_await client_.Write(asio::buffer(capture_error));
              // After a failure the fetch's own ReadyForQuery is used, because it carries the
              // later transaction status. Exactly one is sent on either path.
              co_await client_.Write(asio::buffer(msg));
            }
            if (msg.size() > 5 && msg[5] == 'I') registry_->Drop(session, "");
            // Two of these may have been moved from, so they are cleared to a known state before
            // the next cursor.
            row_description.clear();
            rows.clear();
            capture_error.clear();
            held_error = false;
            units_.pop_front();
          }
        }
      }
    } catch (const std::exception&) {
    }
    // Reached on each way out of the loop, so the session's endpoints do not outlive its
    // connection to the coordinator.
    registry_->Drop(session, "");
    Close();
  }

  EndpointRegistry* registry_;
  // Filled by RemoteClientToServer() and emptied by RemoteServerToClient(). The server answers in
  // order, so the front belongs to the request being answered.
  std::deque<Unit> units_;
  std::string pending_cursor_;

  PgStream client_;
  PgStream upstream_;
  // This and the TLS contexts are references into the server's Impl, which must outlive the
  // session.
  const ProxyConfig& config_;
  ssl::context& tls_;           // server side, towards the client
  ssl::context& upstream_tls_;  // client side, towards the coordinator
  StatementLog* log_;
  uint64_t id_;
  std::string user_, database_;
};


// A connection to one endpoint of a parallel retrieve cursor: TLS, a
// retrieve login (-c qv_retrieve_conn=true) of the endpoint's user with its
// token as password, then RETRIEVE statements.
// Socket: a TCP socket, or a Unix-domain one (local).
template <class Socket>
class EndpointSession : public std::enable_shared_from_this<EndpointSession<Socket>> {
 public:
  // The index tells which listener took the connection, and with it which endpoint the login is
  // checked against.
  EndpointSession(Socket socket, bool local, int index, ssl::context& tls, EndpointRegistry* registry,
                  StatementLog* log)
      : stream_(std::move(socket)), local_(local), index_(index), tls_(tls), registry_(registry), log_(log) {}

  awaitable<void> Run() {
    auto self = this->shared_from_this();
    try {
      co_await Serve();
    } catch (const std::exception&) {
    }
    stream_.Close();
  }

 private:
  awaitable<void> Serve() {
    std::string user, options;
    for (;;) {
      uint8_t hdr[4];
      co_await stream_.Read(asio::buffer(hdr));
      uint32_t len = GetU32(hdr);
      if (len < 8 || len > kMaxStartupPacket) co_return;
      std::vector<uint8_t> packet(len);
      std::memcpy(packet.data(), hdr, 4);
      co_await stream_.Read(asio::buffer(packet.data() + 4, len - 4));
      uint32_t code = GetU32(packet.data() + 4);
      // Inside TLS a second request does not match here and ends at the version test below, as a
      // cancel request does.
      if (code == kSslRequest && !stream_.tls()) {
        static const char yes = 'S';
        co_await stream_.Write(asio::buffer(&yes, 1));
        co_await stream_.StartTls(tls_, ssl::stream_base::server);
        continue;
      }
      if (code == kGssEncRequest) {
        static const char no = 'N';
        co_await stream_.Write(asio::buffer(&no, 1));
        continue;
      }
      if ((code >> 16) != kProtocolMajor3) co_return;
      for (const auto& [name, value] : StartupParameters(packet)) {
        if (name == "user") user = value;
        else if (name == "options") options = value;
      }
      break;
    }
    // The token travels as a password: over TCP only with TLS (a Unix-domain
    // socket stays on this host, inside its directory).
    if (!stream_.tls() && !local_) {
      // Sent before the password is asked for, so a client that follows the protocol has not yet
      // put its token on the wire.
      co_await stream_.Write(asio::buffer(FatalError("28000", "SSL connection is required")));
      co_return;
    }
    // A plain substring search for the two accepted spellings; another form such as =1 is turned
    // away.
    if (options.find("qv_retrieve_conn=true") == std::string::npos &&
        options.find("qv_retrieve_conn=on") == std::string::npos) {
      co_await stream_.Write(
          asio::buffer(FatalError("28000", "an endpoint accepts only retrieve connections (qv_retrieve_conn=true)")));
      co_return;
    }
    std::vector<uint8_t> ask;
    PutU32(ask, 3);  // AuthenticationCleartextPassword
    co_await stream_.Write(asio::buffer(Message('R', ask)));
    uint8_t hdr[5];
    co_await stream_.Read(asio::buffer(hdr));
    uint32_t len = GetU32(hdr + 1);
    // The shortest valid password message has a body of just the NUL, which makes the length 5.
    // The upper bound limits what is allocated before the login.
    if (hdr[0] != 'p' || len < 5 || len > 10000) co_return;
    std::vector<uint8_t> body(len - 4);
    co_await stream_.Read(asio::buffer(body));
    // Ends at the NUL or at the end of the body, whichever comes first, so a missing NUL cannot
    // lead past the buffer.
    std::string password(reinterpret_cast<const char*>(body.data()), strnlen(reinterpret_cast<const char*>(body.data()), body.size()));
    // A plain memset on memory that is not read again could be optimized away; OPENSSL_cleanse is
    // not. The string copy gets the same treatment after the check.
    OPENSSL_cleanse(body.data(), body.size());
    endpoint_ = registry_->Authenticate(index_, user, password);
    OPENSSL_cleanse(password.data(), password.size());
    // The answer is the same whatever was wrong, so it does not tell a bad token from a bad user.
    if (!endpoint_) {
      co_await stream_.Write(
          asio::buffer(FatalError("28P01", "password authentication failed for user \"" + user + "\"")));
      co_return;
    }
    std::vector<uint8_t> ok;
    // Code 0 in an authentication message means that the login succeeded.
    PutU32(ok, 0);
    std::vector<uint8_t> out = Message('R', ok);
    // There is no real server behind an endpoint, so the settings client libraries expect at login
    // are made up here. They are collected with the ReadyForQuery and go out in one write.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"server_version", "12.12"}, {"server_encoding", "UTF8"}, {"client_encoding", "UTF8"},
             {"DateStyle", "ISO, MDY"}, {"integer_datetimes", "on"}, {"standard_conforming_strings", "on"}}) {
      std::vector<uint8_t> b(name.begin(), name.end());
      b.push_back(0);
      b.insert(b.end(), value.begin(), value.end());
      b.push_back(0);
      auto m = Message('S', b);
      out.insert(out.end(), m.begin(), m.end());
    }
    auto ready = Message('Z', {'I'});
    out.insert(out.end(), ready.begin(), ready.end());
    co_await stream_.Write(asio::buffer(out));

    for (;;) {
      co_await stream_.Read(asio::buffer(hdr));
      len = GetU32(hdr + 1);
      if (len < 4 || len > kMaxMessage) co_return;
      body.assign(len - 4, 0);
      co_await stream_.Read(asio::buffer(body));
      if (hdr[0] == 'X') co_return;
      if (hdr[0] != 'Q') {
        co_await stream_.Write(asio::buffer(FatalError("08P01", "an endpoint speaks only the simple query protocol")));
        co_return;
      }
      std::string sql(reinterpret_cast<const char*>(body.data()), strnlen(reinterpret_cast<const char*>(body.data()), body.size()));
      if (log_ != nullptr) {
        // For a local endpoint the host option is the socket directory, so /tmp/ep and 6001 are
        // logged as /tmp/ep/.s.PGSQL.6001. For TCP the form is host:port.
        const auto& o = registry_->options();
        std::string where = local_ ? o.host + "/.s.PGSQL." + std::to_string(o.ports.at(index_))
                                   : o.host + ":" + std::to_string(o.ports.at(index_));
        // The line carries the session number stored with the endpoint, so a retrieve can be
        // matched to the session that declared the cursor.
        log_->Write(endpoint_->session, endpoint_->user, "", "retrieve", sql, where);
      }
      out = Answer(sql);
      // Follows errors as well: a failed statement leaves the connection usable for the next.
      auto z = Message('Z', {'I'});
      out.insert(out.end(), z.begin(), z.end());
      co_await stream_.Write(asio::buffer(out));
    }
  }

  // The answer to one statement, without the ReadyForQuery.
  std::vector<uint8_t> Answer(const std::string& sql) {
    // Checks the syntax, then the name, then whether the endpoint is still open, and only then
    // takes rows. It never suspends, so no other coroutine can take rows in between.
    auto request = ParseRetrieve(sql);
    if (!request) return ErrorMessage("ERROR", "42601", "an endpoint answers only RETRIEVE n FROM ENDPOINT name");
    if (request->endpoint != endpoint_->name) {
      return ErrorMessage("ERROR", "42704", "this connection retrieves from endpoint \"" + endpoint_->name + "\" only");
    }
    // The shared pointer keeps the object alive after the cursor is dropped, so each statement has
    // to look at the flag.
    if (endpoint_->gone) return ErrorMessage("ERROR", "55000", "endpoint \"" + endpoint_->name + "\" is closed");
    std::vector<uint8_t> out = endpoint_->row_description;
    int64_t n = 0;
    // A negative count means all rows. Rows leave the queue as they are copied, so each is
    // delivered once: with 5 rows, two requests for 3 return 3 and 2, and a further one returns
    // just the description and RETRIEVE 0.
    while (!endpoint_->rows.empty() && (request->count < 0 || n < request->count)) {
      auto& row = endpoint_->rows.front();
      out.insert(out.end(), row.begin(), row.end());
      endpoint_->rows.pop_front();
      n++;
    }
    auto done = StringMessage('C', "RETRIEVE " + std::to_string(n));
    out.insert(out.end(), done.begin(), done.end());
    return out;
  }

  BasicPgStream<Socket> stream_;
  bool local_;
  int index_;
  ssl::context& tls_;
  EndpointRegistry* registry_;
  StatementLog* log_;
  // Null until the login succeeds. Answer() depends on it and is called only after that.
  std::shared_ptr<Endpoint> endpoint_;
};

}  // namespace

struct ProxyServer::Impl {
  Impl(asio::io_context& io, ProxyConfig c, StatementLog* l)
      : io(io),
        config(std::move(c)),
        log(l),
        tls(ssl::context::tls_server),
        upstream_tls(ssl::context::tls_client),
        acceptor(io) {}

  awaitable<void> Accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
      boost::system::error_code ec;
      socket.set_option(tcp::no_delay(true), ec);
      // The counter is raised before use, so the first session has number 1. The registry pointer
      // is null outside remote mode, which is what makes the session choose the plain relay.
      auto session =
          std::make_shared<Session>(std::move(socket), config, tls, upstream_tls, log, ++sessions, registry.get());
      asio::co_spawn(io, [session]() { return session->Run(); }, asio::detached);
    }
  }

  awaitable<void> AcceptEndpoint(int index) {
    for (;;) {
      // Listen() fills one of the two lists at most, so a filled list of local acceptors settles
      // the kind. The index is also the position of the endpoint's port in the registry options.
      if (!endpoint_local_acceptors.empty()) {
        auto socket = co_await endpoint_local_acceptors[index]->async_accept(use_awaitable);
        auto session = std::make_shared<EndpointSession<asio::local::stream_protocol::socket>>(
            std::move(socket), true, index, tls, registry.get(), log);
        asio::co_spawn(io, [session]() { return session->Run(); }, asio::detached);
      } else {
        auto socket = co_await endpoint_acceptors[index]->async_accept(use_awaitable);
        auto session =
            std::make_shared<EndpointSession<tcp::socket>>(std::move(socket), false, index, tls, registry.get(), log);
        asio::co_spawn(io, [session]() { return session->Run(); }, asio::detached);
      }
    }
  }

  ~Impl() {
    // Closing a Unix socket leaves its file behind, so the files created by Listen() are removed
    // here.
    for (const auto& path : endpoint_socket_files) ::unlink(path.c_str());
  }

  std::unique_ptr<EndpointRegistry> registry;  // remote mode only
  std::vector<std::unique_ptr<tcp::acceptor>> endpoint_acceptors;
  std::vector<std::unique_ptr<asio::local::stream_protocol::acceptor>> endpoint_local_acceptors;
  std::vector<std::string> endpoint_socket_files;

  asio::io_context& io;
  ProxyConfig config;
  StatementLog* log;
  ssl::context tls;
  ssl::context upstream_tls;
  tcp::acceptor acceptor;
  uint64_t sessions = 0;
};

ProxyServer::ProxyServer(asio::io_context& io, ProxyConfig config, StatementLog* log)
    : impl_(std::make_unique<Impl>(io, std::move(config), log)) {}

ProxyServer::~ProxyServer() = default;

qv::Status ProxyServer::Listen() {
  boost::system::error_code ec;
  // Leaves TLS 1.2 and newer for both directions.
  impl_->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  impl_->tls.use_certificate_chain_file(impl_->config.cert_file, ec);
  if (ec) return qv::Errorf("certificate %s: %s", impl_->config.cert_file, ec.message());
  // Loaded after the certificate, so a key that does not belong to it is reported here rather than
  // at the first handshake.
  impl_->tls.use_private_key_file(impl_->config.key_file, ssl::context::pem, ec);
  if (ec) return qv::Errorf("key %s: %s", impl_->config.key_file, ec.message());
  // The coordinator presents the same certificate, which is its own root.
  impl_->upstream_tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  impl_->upstream_tls.load_verify_file(impl_->config.cert_file, ec);
  if (ec) return qv::Errorf("certificate %s: %s", impl_->config.cert_file, ec.message());
  // A coordinator whose certificate does not verify against the loaded file fails the handshake,
  // and the session ends.
  impl_->upstream_tls.set_verify_mode(ssl::verify_peer);
  auto& a = impl_->acceptor;
  a.open(impl_->config.listen.protocol(), ec);
  // Each step runs only if the previous ones succeeded, so ec still holds the first failure at the
  // end. The option must precede bind to allow a restart while old connections linger.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(impl_->config.listen, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return qv::Errorf("listen on %s:%d: %s", impl_->config.listen.address().to_string(),
                      static_cast<int>(impl_->config.listen.port()), ec.message());
  }
  if (impl_->config.remote_endpoints > 0) {
    EndpointRegistry::Options options;
    options.endpoints = impl_->config.remote_endpoints;
    options.host = impl_->config.listen.address().to_string();
    options.long_names = impl_->config.long_endpoint_names;
    options.no_rows = impl_->config.no_endpoint_rows;
    options.segments = impl_->config.remote_segments;
    options.token_file = impl_->config.token_file;
    if (!impl_->config.endpoint_socket_dir.empty()) {
      // Socket files .s.PGSQL.<n>, numbered after the proxy's own port.
      options.host = impl_->config.endpoint_socket_dir;
      // Read from the acceptor because the configured port may be 0. With the proxy on 6000 and
      // three endpoints the files end in 6001, 6002 and 6003.
      int base = impl_->acceptor.local_endpoint().port() + 1;
      for (int i = 0; i < impl_->config.remote_endpoints; i++) {
        // A file left by an earlier run would make bind fail, so it is unlinked before the socket
        // is created.
        std::string path = impl_->config.endpoint_socket_dir + "/.s.PGSQL." + std::to_string(base + i);
        ::unlink(path.c_str());
        auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(impl_->io);
        asio::local::stream_protocol::endpoint where(path);
        acceptor->open(where.protocol(), ec);
        if (!ec) acceptor->bind(where, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return qv::Errorf("endpoint socket %s: %s", path, ec.message());
        ::chmod(path.c_str(), 0777);  // the directory decides who reaches it
        impl_->endpoint_socket_files.push_back(path);
        // Ports and acceptors are appended in the same order, because one index is used for both.
        options.ports.push_back(base + i);
        impl_->endpoint_local_acceptors.push_back(std::move(acceptor));
      }
    }
    // Skipped when the Unix sockets were set up. Port 0 lets the kernel choose, and the choice is
    // read back below.
    for (int i = 0; i < impl_->config.remote_endpoints && impl_->endpoint_local_acceptors.empty(); i++) {
      auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
      tcp::endpoint where(impl_->config.listen.address(), 0);
      acceptor->open(where.protocol(), ec);
      if (!ec) acceptor->bind(where, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return qv::Errorf("endpoint listener: %s", ec.message());
      options.ports.push_back(acceptor->local_endpoint().port());
      impl_->endpoint_acceptors.push_back(std::move(acceptor));
    }
    // Created last because the options need the complete list of ports. From now on new sessions
    // run in remote mode.
    impl_->registry = std::make_unique<EndpointRegistry>(options);
  }
  return qv::Status::OK();
}

// Empty outside remote mode.
std::vector<int> ProxyServer::endpoint_ports() const {
  return impl_->registry ? impl_->registry->options().ports : std::vector<int>{};
}

// Throws while the acceptor is not open, so it may be called only after a successful Listen().
tcp::endpoint ProxyServer::local_endpoint() const { return impl_->acceptor.local_endpoint(); }

void ProxyServer::Start() {
  // The loops hold a plain pointer to Impl, so the server object must exist for as long as the
  // io_context runs.
  asio::co_spawn(impl_->io, [impl = impl_.get()]() { return impl->Accept(); }, asio::detached);
  // At least one list is empty, so the larger size is the number of endpoints; in the other modes
  // it is 0 and nothing more is started.
  for (size_t i = 0; i < std::max(impl_->endpoint_acceptors.size(), impl_->endpoint_local_acceptors.size()); i++) {
    asio::co_spawn(impl_->io, [impl = impl_.get(), i]() { return impl->AcceptEndpoint(static_cast<int>(i)); },
                   asio::detached);
  }
}

}  // namespace qvproxy
