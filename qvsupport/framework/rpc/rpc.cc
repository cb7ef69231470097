/*
 * Provides what both ends of a call share: host name handling, the run secret, channels and status
 * conversion. NewCallContext attaches the secret to an outgoing call and CheckCaller compares it
 * with the incoming metadata, so SetRunSecret has to run first on both ends. While the secret is
 * empty, CheckCaller rejects every call.
 */
#include "qvsupport/framework/rpc/rpc.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "qv/sprintf.h"

namespace rpc {

namespace {
constexpr const char* kSecretKey = "qv-run-secret";
std::mutex secret_mu;
std::string run_secret;
}  // namespace

// "host1:2" gives "host1", so all workers of one host share this name.
std::string AddressForWorker(const std::string& worker_id) {
  auto p = worker_id.find(':');
  return p == std::string::npos ? worker_id : worker_id.substr(0, p);
}

std::string JoinHostPort(const std::string& address, const std::string& port) {
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + port;
  return address + ":" + port;
}

std::string HostOfHostPort(const std::string& hostport) {
  if (!hostport.empty() && hostport[0] == '[') {
    auto e = hostport.find(']');
    // The length e - 1 leaves out both brackets: in "[::1]:80" the closing one is at 4, which
    // gives "::1".
    if (e != std::string::npos) return hostport.substr(1, e - 1);
  }
  auto p = hostport.rfind(':');
  return p == std::string::npos ? hostport : hostport.substr(0, p);
}

// Gives 64 hex digits, two for each random byte, or an empty string when the generator fails.
std::string NewSecret() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

void SetRunSecret(const std::string& s) {
  std::lock_guard lk(secret_mu);
  run_secret = s;
}

std::string RunSecret() {
  std::lock_guard lk(secret_mu);
  return run_secret;
}

std::unique_ptr<grpc::ClientContext> NewCallContext() {
  auto c = std::make_unique<grpc::ClientContext>();
  c->AddMetadata(kSecretKey, RunSecret());
  // The deadline counts from here and a ClientContext serves one call, so make a new one right
  // before each call.
  c->set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  return c;
}

grpc::Status CheckCaller(grpc::ServerContext* ctx) {
  const std::string want = RunSecret();
  const auto& md = ctx->client_metadata();
  auto it = md.find(kSecretKey);
  // The sizes must match before CRYPTO_memcmp runs, because it reads want.size() bytes from both
  // buffers.
  if (want.empty() || it == md.end() || it->second.size() != want.size() ||
      CRYPTO_memcmp(it->second.data(), want.data(), want.size()) != 0) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "call without the run's secret");
  }
  return grpc::Status::OK;
}

std::shared_ptr<grpc::Channel> Dial(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

qv::Status FromGrpc(const grpc::Status& s) {
  if (s.ok()) return qv::Status::OK();
  return qv::NewError(s.error_message(), static_cast<int>(s.error_code()));
}

// The code of the qv::Status is not carried over: every failure becomes UNKNOWN and only the
// message survives.
grpc::Status ToGrpc(const qv::Status& s) {
  if (s.ok()) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::UNKNOWN, s.message());
}

qv::Result<std::string> ReadSecretFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return qv::NewError(qv::Sprintf("Unable to open secret file %s: %s", path, std::strerror(errno)));
  struct stat st {};
  std::string out;
  qv::Status bad;
  // fstat looks at the open descriptor, so the file that is checked is the one that is read, even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    bad = qv::NewError(qv::Sprintf("Secret file %s is not a private file of this user", path));
  } else {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 4096) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ::unlink(path.c_str());
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) ::rmdir(path.substr(0, slash).c_str());
  if (!bad.ok()) return bad;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return qv::NewError(qv::Sprintf("Secret file %s is empty", path));
  return out;
}

}  // namespace rpc
