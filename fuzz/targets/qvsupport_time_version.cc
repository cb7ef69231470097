// The support tool's time and version parsers. Input: two texts split at the
// first NUL (two versions to compare; a layout and a time).
#include "fuzz/targets/fuzz_input.h"
#include "qvsupport/utils/time.h"
#include "qvsupport/utils/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = qvfuzz::Text(data, size);
  auto [a, b] = qvfuzz::SplitAtNul(text);
  (void)utils::ParseTime(text);
  (void)utils::CompareVersionString(a, b);
  (void)utils::StrftimeParseInLocation(a, b, utils::TimeZone::UTC());
  return 0;
}
