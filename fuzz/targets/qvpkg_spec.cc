// The package spec file (pkgspec.yaml) reader.
#include "fuzz/targets/fuzz_input.h"
#include "qvpkg/src/package/spec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto spec = qvpkg::package::PackageSpec::from_str(qvfuzz::Text(data, size));
  if (spec.ok()) (void)spec->to_yaml();
  return 0;
}
