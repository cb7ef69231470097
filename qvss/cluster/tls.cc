/*
 * Loads the cluster certificate into one read-only ClusterTLS that yields credentials for both
 * ends of a call, and reads back the names a peer's certificate proved. An ok result may hold a
 * null pointer, which means no certificate is configured, so callers test the result first and
 * then the pointer.
 */
#include "qvss/cluster/tls.h"

#include <algorithm>

#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>

#include "qv/sprintf.h"
#include "qvss/server/api/tls.h"

namespace cluster {

std::shared_ptr<grpc::ServerCredentials> ClusterTLS::ServerCredentials() const {
  return api::NewTLSServerCredentials(Files.CertPEM, Files.KeyPEM, Files.CAPEM, MinVersion,
                                      /*require_client_certificate=*/true);
}

std::shared_ptr<grpc::ChannelCredentials> ClusterTLS::ChannelCredentials() const {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = Files.CAPEM;
  o.pem_private_key = Files.KeyPEM;
  o.pem_cert_chain = Files.CertPEM;
  return grpc::SslCredentials(o);
}

qv::Result<std::shared_ptr<const ClusterTLS>> LoadClusterTLS(const common::ClusterConfig& section) {
  if (!section.Certificate) return std::shared_ptr<const ClusterTLS>();
  const common::SSLConfig& c = *section.Certificate;
  // Each filled path adds 1: CertFile and KeyFile without CAFile give 2, which is refused below
  // instead of being taken for "no TLS".
  const int named = !c.CertFile.empty() + !c.KeyFile.empty() + !c.CAFile.empty();
  if (named == 0) return std::shared_ptr<const ClusterTLS>();
  if (named != 3)
    return qv::NewError(
        "cluster certificate: mutual TLS needs CertFile, KeyFile and CAFile (the instance's certificate, its key "
        "and the cluster's CA)");
  auto files = common::LoadTLSConfig(c);
  if (!files.ok()) return qv::ErrWrap(files.status(), "cluster certificate");
  auto tls = std::make_shared<ClusterTLS>();
  tls->Files = std::move(*files);
  tls->MinVersion = c.MinTLSVersion;
  return std::shared_ptr<const ClusterTLS>(std::move(tls));
}

std::vector<std::string> PeerCertificateNames(const grpc::ServerContext& ctx) {
  std::vector<std::string> out;
  auto auth = ctx.auth_context();
  // An unauthenticated peer gets an empty list, so a caller that matches names finds none.
  if (!auth || !auth->IsPeerAuthenticated()) return out;
  for (const char* property : {GRPC_X509_SAN_PROPERTY_NAME, GRPC_X509_CN_PROPERTY_NAME})
    for (const grpc::string_ref& v : auth->FindPropertyValues(property)) {
      std::string name(v.data(), v.size());
      // A certificate with node1 as both alternative name and common name yields node1 once, at
      // its first position.
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
  return out;
}

}  // namespace cluster
