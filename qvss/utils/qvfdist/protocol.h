// The two request kinds of the database segments: reading framed records
// (protocol 1) and posting rows (protocol 0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qv/result.h"
#include "qvss/utils/flow/flow.h"
#include "qvss/utils/qvfdist/exchange.h"
#include "qvss/utils/qvfdist/session.h"

namespace qvss::qvfdist {

// Header names of the protocol.
inline constexpr std::string_view kHeaderVersion = "X-QVFDIST-VERSION";
inline constexpr std::string_view kHeaderProto = "X-QV-PROTO";
inline constexpr std::string_view kHeaderXid = "X-QV-XID";
inline constexpr std::string_view kHeaderCid = "X-QV-CID";
inline constexpr std::string_view kHeaderSn = "X-QV-SN";
inline constexpr std::string_view kHeaderSegmentId = "X-QV-SEGMENT-ID";
inline constexpr std::string_view kHeaderSegmentCount = "X-QV-SEGMENT-COUNT";
inline constexpr std::string_view kHeaderSeq = "X-QV-SEQ";
inline constexpr std::string_view kHeaderDone = "X-QV-DONE";
inline constexpr std::string_view kHeaderS3Param = "S3_Param_Req";
// The credentials of a URL's user part ("qvfdist://<token>@host:port/…").
inline constexpr std::string_view kHeaderAuthorization = "Authorization";

// The value of X-QVFDIST-VERSION on every answer.
inline constexpr std::string_view kVersionText = "qvss-qvfdist/1.11.2";

// The largest D block.
inline constexpr size_t kMaxDataBlock = 1048576;

// A read answer writes the items that its flow's producers hold out at once
// in one chunk, up to this many bytes or kMaxChunkItems items.
inline constexpr size_t kMaxChunkBytes = 1048576;
inline constexpr size_t kMaxChunkItems = 64;

// Read requests: the session's text, or its flow streamed as F/D blocks
// ended by an empty D block.
class Protocol1 {
 public:
  // `aborting` ends with the server's hard stop: the answer is then broken
  // off instead of ended, so that the segment does not take a cut-off stream
  // for the end of the data.
  void handle(ReadSession& s, Exchange& x, const qv::Context& aborting) const;

  // Writes the blocks of the items, in order, as one chunk: per buffer an F
  // block with its info text (when not empty) and its bytes in D blocks of at
  // most kMaxDataBlock.
  static qv::Status sendData(Exchange& x, const std::vector<flow::FlowDataPtr>& items);
  static qv::Status sendEOF(Exchange& x);
};

// Write requests: checked against the write session's bookkeeping, the body
// put into the session's output flow.
class Protocol0 {
 public:
  void handle(WriteSession& s, Exchange& x) const;

  static qv::Result<writeRequest> readProtocolHeaders(const Exchange& x);
  static qv::Result<bool> getBooleanHeader(const Exchange& x, std::string_view name, bool def);
  static qv::Result<int64_t> getInt64Header(const Exchange& x, std::string_view name, int64_t def);
};

}  // namespace qvss::qvfdist
