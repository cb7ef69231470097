// Bytes from a RabbitMQ stream broker: frames split off the front of the
// buffer as the client's reader task does, each Deliver frame's chunk read
// message by message with the AMQP 1.0 body of each, and the other frames'
// fields read as the client reads them.
#include "fuzz/targets/fuzz_input.h"
#include "qvss/server/loader/rabbitmq/stream/wire.h"

using namespace qvss::rabbitmq::stream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    Frame f;
    // A small chunk limit, so that oversized Deliver frames are met too.
    auto n = NextFrame(rest, 1048576, &f, 1u << 16);
    if (!n.ok()) {
      auto o = OversizedChunkAt(rest, 1u << 16);
      if (o && o->bytes <= (1u << 16)) __builtin_trap();  // refused only when over the limit
      break;
    }
    if (*n == 0) break;
    if (*n > rest.size()) __builtin_trap();  // the reader must stay within the buffer
    Reader r(f.body);
    if (f.key == kDeliver) {
      uint8_t sub = 0;
      if (r.U8(&sub)) {
        (void)ParseChunk(r.Rest(), [](uint64_t, std::string_view m) {
          auto body = MessageBody(m);
          if (body.ok() && (body->data() < m.data() || body->data() + body->size() > m.data() + m.size()))
            __builtin_trap();  // a body lies inside its message
        });
      }
    } else {
      uint32_t corr = 0, count = 0;
      uint16_t code = 0;
      std::string s;
      r.U32(&corr);
      r.U16(&code);
      r.Str(&s);
      if (r.U32(&count))
        for (uint32_t i = 0; i < count && r.ok(); ++i) r.Str(&s);
    }
    rest = rest.subspan(*n);
  }
  return 0;
}
