// Row frames as the API's clients send them: frames read one after another
// from the front of the buffer, each row parsed.
#include "fuzz/targets/fuzz_input.h"
#include "qvss/server/api/row_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    auto v = api::ReadRowFrame(rest);
    if (!v.ok()) break;
    (void)api::DecodeRowFrame(rest);
    if (v->frame_size == 0 || v->frame_size > rest.size()) __builtin_trap();  // the reader must advance within the buffer
    rest.remove_prefix(v->frame_size);
  }
  return 0;
}
