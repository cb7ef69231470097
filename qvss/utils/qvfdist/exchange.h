// Exchange: one HTTP request and its answer, as the protocol handlers see
// them. The server implements it over a plain or a TLS connection; the
// answer is streamed straight to the connection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/status.h"

namespace qvss::qvfdist {

class Exchange {
 public:
  virtual ~Exchange() = default;

  // The request.
  virtual std::string_view Method() const = 0;
  // A header's value; empty when missing.
  virtual std::string_view Header(std::string_view name) const = 0;
  virtual bool HasHeader(std::string_view name) const = 0;
  // The request body; the handler may take it.
  virtual std::vector<uint8_t>& Body() = 0;

  // Adds a header to the answer; before any answer is written.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;

  // A complete answer with a plain-text (or empty) body.
  virtual qv::Status Reply(int status, std::string_view body) = 0;

  // A streamed answer, status 200, chunked: the header, then chunks made of
  // the given pieces (written as one chunk, never empty), then the end.
  virtual qv::Status BeginStream() = 0;
  virtual qv::Status WriteChunk(const std::vector<std::span<const uint8_t>>& pieces) = 0;
  virtual qv::Status EndStream() = 0;

  // Ends the connection after this answer without finishing it, so that the
  // peer sees a failed transfer rather than an end of data.
  virtual void Abort() = 0;
};

}  // namespace qvss::qvfdist
