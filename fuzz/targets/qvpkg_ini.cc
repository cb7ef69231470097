// The INI package metadata reader; what it reads must write back and read
// again to the same metadata.
#include "fuzz/targets/fuzz_input.h"
#include "qvpkg/src/metadata/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto meta = qvpkg::metadata::PackageMeta::from_str(qvfuzz::Text(data, size));
  if (!meta.ok()) return 0;
  // Whatever was read can be written: the text reads back to a record that
  // writes the same text.
  std::string text = meta->to_string();
  auto again = qvpkg::metadata::PackageMeta::from_str(text);
  if (!again.ok() || again->to_string() != text) __builtin_trap();
  return 0;
}
