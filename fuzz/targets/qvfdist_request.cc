// A qvfdist request as raw bytes from a segment: the HTTP parser with the
// server's limits, the routing key, the session token in its credentials,
// then the protocol the headers ask for,
// run against sessions of both kinds over an in-memory exchange.
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http.hpp>

#include "fuzz/targets/fuzz_input.h"
#include "qvss/utils/qvfdist/exchange.h"
#include "qvss/utils/qvfdist/protocol.h"
#include "qvss/utils/qvfdist/request.h"
#include "qvss/utils/qvfdist/session.h"

namespace http = boost::beast::http;
using qvss::qvfdist::Request;

namespace {

// Answers go nowhere: only the request reading is under test.
class MemoryExchange : public qvss::qvfdist::RequestExchange {
 public:
  using RequestExchange::RequestExchange;
  void SetHeader(std::string_view, std::string_view) override {}
  qv::Status Reply(int, std::string_view) override { return qv::Status(); }
  qv::Status BeginStream() override { return qv::Status(); }
  qv::Status WriteChunk(const std::vector<std::span<const uint8_t>>&) override { return qv::Status(); }
  qv::Status EndStream() override { return qv::Status(); }
  void Abort() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::vector_body<uint8_t>> parser;
  parser.header_limit(qvss::qvfdist::kHeaderLimit);
  parser.body_limit(qvss::qvfdist::kBodyLimit);
  parser.eager(true);
  boost::system::error_code ec;
  size_t used = 0;
  while (!parser.is_done() && used < size) {
    size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec == http::error::need_more) break;
    if (ec || n == 0) return 0;
    used += n;
  }
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;
  }
  Request req = parser.release();
  auto key = qvss::qvfdist::RouteKey({req.target().data(), req.target().size()});
  if (!key) return 0;
  MemoryExchange x(req);
  (void)qvss::qvfdist::Protocol0::readProtocolHeaders(x);
  qvss::qvfdist::WriteSession ws(*key);
  qvss::qvfdist::Protocol0().handle(ws, x);
  qvss::qvfdist::ReadSession rs(*key);
  (void)rs.AdmitsCredentials(x.Header(qvss::qvfdist::kHeaderAuthorization));
  rs.SetInput(std::string("a,b\n"));
  qvss::qvfdist::Protocol1().handle(rs, x, qv::Context::Background());
  return 0;
}
