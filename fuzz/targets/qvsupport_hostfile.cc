// The support tool's host-file reader.
#include "fuzz/targets/fuzz_input.h"
#include "qvsupport/utils/hostfile.h"

// Puts the input in an in-memory file, since the reader takes a path, and ignores the result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvfuzz::MemFile file(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)utils::ReadHostfile(file.Path());
  return 0;
}
