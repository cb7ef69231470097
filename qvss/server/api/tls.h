// TLS credentials of the RPC servers: the public service's and the internal
// service of cluster mode.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/security/server_credentials.h>

namespace api {

// Server credentials from PEM texts: the certificate, its key and the CA
// certificates (empty: none). `min_version` is a MinTLSVersion setting; gRPC
// speaks TLS 1.2 and 1.3 only, so "1.3" raises the floor and every other
// setting leaves it at 1.2. With `require_client_certificate` a client must
// present a certificate that the CA certificates verify, else the handshake
// fails; otherwise no client certificate is asked for.
std::shared_ptr<grpc::ServerCredentials> NewTLSServerCredentials(const std::string& cert_pem,
                                                                 const std::string& key_pem,
                                                                 const std::string& ca_pem,
                                                                 const std::string& min_version,
                                                                 bool require_client_certificate);

}  // namespace api
