// The data-API client's configuration decoder.
#include "fuzz/targets/fuzz_input.h"
#include "qvss/utils/dataapi/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qvss::dataapi::ParseConfig(qvfuzz::Text(data, size));
  return 0;
}
