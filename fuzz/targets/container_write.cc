// The key/value container as a Kafka or RabbitMQ job fills it from a
// message: the first byte picks the CSV dialect of the value part and
// whether a header is dropped, the rest is key NUL value NUL meta. Every
// container written must frame exactly the parts that follow it.
#include <cstdlib>

#include "fuzz/targets/fuzz_input.h"
#include "qvss/server/format/container.h"
#include "qvss/server/format/format.h"
#include "qvss/server/format/frame.h"

namespace {

using namespace qvss::format;

uint32_t Le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

std::shared_ptr<MultiFormatContainer> Make(uint8_t opts) {
  CSVFormatOpts o;
  o.Quote = (opts & 1) ? "'" : "";
  o.Escape = (opts & 2) ? "\\" : "";
  o.NewLine = (opts & 4) ? "CRLF" : "";
  o.Header = opts & 8;
  o.Delimiter = "|";
  std::vector<qvss::shared::Column> one{{"k", "text", ""}}, two{{"a", "text", ""}, {"b", "text", ""}};
  auto c = NewMultiFormatContainer(ContainerPart{std::make_shared<JSONFormat>(false, ""), one},
                                   ContainerPart{std::make_shared<CSVAndTextFormat>(o), two},
                                   ContainerPart{std::make_shared<BinaryFormat>(), one});
  if (!c.ok()) std::abort();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static std::shared_ptr<MultiFormatContainer> containers[16];
  auto& c = containers[data[0] & 15];
  if (!c) c = Make(data[0]);
  auto [key, rest] = qvfuzz::SplitAtNul(qvfuzz::Text(data + 1, size - 1));
  auto [value, meta] = qvfuzz::SplitAtNul(rest);
  FPool pool;
  auto d = c->FormatData(&pool, AsBytes(key), AsBytes(value), AsBytes(meta), "");
  if (!d.ok()) return 0;
  const Bytes out = (*d)->Bytes();
  // Containers one after another, each header's length the bytes of its
  // parts, each part a whole frame.
  for (size_t at = 0; at < out.size();) {
    if (out.size() - at < kFrameHeaderSize) __builtin_trap();
    const size_t len = Le32(out.data() + at + 4);
    at += kFrameHeaderSize;
    if (len > out.size() - at) __builtin_trap();
    for (size_t end = at + len; at < end;) {
      if (end - at < kFrameHeaderSize) __builtin_trap();
      const size_t part = kFrameHeaderSize + Le32(out.data() + at + 4);
      if (part > end - at) __builtin_trap();
      at += part;
    }
  }
  return 0;
}
