/*
 * Builds gRPC server credentials from PEM texts with a floor on the TLS version. The C++ factory
 * for SSL credentials has no parameter for that floor, so a small ServerCredentials subclass
 * creates the core object itself, sets the floor on it and hands it over when the server builder
 * adds a port.
 */
#include "qvss/server/api/tls.h"

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>

// The SSL server credentials of the gRPC library carry a minimum TLS version
// that its handshaker applies, but the packaged headers offer no setter for
// it: the library's own member function (exported) is declared here.
struct grpc_ssl_server_credentials {
  void set_min_tls_version(grpc_tls_version version);
};

namespace api {

namespace {

// Owns one reference to the core credentials from construction to destruction. creds_ is null if
// gRPC could not create them, and each method that uses it tests for that.
class MinVersionServerCredentials final : public grpc::ServerCredentials {
 public:
  MinVersionServerCredentials(const std::string& cert_pem, const std::string& key_pem, const std::string& ca_pem,
                              grpc_tls_version min, grpc_ssl_client_certificate_request_type request) {
    // The pair only borrows the strings' buffers; gRPC copies the texts during the create call.
    grpc_ssl_pem_key_cert_pair pair{key_pem.c_str(), cert_pem.c_str()};
    creds_ = grpc_ssl_server_credentials_create_ex(ca_pem.empty() ? nullptr : ca_pem.c_str(), &pair, 1, request,
                                                   nullptr);
    if (creds_) reinterpret_cast<grpc_ssl_server_credentials*>(creds_)->set_min_tls_version(min);
  }
  ~MinVersionServerCredentials() override {
    if (creds_) grpc_server_credentials_release(creds_);
  }
  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {}

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override {
    // Port 0 is gRPC's sign that nothing was bound, so missing credentials make the server's start
    // fail.
    return creds_ ? grpc_server_add_http2_port(server, addr.c_str(), creds_) : 0;
  }
  grpc_server_credentials* creds_ = nullptr;
};

}  // namespace

// The result is never null: credentials that gRPC cannot create or use show up only when a port is
// added with them.
std::shared_ptr<grpc::ServerCredentials> NewTLSServerCredentials(const std::string& cert_pem,
                                                                 const std::string& key_pem,
                                                                 const std::string& ca_pem,
                                                                 const std::string& min_version,
                                                                 bool require_client_certificate) {
  return std::make_shared<MinVersionServerCredentials>(
      cert_pem, key_pem, ca_pem, min_version == "1.3" ? TLS1_3 : TLS1_2,
      require_client_certificate ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                 : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
}

}  // namespace api
