// The cluster secret: what the instances of a cluster without certificates
// prove themselves with on the internal Cluster service.
//
// The secret is 32 random bytes, as 64 lower-case hexadecimal digits, kept
// in etcd under "/qvss/<cluster id>/secret" (no lease). The first instance
// that starts makes it; every later one reads it. Whoever may read the
// cluster's keys in etcd (its etcd users, when etcd checks roles) may read
// it; it is never logged. The coordinator sends it with every internal call
// as the metadata kSecretMetadata, and a worker refuses a call that does not
// carry it. Under mutual TLS the certificates take its place.
#pragma once

#include <string>
#include <string_view>

#include "qv/context.h"
#include "qv/result.h"
#include "qvss/cluster/entity.h"
#include "qvss/utils/etcd/client.h"

namespace cluster {

// The metadata key under which internal calls carry the secret.
inline constexpr const char* kSecretMetadata = "qvss-cluster-secret";

// The cluster's secret, made and stored first when the cluster has none
// (one transaction writes it only while the key does not exist and no
// instance record does, so that instances starting together agree on one).
// Fails when etcd cannot be read or written, when the stored value is
// empty, and when the key is missing while instances are registered: a
// fresh secret would split the cluster, the running instances refusing the
// new one's calls and it refusing theirs; the text names the key.
qv::Result<std::string> LoadClusterSecret(const qv::Context& ctx, etcd::Client& etcd, const Path& path);

// Writes `secret` under the key when the key is missing (deleted by hand
// while the instances ran); whether it was written. The coordinator does so
// at every pass, so that an instance started afterwards finds the secret the
// running ones hold.
qv::Result<bool> RestoreClusterSecret(const qv::Context& ctx, etcd::Client& etcd, const Path& path,
                                      const std::string& secret);

// Whether `given` equals `secret`, in a time that does not depend on where
// they differ. An empty secret matches nothing.
bool SecretMatches(std::string_view secret, std::string_view given);

}  // namespace cluster
