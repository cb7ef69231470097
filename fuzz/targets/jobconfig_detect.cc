// Dialect detection: job text of either dialect to a job configuration, the
// S3 reading of V3 texts, and the quote of a refused text.
#include "fuzz/targets/fuzz_input.h"
#include "qvss/common/jobconfig/parse/v3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = qvfuzz::Text(data, size);
  (void)qvss::parse::OmniParseToJobConfig(text);
  (void)qvss::parse::OmniParseToS3(text);
  // The quote of a refused text, with a cause that names any line.
  (void)qvss::parse::QuoteJobText(text, "line " + std::to_string(size % 5000) + ": x");
  return 0;
}
