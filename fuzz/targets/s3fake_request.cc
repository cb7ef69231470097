// A request to the testbed's S3 endpoint as raw bytes: Beast's parser, then
// the endpoint's own reading of the target, the query and the SigV4
// authorization, and the signature check.
#include <boost/beast/http.hpp>

#include "testbed/s3fakesrv/sigv4.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& req = parser.get();
  s3fake::Request r{std::string(req.method_string()), std::string(req.target()), {}};
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  if (auto t = s3fake::ParseTarget(r.target))
    for (const auto& [k, v] : t->query) (void)s3fake::UriEncode(k + v, false);
  s3fake::Credentials creds{"AKQVFUZZ", "secret", "token"};
  (void)s3fake::CheckSignature(r, creds, "20261226T120000Z");
  return 0;
}
