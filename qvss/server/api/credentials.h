// Call credentials: a client that has them sends the metadata entries
// "username" and "password" with every call; the server reads them there.
#pragma once

#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

namespace api {

inline constexpr char kUsernameKey[] = "username";
inline constexpr char kPasswordKey[] = "password";

// Attaches the credentials to one call.
void AttachCredentials(grpc::ClientContext* ctx, const std::string& username, const std::string& password);

// What a call carried; an entry that is missing reads as empty, and `present`
// says whether both were there.
struct CallCredentials {
  std::string username;
  std::string password;
  bool present = false;
};

// The credentials of a call, as its client sent them (the first entry of each
// key). Checking them is the caller's concern.
CallCredentials CredentialsOf(const grpc::ServerContext& ctx);

}  // namespace api
