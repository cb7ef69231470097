#include "qvss/cluster/secret.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "qv/sprintf.h"
#include "qvss/utils/etcd/txn.h"

namespace cluster {

namespace {

qv::Result<std::string> RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return qv::NewError(qv::Sprintf("make the cluster secret: %s", strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

qv::Result<std::string> LoadClusterSecret(const qv::Context& ctx, etcd::Client& etcd, const Path& path) {
  QV_ASSIGN_OR_RETURN(std::string fresh, RandomHex(32));
  const std::string key = path.Secret();
  // Written only while absent, else read: instances starting together agree.
  etcdserverpb::TxnRequest txn;
  *txn.add_compare() = etcd::CreateRevisionIs(key, 0);
  etcd::AddPut(txn.mutable_success(), key, fresh);
  etcd::AddRead(txn.mutable_failure(), key);
  auto written = etcd.Txn(ctx, txn);
  if (!written.ok()) return qv::ErrWrap(written.status(), "read the cluster secret");
  if (written->succeeded()) return fresh;
  std::optional<std::string> stored = etcd::ReadValue(*written);
  if (!stored || stored->empty()) return qv::NewError(qv::Sprintf("read the cluster secret: %s is empty", key));
  return *stored;
}

bool SecretMatches(std::string_view secret, std::string_view given) {
  if (secret.empty() || secret.size() != given.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(secret[i] ^ given[i]);
  return diff == 0;
}

}  // namespace cluster
