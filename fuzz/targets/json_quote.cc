// JSON quoting of database values and file names (the JSON tuple formatter,
// the file reader's meta text): the result is one JSON string of valid
// UTF-8 however the input ends. The input is followed in memory by a
// continuation byte, so a read past its end shows in the result.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/targets/fuzz_input.h"
#include "qvss/server/loader/common/tuple.h"
#include "qvss/utils/util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string buf = qvfuzz::Text(data, size) + '\x80';
  const std::string out = qvss::common::JsonQuote(std::string_view(buf.data(), size));
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') std::abort();
  for (size_t i = 0; i < out.size();) {
    size_t n = 0;
    if (util::DecodeRune(std::string_view(out).substr(i), &n) == util::kRuneError &&
        out.compare(i, 3, "\xEF\xBF\xBD") != 0) {
      std::abort();
    }
    i += n;
  }
  return 0;
}
