// Publishing over the RabbitMQ stream protocol in one sub-entry batch, as
// the stream clients do when they batch and compress: the batch's messages
// (AMQP 1.0 data sections) concatenated, each with its 32-bit size, then
// compressed with gzip, snappy (framing format), lz4 (frame format) or zstd.
#include "testbed/rmqpublish/stream_publish.h"

#include "testbed/rmqpublish/compress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

namespace qvrmq {
namespace {

void Be(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void Str(std::string& out, const std::string& s) {
  Be(out, s.size(), 2);
  out += s;
}
uint64_t ReadBe(const std::string& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n && at + i < b.size(); ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

class Conn {
 public:
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { close(fd_); }
  bool ok() const { return ok_; }
  bool Send(uint16_t key, const std::string& body) {
    std::string f;
    Be(f, body.size() + 4, 4);
    Be(f, key, 2);
    Be(f, 1, 2);
    f += body;
    return write(fd_, f.data(), f.size()) == static_cast<ssize_t>(f.size());
  }
  // The next frame: its key and its body after key and version.
  bool Next(uint16_t* key, std::string* body) {
    std::string size;
    if (!ReadN(4, &size)) return false;
    std::string f;
    if (!ReadN(ReadBe(size, 0, 4), &f) || f.size() < 4) return false;
    *key = static_cast<uint16_t>(ReadBe(f, 0, 2));
    *body = f.substr(4);
    return true;
  }
  // Waits for the response to `key` and gives its code.
  int Response(uint16_t key, std::string* body = nullptr) {
    uint16_t k = 0;
    std::string b;
    while (Next(&k, &b)) {
      if (k == (key | 0x8000)) {
        if (body) *body = b;
        return static_cast<int>(ReadBe(b, 4, 2));
      }
    }
    return -1;
  }

 private:
  bool ReadN(size_t n, std::string* out) {
    out->resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(fd_, out->data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
};

int Fail(const std::string& what) {
  std::cerr << "qvrmq_publish: stream " << what << "\n";
  return 1;
}

}  // namespace

int PublishSubEntry(int port, const std::string& user, const std::string& password, const std::string& stream,
                    int codec, const std::vector<std::string>& bodies) {
  Conn c(port);
  if (!c.ok()) return Fail("cannot connect");
  std::string b;
  Be(b, 1, 4);
  Be(b, 0, 4);  // no client properties
  if (!c.Send(0x0011, b) || c.Response(0x0011) != 1) return Fail("peer properties failed");
  b.clear();
  Be(b, 2, 4);
  if (!c.Send(0x0012, b) || c.Response(0x0012) != 1) return Fail("sasl handshake failed");
  b.clear();
  Be(b, 3, 4);
  Str(b, "PLAIN");
  std::string plain = std::string(1, '\0') + user + std::string(1, '\0') + password;
  Be(b, plain.size(), 4);
  b += plain;
  if (!c.Send(0x0013, b) || c.Response(0x0013) != 1) return Fail("login failed");
  // The broker proposes its limits; the client takes them.
  uint16_t key = 0;
  std::string tune;
  while (c.Next(&key, &tune) && key != 0x0014) {
  }
  if (key != 0x0014 || !c.Send(0x0014, tune)) return Fail("tune failed");
  b.clear();
  Be(b, 4, 4);
  Str(b, "/");
  if (!c.Send(0x0015, b) || c.Response(0x0015) != 1) return Fail("open failed");
  b.clear();
  Be(b, 5, 4);
  b.push_back('\1');  // publisher id
  Str(b, "");
  Str(b, stream);
  if (!c.Send(0x0001, b) || c.Response(0x0001) != 1) return Fail("declare publisher failed");

  std::string records;
  for (const auto& body : bodies) {
    // An AMQP 1.0 message of one data section.
    std::string m = std::string("\x00\x53\x75\xb0", 4);
    Be(m, body.size(), 4);
    m += body;
    Be(records, m.size(), 4);
    records += m;
  }
  std::string packed = Compress(codec, records);
  b.clear();
  b.push_back('\1');
  Be(b, 1, 4);  // one publishing: the sub-entry batch
  Be(b, 1, 8);  // its publishing id
  b.push_back(static_cast<char>(0x80 | codec << 4));
  Be(b, bodies.size(), 2);
  Be(b, records.size(), 4);
  Be(b, packed.size(), 4);
  b += packed;
  if (!c.Send(0x0002, b)) return Fail("publish failed");
  std::string body;
  while (c.Next(&key, &body)) {
    if (key == 0x0003) {
      std::cout << bodies.size() << "\n";
      return 0;
    }
    if (key == 0x0004) return Fail("the broker refused the batch");
  }
  return Fail("no confirmation");
}

}  // namespace qvrmq
