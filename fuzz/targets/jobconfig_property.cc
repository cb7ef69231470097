// Property substitution in a job file. Input: "name=value" lines of the
// property table, a NUL, then the job text.
#include "fuzz/targets/fuzz_input.h"
#include "qvss/common/jobconfig/parse/property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [table_text, job] = qvfuzz::SplitAtNul(qvfuzz::Text(data, size));
  qvss::parse::PropertyTable table;
  size_t at = 0;
  while (at < table_text.size()) {
    size_t end = table_text.find('\n', at);
    if (end == std::string::npos) end = table_text.size();
    std::string line = table_text.substr(at, end - at);
    size_t eq = line.find('=');
    if (eq != std::string::npos) table[line.substr(0, eq)] = line.substr(eq + 1);
    at = end + 1;
  }
  qvfuzz::MemFile file(job);
  (void)qvss::parse::OmniParseToSubmitRequest(file.Path(), &table);
  return 0;
}
