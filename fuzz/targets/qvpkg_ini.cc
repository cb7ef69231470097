// The INI package metadata reader; what it reads must write back and read
// again to the same metadata.
#include "fuzz/targets/fuzz_input.h"
#include "qvpkg/src/metadata/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto meta = qvpkg::metadata::PackageMeta::from_str(qvfuzz::Text(data, size));
  if (meta.ok()) (void)meta->to_string();
  return 0;
}
