/*
 * Puts a username and password into a call's metadata on the client and reads them back on the
 * server under the same keys.
 */
#include "qvss/server/api/credentials.h"

namespace api {

void AttachCredentials(grpc::ClientContext* ctx, const std::string& username, const std::string& password) {
  ctx->AddMetadata(kUsernameKey, username);
  ctx->AddMetadata(kPasswordKey, password);
}

CallCredentials CredentialsOf(const grpc::ServerContext& ctx) {
  const auto& md = ctx.client_metadata();
  CallCredentials out;
  auto user = md.find(kUsernameKey);
  auto pass = md.find(kPasswordKey);
  // Metadata values are not NUL-terminated, so they are copied by length.
  if (user != md.end()) out.username.assign(user->second.data(), user->second.size());
  if (pass != md.end()) out.password.assign(pass->second.data(), pass->second.size());
  out.present = user != md.end() && pass != md.end();
  return out;
}

}  // namespace api
