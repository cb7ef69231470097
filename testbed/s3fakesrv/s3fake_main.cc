// s3fake: a small S3 endpoint for the tests. Serves path-style
// ListObjectsV2 (GET /bucket?list-type=2) and GetObject (GET /bucket/key)
// from <root>/<bucket> directories and accepts only requests signed (SigV4)
// with the key pair and session token of <dir>/credentials.
//
//   qvs3fake --dir D --root R [--page-size N] [--tls-dir T] [--region G]
//
// With --tls-dir it speaks TLS only, with T/server.crt and T/server.key; with
// --region it refuses requests signed for another region, as S3 does.
//
// Listens on a free loopback port, writes D/s3fake.pid, then D/port once it
// accepts connections. Driven by the script testbed/s3fake.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "testbed/s3fakesrv/sigv4.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// main fills this in before it accepts the first connection. After that the connection threads
// share it by const reference and only read it, so it needs no lock.
struct Settings {
  fs::path root;
  s3fake::Credentials creds;
  size_t page_size = 1000;
};

// The current time in UTC, in the same yyyymmddThhmmssZ form as the x-amz-date header, so that
// CheckSignature can read both with one parser.
std::string Now() {
  char buf[32];
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Bucket names, keys and request paths may hold markup characters, so text that comes from a
// request or from the disk passes through here before it enters an XML body.
std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A bucket name or object key that cannot leave the bucket's directory.
bool SafeName(const std::string& s, bool key) {
  // A NUL is refused because the system calls would end the path there and open another name than
  // the one checked.
  if (s.empty() || s.find('\0') != std::string::npos) return false;
  if (!key) return s.find('/') == std::string::npos && s != "." && s != "..";
  size_t at = 0;
  for (;;) {
    size_t slash = s.find('/', at);
    // Each part between slashes is checked by itself. "a//b", "/a" and "a/" are refused for their
    // empty part, "a/../b" for its dots, while "a/..b" passes.
    std::string part = s.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    at = slash + 1;
  }
}

using Response = http::response<http::string_body>;

Response Error(const http::request<http::string_body>& req, int status, const std::string& code,
               const std::string& message, const std::string& resource) {
  Response res{static_cast<http::status>(status), req.version()};
  res.set(http::field::content_type, "application/xml");
  res.body() = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + XmlEscape(code) + "</Code><Message>" +
               XmlEscape(message) + "</Message><Resource>" + XmlEscape(resource) + "</Resource></Error>";
  // This sets Content-Length from the body, so it has to come after the body is assigned.
  res.prepare_payload();
  return res;
}

// Walks the bucket's directory tree and gives each regular file as a key relative to the bucket,
// with forward slashes, and its size. Directories get no entry of their own. An error while
// opening or advancing the walk ends it without throwing.
std::vector<std::pair<std::string, uintmax_t>> ListBucket(const fs::path& dir) {
  std::vector<std::pair<std::string, uintmax_t>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec))
      out.emplace_back(fs::relative(it->path(), dir, ec).generic_string(), it->file_size(ec));
  }
  // The directory iterator promises no order. List needs the keys ascending, because it resumes a
  // listing by comparing keys with the last one it sent.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds one page of a listing. Nothing is kept between requests: every page walks the bucket
