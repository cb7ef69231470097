// The etcd client of an instance, from the cluster section's etcd settings.
#pragma once

#include <memory>
#include <optional>

#include "qv/result.h"
#include "qvss/common/config.h"
#include "qvss/utils/etcd/client.h"

namespace cluster {

// Connects to etcd as the section says: its endpoints, dial time-out
// (seconds; 0 waits without limit), user and password, and TLS files (their
// loading error is returned). Without a section: 127.0.0.1:2379 for 5
// seconds, logged as "config Cluster.Etcd is missing, use default etcd
// config:%+v". No endpoints: "etcdclient: no available endpoints".
qv::Result<std::shared_ptr<etcd::Client>> initEtcdClient(const std::optional<common::EtcdConfig>& section);

// %+v of an etcd section, with its field names; the password masked.
std::string FormatEtcdConfig(const common::EtcdConfig& c);

}  // namespace cluster
