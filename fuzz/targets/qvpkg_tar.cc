// The package archive reader: entries and their data, gzip or plain.
#include "fuzz/targets/fuzz_input.h"
#include "qvpkg/src/package/tar.h"

// Opens the input through an in-memory file's path and reads each entry in pieces of up to 4096
// bytes before asking for the next, for at most 10000 entries.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvfuzz::MemFile file(std::string_view(reinterpret_cast<const char*>(data), size));
  auto reader = qvpkg::package::TarReader::Open(file.Path());
  if (!reader.ok()) return 0;
  char buf[4096];
  for (int entries = 0; entries < 10000; ++entries) {
    auto e = (*reader)->Next();
    if (!e.ok() || !e->has_value()) break;
    for (;;) {
      auto n = (*reader)->Read(buf, sizeof buf);
      // A failed read ends only this entry; the outer loop still calls Next.
      if (!n.ok() || *n == 0) break;
    }
  }
  (void)(*reader)->ExpectEnd();
  return 0;
}
