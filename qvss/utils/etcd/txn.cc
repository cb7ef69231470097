/*
 * Fills in protobuf messages for etcd transactions and picks a value out of the answer; nothing
 * here talks to etcd.
 */
#include "qvss/utils/etcd/txn.h"

namespace etcd {

namespace {
// Target and value are set separately: each caller must fill the field that matches the target it
// passes.
etcdserverpb::Compare Compare(const std::string& key, etcdserverpb::Compare::CompareTarget target) {
  etcdserverpb::Compare c;
  c.set_key(key);
  c.set_target(target);
  c.set_result(etcdserverpb::Compare::EQUAL);
  return c;
}
}  // namespace

etcdserverpb::Compare CreateRevisionIs(const std::string& key, int64_t revision) {
  auto c = Compare(key, etcdserverpb::Compare::CREATE);
  c.set_create_revision(revision);
  return c;
}

etcdserverpb::Compare ModRevisionIs(const std::string& key, int64_t revision) {
  auto c = Compare(key, etcdserverpb::Compare::MOD);
  c.set_mod_revision(revision);
  return c;
}

etcdserverpb::Compare LeaseIs(const std::string& key, int64_t lease) {
  auto c = Compare(key, etcdserverpb::Compare::LEASE);
  c.set_lease(lease);
  return c;
}

void AddPut(TxnOps* ops, const std::string& key, const std::string& value, int64_t lease) {
  auto* p = ops->Add()->mutable_request_put();
  p->set_key(key);
  p->set_value(value);
  p->set_lease(lease);
}

// No range_end is set, so just this one key is deleted.
void AddDelete(TxnOps* ops, const std::string& key) { ops->Add()->mutable_request_delete_range()->set_key(key); }

void AddRead(TxnOps* ops, const std::string& key) { ops->Add()->mutable_request_range()->set_key(key); }

// Stops at the first range answer even when it is empty: for a put, an empty read and a read with
// a value, the result is nullopt.
std::optional<std::string> ReadValue(const etcdserverpb::TxnResponse& resp) {
  for (const auto& op : resp.responses()) {
    if (!op.has_response_range()) continue;
    if (op.response_range().kvs_size() == 0) return std::nullopt;
    return op.response_range().kvs(0).value();
  }
  return std::nullopt;
}

}  // namespace etcd
