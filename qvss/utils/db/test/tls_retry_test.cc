// The retry without TLS, against a scripted server that refuses encrypted
// sessions the way host-based rules do and serves plain ones.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <gtest/gtest.h>

#include "qvss/utils/db/test/loopback.h"

#include "qvss/utils/db/test/capture_logger.h"
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "qvss/utils/db/connection_impl.h"

namespace qvss::db {
namespace {

using qvss::testing::CaptureLogger;
using qvss::testing::WithLogger;


void Put32(std::string& s, uint32_t v) {
  v = htonl(v);
  // The bytes go out in network order, so 4242 (0x1092) is appended as 00 00 10 92 on any host.
  s.append(reinterpret_cast<const char*>(&v), 4);
}
void Put16(std::string& s, uint16_t v) {
  v = htons(v);
  s.append(reinterpret_cast<const char*>(&v), 2);
}
std::string Message(char type, const std::string& body) {
  std::string m(1, type);
  // The length counts its own four bytes but not the type byte: a body of "I" gives length 5 and a
  // message of 6 bytes.
  Put32(m, static_cast<uint32_t>(body.size() + 4));
  return m + body;
}

// Loops because read may return fewer bytes than asked for. False means the peer closed or the
// read failed, and `out` then holds partial data; n = 0 succeeds without reading.
bool ReadN(int fd, std::string* out, size_t n) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, out->data() + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}
uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v;
  // Copies rather than casting the pointer, since `at` need not be aligned: the message loop reads
  // a length at offset 1. The caller must have at least at + 4 bytes in `s`.
  memcpy(&v, s.data() + at, 4);
  return ntohl(v);
}

// A server TLS context with a fresh self-signed certificate.
SSL_CTX* MakeServerTls() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago to an hour ahead, so a small clock difference does not make the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, which makes it self-signed. Signing comes last because the signature
  // covers the fields set before it.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to both, so these calls drop just the local ones.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// Answers an SSLRequest with a host-based refusal of encrypted sessions, and
// a plain session with a successful login and the version query.
class RefusingServer {
 public:
  // The listener, port and TLS context are set before the thread starts, so Serve finds them ready
  // and a test can read port() at once.
  RefusingServer() {
    fd_ = qvss::testing::ListenLoopback(&port_);
    tls_ = MakeServerTls();
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~RefusingServer() {
    thread_.request_stop();
    // Wakes a thread blocked in accept, which then returns an error and ends Serve. The join must
    // precede SSL_CTX_free because a session may still be using tls_; it waits until the client of
    // that session hangs up.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    SSL_CTX_free(tls_);
  }
  int port() const { return port_; }
  // Counted on the server thread and read by the test thread, hence atomic.
  std::atomic<int> ssl_requests{0};
  std::atomic<int> plain_sessions{0};
  std::atomic<int> queries{0};

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Sessions run one after another on this thread, so a second connection is not answered
      // until the first has ended.
      Session(c);
      close(c);
    }
  }
  void Session(int c) {
    std::string head;
    // An SSLRequest is exactly these 8 bytes: length, then code. A plain startup packet begins
    // with a length and a protocol version in the same places, so one read tells them apart.
    if (!ReadN(c, &head, 8)) return;
    if (Get32(head, 4) == 80877103) {  // SSLRequest: accept, then refuse the login
      ++ssl_requests;
      // The answer is a bare byte, not a framed message; the handshake follows on the same socket.
      if (write(c, "S", 1) != 1) return;
      SSL* ssl = SSL_new(tls_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        char buf[1024];
        [[maybe_unused]] int n = SSL_read(ssl, buf, sizeof buf);  // the startup packet
        // An error body is a run of fields, a letter followed by zero-terminated text (S severity,
        // C code, M message), closed by one more zero. That is why two zeros end it.
        std::string fields = "SFATAL";
        fields.push_back('\0');
        fields += "C28000";
        fields.push_back('\0');
        fields += "Mno pg_hba.conf entry for host \"127.0.0.1\", user \"u\", database \"d\", SSL on";
        fields.push_back('\0');
        fields.push_back('\0');
        std::string out = Message('E', fields);
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      // The refused connection is finished here, so a retry has to arrive as a new connection.
      return;
    }
    std::string rest;
    // The length includes itself and the version, both already in `head`; a packet of length 40
    // leaves 32 bytes to read.
    if (!ReadN(c, &rest, Get32(head, 0) - 8)) return;
    ++plain_sessions;
    std::string auth;
    // Authentication status 0 means the login is accepted, so no password is requested.
    Put32(auth, 0);
    std::string key;
    Put32(key, 4242);
    Put32(key, 1);
    // 'Z' with "I" reports an idle session, which lets the client send its first query.
    std::string out = Message('R', auth) + Message('K', key) + Message('Z', "I");
    [[maybe_unused]] ssize_t w = write(c, out.data(), out.size());
    for (;;) {
      std::string type;
      // Five bytes are the type and the length. The length counts itself, so the body is 4 bytes
      // shorter.
      if (!ReadN(c, &type, 5)) return;
      std::string body;
      if (!ReadN(c, &body, Get32(type, 1) - 4)) return;
      if (type[0] != 'Q') return;
      ++queries;
      std::string desc;
      // Describes one text column; 0xFFFF and 0xFFFFFFFF are -1 in their widths, for a variable
      // size and no type modifier.
      Put16(desc, 1);
      desc += "version";
      desc.push_back('\0');
      Put32(desc, 0);
      Put16(desc, 0);
      Put32(desc, 25);
      Put16(desc, 0xFFFF);
      Put32(desc, 0xFFFFFFFF);
      Put16(desc, 0);
      // The same row answers whatever the query says. The test expects 7.2.0 to be taken from it,
      // not 12.12.
      const std::string text = "PostgreSQL 12.12 (Qorvane Database 7.2.0 build fake)";
      std::string row;
      Put16(row, 1);
      // Unlike a message length, a column length does not count itself.
      Put32(row, static_cast<uint32_t>(text.size()));
      row += text;
      std::string done = "SELECT 1";
      done.push_back('\0');
      std::string reply = Message('T', desc) + Message('D', row) + Message('C', done) + Message('Z', "I");
      [[maybe_unused]] ssize_t n = write(c, reply.data(), reply.size());
    }
  }

  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* tls_ = nullptr;
  std::jthread thread_;
};

class TlsRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings inherited from the environment could otherwise influence the connections under
    // test.
    unsetenv("PGSSLMODE");
    unsetenv("QVDB_CONNECT_TIMEOUT");
    unsetenv("PGOPTIONS");
  }
};

TEST_F(TlsRetryTest, RefusedEncryptionIsRetriedOnceWithoutTLS) {
  RefusingServer server;
  auto log = std::make_shared<CaptureLogger>();
  auto d = NewDataSourceName("d", "u", "pw", "127.0.0.1", server.port(), "");
  auto c = OpenDBConn(WithLogger(log), d);
  ASSERT_TRUE(c.ok()) << c.status().message();
  // The fallback is written back to the caller's own data source name.
  EXPECT_EQ(d.SSLMode(), "disable");
  EXPECT_EQ(server.ssl_requests.load(), 1);
  EXPECT_EQ(server.plain_sessions.load(), 1);
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 matches at the start alone, so this checks a prefix.
  EXPECT_EQ(lines[0].rfind("3 Try a non-SSL connection because of SSL connection failed: ", 0), 0u);
  EXPECT_NE(lines[0].find("no pg_hba.conf entry"), std::string::npos);
  EXPECT_EQ(lines[0].find("pw"), std::string::npos);
  EXPECT_EQ(server.queries.load(), 1) << "the check";
  for (int i = 0; i < 2; ++i) {
    auto v = (*c)->GetQVDBVersion();
    ASSERT_TRUE(v.ok()) << v.status().message();
    EXPECT_EQ(*v, (SemVersion{7, 2, 0}));
  }
  // One query came from opening the connection and one from the first GetQVDBVersion; the second
  // call adds none, which gives 2.
  EXPECT_EQ(server.queries.load(), 2) << "the version is read once per connection";
  (void)(*c)->Close();
}

// With "require" set explicitly, the refusal must come back as the error: no plain session, no log
// line and an unchanged mode.
TEST_F(TlsRetryTest, ChosenModeIsNeverDowngraded) {
  RefusingServer server;
  auto log = std::make_shared<CaptureLogger>();
  auto d = NewDataSourceName("d", "u", "pw", "127.0.0.1", server.port(), "");
  d.SetSSLMode("require");
  auto c = OpenDBConn(WithLogger(log), d);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.status().message().find("no pg_hba.conf entry"), std::string::npos) << c.status().message();
  EXPECT_EQ(server.plain_sessions.load(), 0);
  EXPECT_TRUE(log->Lines().empty());
  EXPECT_EQ(d.SSLMode(), "require");
}

}  // namespace
}  // namespace qvss::db
