// Mutual TLS of the internal Cluster service: every instance serves it with
// its own certificate and calls the others with the same certificate, and
// both ends verify the other by the cluster's CA. A worker then knows its
// caller by the names of the caller's certificate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_context.h>

#include "qv/result.h"
#include "qvss/common/config.h"

namespace cluster {

struct ClusterTLS {
  common::TLSConfig Files;
  std::string MinVersion;  // the MinTLSVersion setting

  // Server credentials that require a client certificate the CA verifies.
  std::shared_ptr<grpc::ServerCredentials> ServerCredentials() const;
  // Channel credentials that present the certificate and verify the
  // server's by the CA (its names must cover the host dialled).
  std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials() const;
};

// The section's certificate loaded; none when the section names no file.
// A certificate section that names only some of CertFile, KeyFile and
// CAFile, or a file that cannot be loaded, is an error.
qv::Result<std::shared_ptr<const ClusterTLS>> LoadClusterTLS(const common::ClusterConfig& section);

// The names a call's peer proved with its verified certificate: its subject
// alternative names (DNS names and IP addresses) and its common name, each
// once; empty for a peer that presented none.
std::vector<std::string> PeerCertificateNames(const grpc::ServerContext& ctx);

}  // namespace cluster
