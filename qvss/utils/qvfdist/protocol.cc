/*
 * Answers the segments' HTTP requests by moving rows between an Exchange and the flow of a
 * session. For reads, handle pulls items from the flow, sendData frames a batch of them as one
 * chunk, and sendEOF closes the stream once the flow gives nothing more. For writes, the headers
 * are parsed first, then the session judges the request, and only then does the body go into the
 * output flow. A write is answered after its put has returned, so the status reflects whether the
 * rows were taken.
 */
#include "qvss/utils/qvfdist/protocol.h"

#include <charconv>
#include <variant>

#include "qv/sprintf.h"
#include "qvss/server/format/fdata.h"

namespace qvss::qvfdist {

namespace {

// Most significant byte first, whatever the host's byte order: 1048576 becomes 00 10 00 00.
void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A block's tag and payload length in exactly five bytes. Being all uint8_t, it has no padding and
// can be sent as it lies in memory.
struct BlockHeader {
  uint8_t b[5];
  BlockHeader(char tag, uint32_t len) {
    b[0] = static_cast<uint8_t>(tag);
    PutBE32(b + 1, len);
  }
};

}  // namespace

// The pieces point into the items' own buffers, so the items must stay alive and unchanged until
// WriteChunk returns.
qv::Status Protocol1::sendData(Exchange& x, const std::vector<flow::FlowDataPtr>& items) {
  // Block headers live here until the chunk is written; reserve so that the
  // spans into it stay valid.
  std::vector<BlockHeader> headers;
  size_t blocks = 0;
  for (auto& item : items) {
    for (auto& d : item->GetData()) {
      if (d == nullptr) continue;
      // An upper bound: one F header, counted even when the info is empty, plus the D blocks
      // rounded up. 2500000 bytes give 1 + 3 = 4.
      blocks += 1 + (d->Len() + kMaxDataBlock - 1) / kMaxDataBlock;
    }
  }
  headers.reserve(blocks);
  std::vector<std::span<const uint8_t>> pieces;
  pieces.reserve(blocks * 2);
  for (auto& item : items) {
    for (auto& d : item->GetData()) {
      if (d == nullptr) continue;
      const std::string& info = d->Info();
      if (!info.empty()) {
        headers.emplace_back('F', static_cast<uint32_t>(info.size()));
        pieces.emplace_back(headers.back().b, 5);
        pieces.emplace_back(reinterpret_cast<const uint8_t*>(info.data()), info.size());
      }
      auto bytes = d->Bytes();
      // An empty buffer yields no D block here, which matters because a D block of length 0 tells
      // the reader that the data has ended.
      for (size_t off = 0; off < bytes.size(); off += kMaxDataBlock) {
        size_t n = std::min(kMaxDataBlock, bytes.size() - off);
        headers.emplace_back('D', static_cast<uint32_t>(n));
        pieces.emplace_back(headers.back().b, 5);
        pieces.push_back(bytes.subspan(off, n));
      }
    }
  }
  // Buffers without info or bytes leave nothing to write, and WriteChunk must not be given an
  // empty chunk.
  if (pieces.empty()) return qv::Status();
  return x.WriteChunk(pieces);
}

// Ends the data twice: the empty D block for the segment, then the end of the HTTP answer. If the
// block can't be written, the stream is not ended either.
qv::Status Protocol1::sendEOF(Exchange& x) {
  BlockHeader end('D', 0);
  QV_RETURN_IF_ERROR(x.WriteChunk({std::span<const uint8_t>(end.b, 5)}));
  return x.EndStream();
}

void Protocol1::handle(ReadSession& s, Exchange& x, const qv::Context& aborting) const {
  x.SetHeader(kHeaderVersion, kVersionText);
  x.SetHeader(kHeaderProto, "1");
  if (!x.Method().empty() && x.Method() != "GET") {
    (void)x.Reply(400, "Bad Request");
    return;
  }
  auto input = s.GetInput();
  if (auto* text = std::get_if<std::string>(&input)) {
    (void)x.Reply(200, *text);
    return;
  }
  std::shared_ptr<flow::GetFlow> flow = std::get<std::shared_ptr<flow::GetFlow>>(input);
  // From here on the status is 200, so a later failure can only be shown by Abort.
  if (!x.BeginStream().ok()) return;
  // Waits as long as the flow gives nothing and is not finished; detaching
  // the session ends the wait.
  const qv::Context wait = s.ServeContext();
  std::vector<flow::FlowDataPtr> items;
  auto bytesOf = [](flow::FlowData& item) {
    size_t n = 0;
    for (auto& d : item.GetData()) n += d ? d->Len() : 0;
    return n;
  };
  for (;;) {
    flow::FlowDataPtr item = flow->Get(wait);
    if (item == nullptr) {
      // A null item means either a finished flow or an ended wait. Only the hard stop breaks the
      // answer off; a detached session still gets a regular end.
      if (aborting.Done()) {
        x.Abort();
        return;
      }
      (void)sendEOF(x);
      return;
    }
    // The items that producers hold out right now go with it: one write
    // instead of one per item. No item is taken before it can be written.
    size_t bytes = bytesOf(*item);
    items.push_back(std::move(item));
    // The limits are tested before an item is taken, so the last one may overshoot: with 900000
    // bytes gathered, an item of 500000 is still added, and the chunk holds 1400000.
    while (bytes < kMaxChunkBytes && items.size() < kMaxChunkItems) {
      flow::FlowDataPtr more = flow->TryGet();
      if (more == nullptr) break;
      bytes += bytesOf(*more);
      items.push_back(std::move(more));
    }
    qv::Status st = sendData(x, items);
    // Freed only after the write, since the chunk's pieces refer to the items' memory; a failed
    // write frees them as well.
    for (auto& i : items) i->Free();
    items.clear();
    if (!st.ok()) {
      x.Abort();
      return;
    }
  }
}

// Matches the listed spellings exactly, so "yes" or "tRUE" is an error. An empty value counts as
// missing and gives `def`.
qv::Result<bool> Protocol0::getBooleanHeader(const Exchange& x, std::string_view name, bool def) {
  std::string_view v = x.Header(name);
  if (v.empty()) return def;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return qv::NewError(qv::Sprintf("invalid boolean %q", std::string(v)));
}

qv::Result<int64_t> Protocol0::getInt64Header(const Exchange& x, std::string_view name, int64_t def) {
  std::string_view v = x.Header(name);
  if (v.empty()) return def;
  int64_t out = 0;
  std::string_view digits = v;
  // std::from_chars accepts a minus sign but no leading plus, so the plus is dropped first.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, 10);
  if (ec == std::errc::result_out_of_range) return qv::NewError(qv::Sprintf("number %q out of range", std::string(v)));
  // Parsing must consume the whole text: "12x" stops at the x and is refused, as is a lone "+",
  // which leaves no digits.
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) {
    return qv::NewError(qv::Sprintf("invalid number %q", std::string(v)));
  }
  return out;
}

