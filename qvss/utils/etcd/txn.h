// Building blocks of guarded transactions: the conditions on a key's
// creation or modification revision and the operations of either branch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qvss/utils/etcd/proto/rpc.pb.h"

namespace etcd {

using TxnOps = google::protobuf::RepeatedPtrField<etcdserverpb::RequestOp>;

// The key's creation revision equals `revision` (0: the key does not exist).
etcdserverpb::Compare CreateRevisionIs(const std::string& key, int64_t revision);
// The key's modification revision equals `revision`.
etcdserverpb::Compare ModRevisionIs(const std::string& key, int64_t revision);
// The key is attached to `lease` (a key that does not exist is on none).
etcdserverpb::Compare LeaseIs(const std::string& key, int64_t lease);

// Puts `value` under `key`, attached to `lease` when it is not 0.
void AddPut(TxnOps* ops, const std::string& key, const std::string& value, int64_t lease = 0);
void AddDelete(TxnOps* ops, const std::string& key);
// Reads the one key.
void AddRead(TxnOps* ops, const std::string& key);

// The value of the first key read among a transaction's answers; nothing
// when that read found no key (or there was none).
std::optional<std::string> ReadValue(const etcdserverpb::TxnResponse& resp);

}  // namespace etcd
