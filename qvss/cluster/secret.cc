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
  // Written only while absent and while no instance of the cluster is
  // registered, else read: instances starting together agree, and an
  // instance never makes a secret of its own beside running ones that hold
  // another (they would refuse each other's calls).
  etcdserverpb::TxnRequest txn;
  *txn.add_compare() = etcd::CreateRevisionIs(key, 0);
  etcdserverpb::Compare none = etcd::CreateRevisionIs(path.Instances(), 0);
  none.set_range_end(etcd::PrefixEnd(path.Instances()));
  *txn.add_compare() = none;
  etcd::AddPut(txn.mutable_success(), key, fresh);
  etcd::AddRead(txn.mutable_failure(), key);
  auto written = etcd.Txn(ctx, txn);
  if (!written.ok()) return qv::ErrWrap(written.status(), "read the cluster secret");
  if (written->succeeded()) return fresh;
  std::optional<std::string> stored = etcd::ReadValue(*written);
  if (!stored)
    return qv::NewError(qv::Sprintf(
        "read the cluster secret: %s is missing while other instances of the cluster run; a running coordinator "
        "puts it back within one inspection pass: start again then, or stop every instance to make a new one",
        key));
  if (stored->empty()) return qv::NewError(qv::Sprintf("read the cluster secret: %s is empty", key));
  return *stored;
}

qv::Result<bool> RestoreClusterSecret(const qv::Context& ctx, etcd::Client& etcd, const Path& path,
                                      const std::string& secret) {
  if (secret.empty()) return false;
  etcdserverpb::TxnRequest txn;
  *txn.add_compare() = etcd::CreateRevisionIs(path.Secret(), 0);
  etcd::AddPut(txn.mutable_success(), path.Secret(), secret);
  auto written = etcd.Txn(ctx, txn);
  if (!written.ok()) return qv::ErrWrap(written.status(), "restore the cluster secret");
  return written->succeeded();
}

bool SecretMatches(std::string_view secret, std::string_view given) {
  return !secret.empty() && qv::EqualInConstantTime(secret, given);
}

}  // namespace cluster
