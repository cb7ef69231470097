// What the qvfdist server takes from a request before any session is
// involved: the size limits of the HTTP parser, the routing key of the
// request target, and the request side of an exchange. Kept apart from the
// server so that the request reading can be exercised without a socket.
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvss/utils/qvfdist/exchange.h"

namespace qvss::qvfdist {

// Larger headers get 431, larger bodies 400.
inline constexpr size_t kHeaderLimit = 4096;
inline constexpr uint64_t kBodyLimit = 4194304;

// The session key a request target routes to: the path without its query,
// percent-decoded, with repeated slashes and dot segments resolved (a
// trailing slash is kept). None for a broken percent escape.
std::optional<std::string> RouteKey(std::string_view target);

using Request = boost::beast::http::request<boost::beast::http::vector_body<uint8_t>>;

// An exchange's request side over a parsed request; the answer is the
// subclass's.
class RequestExchange : public Exchange {
 public:
  explicit RequestExchange(Request& req) : req_(req) {}
  std::string_view Method() const override;
  std::string_view Header(std::string_view name) const override;
  bool HasHeader(std::string_view name) const override;
  std::vector<uint8_t>& Body() override { return req_.body(); }

 protected:
  Request& req_;
};

}  // namespace qvss::qvfdist