// again, and the continuation token alone says where to go on.
Response List(const http::request<http::string_body>& req, const Settings& set, const std::string& bucket,
              const std::map<std::string, std::string>& q) {
  auto get = [&](const char* k) {
    auto it = q.find(k);
    return it == q.end() ? std::string() : it->second;
  };
  std::string prefix = get("prefix"), after = get("continuation-token");
  // A continuation token wins over start-after, since a client may repeat its start-after on later
  // pages and would otherwise get the first page again.
  if (after.empty()) after = get("start-after");
  size_t max_keys = set.page_size;
  if (!get("max-keys").empty()) {
    char* end = nullptr;
    unsigned long m = strtoul(get("max-keys").c_str(), &end, 10);
    if (*end != '\0') return Error(req, 400, "InvalidArgument", "max-keys must be a number", "/" + bucket);
    // The client can lower the page size but not raise it: with a page size of 1000, max-keys=5000
    // still gives 1000.
    max_keys = std::min<size_t>(max_keys, m);
  }
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
                     XmlEscape(bucket) + "</Name><Prefix>" + XmlEscape(prefix) + "</Prefix>";
  size_t count = 0;
  std::string last, contents;
  bool truncated = false;
  for (const auto& [key, size] : ListBucket(set.root / bucket)) {
    // The marker itself is skipped too, because it was the last key of the page before.
    if (key.compare(0, prefix.size(), prefix) != 0 || (!after.empty() && key <= after)) continue;
    // The page counts as truncated only when one more matching key turns up after it is full. With
    // a page size of 2 and keys a, b, c, the first page holds a and b with token b, and the second
    // holds c and is not truncated. With only a and b, the first page is already the last.
    if (count == max_keys) {
      truncated = true;
      break;
    }
    contents += "<Contents><Key>" + XmlEscape(key) + "</Key><Size>" + std::to_string(size) +
                "</Size><StorageClass>STANDARD</StorageClass></Contents>";
    last = key;
    ++count;
  }
  body += "<KeyCount>" + std::to_string(count) + "</KeyCount><MaxKeys>" + std::to_string(max_keys) +
          "</MaxKeys><IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>";
  if (truncated) body += "<NextContinuationToken>" + XmlEscape(last) + "</NextContinuationToken>";
  body += contents + "</ListBucketResult>";
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/xml");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Answers one request. The signature is checked before the bucket and key are looked up, so a
// request that fails it gets the same answer whether or not the object exists.
Response Handle(const http::request<http::string_body>& req, const Settings& set) {
  std::string target(req.target());
  s3fake::Request r{std::string(req.method_string()), target, {}};
  for (const auto& f : req) {
    std::string name(f.name_string());
    // CheckSignature looks headers up by lower-case name, while HTTP lets clients write them in
    // any case. If a header is repeated, the last value stays.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    r.headers[name] = std::string(f.value());
  }
  auto parsed = s3fake::ParseTarget(target);
  if (!parsed || parsed->path.empty() || parsed->path[0] != '/')
    return Error(req, 400, "InvalidURI", "Couldn't parse the specified URI.", target);
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    return Error(req, 405, "MethodNotAllowed", "The specified method is not allowed against this resource.",
                 parsed->path);
  if (auto refused = s3fake::CheckSignature(r, set.creds, Now()))
    return Error(req, refused->status, refused->code, refused->message, parsed->path);

  // "/b/x/y" gives bucket "b" and key "x/y". Both "/b" and "/b/" give an empty key, which makes
  // the request a listing.
  std::string rest = parsed->path.substr(1);
  size_t slash = rest.find('/');
  std::string bucket = rest.substr(0, slash);
  std::string key = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  if (!SafeName(bucket, false) || !fs::is_directory(set.root / bucket))
    return Error(req, 404, "NoSuchBucket", "The specified bucket does not exist", "/" + bucket);
  std::map<std::string, std::string> q(parsed->query.begin(), parsed->query.end());
  if (key.empty()) {
    if (q["list-type"] != "2")
      return Error(req, 400, "InvalidRequest", "only ListObjectsV2 (list-type=2) is served", "/" + bucket);
    return List(req, set, bucket, q);
  }
  // Joining with a key that starts with a slash would drop the root and bucket from the path. The
  // path is therefore not used until SafeName has passed: the || below stops before
  // is_regular_file.
  fs::path file = set.root / bucket / key;
  std::error_code ec;
  if (!SafeName(key, true) || !fs::is_regular_file(file, ec))
    return Error(req, 404, "NoSuchKey", "The specified key does not exist.", parsed->path);
  std::ifstream in(file, std::ios::binary);
  // The iterators read the stream's buffer directly, so the state tested below is the one left by
  // opening the file: a failed open sets failbit without eofbit and leads to the 500.
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof())
    return Error(req, 500, "InternalError", "could not read the object", parsed->path);
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/octet-stream");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Answers the requests of one connection in turn until the client closes it, asks not to keep it
// alive, or an error occurs. It is a template so that plain and TLS streams share the same loop.
template <class Stream>
void Exchange(Stream& sock, const Settings& set) {
  beast::error_code ec;
  // The buffer outlives the single request, because a read may already take in the start of the
  // next one.
  beast::flat_buffer buf;
  for (;;) {
    // A parser takes just one message, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    // A body over 1 MiB makes the read fail, which ends the connection without a response.
    parser.body_limit(1 << 20);
    http::read(sock, buf, parser, ec);
    if (ec) break;
    const auto& req = parser.get();
    Response res = Handle(req, set);
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
      // A response to HEAD keeps the Content-Length of the object but must not carry its bytes, or
      // the client would take them for the start of the next response.
      http::response_serializer<http::string_body> sr{res};
      http::write_header(sock, sr, ec);
    } else {
      http::write(sock, res, ec);
    }
    if (ec || !res.keep_alive()) break;
  }
}

