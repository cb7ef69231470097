// The V3 (lower-case) job-file reader, its checks and the conversion to V3
// text.
#include "fuzz/targets/fuzz_input.h"
#include "qvss/common/jobconfig/parse/convert.h"
#include "qvss/common/jobconfig/parse/v3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = qvfuzz::Text(data, size);
  (void)qvss::parse::parseContentByV3(text);
  (void)qvss::parse::OmniParseToV3(text);
  (void)qvss::parse::ConfigConvert(text);
  return 0;
}
