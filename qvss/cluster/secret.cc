#include "qvss/cluster/secret.h"

#include <optional>
#include <utility>

#include "qv/random.h"
#include "qv/sprintf.h"
#include "qvss/utils/etcd/txn.h"

namespace cluster {

qv::Result<std::string> LoadClusterSecret(const qv::Context& ctx, etcd::Client& etcd, const Path& path) {
  auto made = qv::RandomHex(32);
  if (!made.ok()) return qv::ErrWrap(made.status(), "make the cluster secret");
  const std::string fresh = std::move(*made);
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
  return !secret.empty() && qv::EqualInConstantTime(secret, given);
}

}  // namespace cluster