// Runs on a thread of its own and owns the socket. The settings and the TLS context still belong
// to main, and a null context means plain HTTP.
void Serve(tcp::socket sock, const Settings& set, asio::ssl::context* tls) {
  beast::error_code ec;
  if (tls == nullptr) {
    Exchange(sock, set);
  } else {
    // The TLS stream only refers to the socket, so the socket can still be shut down below once
    // this stream is gone. A failed handshake skips the exchange and goes straight there.
    asio::ssl::stream<tcp::socket&> s(sock, *tls);
    s.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) {
      Exchange(s, set);
      // Ends the TLS session with a close notification, so the client can tell a finished stream
      // from a cut one.
      s.shutdown(ec);
    }
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
}

// Reads name=value lines, split at the first equals sign, so a value may hold more of them:
// "token=ab==" gives "ab==". Lines without one and unknown names are passed over. The token may be
// missing, but the access key and secret may not.
bool ReadCredentials(const fs::path& file, s3fake::Credentials* c) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "access_key") c->access_key = v;
    else if (k == "secret") c->secret = v;
    else if (k == "token") c->token = v;
  }
  return !c->access_key.empty() && !c->secret.empty();
}

// Writes to a temporary name and then renames it, so a reader waiting for the file never finds it
// half written. The inner block closes the stream, and so flushes it, before the rename.
bool WriteFile(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp);
    out << text << "\n";
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir, tls_dir;
  Settings set;
  // Options come in pairs, and the bound ensures that argv[i + 1] exists for each one handled.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    else if (a == "--root") set.root = argv[i + 1];
    else if (a == "--page-size") set.page_size = std::max(1, atoi(argv[i + 1]));
    else if (a == "--tls-dir") tls_dir = argv[i + 1];
    else if (a == "--region") set.creds.region = argv[i + 1];
    else {
      std::cerr << "qvs3fake: unknown option " << a << "\n";
      return 2;
    }
  }
  if (dir.empty() || set.root.empty()) {
    std::cerr << "usage: qvs3fake --dir D --root R [--page-size N] [--tls-dir T] [--region G]\n";
    return 2;
  }
  // This fills only the keys and the token, so a region set by --region above stays.
  if (!ReadCredentials(dir / "credentials", &set.creds)) {
    std::cerr << "qvs3fake: " << (dir / "credentials") << " holds no access_key and secret\n";
    return 1;
  }
  try {
    std::unique_ptr<asio::ssl::context> tls;
    if (!tls_dir.empty()) {
      tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls->use_certificate_chain_file((tls_dir / "server.crt").string());
      tls->use_private_key_file((tls_dir / "server.key").string(), asio::ssl::context::pem);
    }
    asio::io_context io;
    // Port 0 lets the system choose a free port. The constructor also binds and listens, so
    // clients can connect from here on, even before the first accept.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The port file comes last because its appearance tells a waiting script that the server is
    // ready, and by then the pid file is there as well.
    if (!WriteFile(dir / "s3fake.pid", std::to_string(getpid())) ||
        !WriteFile(dir / "port", std::to_string(acceptor.local_endpoint().port()))) {
      std::cerr << "qvs3fake: could not write to " << dir << "\n";
      return 1;
    }
    for (;;) {
      tcp::socket sock(io);
      acceptor.accept(sock);
      // One detached thread serves each connection, so a client that holds its connection open
      // does not block the others. std::cref is needed because std::thread would otherwise copy
      // the settings.
      std::thread(Serve, std::move(sock), std::cref(set), tls.get()).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "qvs3fake: " << e.what() << "\n";
    return 1;
  }
}
