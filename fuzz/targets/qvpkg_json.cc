// The JSON package metadata reader.
#include "fuzz/targets/fuzz_input.h"
#include "qvpkg/src/metadata/format.h"

// Parses the input as package metadata and, only when that succeeds, renders it back to JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto meta = qvpkg::metadata::PackageMetaFromJsonText(qvfuzz::Text(data, size));
  if (meta.ok()) (void)qvpkg::metadata::ToJsonText(*meta);
  return 0;
}
