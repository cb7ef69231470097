// What the qvfdist server takes from a request before any session is
// involved: the size limits of the HTTP parser, and the routing key of the
// request target. Kept apart from the server so that the request reading can
// be exercised without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvss::qvfdist {

// Larger headers get 431, larger bodies 400.
inline constexpr size_t kHeaderLimit = 4096;
inline constexpr uint64_t kBodyLimit = 4194304;

// The session key a request target routes to: the path without its query,
// percent-decoded, with repeated slashes and dot segments resolved (a
// trailing slash is kept). None for a broken percent escape.
std::optional<std::string> RouteKey(std::string_view target);

}  // namespace qvss::qvfdist