qv::Result<writeRequest> Protocol0::readProtocolHeaders(const Exchange& x) {
  writeRequest r;
  auto bad = [](std::string_view name, const qv::Status& err) {
    return qv::NewError(qv::Sprintf("Bad Request, invalid header:%s, err:%v", std::string(name), err));
  };
  {
    auto b = getBooleanHeader(x, kHeaderDone, false);
    if (!b.ok()) return bad(kHeaderDone, b.status());
    r.done = *b;
  }
  struct Num {
    std::string_view name;
    int64_t def;
    int64_t* out;
  };
  // The default of -1 makes a missing segment id or count fail the check for negative values
  // below, while a missing sequence number passes as 0.
  for (const Num& n : {Num{kHeaderSegmentId, -1, &r.segmentId}, Num{kHeaderSegmentCount, -1, &r.segmentCount},
                       Num{kHeaderSeq, 0, &r.sequence}}) {
    auto v = getInt64Header(x, n.name, n.def);
    if (!v.ok()) return bad(n.name, v.status());
    if (*v < 0) return bad(n.name, qv::Status());
    *n.out = *v;
  }
  struct Id {
    std::string_view name;
    std::string* out;
  };
  for (const Id& id : {Id{kHeaderXid, &r.transactionId}, Id{kHeaderCid, &r.commandId}, Id{kHeaderSn, &r.scanCounter}}) {
    std::string_view v = x.Header(id.name);
    if (v.empty()) return qv::NewError(qv::Sprintf("Bad Request, invalid header:%s", std::string(id.name)));
    *id.out = std::string(v);
  }
  return r;
}

void Protocol0::handle(WriteSession& s, Exchange& x) const {
  x.SetHeader(kHeaderVersion, kVersionText);
  x.SetHeader(kHeaderProto, "0");
  if (x.Method() != "POST") {
    (void)x.Reply(400, "Bad Request, invalid http method");
    return;
  }
  auto req = readProtocolHeaders(x);
  if (!req.ok()) {
    s.Errorf("error read qvfdist protocol header, err:%v", req.status());
    (void)x.Reply(400, req.status().message());
    return;
  }
  // Runs before the body is looked at, so that a request without rows, such as a bare "done",
  // still reaches the session.
  auto outcome = s.UpdateSession(*req);
  if (!outcome.ok()) {
    (void)x.Reply(400, outcome.status().message());
    return;
  }
  // A duplicate is answered as a success but not forwarded, so a repeated post does not add its
  // rows twice.
  if (*outcome == UpdateOutcome::kDuplicate || x.Body().empty()) {
    (void)x.Reply(200, "");
    return;
  }
  std::shared_ptr<flow::PutFlow> out = s.GetOutput();
  // Stays -1 when the session has no output flow, which leads to the 500 below.
  int64_t put = -1;
  if (out != nullptr) {
    format::FDataPtr d = format::FData::New();
    // The buffer takes over the request's body, so x.Body() must not be relied on after this.
    d->MutableBuffer() = std::move(x.Body());
    flow::FlowDataPtr item = std::make_unique<flow::DefaultFlowData>(std::move(d));
    // The put ends with the job's context or when the session is detached.
    auto ctx = qv::WithCancel(s.GetContext());
    auto reg = s.ServeContext().OnDone([c = ctx] { c.Cancel(); });
    put = out->Put(ctx.ctx, item);
    ctx.Cancel();
  }
  // A put that was not taken (0 or below) lost the rows: never answer 200 then.
  if (put <= 0) {
    s.Error("error put flow data from qvfdist protocol handler...");
    (void)x.Reply(500, "server error");
    return;
  }
  (void)x.Reply(200, "");
}

}  // namespace qvss::qvfdist
