// Dialect detection: job text of either dialect to a job configuration, and
// the S3 reading of V3 texts.
#include "fuzz/targets/fuzz_input.h"
#include "qvss/common/jobconfig/parse/v3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = qvfuzz::Text(data, size);
  (void)qvss::parse::OmniParseToJobConfig(text);
  (void)qvss::parse::OmniParseToS3(text);
  return 0;
}
